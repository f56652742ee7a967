// A fixture transcript drawn at three widths, on dark and light
// backgrounds, in 256 and 16 colours, against golden files.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "conversation/message.h"
#include "support/temp_dir.h"
#include "tools/apply_patch.h"
#include "tools/write_file.h"
#include "tui/golden.h"
#include "tui/text.h"
#include "views/replay.h"
#include "views/transcript.h"

namespace pelkaris::views {
namespace {

// Sets kind and text alone. Whatever else an entry needs, such as call_id, call, expanded or
// streaming, the caller fills in afterwards.
TranscriptEntry Entry(std::string kind, std::string text) {
  TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

// A running entry for a call, then its end event, as the event loop sees them.
void Call(Transcript& t, const std::string& id, const std::string& tool, const std::string& args,
          const std::string& result, ToolCard card) {
  // One id ties three things together: this entry's call_id, the key in pending_calls, and the end
  // event below. ToolCardFromEvent finds the running entry by it, so each call in the fixture
  // needs an id of its own.
  TranscriptEntry running = Entry("running", "");
  running.call_id = id;
  running.call = {tool, args};
  t.entries.push_back(running);
  t.pending_calls[id] = running.call;
  // As the executor marks a refused and a failed call.
  CardStatus status = result == "denied"                        ? CardStatus::kDenied
                      : conversation::IsToolFailureText(result) ? CardStatus::kFailed
                                                                : CardStatus::kDone;
  ToolCardFromEvent(t, ToolEndEvent{id, tool, result, std::move(card), false, status});
}

// A call of a real tool: its running entry, then the card of what it did.
void RealCall(Transcript& t, const std::string& id, tools::Tool&& tool, const std::string& args) {
  // The ASSERT macros return from this helper only, which is why it is void. After a failure here
  // Fixture carries on without this call's entry, and the test is already marked as failed.
  auto parsed = tools::ToolArgs::Parse(args);
  ASSERT_TRUE(parsed);
  auto r = tool.Call(base::Context(), *parsed, tools::Caller{});
  ASSERT_TRUE(r) << r.error().message();
  // Two kinds of failure are told apart: an error in place of a result, caught by the line above,
  // and a result that the tool itself marked as an error.
  ASSERT_FALSE(r->IsError) << r->Text;
  ToolCard card = CardFromDisplay(r->Display);
  // The measured time of a real call differs from run to run, so it is zeroed to keep the golden
  // text stable.
  card.duration = {};
  Call(t, id, tool.Name(), args, r->Text, std::move(card));
}

// Builds the same conversation for each combination. The calls run in order against one scratch
// workspace, and the entries are drawn in the order they are pushed.
Transcript Fixture() {
  Transcript t;
  t.entries.push_back(Entry("user", "Tidy the parser and explain what changed in `lexer.cpp`, please."));
  AppendReasoningDelta(t, "The user wants the parser tidied.\nFirst I should read lexer.cpp, then look for");
  AppendReasoningDelta(t, " the callers of Tokenize and update them together.");
  // Closes the first thought, so it is drawn as finished, while the one near the end of the
  // fixture is left streaming.
  EndReasoningStream(t);

  // Seven lines of output, one of them starting with a tab, and a fixed duration, so the card is
  // the same on each run.
  ToolCard shell;
  shell.kind = "shell";
  shell.command = "make -C build test 2>&1 | tail -n 20";
  shell.exit_code = 2;
  shell.duration = std::chrono::milliseconds(1250);
  shell.output =
      "[1/3] compiling lexer.cpp\n[2/3] compiling parser.cpp\n\tparser.cpp:12: error: x\n"
      "make: *** [test] Error 2\nline five\nline six\nline seven";
  Call(t, "c1", "shell", R"({"command":"make -C build test 2>&1 | tail -n 20"})", "exit 2", shell);

  ToolCard read;
  read.kind = "read";
  read.path = "src/lexer.cpp";
  read.title = "Read src/lexer.cpp";
  read.output = "1|#include \"lexer.h\"\n2|\n3|int Tokenize(const char* s) {\n4|  return 0;  // todo\n5|}";
  read.hidden_lines = 120;
  Call(t, "c2", "read_file", R"({"path":"src/lexer.cpp"})", "file src/lexer.cpp", read);
  // Set only after Call, because the end event has by then replaced the running entry with the
  // card, and that card is still the last entry.
  t.entries.back().expanded = true;

  // The file tools' cards come from real calls in a scratch workspace, so
  // the golden shows what the tools produce.
  pelkaris::testing::TempDir ws;
  ws.Write("src/lexer.cpp", "#include \"lexer.h\"\n\nint Tokenize(const char* s) {\n  return 0;  // todo\n}\n" +
                                std::string(30, '\n') +
                                "int Count(std::string_view s) {\n  auto n = s.size();\n  return n;\n}\n");
  ws.Write("src/old_lexer.cpp", "// gone\n");
  tools::PathResolver paths;
  paths.Root = ws.path().string();
  tools::FileToolDeps files{paths, std::make_shared<tools::ReadTracker>(), nullptr, nullptr};
  // The patch updates the first file and deletes the second, so both are marked as read in the
  // tracker that the two tools share. The files the calls create get no mark.
  for (const char* f : {"src/lexer.cpp", "src/old_lexer.cpp"})
    tools::MarkRead(files.reads.get(), (ws.path() / f).string());
  RealCall(t, "c3", tools::WriteFileTool(files),
           R"({"path":"docs/notes.md","contents":"# Notes\n\nThe lexer is **simpler** now.\n"})");
  // One patch covers an update with two hunks, an added file and a deleted one. In a hunk the
  // first character is the marker, so a context line indented by two spaces starts with three.
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/lexer.cpp\n@@\n-int Tokenize(const char* s) {\n+int "
      "Tokenize(std::string_view s) {\n"
      "@@\n   auto n = s.size();\n+  if (n == 0) return -1;\n   return n;\n"
      "*** Add File: src/token.h\n+#pragma once\n*** Delete File: src/old_lexer.cpp\n*** End Patch";
  // Built with the JSON library because the patch holds line breaks, which must be escaped inside
  // a JSON string.
  RealCall(t, "c4", tools::ApplyPatchTool(files), nlohmann::json{{"patch", patch}}.dump());

  // Five matches in four files. The empty card leaves just the call and its result text to draw
  // from.
  Call(t, "c5", "grep", R"({"pattern":"Tokenize\\(","path":"src"})",
       "src/lexer.cpp:3:int Tokenize(std::string_view s) {\nsrc/parser.cpp:88:  auto n = Tokenize(text);\n"
       "src/parser.cpp:140:  Tokenize(line);\nsrc/repl.cpp:12:  Tokenize(in);\nsrc/test.cpp:9:  Tokenize(\"\");",
       {});
  Call(t, "c6", "glob", R"({"pattern":"src/**/*.h"})", "src/lexer.h\nsrc/token.h", {});

  ToolCard todo;
  // One item for each of four statuses. The second has 73 characters, so it cannot fit on one line
  // at width 40.
  todo.kind = "todo";
  todo.items = {{"1", "Read the lexer", "completed"},
                {"2", "Change Tokenize to take a string_view and update every caller in the tree", "in_progress"},
                {"3", "Run the tests", "pending"},
                {"4", "Old plan item", "cancelled"}};
  Call(t, "c7", "todo_write", R"({"todos":[]})", "4 to-dos", todo);

  // Exactly "denied" selects kDenied in Call; other texts go through IsToolFailureText.
  Call(t, "c8", "shell", R"({"command":"rm -rf build"})", "denied", {});
  Call(t, "c9", "frobnicate_widget_now", R"({"name":"knob", "level": 3})", "ERROR: the widget refused", {});

  t.entries.push_back(Entry("ok", "Session saved."));
  t.entries.push_back(Entry("error", "The model returned an error: rate limited; retrying in 2 s."));
  t.entries.push_back(Entry("system", "Context compacted: 48 messages summarised into one."));

  // Covers a heading, code inside bold, a link, a table and a code fence that is never closed,
  // although the entry is not streaming.
  t.entries.push_back(Entry(std::string(kAssistantKind),
                            "## What changed\n\n"
                            "- `Tokenize` now takes a **`std::string_view`** instead of a raw pointer.\n"
                            "- The old lexer is gone; see [the notes](docs/notes.md).\n\n"
                            "| File | Change |\n|---|---|\n| src/lexer.cpp | signature |\n| src/token.h | new |\n\n"
                            "```cpp\nint Tokenize(std::string_view s) {\n  return s.empty() ? -1 : 0;"));
  t.entries.push_back(Entry("user", "Thanks! And the `repl"));
  // No EndReasoningStream follows, so this thought and the answer after it are both drawn
  // unfinished. That answer also stops inside an open backtick.
  AppendReasoningDelta(t, "Looking at the REPL now; it calls Tokenize once per line and keeps the result");
  TranscriptEntry streaming = Entry(std::string(kAssistantKind), "The REPL passes `line.c_str() and");
  streaming.streaming = true;
  t.entries.push_back(streaming);
  return t;
}

// The name becomes both the test's suffix and part of the golden file's name, so it must be unique
// and use only letters, digits and underscores.
struct Combo {
  int width;
  bool dark;
  tui::ColorProfile profile;
  const char* name;
};

class TranscriptGolden : public ::testing::TestWithParam<Combo> {
 protected:
  // The render environment outlives a test, so it is reset for whichever test runs next.
  void TearDown() override { tui::SetRenderEnv({}); }
};

TEST_P(TranscriptGolden, MatchesGoldenFile) {
  const Combo c = GetParam();
  // Must come before rendering, which takes colours and background from this environment and only
  // the width as an argument.
  tui::SetRenderEnv({c.profile, c.dark});
  Transcript t = Fixture();
  std::vector<std::string> rendered;
  for (const auto& e : t.entries) rendered.push_back(RenderTranscriptEntry(e, c.width));
  std::string all = base::Join(rendered, "\n\n");
  for (const auto& line : base::Split(all, "\n")) {
    EXPECT_LE(tui::StringWidth(line), c.width) << line;
    // Looks at the last raw byte, so padding in a coloured block passes when an escape code
    // follows it.
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
  }
  testing::ExpectGolden(std::string("transcript_") + c.name + ".txt", tui::testing::Visible(all) + "\n");
}

// Three widths, two backgrounds and two colour profiles make 12 cases; the run without colour at
// width 80 is the thirteenth.
INSTANTIATE_TEST_SUITE_P(Widths, TranscriptGolden,
                         ::testing::Values(Combo{40, true, tui::ColorProfile::kAnsi256, "40_dark_256"},
                                           Combo{80, true, tui::ColorProfile::kAnsi256, "80_dark_256"},
                                           Combo{120, true, tui::ColorProfile::kAnsi256, "120_dark_256"},
                                           Combo{40, false, tui::ColorProfile::kAnsi256, "40_light_256"},
                                           Combo{80, false, tui::ColorProfile::kAnsi256, "80_light_256"},
                                           Combo{120, false, tui::ColorProfile::kAnsi256, "120_light_256"},
                                           Combo{40, true, tui::ColorProfile::kAnsi16, "40_dark_16"},
                                           Combo{80, true, tui::ColorProfile::kAnsi16, "80_dark_16"},
                                           Combo{120, true, tui::ColorProfile::kAnsi16, "120_dark_16"},
                                           Combo{40, false, tui::ColorProfile::kAnsi16, "40_light_16"},
                                           Combo{80, false, tui::ColorProfile::kAnsi16, "80_light_16"},
                                           Combo{120, false, tui::ColorProfile::kAnsi16, "120_light_16"},
                                           Combo{80, true, tui::ColorProfile::kNone, "80_plain"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelkaris::views
