// /copy [N] with a clipboard writer that records what it was given, and
// through the product's clipboard writer with a fake clipboard program.
#include "commands/copy_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "commands/clipboard.h"
#include "conversation/message.h"
#include "conversation/session.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace conv = conversation;

// A session with a fixed conversation and a writer that records instead of touching a clipboard.
// The writer captures this, so a Chat has to stay where it was constructed; the tests keep it as a
// local variable.
struct Chat {
  CommandContext ctx;
  std::vector<std::string> copied;
  // While set, the writer returns this error and records nothing.
  std::optional<std::string> fail;  // the writer's error, when set
  ClipboardWriter writer = [this](const std::string& text) -> base::Status {
    if (fail) return base::Fail(*fail);
    copied.push_back(text);
    return {};
  };

  // Counted from the newest, the replies are 1 "éèêëē", 2 "middle\nreply" and 3 "oldest reply".
  // User text, tool output and the blank assistant message lie between them and must not take a
  // number.
  Chat() {
    ctx.session = std::make_shared<conv::Session>(conv::NewSession("/w", "m"));
    conv::Session& s = *ctx.session;
    s.AppendUser("first question");
    s.AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, "  oldest reply\n"));
    s.AppendUser("user text is never a reply");
    // An assistant message with nothing but blanks and a tool call. If it counted as a reply,
    // number 3 would be this one and "oldest reply" would move to 4.
    conv::Message tools_only = conv::NewTextMessage(conv::roles::kAssistant, " \n ");
    conv::ToolCall call;
    call.ID = "c1";
    call.Type = "function";
    call.Function.Name = "read_file";
    call.Function.Arguments = "{}";
    tools_only.ToolCalls.push_back(call);
    s.AppendAssistant(tools_only);
    conv::Message result = conv::NewTextMessage(conv::roles::kTool, "tool output");
    // Matches the ID of the call above, which ties the output to its request.
    result.ToolCallID = "c1";
    s.AppendTool(result);
    s.AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, "middle\nreply"));
    // The blank lines around the text must be trimmed before copying, while the line break inside
    // the reply above is kept.
    s.AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, "\n\néèêëē\n"));
  }
  CommandResult Copy(std::vector<std::string> args) { return RunCopyCommand(&ctx, args, writer); }
};

// Runs one argument list per case against a fresh conversation and compares what reached the
// writer.
TEST(CopyCommand, PicksTheNthLatestReply) {
  struct Case {
    std::vector<std::string> args;
    std::string copied;  // empty: nothing copied, an error
  };
  // No argument means 1, one leading plus is accepted, and words after the number are ignored.
  // With three replies, 4 is out of range, as are 0 and -1. The twenty-digit number does not fit
  // in 64 bits and must be refused, not wrapped round to some valid position.
  for (const auto& c : std::vector<Case>{
           {{}, "éèêëē"},
           {{"1"}, "éèêëē"},
           {{"2"}, "middle\nreply"},
           {{"+2"}, "middle\nreply"},
           {{"2", "extra"}, "middle\nreply"},
           {{"3"}, "oldest reply"},
           {{"4"}, ""},
           {{"0"}, ""},
           {{"-1"}, ""},
           {{"two"}, ""},
           {{"1.5"}, ""},
           {{"+-1"}, ""},
           {{"99999999999999999999"}, ""},
       }) {
    // The check for an empty list comes first because the first row has no args[0] to read.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Chat chat;
    CommandResult r = chat.Copy(c.args);
    EXPECT_TRUE(r.handled);
    // The expected text doubles as the expected outcome: an empty one means the command must fail
    // and leave the writer uncalled or unrecorded.
    EXPECT_EQ(r.ok, !c.copied.empty()) << r.text;
    if (c.copied.empty()) {
      EXPECT_TRUE(chat.copied.empty());
    } else {
      EXPECT_EQ(chat.copied, (std::vector<std::string>{c.copied}));
    }
  }
}

TEST(CopyCommand, ReportsCharactersAndWriterFailures) {
  Chat chat;
  CommandResult r = chat.Copy({});
  EXPECT_TRUE(r.ok);
  // The count is of characters: five letters of two bytes each.
  EXPECT_NE(r.text.find("(5 characters)"), std::string::npos) << r.text;  // 10 bytes
  r = chat.Copy({"2"});
  EXPECT_NE(r.text.find("2"), std::string::npos) << r.text;
  // The line break counts too: 6 for "middle", 1 for the break, 5 for "reply".
  EXPECT_NE(r.text.find("(12 characters)"), std::string::npos) << r.text;

  // The same chat now has a failing writer, whose message must appear in the notice.
  chat.fail = "no clipboard program found";
  r = chat.Copy({});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("no clipboard program found"), std::string::npos) << r.text;

  // A context without a session gives a handled error, although the writer handed in belongs to a
  // working chat.
  CommandContext none;
  r = RunCopyCommand(&none, {}, chat.writer);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
}

// The writer the chat passes in, with an X desktop whose only clipboard
// program is a script that keeps what it reads.
TEST(CopyCommand, ReachesAClipboardProgramThroughTheProductWriter) {
  pelkaris::testing::TempDir dir;
  // PATH is narrowed to this bin folder below, so the script names /bin/cat in full. It learns its
  // output file from OUT, which it inherits from the test.
  auto prog = dir.Write("bin/xclip", "#!/bin/sh\n/bin/cat > \"$OUT\"\n");
  ::chmod(prog.c_str(), 0755);
  pelkaris::testing::ScopedEnv path("PATH", (dir.path() / "bin").c_str());
  pelkaris::testing::ScopedEnv display("DISPLAY", ":99");
  pelkaris::testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  pelkaris::testing::ScopedEnv out("OUT", (dir.path() / "out").c_str());
  const ClipboardWriter product = [](const std::string& text) { return WriteClipboard(text); };

  Chat chat;
  CommandResult r = RunCopyCommand(&chat.ctx, {"2"}, product);
  EXPECT_TRUE(r.ok) << r.text;
  // What the program received is the trimmed reply with nothing added, not even a final newline.
  EXPECT_EQ(*base::ReadFile(dir.path() / "out"), "middle\nreply");

  // Now the program starts but exits with status 1, which must turn into a failed command and not
  // a silent success.
  dir.Write("bin/xclip", "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
  r = RunCopyCommand(&chat.ctx, {}, product);
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with("Copy failed: ")) << r.text;

  // Installed but with no display to talk to: said, not "not found".
  pelkaris::testing::ScopedEnv no_display("DISPLAY", nullptr);
  // Calls the writer directly, so the message is checked without the prefix the command puts
  // before it.
  base::Status st = WriteClipboard("x");
  // Stops the test here if the write succeeded, since the next line reads an error.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("xclip (needs DISPLAY, which is not set)"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace pelkaris::commands
