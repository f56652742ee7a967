/*
 * Checks the text helpers behind diffs and file listings, mostly by comparing exact output for
 * small inputs. UnifiedDiff is also run against the git program on a table of edits, so its line
 * counts are held to an outside reference. The remaining tests take diff text further: turning
 * additions into removals, stripping headers and cutting to a line limit. Numbered listings are
 * tested on their own, including windows that run past the end.
 */
#include "tools/diff.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

// The range is inclusive and each entry ends with a newline. Numbering in these tests starts at 1,
// so the default changed_at of 0 changes nothing.
std::string NumberedText(int from, int to, std::string_view changed_line = {}, int changed_at = 0) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += (i == changed_at ? std::string(changed_line) : "line" + std::to_string(i)) + "\n";
  return s;
}

TEST(UnifiedDiffTest, MiddleChangeHasContextOnBothSides) {
  DiffText d = UnifiedDiff("a.txt", NumberedText(1, 20), NumberedText(1, 20, "CHANGED", 10));
  EXPECT_EQ(d.added, 1);
  EXPECT_EQ(d.removed, 1);
  EXPECT_EQ(d.text,
            "--- a/a.txt\n+++ b/a.txt\n@@ -7,7 +7,7 @@\n line7\n line8\n line9\n-line10\n+CHANGED\n line11\n"
            " line12\n line13");
}

TEST(UnifiedDiffTest, EdgesOfTheFile) {
  DiffText first = UnifiedDiff("", "a\nb\nc\n", "X\nb\nc\n");
  EXPECT_EQ(first.text, "--- a/file\n+++ b/file\n@@ -1,3 +1,3 @@\n-a\n+X\n b\n c");

  DiffText append = UnifiedDiff("f", "a\nb\n", "a\nb\nc\n");
  EXPECT_EQ(append.text, "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n b\n+c");
  EXPECT_EQ(append.added, 1);
  EXPECT_EQ(append.removed, 0);

  // An empty old text has no lines, so its range is "0,0". The missing newline after "y" gets
  // git's marker line, which is not counted as an added or removed line.
  DiffText from_empty = UnifiedDiff("f", "", "x\ny");
  EXPECT_EQ(from_empty.text, "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file");
  // Line ends are normalized before comparing, so a change from LF to CRLF alone gives no diff at
  // all.
  EXPECT_EQ(UnifiedDiff("f", "same\n", "same\r\n").text, "");

  // The newline at the end is part of the last line, as git counts it.
  DiffText ended = UnifiedDiff("f", "a\nb", "a\nb\n");
  EXPECT_EQ(ended.text, "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b");
  EXPECT_EQ(ended.added, 1);
  EXPECT_EQ(ended.removed, 1);
}

TEST(UnifiedDiffTest, ChangesFarApartAreSeparateHunks) {
  std::string old_text = NumberedText(1, 30);
  std::string new_text = NumberedText(1, 30);
  // The newline in the search text matters: "line2" alone would also hit line20 to line29.
  new_text = base::ReplaceAll(new_text, "line2\n", "two\n");
  new_text = base::ReplaceAll(new_text, "line25\n", "twenty-five\nextra\n");
  DiffText d = UnifiedDiff("a.txt", old_text, new_text);
  EXPECT_EQ(d.added, 3);
  EXPECT_EQ(d.removed, 2);
  EXPECT_EQ(d.text,
            "--- a/a.txt\n+++ b/a.txt\n"
            "@@ -1,5 +1,5 @@\n line1\n-line2\n+two\n line3\n line4\n line5\n"
            "@@ -22,7 +22,8 @@\n line22\n line23\n line24\n-line25\n+twenty-five\n+extra\n line26\n line27\n line28");
}

// The counts agree with git on a table of edits.
TEST(UnifiedDiffTest, CountsMatchGitNumstat) {
  pelkaris::testing::TempDir dir;
  std::string big = NumberedText(1, 5000);
  struct Case {
    std::string name, old_text, new_text;
  };
  std::string far = big;
  far = base::ReplaceAll(far, "line1\n", "first\n");
  far = base::ReplaceAll(far, "line5000\n", "last\n");
  // The old and new text must differ in each case. For equal files git prints nothing, and the
  // field count check below would fail.
  const std::vector<Case> cases = {
      {"two hunks", NumberedText(1, 40), base::ReplaceAll(base::ReplaceAll(NumberedText(1, 40), "line6\n", "a\nb\n"),
                                                           "line30\nline31\n", "c\n")},
      {"first and last line of 5000", big, far},
      {"moved block", "a\nb\nc\nd\ne\nf\n", "d\ne\nf\na\nb\nc\n"},
      {"repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\nx\nx\n"},
      {"newline taken off", "a\nb\n", "a\nb"},
      {"newline added", "a\nb", "a\nb\n"},
      {"all replaced", "one\ntwo\n", "three\nfour\nfive\n"},
      {"emptied", "one\ntwo\n", ""},
      {"from nothing", "", "one\n"},
      {"inserted at the top", NumberedText(1, 10), "new\n" + NumberedText(1, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("old", c.old_text);
    dir.Write("new", c.new_text);
    platform::ProcessSpec git;
    // The --no-index option compares two plain files without a repository. Git then exits with 1
    // when they differ, so the check on r is about the process having run, not about exit status
    // 0. The output starts with the added count, then the removed count.
    git.argv = {"git", "diff", "--no-index", "--numstat", "old", "new"};
    git.cwd = dir.path().string();
    auto r = platform::RunProcess(git);
    ASSERT_TRUE(r) << r.error().message();
    auto fields = base::Fields(r->out);
    ASSERT_GE(fields.size(), 2u) << r->out;
    DiffText d = UnifiedDiff("f", c.old_text, c.new_text);
    EXPECT_EQ(std::to_string(d.added), fields[0]);
    EXPECT_EQ(std::to_string(d.removed), fields[1]);
  }
}

TEST(AddedFileDiffTest, CountsLines) {
  DiffText d = AddedFileDiff("n.txt", "a\nb\n");
  EXPECT_EQ(d.text, "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+a\n+b");
  EXPECT_EQ(d.added, 2);
  // An empty new file is shown as one added empty line, so the count is 1 and not 0.
  DiffText empty = AddedFileDiff("", "");
  EXPECT_EQ(empty.added, 1);
  EXPECT_TRUE(empty.text.ends_with("@@ -0,0 +1,1 @@\n+"));
  // Works from the finished diff text, not the file content: plus lines become minus lines and the
  // ranges swap sides.
  DiffText gone = DiffToRemovals(d.text);
  EXPECT_EQ(gone.removed, 2);
  // Removed lines are numbered from 1 in the old file.
  EXPECT_EQ(StripDiffHeaders(gone.text), "@@ -1,2 +0,0 @@\n-a\n-b");
}

TEST(StripDiffHeadersTest, DropsHeaderLikeContent) {
  // Lines are dropped by their prefix wherever they stand. "---- rule" is a removed line with the
  // text "--- rule", and it goes along with the real headers.
  EXPECT_EQ(StripDiffHeaders("--- a\n+++ b\n@@ x\n---- rule\n ctx"), "@@ x\n ctx");
  // When only blank text is left after the headers, the result is empty.
  EXPECT_EQ(StripDiffHeaders("--- a\n+++ b\n  "), "");
}

TEST(LimitLinesTest, Counts) {
  std::string t401;
  // Newlines go between entries and not after the last, because a final newline would count as one
  // more line here.
  for (int i = 0; i < 401; ++i) t401 += (i ? "\n" : "") + std::to_string(i);
  LimitedText l = LimitLines(t401, 400);
  EXPECT_EQ(l.omitted, 1);
  EXPECT_EQ(base::SplitLines(l.text).size(), 400u);
  EXPECT_EQ(LimitLines(t401, 401).omitted, 0);
  // A limit of 0 means no limit.
  EXPECT_EQ(LimitLines(t401, 0).text, t401);
  EXPECT_EQ(LimitLines("a\n", 1).text, "a");
  // "a\n" counts as two lines, the second one empty, so a limit of 1 leaves one out.
  EXPECT_EQ(LimitLines("a\n", 1).omitted, 1);
}

TEST(FormatNumberedLinesTest, Windows) {
  std::string thousand = NumberedText(1, 1000);
  NumberedListing end = FormatNumberedLines(thousand, 995, 10);
  EXPECT_EQ(end.first, 995);
  EXPECT_EQ(end.last, 1000);
  EXPECT_EQ(end.total, 1000);
  EXPECT_EQ(end.hidden, 994);
  EXPECT_TRUE(end.listing.starts_with(" 995|line995\n")) << end.listing;
  EXPECT_TRUE(end.listing.ends_with("1000|line1000"));

  NumberedListing mid = FormatNumberedLines(NumberedText(1, 200), 95, 10);
  EXPECT_TRUE(mid.listing.starts_with(" 95|line95\n")) << mid.listing;
  EXPECT_TRUE(mid.listing.ends_with("104|line104"));

  // A start past the end gives an empty range just after the last line: first is 3 and last is 2,
  // so last - first + 1 is still the number of lines shown, 0.
  NumberedListing past = FormatNumberedLines("a\nb\n", 9, 5);
  EXPECT_EQ(past.listing, "");
  EXPECT_EQ(past.first, 3);
  EXPECT_EQ(past.last, 2);
  EXPECT_EQ(past.hidden, 2);

  // An empty file returns a fixed text instead of an empty listing, which tells it apart from a
  // window past the end.
  NumberedListing empty = FormatNumberedLines("", 0, 0);
  EXPECT_EQ(empty.listing, kEmptyFileListing);
  EXPECT_EQ(empty.first, 0);
  EXPECT_EQ(empty.total, 0);

  // A limit of 0 lists up to the end. The final newline does not add a third line, unlike in
  // LimitLines.
  NumberedListing crlf = FormatNumberedLines("x\r\ny\r\n", 1, 0);
  EXPECT_EQ(crlf.listing, "1|x\n2|y");
  // A carriage return without a newline is content, not a line break, so it stays in the line.
  EXPECT_EQ(FormatNumberedLines("a\rb", 1, 0).listing, "1|a\rb");
}

}  // namespace
}  // namespace pelkaris::tools
