#include "shell/output.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace pelkaris;
using shell::OutputBuffer;

TEST(OutputBuffer, KeepsHeadAndTailAndMarksTheGap) {
  OutputBuffer b(4, 6);
  b.Write("abc");
  EXPECT_EQ(b.Since(0).first, "abc");
  b.Write("defghij");  // head "abcd", tail "efghij", nothing dropped yet
  EXPECT_EQ(b.Since(0).first, "abcdefghij");
  b.Write("klmnop");  // tail keeps "klmnop", "efghij" dropped
  EXPECT_EQ(b.Size(), 16u);
  auto [all, total] = b.Since(0);
  EXPECT_EQ(total, 16u);
  EXPECT_EQ(all, "abcd\n[... 6 bytes of output dropped ...]\nklmnop");
  // Offsets inside the head, the gap and the tail; negative and past the end.
  EXPECT_EQ(b.Since(2).first, "cd\n[... 6 bytes of output dropped ...]\nklmnop");
  EXPECT_EQ(b.Since(7).first, "\n[... 3 bytes of output dropped ...]\nklmnop");
  EXPECT_EQ(b.Since(13).first, "nop");
  EXPECT_EQ(b.Since(-5).first, all);
  EXPECT_EQ(b.Since(16).first, "");
  EXPECT_EQ(b.Since(99).second, 16u);
}

TEST(OutputBuffer, TailRingKeepsWriteOrderAcrossManySmallWrites) {
  OutputBuffer b(2, 5);
  std::string all;
  for (char c = 'a'; c <= 'z'; ++c) {
    b.Write(std::string(1, c));
    all += c;
  }
  EXPECT_EQ(b.Since(21).first, "vwxyz");
  EXPECT_EQ(b.Since(0).first, "ab\n[... 19 bytes of output dropped ...]\nvwxyz");
}

TEST(AnnotateShellResult, DropsNoiseKeepsLabelsAndTrimsNewlines) {
  std::string out =
      "added 3 packages\n3 packages are looking for funding\n  run `npm fund` for details\nnpm notice New major version\n"
      "  STDERR:  \nreal problem\n\n\n";
  EXPECT_EQ(shell::AnnotateShellResult("npm install", out), "added 3 packages\n  STDERR:  \nreal problem");
  EXPECT_EQ(shell::AnnotateShellResult("sudo NMCLI dev", out), out) << "network manager output stays whole";
  EXPECT_EQ(shell::AnnotateShellResult("true", ""), "");
}

TEST(HeadLines, FirstLinesAndCountLeftOut) {
  struct Case {
    const char* text;
    int64_t n;
    const char* head;
    int64_t omitted;
  };
  const Case cases[] = {
      {"a\nb\nc\nd", 2, "a\nb", 2},
      {"a\nb\nc\n", 2, "a\nb", 1},
      {"a\nb\n", 2, "a\nb\n", 0},
      {"a\nb", 5, "a\nb", 0},
      {"a\nb\nc", 0, "a\nb\nc", 0},
      {"", 3, "", 0},
  };
  for (const auto& c : cases) {
    auto [head, omitted] = shell::HeadLines(c.text, c.n);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(omitted, c.omitted) << c.text;
  }
}
