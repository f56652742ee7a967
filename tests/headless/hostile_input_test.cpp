// The binary against hostile input, as it arrives in real use: a client's
// lines on `pelkaris acp` standard input, a model's tool-call arguments and
// error replies under `pelkaris run`, and files in the workspace that are
// not what their names say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
namespace fs = std::filesystem;

namespace {

class HostileInput : public pelkaris::testing::ProgramRunTest {
 protected:

  void Configure(std::string_view api) {
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"), std::string(api));
  }

  platform::ProcessResult Run(std::vector<std::string> args, std::string stdin_data = {}) {
    platform::ProcessSpec spec = Spec(args);
    spec.stdin_data = std::move(stdin_data);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out) << "the run blocked";
    return *r;
  }

  static std::vector<Json> Lines(const std::string& out) {
    std::vector<Json> lines;
    for (const auto& l : base::SplitLines(out)) {
      auto j = base::ParseJson(l);
      EXPECT_TRUE(j.has_value()) << l.substr(0, 200);
      if (j) lines.push_back(std::move(*j));
    }
    return lines;
  }
};

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST_F(HostileInput, AcpRefusesDeeplyNestedLinesAndServesTheNext) {
  std::string input = std::string(100000, '[') + "\n";
  input += R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"x":)" + Nested(100000) +
           "}}\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1}})" "\n";
  auto r = Run({"acp"}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 500);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i]["error"]["code"], -32700) << lines[i].dump();
    EXPECT_NE(lines[i]["error"]["message"].get<std::string>().find("nested deeper than 512 levels"),
              std::string::npos);
  }
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_TRUE(lines[2]["result"].contains("protocolVersion")) << lines[2].dump();
}

TEST_F(HostileInput, DeeplyNestedToolArgumentsAreAnErrorForTheModel) {
  const std::string deep = R"({"command":)" + Nested(400000) + "}";
  for (std::string api : {"openai", "responses", "anthropic"}) {
    SCOPED_TRACE(api);
    Configure(api);
    ModelReply call;
    call.tool_calls.push_back({"", "shell", deep});
    server_.Push(call);
    server_.Push(ModelReply::Text("gave up"));
    auto r = Run({"run", "--events", "jsonl", "--text", "run it"});
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "final");
    EXPECT_EQ(lines.back()["assistant_text"], "gave up");
    // The shell never ran: the model was told its arguments were refused.
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("nested deeper than 512 levels"), std::string::npos);
  }
}

TEST_F(HostileInput, PipesNamedLikeImagesNeverBlockTheRun) {
  Configure("openai");
  ASSERT_EQ(::mkfifo((ws() / "pipe.png").c_str(), 0600), 0);
  // Named as a path in the text, the pipe stays text, and the only .png of
  // the folder is not taken for a screenshot.
  for (std::string text : {"look at pipe.png", "what is on the screenshot?"}) {
    SCOPED_TRACE(text);
    server_.Push(ModelReply::Text("ok"));
    auto r = Run({"run", "--json", "--text", text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  for (const auto& req : server_.Requests()) EXPECT_EQ(req.body.find("image_url"), std::string::npos);
  // Named as an image, it is refused at once.
  for (std::string text : {"look at ![x](pipe.png)", "look at 'pipe.png'", "@pipe.png"}) {
    SCOPED_TRACE(text);
    auto r = Run({"run", "--json", "--text", text});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  }
  auto media = Run({"run", "--json", "--media", "pipe.png", "--text", "see"});
  EXPECT_EQ(media.exit_code, 2) << media.err;
  EXPECT_NE(media.err.find("not a regular file"), std::string::npos) << media.err;
}

// A server's error text can carry escape sequences that set the window
// title or clear the screen; what reaches the terminal is the text alone.
TEST_F(HostileInput, ServerTextReachesTheTerminalWithoutControlSequences) {
  Configure("openai");
  server_.Push(ModelReply::HttpError(400, "bad \x1b]0;pwned\x07\x1b[2J\x1b[31mrequest\xC2\x9B" "2J here"));
  auto r = Run({"run", "--json", "--text", "x"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("bad request"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2J here"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().parent_path().filename() != "logs") continue;
    std::ifstream f(it->path());
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << it->path();
  }
}
