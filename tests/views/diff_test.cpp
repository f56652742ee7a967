/*
 * Checks the coloured previews of file changes, from real diff and git output as well as from the
 * program's own diff and patch code. The fixture gives each test a temporary folder, a way to run
 * commands in it and a rendering setting without colour. Most checks strip styling and look at the
 * number column and marker; the colour checks switch to a richer profile first. Row limits and
 * widths are checked exactly, because a card has a fixed amount of room.
 */
#include "views/diff.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/strings.h"
#include "support/temp_dir.h"
#include "tools/diff.h"
#include "tools/patch.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

class Diff : public ::testing::Test {
 protected:
  // Tests that need colour override this inside their body; TearDown restores the default
  // whichever profile was set last.
  void SetUp() override { tui::SetRenderEnv({tui::ColorProfile::kNone, true}); }
  void TearDown() override { tui::SetRenderEnv({}); }

  // The output of a real command run in the temp folder.
  std::string Run(const std::string& cmd) {
    // Every call starts a new shell, so the folder change has to be part of the same command.
    // Standard output alone is collected and the exit status is not looked at, which suits diff,
    // as it exits with 1 when files differ.
    std::string full = "cd '" + dir_.path().string() + "' && " + cmd;
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // Two versions of a 40-line file changed in two far-apart places.
  void WriteVersions() {
    std::string a, b;
    for (int i = 1; i <= 40; ++i) {
      a += "line " + std::to_string(i) + "\n";
      if (i == 5)
        b += "changed five\n";
      else if (i == 30)
        b += "line 30\nadded after thirty\n";
      else
        b += "line " + std::to_string(i) + "\n";
    }
    dir_.Write("old.txt", a);
    dir_.Write("new.txt", b);
  }

  pelkaris::testing::TempDir dir_;
};

// The number column and marker of each rendered line.
std::vector<std::string> Columns(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string p = tui::StripAnsi(l);
    // Six bytes hold four columns of number, a blank and the marker. A gap row also fits exactly:
    // three blanks plus the three bytes of ⋮.
    out.push_back(p.substr(0, std::min<size_t>(p.size(), 6)));
  }
  return out;
}

TEST_F(Diff, UnifiedDiffFromDiffUtils) {
  WriteVersions();
  std::string diff = Run("diff -u old.txt new.txt");
  ASSERT_NE(diff.find("@@ -2,7 +2,7 @@"), std::string::npos) << diff;
  auto lines = RenderDiffPreview(diff, "new.txt", 60);
  std::string joined = tui::StripAnsi(base::Join(lines, "\n"));
  EXPECT_EQ(joined.find("old.txt"), std::string::npos) << "file headers are skipped";
  auto cols = Columns(lines);
  // First hunk starts at line 2: context 2, 3, 4, then the change of line 5.
  EXPECT_EQ(cols[0], "   2  ");
  // The removed line carries its old number and the added line its new one; both are 5, as nothing
  // before them shifted.
  EXPECT_EQ(cols[3], "   5 -");
  EXPECT_EQ(cols[4], "   5 +");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "   ⋮"), 1) << joined;
  EXPECT_NE(joined.find("  31 +added after thirty"), std::string::npos) << joined;
  for (const auto& l : lines) EXPECT_LE(tui::StringWidth(l), 60);
}

TEST_F(Diff, UnifiedDiffFromGit) {
  WriteVersions();
  // The old version is committed and then overwritten, so a plain git diff shows the change. The
  // identity is given on the command line because the machine may have none configured.
  Run("git init -q . && git add old.txt && git -c user.email=t@t -c user.name=t commit -qm x && cp new.txt old.txt");
  std::string diff = Run("git diff --no-color");
  ASSERT_NE(diff.find("diff --git"), std::string::npos) << diff;
  auto lines = RenderDiffPreview(diff, "old.txt", 80);
  std::string joined = tui::StripAnsi(base::Join(lines, "\n"));
  EXPECT_EQ(joined.find("+++"), std::string::npos);
  EXPECT_EQ(joined.find("index "), std::string::npos) << joined;
  EXPECT_EQ(joined.find("diff --git"), std::string::npos) << joined;
  EXPECT_NE(joined.find("   5 +changed five"), std::string::npos) << joined;
  EXPECT_NE(joined.find("   ⋮"), std::string::npos) << joined;
}

// A deleted file's card numbers its removed lines from 1, as the file had
// them.
TEST_F(Diff, ADeletedFilesLinesAreNumberedFromOne) {
  // The removals are derived from a diff that adds the same text, so the numbers 1 to 3 have to
  // move from the new side to the old one.
  tools::DiffText gone = tools::DiffToRemovals(tools::AddedFileDiff("gone.txt", "first\nsecond\nthird\n").text);
  auto cols = Columns(RenderDiffPreview(gone.text, "gone.txt", 80));
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0], "   1 -");
  EXPECT_EQ(cols[2], "   3 -");
}

TEST_F(Diff, TheFileToolsDiffOfTwoEditsShowsTwoHunks) {
  std::string old_text, new_text;
  for (int i = 1; i <= 30; ++i) old_text += "line" + std::to_string(i) + "\n";
  // The newline in the pattern keeps line30 from matching "line3". The last replacement drops the
  // final newline, so the new text ends without one, and the preview must not show a notice about
  // that.
  new_text = base::ReplaceAll(base::ReplaceAll(old_text, "line3\n", "three\n"), "line30\n", "thirty");
  tools::DiffText d = tools::UnifiedDiff("a.txt", old_text, new_text);
  std::string joined = tui::StripAnsi(base::Join(RenderDiffPreview(d.text, "a.txt", 80), "\n"));
  EXPECT_NE(joined.find("   3 +three"), std::string::npos) << joined;
  EXPECT_NE(joined.find("   ⋮"), std::string::npos) << joined;
  EXPECT_NE(joined.find("  30 +thirty"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("No newline"), std::string::npos) << joined;
}

TEST_F(Diff, BrokenHunkHeadersAndHugeLinesAreSafe) {
  // Two headers cannot be used, one without numbers and one with a number beyond 32 bits, and the
  // third is valid. The body adds a line of a megabyte and one with invalid UTF-8 plus an escape
  // sequence.
  std::string diff = "@@ -x,1 +y @@\n+a\n@@ -99999999999 +1 @@\n-b\n@@ -3 +4 @@ tail\n c\n+" +
                     std::string(1 << 20, 'z') + "\n+\xff\xfe\x1b[2J\n";
  auto lines = RenderDiffPreview(diff, "a.cpp", 40);
  // Five body lines and one gap row: the huge line is cut to a single row instead of wrapping.
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    EXPECT_LE(tui::StringWidth(l), 40) << l;
    EXPECT_EQ(l.find("\x1b[2J"), std::string::npos);
  }
  // The header says -3 +4, and a context line shows its number on the new side, 4.
  EXPECT_EQ(Columns(lines)[3], "   4  ");  // numbering from the one valid header
}

TEST_F(Diff, PaintedLinesFillTheWidthInTheirStyle) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  auto lines = RenderDiffPreview("@@ -1 +1 @@\n-old\n+new", "a.txt", 30);
  ASSERT_EQ(lines.size(), 2u);
  // The short text is padded to the full 30 columns, so the background forms a complete bar.
  EXPECT_EQ(tui::StringWidth(lines[0]), 30);
  EXPECT_NE(lines[1].find("48;5;22"), std::string::npos) << lines[1];   // added background
  EXPECT_NE(lines[1].find("38;5;157"), std::string::npos) << lines[1];  // added text
  EXPECT_NE(lines[0].find("48;5;52"), std::string::npos) << lines[0];
  tui::SetRenderEnv({tui::ColorProfile::kAnsi16, true});
  // With 16 colours the added background is the standard code 42, green.
  EXPECT_NE(RenderDiffPreview("@@ -1 +1 @@\n+new", "a.txt", 30)[0].find("42"), std::string::npos);
}

TEST_F(Diff, LimitPreviewLinesShowsExactlyTheLimit) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("l" + std::to_string(i));
  auto shown = base::Split(LimitPreviewLines(lines, 16), "\n");
  // The summary row counts towards the limit: 15 lines are shown, and the 16th row reports the
  // other 30 - 15 = 15. Input that just fits gets no summary.
  ASSERT_EQ(shown.size(), 16u);
  EXPECT_EQ(shown[14], "l14");
  EXPECT_NE(shown[15].find("15 more lines"), std::string::npos);
  EXPECT_EQ(LimitPreviewLines({"a", "b"}, 2), "a\nb");
}

TEST_F(Diff, PatchPreview) {
  // The patch has eleven lines, but the begin, end-of-file and end markers are not drawn, leaving
  // eight rows. The file markers turn into the three title rows at 0, 5 and 7.
  std::string patch = std::string(tools::kPatchBegin) + "\n" + std::string(tools::kPatchUpdateFile) +
                      " src/a.go\n@@ func main\n-\told()\n+\tnew()\n ctx\n" + std::string(tools::kPatchAddFile) +
                      " b.md\n+hello\n" + std::string(tools::kPatchDeleteFile) + " c.txt\n" +
                      std::string(tools::kPatchEndOfFile) + "\n" + std::string(tools::kPatchEnd);
  auto lines = base::Split(tui::StripAnsi(RenderPatchPreview(patch, 40, 50)), "\n");
  for (const auto& l : lines) EXPECT_EQ(l.find("***"), std::string::npos) << l;
  EXPECT_EQ(lines[0], "✎ src/a.go");
  EXPECT_EQ(lines[1], "@@ func main");
  // The tab is drawn as four blanks; trimming removes the padding that fills the row to its width.
  EXPECT_EQ(base::TrimSpace(lines[2]), "-    old()");
  EXPECT_EQ(lines[5].rfind("+ b.md", 0), 0u);
  EXPECT_EQ(lines[7].rfind("− c.txt", 0), 0u);
  EXPECT_EQ(lines.size(), 8u);
  // The envelope does not count towards the limit.
  EXPECT_EQ(base::Split(RenderPatchPreview(patch, 40, 8), "\n").size(), 8u);
}

TEST_F(Diff, NewFilePreview) {
  std::string content;
  for (int i = 0; i < 15; ++i) content += "x" + std::to_string(i) + "\n";
  auto whole = base::Split(RenderNewFilePreview("n.txt", content, 40, 16), "\n");
  // One title row and 15 content lines fill the limit of 16 exactly, so no summary appears.
  EXPECT_EQ(whole.size(), 16u);
  EXPECT_EQ(whole.back().find("more lines"), std::string::npos);
  auto cut = base::Split(RenderNewFilePreview("n.txt", content, 40, 10), "\n");
  EXPECT_EQ(cut.size(), 10u);
  // Of ten rows, one is the title and one the summary, so eight content lines are shown and 15 - 8
  // = 7 remain.
  EXPECT_NE(cut.back().find("7 more lines"), std::string::npos);
}

TEST_F(Diff, NumberedPreviewColoursTheCode) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  std::string out = RenderNumberedPreview(" 9|int x = 0;\n10|\treturn x;", "a.cpp", 40);
  auto lines = base::Split(out, "\n");
  ASSERT_EQ(lines.size(), 2u);
  // The bar after the number becomes one blank and the tab four, which gives the five blanks
  // before return.
  EXPECT_EQ(tui::StripAnsi(lines[1]), "10     return x;");
  // The colour code sits directly before int, which shows that the keyword itself is coloured and
  // not the row as a whole.
  EXPECT_NE(lines[0].find("38;5;116mint"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pelkaris::views
