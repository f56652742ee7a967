/*
 * Checks the exact text drawn for single transcript entries, and how a transcript changes as
 * reasoning and tool events arrive. The fixture turns colour off, so results can be compared as
 * plain strings; the last test turns it on again to check a padded block. Tool events find their
 * running entry by call id and then replace it, update it or remove it, or append a card when
 * there is none to replace. Several tests feed one transcript through a series of events, so their
 * later steps rest on the earlier ones.
 */
#include "views/transcript.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/text.h"
#include "views/replay.h"

namespace pelkaris::views {
namespace {

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override { tui::SetRenderEnv({tui::ColorProfile::kNone, true}); }
  void TearDown() override { tui::SetRenderEnv({}); }
};

TranscriptEntry Entry(std::string kind, std::string text) {
  TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

TEST_F(TranscriptTest, NoticesWrapAndBlankOnesVanish) {
  // The last kind is an arbitrary word, which shows that an unknown kind is drawn like a notice.
  for (const char* kind : {"ok", "tool", "error", "system", "anything"}) {
    EXPECT_EQ(RenderTranscriptEntry(Entry(kind, ""), 40), "") << kind;
    EXPECT_EQ(RenderTranscriptEntry(Entry(kind, "\n\n"), 40), "") << kind;
    EXPECT_EQ(RenderTranscriptEntry(Entry(kind, "hello there"), 40), "hello there") << kind;
  }
  // Asks for width 5 but allows 20 cells, since notices are not wrapped narrower than that.
  // RenderWrappedText has a lower floor of 8: at width 3, 26 letters split into 8, 8, 8 and 2.
  std::string out = RenderTranscriptEntry(Entry("error", "a long notice that must wrap at twenty cells"), 5);
  for (const auto& l : base::Split(out, "\n")) EXPECT_LE(tui::StringWidth(l), 20) << l;
  EXPECT_EQ(RenderWrappedText(tui::Style(), "abcdefghijklmnopqrstuvwxyz", 3), "abcdefgh\nijklmnop\nqrstuvwx\nyz");
}

TEST_F(TranscriptTest, ReasoningForms) {
  TranscriptEntry live = Entry(std::string(kReasoningKind), "");
  // Each word is followed by a newline, a tab and a space, and the live line must collapse each
  // such run into one space.
  for (int i = 0; i < 1000; ++i) live.text += "word" + std::to_string(i % 10) + "\n\t ";
  live.text += "héllo";
  live.streaming = true;
  std::string line = RenderReasoningEntry(live, 40);
  ASSERT_EQ(line.find('\n'), std::string::npos);
  // room = 26: "…" and the last 25 characters of the collapsed text.
  std::string tail = line.substr(line.find("…"));
  // "6" is 1 character and the four words with their leading spaces are 6 each, 25 in all. The é
  // counts as one although it takes two bytes.
  EXPECT_EQ(tail, "…6 word7 word8 word9 héllo");
  EXPECT_EQ(line.rfind("✻ ", 0), 0u);

  TranscriptEntry folded = Entry(std::string(kReasoningKind), "two words\n\nthird");
  EXPECT_NE(RenderReasoningEntry(folded, 80).find("(3 words;"), std::string::npos);
  folded.expanded = true;
  auto lines = base::Split(RenderReasoningEntry(folded, 80), "\n");
  // A header line, then the text's three lines, including the blank one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "two words");
}

TEST_F(TranscriptTest, ReasoningStreamGrowsOneEntry) {
  Transcript t;
  AppendReasoningDelta(t, "a");
  AppendReasoningDelta(t, "b");
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].text, "ab");
  // Without this call "c" would join the first entry, as "b" did.
  EndReasoningStream(t);  // an answer began
  AppendReasoningDelta(t, "c");
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_FALSE(t.entries[0].streaming);
  EXPECT_TRUE(t.entries[1].streaming);
}

TEST_F(TranscriptTest, ToolEndReplacesItsRunningEntry) {
  Transcript t;
  TranscriptEntry running = Entry("running", "");
  running.call_id = "c1";
  running.call = {"shell", R"({"command":"ls"})"};
  t.entries.push_back(running);
  // Stands after the running entry, so finding the card at index 0 proves it was replaced in
  // place.
  t.entries.push_back(Entry("ok", "later notice"));
  t.pending_calls["c1"] = running.call;
  ToolEndEvent ev{"c1", "shell", "done", {}};
  ev.card.kind = "shell";
  ev.card.command = "ls";
  ev.card.output = "a\nb";
  ToolCardFromEvent(t, ev);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].kind, "card");
  EXPECT_TRUE(t.pending_calls.empty());
  EXPECT_EQ(RenderTranscriptEntry(t.entries[0], 80), "● Run ls\n  ⎿  a\n     b");

  // Denied: a dim dot and "Skipped".
  TranscriptEntry r2 = running;
  r2.call_id = "c2";
  t.entries.push_back(r2);
  // The event still carries the earlier card with its command and output, yet a denied call shows
  // neither.
  ToolCardFromEvent(t, ToolEndEvent{"c2", "shell", "denied", ev.card, false, CardStatus::kDenied});
  EXPECT_EQ(t.entries.back().status, CardStatus::kDenied);
  EXPECT_EQ(RenderTranscriptEntry(t.entries.back(), 80), "● Run\n  ⎿  Skipped");

  // No running entry (or one already printed): the card is appended.
  t.first_unprinted = t.entries.size();
  // With every entry counted as printed, the card can only be added at the end. The "ERROR: "
  // prefix is dropped when it is drawn.
  ToolCardFromEvent(t, ToolEndEvent{"c9", "glob", "ERROR: bad pattern", {}, false, CardStatus::kFailed});
  EXPECT_EQ(t.entries.back().status, CardStatus::kFailed);
  EXPECT_EQ(RenderTranscriptEntry(t.entries.back(), 80), "● Find\n  ⎿  bad pattern");
}

TEST_F(TranscriptTest, HiddenResultsAndTaskProgress) {
  Transcript t;
  TranscriptEntry running = Entry("running", "");
  running.call_id = "t1";
  running.call = {"task", R"({"description":"review the diff"})"};
  t.entries.push_back(running);
  // The activity is drawn before the counts, though it is passed after them. Each event replaces
  // the previous text, and an empty activity leaves no separator behind.
  TaskEventText(t, "t1", "3 tools · 1.2k tokens", "Reading src/a.cpp");
  EXPECT_EQ(t.entries[0].live_output, "Reading src/a.cpp · 3 tools · 1.2k tokens");
  TaskEventText(t, "t1", "4 tools", "");
  EXPECT_EQ(t.entries[0].live_output, "4 tools");
  TaskEventText(t, "nope", "x", "");  // no such entry: nothing changes
  EXPECT_EQ(t.entries[0].live_output, "4 tools");
  t.entries.push_back(Entry("ok", "after"));
  ToolEndEvent hidden{"t1", "task", "quiet", {}};
  // A hidden result removes the running entry and adds no card, so only the notice remains.
  hidden.hidden = true;
  ToolCardFromEvent(t, hidden);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].kind, "ok");
}

TEST_F(TranscriptTest, RunningEntryShowsTimeFromThreeSeconds) {
  TranscriptEntry e = Entry("running", "");
  e.call = {"shell", R"({"command":"sleep 100"})"};
  // The same instant sets the start and is passed to the renderer, so the elapsed time is exact: 2
  // s shows nothing and 61 s shows 1m1s.
  auto now = std::chrono::system_clock::now();
  e.started_at = now - std::chrono::seconds(2);
  EXPECT_EQ(RenderTranscriptEntry(e, 80, now), "● Run sleep 100");
  e.started_at = now - std::chrono::seconds(61);
  // The escape sequence would clear the terminal if it were printed, so it must be gone from the
  // output.
  e.live_output = "tick\x1b[2J";
  EXPECT_EQ(RenderTranscriptEntry(e, 80, now), "● Run sleep 100  1m1s\n  ⎿  tick");
}

TEST_F(TranscriptTest, ScrollbackText) {
  EXPECT_EQ(ScrollbackText({"", "\n\n"}), "");
  EXPECT_TRUE(PrintToScrollback({"", "\n\n"}).empty());
  // The newline ending the first block serves as the separator, so no blank line appears between
  // the two.
  EXPECT_EQ(ScrollbackText({"a\n", "b"}), "a\nb");
  EXPECT_FALSE(PrintToScrollback({"a\n", "b"}).empty());
}

TEST_F(TranscriptTest, UserBlockUsesTheWidth) {
  // Replaces the colourless setting from SetUp. Each line that isn't empty must be padded to
  // exactly 30 cells, and the title sequence in the text must not reach the output.
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  std::string out = RenderTranscriptEntry(Entry("user", "a question with \x1b]0;t\x07 words"), 30);
  EXPECT_EQ(out.find("]0;"), std::string::npos);
  for (const auto& l : base::Split(out, "\n")) EXPECT_TRUE(l.empty() || tui::StringWidth(l) == 30) << l;
}

}  // namespace
}  // namespace pelkaris::views
