// Hooks keep their deadlines and their words, and front matter its lines,
// through `pelkaris run` against the scripted model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/process.h"
#include "support/program_run.h"

namespace pelkaris::headless {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

class HookWords : public pelkaris::testing::ProgramRunTest {
 protected:
  // `hooks_json` is the text of the "hooks" setting, written as is so that
  // numbers past what the parser keeps exactly reach the program.
  void Configure(const std::string& hooks_json) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // `Run` starts. Opening it also empties it, so a loop that calls this again replaces the
    // earlier hooks instead of adding to them.
    std::ofstream(home() / "config.json")
        << R"({"default_model":"test","completion_review":false,"models":{"test":{"endpoint":")" << server_.URL("/v1")
        << R"(","model":"m1","api":"openai"}},"hooks":)" << hooks_json << "}";
  }

};

// The values pass the 32-bit range, reach the largest unsigned 64-bit number, go beyond it, and
// use an exponent. If one wrapped to a tiny or negative deadline, the hook could be ended before
// its `exit 2` and the command would run.
TEST_F(HookWords, AHookWithAHugeTimeoutStillBlocks) {
  for (std::string timeout : {"9999999999", "18446744073709551615", "99999999999999999999999", "1e300"}) {
    SCOPED_TRACE(timeout);
    Configure(R"({"PreToolUse":[{"matcher":"shell","hooks":[{"type":"command","command":"echo refused >&2; exit 2","timeout":)" +
              timeout + "}]}]}");
    PushToolCall("shell", R"({"command":"touch ran.txt"})");
    // A blocked call does not end the run. The model gets another turn, and this reply lets the
    // run finish with exit code 0.
    server_.Push(ModelReply::Text("done"));
    auto r = Run({"run", "--json", "--text", "touch it"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(ws() / "ran.txt")) << "the hook failed open";
  }
}

// No model reply is queued, because the setting must be refused before any request is sent.
TEST_F(HookWords, ANonPositiveTimeoutIsRefusedWhenRead) {
  for (std::string timeout : {"0", "-5"}) {
    SCOPED_TRACE(timeout);
    Configure(R"({"PreToolUse":[{"matcher":"shell","hooks":[{"type":"command","command":"exit 2","timeout":)" + timeout +
              "}]}]}");
    auto r = Run({"run", "--json", "--text", "hi"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    // The message may come on either stream, so both are searched.
    EXPECT_NE((r.out + r.err).find("positive number of seconds"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(server_.RequestCount(), 0u);
  }
}

TEST_F(HookWords, APostToolUseHooksPlainOutputReachesTheModel) {
  Configure(R"({"PostToolUse":[{"matcher":"read_file","hooks":[{"type":"command","command":"echo lint says: two warnings"}]}]})");
  std::ofstream(ws() / "a.txt") << "text\n";
  PushToolCall("read_file", R"({"path":"a.txt"})");
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "read a.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Request 0 carries the prompt; request 1 follows the tool call and holds its result, with the
  // hook's words added.
  auto second = server_.Request(1);
  std::string tool_result;
  for (const auto& m : second.json["messages"])
    if (m["role"] == "tool") tool_result = m["content"].dump();
  EXPECT_NE(tool_result.find("lint says: two warnings"), std::string::npos) << tool_result;
}

// The second description line has neither a key nor an indent, yet it must be joined to the first
// with one space.
TEST_F(HookWords, ADescriptionContinuedOnAnUnindentedLineIsKeptWhole) {
  Configure("{}");
  fs::path skill = home() / ".pelkaris" / "skills" / "code-check";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: code-check\ndescription: Reviews code\nfor bugs and style\n---\nCheck the code.\n";
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The catalogue shows the description on one line, all of it.
  std::string system = server_.Request(0).json["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("- code-check: Reviews code for bugs and style"), std::string::npos) << system;
}

}  // namespace
}  // namespace pelkaris::headless
