#include "tools/diff.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace pelkaris::tools {
namespace {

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
  EXPECT_TRUE(first.text.starts_with("--- a/file\n+++ b/file\n@@ -1,4 +1,4 @@\n-a\n+X\n b\n c\n ")) << first.text;

  // Appending: the empty piece after the final newline is common suffix.
  DiffText append = UnifiedDiff("f", "a\nb\n", "a\nb\nc\n");
  EXPECT_EQ(append.text, "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n a\n b\n+c\n ");
  EXPECT_EQ(append.added, 1);
  EXPECT_EQ(append.removed, 0);

  DiffText from_empty = UnifiedDiff("f", "", "x\ny");
  EXPECT_EQ(from_empty.text, "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y");
  EXPECT_EQ(UnifiedDiff("f", "same\n", "same\r\n").text, "");
}

TEST(AddedFileDiffTest, CountsLines) {
  DiffText d = AddedFileDiff("n.txt", "a\nb\n");
  EXPECT_EQ(d.text, "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+a\n+b");
  EXPECT_EQ(d.added, 2);
  DiffText empty = AddedFileDiff("", "");
  EXPECT_EQ(empty.added, 1);
  EXPECT_TRUE(empty.text.ends_with("@@ -0,0 +1,1 @@\n+"));
  DiffText gone = DiffToRemovals(d.text);
  EXPECT_EQ(gone.removed, 2);
  EXPECT_EQ(StripDiffHeaders(gone.text), "@@ -0,0 +1,2 @@\n-a\n-b");
}

TEST(StripDiffHeadersTest, DropsHeaderLikeContent) {
  EXPECT_EQ(StripDiffHeaders("--- a\n+++ b\n@@ x\n---- rule\n ctx"), "@@ x\n ctx");
  EXPECT_EQ(StripDiffHeaders("--- a\n+++ b\n  "), "");
}

TEST(LimitLinesTest, Counts) {
  std::string t401;
  for (int i = 0; i < 401; ++i) t401 += (i ? "\n" : "") + std::to_string(i);
  LimitedText l = LimitLines(t401, 400);
  EXPECT_EQ(l.omitted, 1);
  EXPECT_EQ(base::SplitLines(l.text).size(), 400u);
  EXPECT_EQ(LimitLines(t401, 401).omitted, 0);
  EXPECT_EQ(LimitLines(t401, 0).text, t401);
  EXPECT_EQ(LimitLines("a\n", 1).text, "a");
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

  NumberedListing past = FormatNumberedLines("a\nb\n", 9, 5);
  EXPECT_EQ(past.listing, "");
  EXPECT_EQ(past.first, 3);
  EXPECT_EQ(past.last, 2);
  EXPECT_EQ(past.hidden, 2);

  NumberedListing empty = FormatNumberedLines("", 0, 0);
  EXPECT_EQ(empty.listing, kEmptyFileListing);
  EXPECT_EQ(empty.first, 0);
  EXPECT_EQ(empty.total, 0);

  NumberedListing crlf = FormatNumberedLines("x\r\ny\r\n", 1, 0);
  EXPECT_EQ(crlf.listing, "1|x\n2|y");
  EXPECT_EQ(FormatNumberedLines("a\rb", 1, 0).listing, "1|a\rb");
}

}  // namespace
}  // namespace pelkaris::tools
