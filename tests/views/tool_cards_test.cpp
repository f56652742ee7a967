/*
 * Checks how a tool call turns into the card shown in the chat, from the verb and detail of its
 * title to the header, the output preview and the usage bar. Most tests fill in a ToolCard by hand
 * and compare the rendered text line by line, so the fixture turns colour off through the shared
 * render environment. A test that needs colour sets it itself. Limits on lines and widths are
 * checked with exact counts.
 */
#include "views/tool_cards.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class Cards : public ::testing::Test {
 protected:
  // Without colour a card is plain text and can be compared with a literal. The setting is global,
  // so TearDown has to put the default back for the tests that follow.
  void SetUp() override { tui::SetRenderEnv({tui::ColorProfile::kNone, true}); }
  void TearDown() override { tui::SetRenderEnv({}); }
};

TEST_F(Cards, ToolCallTitleTable) {
  // Five files in one patch: the title names the first three and counts the others, giving "+2
  // more".
  const std::string patch5 =
      "*** Begin Patch\n*** Update File: a.go\n@@\n-x\n+y\n*** Add File: b.go\n+z\n*** Delete File: c.go\n"
      "*** Update File: d.go\n*** Update File: e.go\n*** End Patch";
  // The detail is the first line of the value, trimmed, with an ellipsis when more lines follow. A
  // value of the wrong type, or arguments that don't parse, leave it empty but keep the verb. A
  // blank description falls back to the name. An unknown tool gets its own name with spaces for
  // underscores, and query wins over url.
  struct Case {
    const char* name;
    std::string args;
    const char* verb;
    const char* detail;
  } cases[] = {
      {"shell", R"({"command":"  ls -la\nwc -l"})", "Run", "ls -la …"},
      {"shell", R"({"command": 5})", "Run", ""},
      {"shell", "{not json", "Run", ""},
      {"monitor", R"({"command":"tail -f log"})", "Watch", "tail -f log"},
      {"read_file", R"({"path":"src/a.cpp"})", "Read", "src/a.cpp"},
      {"write_file", R"({"path":"b.txt"})", "Write", "b.txt"},
      {"apply_patch", nlohmann::json{{"patch", patch5}}.dump(), "Edit", "a.go, b.go, c.go, +2 more"},
      {"grep", R"({"pattern":"TODO","path":"src"})", "Search", "TODO in src"},
      {"grep", R"({"pattern":"TODO"})", "Search", "TODO"},
      {"glob", R"({"pattern":"**/*.md"})", "Find", "**/*.md"},
      {"web_search", R"({"query":"cmark"})", "Web search", "cmark"},
      {"web_fetch", R"({"url":"https://x.org"})", "Open", "https://x.org"},
      {"ask_user", R"({"question":"Which?"})", "Asked", "Which?"},
      {"task", R"({"description":"  ","name":"rev"})", "Agent", "rev"},
      {"mcp", R"({"tool":"query"})", "MCP", "query"},
      {"mcp", R"({"server":"db","tool":"query"})", "db", "query"},
      {"memory", R"({"action":"save"})", "Memory", "save"},
      {"enter_plan_mode", "{}", "Plan", ""},
      {"write_plan", R"({"path":"plan.md"})", "Plan", "plan.md"},
      {"my_custom_tool", "", "My custom tool", ""},
      {"my_custom_tool", R"({"query":"q","url":"u"})", "My custom tool", "q"},
  };
  for (const auto& c : cases) {
    auto [verb, detail] = ToolCallTitle(c.name, c.args);
    EXPECT_EQ(verb, c.verb) << c.name << " " << c.args;
    EXPECT_EQ(detail, c.detail) << c.name << " " << c.args;
  }
}

// A prefix counts when it ends at a path separator: "/work/projx/a" is not inside "/work/proj",
// and "/home/alice/x" is not inside "/home/al".
TEST(DisplayPathTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"rel/x.go", "rel/x.go"},
      {"/work/proj/src/a.go", "src/a.go"},
      {"/work/proj", "."},
      {"/home/al/notes.md", "~/notes.md"},
      {"/home/al", "~"},
      {"/home/alice/x", "/home/alice/x"},
      {"/etc/passwd", "/etc/passwd"},
      {"/work/projx/a", "/work/projx/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayPathWith(c.path, "/work/proj", "/home/al"), c.want) << c.path;
  // An empty working directory or home must match nothing, or each absolute path would be
  // shortened.
  EXPECT_EQ(DisplayPathWith("/home/al/a", "", ""), "/home/al/a");
}

TEST(FormatTest, SizesAndDurations) {
  EXPECT_EQ(FormatSize(0), "0 B");
  EXPECT_EQ(FormatSize(1023), "1023 B");
  // Kilobytes are cut to a whole number, 1.5 to 1, while megabytes keep one decimal.
  EXPECT_EQ(FormatSize(1536), "1 KB");
  EXPECT_EQ(FormatSize(1572864), "1.5 MB");
  EXPECT_EQ(FormatDuration(nanoseconds(400000)), "<1ms");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  // Seconds keep a decimal when short, and 12.6 s is rounded to a whole 13.
  EXPECT_EQ(FormatDuration(milliseconds(1250)), "1.2s");
  EXPECT_EQ(FormatDuration(milliseconds(12600)), "13s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(61)), "1m1s");
}

TEST_F(Cards, HeaderKeepsWithinWidth) {
  const std::string long_cmd(200, 'x');
  for (int w : {24, 30, 40, 80}) {
    for (const char* suffix : {"", "exit 2 · 1.2s"}) {
      std::string h = CardHeader(CardStatus::kDone, "Run", long_cmd, suffix, w);
      // The room left for the detail. The dot and two spaces take 3 cells, the verb 3, and a
      // suffix needs a gap of 2 as well. At width 24 the 13-cell suffix leaves 24 - 3 - 13 - 5 = 3
      // cells.
      int room = std::string(suffix).empty() ? w - 3 - 3 : w - 3 - tui::StringWidth(suffix) - 5;
      EXPECT_LE(tui::StringWidth(h), std::max(w, 3 + 3 + 1 + 2 + tui::StringWidth(suffix))) << w << " " << h;
      EXPECT_NE(h.find("Run "), std::string::npos);
      EXPECT_NE(h.find(suffix), std::string::npos);
      if (room >= 1) {
        EXPECT_EQ(tui::StringWidth(h), w) << h;  // the detail fills the room exactly
      }
    }
  }
  // A suffix that takes the room leaves one cell of detail.
  std::string narrow = CardHeader(CardStatus::kDone, "Run", long_cmd, "a very long suffix here", 24);
  // The suffix is 23 cells, so the room would be -7. The detail still gets one cell, the ellipsis,
  // and the header runs past the width instead of losing its suffix.
  EXPECT_NE(narrow.find("Run … "), std::string::npos) << narrow;
}

TEST_F(Cards, ShellCard) {
  ToolCard c;
  c.kind = "shell";
  c.command = "make test";
  c.exit_code = 2;
  c.duration = milliseconds(1250);
  c.output = "line1\nline2\nline3\nline4\nline5\nline6\nline7";
  std::string out = RenderCardEntry(c, {}, CardStatus::kDone, false, 60);
  auto lines = base::Split(out, "\n");
  EXPECT_EQ(lines[0], "● Run make test  exit 2 · 1.2s");
  EXPECT_EQ(lines[1], "  ⎿  line1");
  // Of seven output lines five are shown, and the note accounts for the other two.
  EXPECT_EQ(lines.size(), 7u);  // header, 5 lines, the note
  EXPECT_NE(lines.back().find("+2 lines"), std::string::npos) << out;
  // Colour is needed here because the dot is the same character for success and failure. The
  // status passed in is done, yet the exit code of 2 must still give the error style.
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  std::string coloured = RenderCardEntry(c, {}, CardStatus::kDone, false, 60);
  EXPECT_EQ(coloured.find(tui::Styles().error.Render("●")), 0u) << "a failed dot";
  tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  // An empty output gets a placeholder, and an exit code of 0 is left out of the header while the
  // duration stays.
  c.output = "";
  c.exit_code = 0;
  c.duration = nanoseconds(400000);
  EXPECT_EQ(RenderCardEntry(c, {}, CardStatus::kDone, false, 60), "● Run make test  <1ms\n  ⎿  (no output)");
}

TEST_F(Cards, ANarrowCardFitsItsWidth) {
  ToolCard c;
  c.kind = "shell";
  c.command = "echo a fairly long command line that needs cutting";
  c.output = "some output that is wider than the card";
  // Width 3 is narrower than the indent before the output, so even the fixed parts must be cut to
  // fit.
  for (int w : {3, 10, 16, 20, 23}) {
    std::string out = RenderCardEntry(c, {}, CardStatus::kDone, false, w);
    for (const auto& l : base::Split(out, "\n")) EXPECT_LE(tui::StringWidth(l), w) << w << ": " << l;
  }
  auto lines = base::Split(RenderCardEntry(c, {}, CardStatus::kDone, false, 20), "\n");
  ASSERT_EQ(lines.size(), 2u);
  // Exactly 20 cells: 6 for the dot and verb, 13 of the command and the ellipsis. Long text is
  // cut, not wrapped, hence two lines in all.
  EXPECT_EQ(lines[0], "● Run echo a fairly…");
  EXPECT_EQ(lines[1], "  ⎿  some output th…");
}

TEST_F(Cards, EmptyCardRendersNothing) { EXPECT_EQ(RenderCardEntry(ToolCard{}, {}, CardStatus::kDone, false, 80), ""); }

TEST_F(Cards, ChangeCardPreviewLimits) {
  ToolCard edit;
  edit.kind = "edit";
  edit.path = "a.txt";
  edit.added = 15;
  edit.diff = "--- a/a.txt\n+++ b/a.txt\n@@ -1,0 +1,15 @@\n";
  // The file names and the hunk line of the diff are not counted as preview lines. An edit shows
  // 10 of the 15 added lines, and all 15 when expanded, which makes 16 with the header.
  for (int i = 1; i <= 15; ++i) edit.diff += "+line " + std::to_string(i) + "\n";
  auto lines = base::Split(RenderCardEntry(edit, {}, CardStatus::kDone, false, 80), "\n");
  ASSERT_EQ(lines.size(), 12u);  // header, 10 preview lines, the note
  EXPECT_EQ(lines[0], "● Edit a.txt  +15");
  EXPECT_NE(lines.back().find("+5 lines"), std::string::npos);
  EXPECT_EQ(base::Split(RenderCardEntry(edit, {}, CardStatus::kDone, true, 80), "\n").size(), 16u);
  ToolCard created = edit;
  created.kind = "write";
  auto w = base::Split(RenderCardEntry(created, {}, CardStatus::kDone, false, 80), "\n");
  EXPECT_EQ(w.size(), 8u);  // header, 6 lines, the note
  ToolCard blocked;
  blocked.kind = "edit";
  blocked.path = "a.txt";
  // The reason is longer than the card is wide, so it tests that this text is held to the width
  // too.
  blocked.block_reason = "the file changed on disk since it was read; read it again";
  std::string b = RenderCardEntry(blocked, {}, CardStatus::kDone, false, 40);
  EXPECT_EQ(base::Split(b, "\n")[0], "● Edit a.txt  blocked");
  for (const auto& l : base::Split(b, "\n")) EXPECT_LE(tui::StringWidth(l), 40) << l;
}

TEST_F(Cards, ReadAndPlanCards) {
  ToolCard r;
  r.kind = "read";
  r.path = "a.go";
  r.title = "Read a.go";
  // Output with a number and a bar before each line is folded into a count. Output without them is
  // shown as it is, since it is not file content that can be counted.
  r.output = "1|package main";
  EXPECT_EQ(RenderCardEntry(r, {}, CardStatus::kDone, false, 80), "● Read a.go\n  ⎿  1 line (expand to see them)");
  r.output = "not numbered\nsecond";
  EXPECT_EQ(RenderCardEntry(r, {}, CardStatus::kDone, false, 80), "● Read a.go\n  ⎿  not numbered\n     second");
  r.output = "1|package main\n2|\n3|func main() {}";
  EXPECT_EQ(RenderCardEntry(r, {}, CardStatus::kDone, true, 80),
            "● Read a.go\n  ⎿  1 package main\n     2 \n     3 func main() {}");
  ToolCard plan;
  plan.kind = "todo";
  // The header counts completed items, so the one in progress does not add to "1 of 3".
  plan.items = {{"1", "write it", "completed"}, {"2", "test it", "in_progress"}, {"3", "ship it", "pending"}};
  EXPECT_EQ(RenderCardEntry(plan, {}, CardStatus::kDone, false, 80),
            "● Plan  1 of 3 done\n  ⎿  ✔ write it\n     ◼ test it\n     ◻ ship it");
}

TEST_F(Cards, OutsideTextCannotDriveTheTerminal) {
  ToolCard c;
  c.kind = "other";
  c.title = "Fetched \x1b]0;pwned\x07 page";
  // A tab would move the cursor by an amount the width count can't know, so it becomes four
  // spaces. The carriage return and the invalid byte test the same cleaning.
  c.output = "\x1b[2J\x1b]52;c;QUJD\x07 ok\tdone\r\n\xff end";
  ToolCallInfo call{"web_fetch", R"({"url":"http://x/\u001b[31m"})"};
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  std::string out = RenderCardEntry(c, call, CardStatus::kDone, false, 80);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("]52"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(out.find('\t'), std::string::npos);
  EXPECT_NE(tui::StripAnsi(out).find("ok    done"), std::string::npos) << out;
}

// The counters change meaning with the kind: CountA is the exit code of a shell command but the
// number of added lines of a write. Subject is the command or the path.
TEST_F(Cards, CardFromDisplayMapsByKind) {
  tools::ToolDisplay shell;
  shell.Kind = "shell";
  shell.Subject = "ls";
  shell.CountA = 3;
  shell.Preview = "out";
  ToolCard s = CardFromDisplay(shell);
  EXPECT_EQ(s.command, "ls");
  EXPECT_EQ(s.exit_code, 3);
  EXPECT_EQ(s.output, "out");
  tools::ToolDisplay write;
  write.Kind = "write";
  write.Subject = "a.txt";
  write.Body = "+x";
  write.CountA = 1;
  write.CountC = 4;
  ToolCard w = CardFromDisplay(write);
  EXPECT_EQ(w.path, "a.txt");
  EXPECT_EQ(w.diff, "+x");
  EXPECT_EQ(w.added, 1);
  EXPECT_EQ(w.hidden_lines, 4);
  EXPECT_TRUE(CardExpandable(w));
}

TEST_F(Cards, CardVerbTable) {
  struct Case {
    const char* kind;
    const char* title;
    const char* path;
    const char* verb;
    const char* detail;
  } cases[] = {
      {"read", "Read src/x.go", "", "Read", "src/x.go"},
      {"other", "Searched · 4 files", "", "Searched", "4 files"},
      {"other", "Fetched: https://x", "", "Fetched", "https://x"},
      {"other", "", "", "Tool", ""},
      {"other", "Done", "", "Done", ""},
  };
  for (const auto& c : cases) {
    ToolCard card;
    card.kind = c.kind;
    card.title = c.title;
    card.path = c.path;
    auto [verb, detail] = CardVerb(card);
    EXPECT_EQ(verb, c.verb) << c.title;
    EXPECT_EQ(detail, c.detail) << c.title;
  }
}

TEST_F(Cards, UsageBarAndLabels) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  std::string full = UsageBar(10, 95, 0.85);
  EXPECT_EQ(tui::StripAnsi(full), "██████████");
  std::string half = tui::StripAnsi(UsageBar(10, 50, 0.85));
  EXPECT_EQ(half, "█████░░░░░");
  // A share below zero is drawn as an empty bar.
  EXPECT_EQ(tui::StripAnsi(UsageBar(10, -3, 0)), "░░░░░░░░░░");
  // Asking for 2 cells gives 8, the least width. size() counts bytes, and each block character
  // takes 3 in UTF-8, so 24.
  EXPECT_EQ(tui::StripAnsi(UsageBar(2, 100, 0)).size(), 8u * 3);
  auto [label, size] = WritingLabel("write_file", "notes.md", 2048);
  EXPECT_EQ(label, "Writing notes.md…");
  EXPECT_EQ(size, "2 KB");
  // For a command the label ignores the path argument.
  EXPECT_EQ(WritingLabel("shell", "x", 10).first, "Preparing a command…");
  EXPECT_EQ(WritingLabel("grep", "", 10).second, "");
}

}  // namespace
}  // namespace pelkaris::views
