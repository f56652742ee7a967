#include "tools/output_limit.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

using namespace pelkaris;

TEST(TruncateOutput, KeepsHeadAndTailAtLineBreaksWithNote) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(tools::TruncateOutput("short", 100, ""), "short");

  std::string cut = tools::TruncateOutput(text, 1000, "/logs/job-1.log");
  EXPECT_TRUE(cut.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(cut.ends_with("line 999\n"));
  size_t note = cut.find("\n[... ");
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(cut[note - 1], '\n') << "head ends at a line break";
  EXPECT_NE(cut.find("lines ("), std::string::npos);
  EXPECT_NE(cut.find("full output in /logs/job-1.log"), std::string::npos);
  const std::string close = "] …\n";
  size_t after = cut.find(close, note);
  ASSERT_NE(after, std::string::npos);
  EXPECT_TRUE(cut.substr(after + close.size()).starts_with("line ")) << "tail starts at a line start";
  EXPECT_LT(cut.size(), 1000u + 120u);
  EXPECT_EQ(tools::TruncateOutput(text, 1000, "").find("full output"), std::string::npos);
}

TEST(TruncateOutput, NeverSplitsACharacterWithoutLineBreaks) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "é€";  // 5 bytes per pair, no newlines
  std::string cut = tools::TruncateOutput(text, 999, "");
  EXPECT_TRUE(base::utf8::IsValid(cut));
  EXPECT_LT(cut.size(), 1100u);
}
