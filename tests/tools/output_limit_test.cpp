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

// Output a bounded store dropped before the cut is counted in the note:
// the model is told every byte it does not get.
TEST(TruncateOutput, TheNoteCountsWhatABoundedStoreDroppedBefore) {
  std::string kept_head(400000, 'h'), kept_tail(400000, 't');
  const uint64_t dropped = 1000000000;
  std::string text = kept_head + tools::DroppedOutputMarker(dropped) + kept_tail;
  std::string cut = tools::TruncateOutput(text, 30000, "");
  const size_t note = cut.find("\n[... "), after = cut.find("] …\n");
  ASSERT_NE(after, std::string::npos);
  const uint64_t shown = note + (cut.size() - after - std::string("] …\n").size());
  const uint64_t want = kept_head.size() + kept_tail.size() + dropped - shown;
  EXPECT_NE(cut.find("[... " + std::to_string(want) + " bytes omitted"), std::string::npos) << cut.substr(note, 80);
  // Lines of what was dropped were never seen: no count is made up for them.
  EXPECT_EQ(cut.find(" lines", note), std::string::npos) << cut.substr(note, 80);
}
