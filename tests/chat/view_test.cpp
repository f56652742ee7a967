/*
 * Checks the chat screen as text: layout helpers run on plain strings, while whole views are drawn
 * through a ChatFixture whose model fields the tests set directly before searching what View
 * returns. Time comes from the fixture's clock or an explicit WallTime, so nothing sleeps. The two
 * fixture classes swap the render environment, a setting shared by the process, and put the
 * earlier one back. The last test compares whole screens with one golden file per width.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "chat/start.h"
#include "chat/view.h"
#include "support/golden.h"
#include "chat/chat_fixture.h"
#include "chat/model.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;

// Newlines plus one: an empty string is one line, and a trailing newline adds an empty last line.
int Lines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }

// Margins and content share the width; a narrow terminal drops the margins
// rather than drawing past its edge.
TEST(ChatLayout, ContentWidthFitsTheTerminal) {
  // The margin is taken on both sides: 80 - 2 * 2 = 76. At 24 the margins still leave 20 columns;
  // at 23 they are dropped and the content takes all 23. Width 0 gives the same result as 24.
  struct Case {
    int terminal, content, margin;
  } cases[] = {{80, 76, 2}, {24, 20, 2}, {23, 23, 0}, {20, 20, 0}, {10, 10, 0}, {0, 20, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(ContentWidth(c.terminal), c.content) << c.terminal;
    EXPECT_EQ(Margin(c.terminal), c.margin) << c.terminal;
  }
}

TEST(ChatLayout, FormatSeconds) {
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(61)), "1m 1s");
}

TEST(ChatLayout, ALongLiveBlockKeepsItsLastLinesUnderAMarker) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back("line " + std::to_string(i));
  std::string block = base::Join(lines, "\n");
  std::string fitted = FitLiveBlock(block, /*rows_used=*/5, /*height=*/20);
  EXPECT_EQ(Lines(fitted), 14);  // room 14: a marker and 13 lines
  EXPECT_TRUE(fitted.ends_with("line 50"));
  EXPECT_NE(fitted.find("37 lines above"), std::string::npos) << fitted;
  EXPECT_EQ(fitted.find("line 37\n"), std::string::npos);
  // No room: the marker alone.
  EXPECT_EQ(Lines(FitLiveBlock(block, 19, 20)), 1);
  // Room enough: unchanged.
  EXPECT_EQ(FitLiveBlock("a\nb", 5, 20), "a\nb");
}

TEST(ChatView, AFiftyLineLiveEntryLeavesTheInputVisibleInTwentyRows) {
  ChatFixture f(ChatLaunch{}, 60, 20);
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back("row" + std::to_string(i));
  // The blank lines keep the rows apart as Markdown paragraphs; with single newlines they could
  // flow together into fewer screen lines.
  views::TranscriptEntry& e = f.Add(std::string(views::kAssistantKind), base::Join(lines, "\n\n"));
  e.streaming = true;
  f.m().busy = true;
  std::string view = f.m().View();
  EXPECT_LE(Lines(view), 20);
  EXPECT_NE(view.find("lines above"), std::string::npos);
  EXPECT_NE(view.find("row50"), std::string::npos);
  EXPECT_NE(view.find("→"), std::string::npos);  // the input's prompt
}

TEST(ChatView, TheHeaderShowsOnlyOnAnEmptyTranscriptAtTheInput) {
  ChatFixture f;
  EXPECT_NE(f.m().View().find("pelkaris"), std::string::npos);
  f.m().hide_header = true;
  EXPECT_EQ(f.m().View().find("pelkaris"), std::string::npos);
  f.m().hide_header = false;
  // The header is switched back on first, so only the focus can hide it here.
  f.m().focus = FocusState::kPlanExit;
  EXPECT_EQ(f.m().View().find("pelkaris"), std::string::npos);
}

TEST(ChatView, BeforeTheFirstSizeOnlyAPlaceholderIsDrawn) {
  auto m = NewChatModel({});
  EXPECT_EQ(m->View(), kStartingText);
}

TEST(ChatView, EveryLineHasTheLeftMargin) {
  ChatFixture f;
  f.m().busy = true;
  f.Add("system", "a notice\nwith two lines");
  for (const auto& line : base::Split(f.m().View(), "\n")) EXPECT_TRUE(line.starts_with("  ")) << line;
}

TEST(ChatView, SpinnerLineShowsTheStepAndTheTime) {
  ChatFixture f;
  f.m().busy = true;
  f.m().activity = "Reading";
  f.m().turn_started_at = f.clock->now;
  // 12.5 seconds must show as 12s: the fraction is dropped.
  f.clock->Advance(std::chrono::milliseconds(12500));
  std::string line = SpinnerLine(f.m(), f.clock->now);
  EXPECT_NE(line.find("Reading…"), std::string::npos);
  EXPECT_NE(line.find("12s"), std::string::npos);
}

// Forces true colour for one test and restores the saved environment, which later tests in the
// process would otherwise inherit.
class ColourEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tui::CurrentRenderEnv();
    tui::RenderEnv env;
    env.profile = tui::ColorProfile::kTrueColor;
    tui::SetRenderEnv(env);
  }
  void TearDown() override { tui::SetRenderEnv(saved_); }
  tui::RenderEnv saved_;
};

TEST_F(ColourEnv, TheInputBackgroundComesBackAfterEveryReset) {
  ChatFixture f;
  f.Type("hello");
  std::string frame = RenderInputFrame(f.m());
  tui::Style bg;
  bg.Bg(tui::Colors().panel_bg);
  const std::string open = bg.Open(tui::CurrentRenderEnv());
  // An empty sequence would match at every position below and prove nothing, so the test stops
  // here.
  ASSERT_FALSE(open.empty());
  size_t pos = 0, resets = 0;
  while ((pos = frame.find("\x1b[0m", pos)) != std::string::npos) {
    // Steps over the four bytes of the reset, so pos is the first byte after it and the next
    // search moves on.
    pos += 4;
    if (pos >= frame.size() || frame.compare(pos, 1, "\n") == 0) continue;  // line end
    ++resets;
    EXPECT_EQ(frame.compare(pos, open.size(), open), 0) << "reset not followed by the background at " << pos;
  }
  EXPECT_GT(resets, 0u);
}

TEST(ChatAnswerCache, AStreamingAnswerIsRerenderedAtMostEveryFortyMilliseconds) {
  WallTime t0 = WallTime{} + std::chrono::hours(1000);
  views::TranscriptEntry e;
  e.kind = std::string(views::kAssistantKind);
  e.text = "Hello **world**";
  e.streaming = true;
  std::string first = RenderAnswerCached(e, 60, t0);
  EXPECT_EQ(e.rendered_len, e.text.size());

  e.text += " and more";
  // 10 ms is inside the 40 ms window: the cached rendering stays and the new text is put after it.
  // So rendered_len is still 15 although the visible text is already complete.
  std::string quick = RenderAnswerCached(e, 60, t0 + std::chrono::milliseconds(10));
  EXPECT_EQ(e.rendered_len, std::string("Hello **world**").size());  // not re-rendered
  EXPECT_TRUE(quick.starts_with(first));
  EXPECT_EQ(tui::StripAnsi(quick), "Hello world and more");

  RenderAnswerCached(e, 60, t0 + std::chrono::milliseconds(50));
  EXPECT_EQ(e.rendered_len, e.text.size());
  // Finished: the key changes, so it is rendered once more, then reused.
  e.streaming = false;
  // The 40 ms limit does not hold back a finished answer: this call comes 1 ms after the last
  // render and still renders.
  std::string done = RenderAnswerCached(e, 60, t0 + std::chrono::milliseconds(51));
  EXPECT_EQ(e.rendered_at, t0 + std::chrono::milliseconds(51));
  EXPECT_EQ(RenderAnswerCached(e, 60, t0 + std::chrono::seconds(5)), done);
  EXPECT_EQ(e.rendered_at, t0 + std::chrono::milliseconds(51));
  // A text replaced by one of the same length is drawn again.
  e.text.back() = 'X';
  // A cache that compared only lengths would return the old text here.
  EXPECT_NE(tui::StripAnsi(RenderAnswerCached(e, 60, t0 + std::chrono::seconds(6))), tui::StripAnsi(done));
}

}  // namespace
}  // namespace pelkaris::chat

namespace pelkaris::chat {
namespace {

// Same save and restore as ColourEnv, but with no colour profile, so the golden screens are
// compared without colour.
class PlainEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tui::CurrentRenderEnv();
    tui::RenderEnv env;
    env.profile = tui::ColorProfile::kNone;
    tui::SetRenderEnv(env);
  }
  void TearDown() override { tui::SetRenderEnv(saved_); }
  tui::RenderEnv saved_;
};

// A turn at work: one prompt already printed, the answer streaming, two
// prompts queued (the second selected) and a draft in the input.
TEST_F(PlainEnv, BusyScreenAtFixedWidths) {
  for (int width : {40, 80}) {
    SCOPED_TRACE(width);
    ChatFixture f(ChatLaunch{}, width, 24);
    f.Add("user", "how do the tests run?");
    // Runs while the prompt is the only entry, so the answer added below is still to be drawn.
    MarkFlush(f.m());
    f.Send(GitBranchMsg{});
    views::TranscriptEntry& answer =
        f.Add(std::string(views::kAssistantKind), "They run under **ctest**, one binary per folder.");
    answer.streaming = true;
    f.m().busy = true;
    f.m().activity = "Reading";
    f.m().turn_started_at = f.clock->now;
    f.clock->Advance(std::chrono::seconds(3));
    f.m().queued = {"then fix the flaky one", "and add a benchmark"};
    f.m().queued_cursor = 1;
    f.Type("draft");
    pelkaris::testing::ExpectGolden("busy_" + std::to_string(width) + ".txt", f.m().View());
  }
}

}  // namespace
}  // namespace pelkaris::chat
