/*
 * Tests the side notes and recaps that ask a model about the chat without joining it. Entries are
 * turned into a transcript, a callback prepares a runner from it, and the returned command runs it
 * and delivers an answer message, which is then applied to the note or the placeholder entry. The
 * note's number and the placeholder's streaming flag decide whether a result still belongs there.
 * RunCmd takes the command through a real program loop, so the message arrives as it would in use.
 */
#include "views/aside.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "tui/style.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TranscriptEntry Entry(std::string kind, std::string text) {
  TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

// Runs one command in a real program loop and hands back the first message
// it delivers.
tui::Msg RunCmd(tui::Cmd cmd) {
  // Starts the command from Init and quits on the first message that counts.
  struct OneShot : tui::Model {
    tui::Cmd start;
    tui::Msg got;
    tui::Cmd Init() override { return std::move(start); }
    tui::Cmd Update(const tui::Msg& m) override {
      // The loop may report the window size before the command has finished; taking that as the
      // result would end the run too early.
      if (std::any_cast<tui::WindowSizeMsg>(&m)) return {};
      got = m;
      return tui::Quit();
    }
    std::string View() const override { return ""; }
  } model;
  model.start = std::move(cmd);
  // The pipe stands in for the keyboard. Its write end stays open and unused until Run returns, so
  // the loop sees neither input nor end of file.
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  tui::ProgramOptions opts;
  opts.in_fd = in[0];
  opts.out_fd = out;
  opts.bracketed_paste = false;
  tui::Program p(model, opts);
  auto st = p.Run();
  EXPECT_TRUE(st) << st.error().message();
  ::close(in[0]);
  ::close(in[1]);
  ::close(out);
  return model.got;
}

// Cards, status lines, errors and reasoning are left out. Entries without any user or agent text
// give an empty string, with no labels.
TEST(TranscriptText, UserAndAgentBlocksOnly) {
  std::vector<TranscriptEntry> entries = {
      Entry("user", "fix it"), Entry("card", "read_file"), Entry(std::string(kAssistantKind), "Done."),
      Entry("ok", "Saved."),   Entry("error", "boom"),     Entry(std::string(kReasoningKind), "hmm"),
      Entry("user", "thanks"),
  };
  EXPECT_EQ(TranscriptText(entries), "User: fix it\n\nAgent: Done.\n\nUser: thanks\n\n");
  EXPECT_EQ(TranscriptText({Entry("ok", "x"), Entry("system", "y")}), "");
}

TEST(TranscriptText, KeepsTheTailFromAWholeCharacter) {
  // "User: " and the two newlines take 8 bytes of the limit, so the longest text that fits whole
  // is the limit less 8.
  const size_t frame = std::string("User: \n\n").size();
  // Exactly at the limit: whole.
  std::string exact(kTranscriptTextMax - frame, 'a');
  EXPECT_TRUE(TranscriptText({Entry("user", exact)}) == "User: " + exact + "\n\n");

  // One byte more: "…" and the last 40000 bytes.
  std::string text = TranscriptText({Entry("user", exact + "b")});
  // One byte over drops the "U". The ellipsis comes on top of the limit and is not counted in it.
  EXPECT_TRUE(text == "…" + ("ser: " + exact + "b\n\n")) << text.size();

  // The cut lands inside "€" (three bytes): the tail starts after it.
  // "€" takes bytes 6-8 of the text; seven bytes over the limit cuts at 7.
  std::string euro = "€" + std::string(kTranscriptTextMax - frame + 7 - 3, 'c');
  std::string tail = TranscriptText({Entry("user", euro)});
  ASSERT_TRUE(tail.starts_with("…"));
  EXPECT_TRUE(tail.substr(std::string("…").size()) == euro.substr(3) + "\n\n") << tail.size();
}

TEST(AsideNote, EachQuestionReplacesTheNoteAndOnlyItsAnswerLands) {
  std::optional<AsideNote> note;
  std::vector<std::pair<std::string, std::string>> asked;
  SideQuestionFn ask = [&](const std::string& transcript, const std::string& q) -> SideRunner {
    asked.emplace_back(transcript, q);
    return [](const base::Context&) -> base::Result<std::string> { return "42"; };
  };
  std::vector<TranscriptEntry> entries = {Entry("user", "hi")};

  // Without a callback no command comes back and no note is made.
  EXPECT_FALSE(StartAsideNote(note, entries, nullptr, "ignored"));
  EXPECT_FALSE(note);

  ASSERT_TRUE(StartAsideNote(note, entries, ask, "what is it?"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->seq, 1);
  EXPECT_TRUE(note->pending);
  // The first question's command was thrown away unrun, yet asked holds both entries below: the
  // callback is called while the note starts, and only its runner waits for the command.
  ASSERT_TRUE(StartAsideNote(note, {}, ask, "and now?"));
  EXPECT_EQ(note->seq, 2);
  EXPECT_EQ(note->question, "and now?");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"User: hi\n\n", "what is it?"}));
  EXPECT_EQ(asked[1], (std::pair<std::string, std::string>{"", "and now?"}));

  // Number 1 belongs to the replaced question, so its answer is dropped and the note goes on
  // waiting for number 2.
  EXPECT_FALSE(ApplyAsideAnswer(note, {1, "late", std::nullopt}));
  EXPECT_TRUE(note->pending);
  EXPECT_TRUE(ApplyAsideAnswer(note, {2, "fresh", std::nullopt}));
  EXPECT_FALSE(note->pending);
  EXPECT_EQ(note->answer, "fresh");

  std::optional<AsideNote> dismissed;
  // An answer that comes after the note was dismissed must not bring it back.
  EXPECT_FALSE(ApplyAsideAnswer(dismissed, {1, "x", std::nullopt}));
  EXPECT_FALSE(dismissed);
}

TEST(AsideNote, TheCommandAnswersWithTheNotesNumber) {
  std::optional<AsideNote> note;
  // Numbering goes on from the note already there, so 4 leads to 5 and a late answer to the old
  // question cannot match.
  note = AsideNote{4, "old", "", std::nullopt, false};
  SideQuestionFn ask = [](const std::string&, const std::string& q) -> SideRunner {
    return [q](const base::Context& ctx) -> base::Result<std::string> {
      // Turns a context that has ended before the runner starts into an error, which the last
      // check of the test would catch.
      if (ctx.Done()) return base::Fail("context already done");
      return "answer to " + q;
    };
  };
  tui::Msg m = RunCmd(StartAsideNote(note, {}, ask, "why?"));
  auto* a = std::any_cast<AsideAnswer>(&m);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq, 5);
  EXPECT_EQ(a->answer, "answer to why?");
  EXPECT_FALSE(a->error);
}

TEST(AsideNote, ARequestPastItsDeadlineAnswersWithTheTimeout) {
  std::optional<AsideNote> note;
  SideQuestionFn ask = [](const std::string&, const std::string&) -> SideRunner {
    // The runner polls its context every 5 ms, so it ends soon after the 50 ms deadline. It has to
    // watch the context itself, and the error it returns carries the timeout code.
    return [](const base::Context& ctx) -> base::Result<std::string> {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::unexpected(ctx.Err());
    };
  };
  tui::Msg m = RunCmd(StartAsideNote(note, {}, ask, "slow?", base::Context(), std::chrono::milliseconds(50)));
  auto* a = std::any_cast<AsideAnswer>(&m);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->error);
  EXPECT_TRUE(a->error->Is(base::codes::kTimeout)) << a->error->message();
  // A callback that prepares nothing still answers, with an error.
  SideQuestionFn empty = [](const std::string&, const std::string&) { return SideRunner(); };
  tui::Msg e = RunCmd(StartAsideNote(note, {}, empty, "x"));
  ASSERT_TRUE(std::any_cast<AsideAnswer>(&e));
  EXPECT_TRUE(std::any_cast<AsideAnswer>(&e)->error);
}

// The render environment is shared by the process, so it is saved and put back around each test;
// otherwise the plain setting would leak into later ones.
class AsideRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tui::CurrentRenderEnv();
    tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  }
  void TearDown() override { tui::SetRenderEnv(saved_); }
  tui::RenderEnv saved_;
};

std::vector<std::string> Lines(const std::string& s) { return base::Split(tui::StripAnsi(s), "\n"); }

TEST_F(AsideRenderTest, PendingErrorAndAnswerBodies) {
  EXPECT_EQ(RenderAsideNote(std::nullopt, 80, 24, 0), "");
  // The question holds a clear-screen sequence, which has to vanish without leaving a gap or stray
  // characters: "what now?".
  AsideNote n{1, "what \x1b[2Jnow?", "", std::nullopt, true};
  std::string pending = tui::StripAnsi(RenderAsideNote(n, 60, 24, 7));
  EXPECT_THAT(pending, HasSubstr("btw what now?"));
  EXPECT_THAT(pending, HasSubstr(std::string(kSpinnerFrames[1]) + " " + std::string(kAsideWaiting)));
  EXPECT_THAT(pending, HasSubstr("╭"));

  n.pending = false;
  n.error = base::Error("model request failed: 503");
  EXPECT_THAT(tui::StripAnsi(RenderAsideNote(n, 60, 24, 0)), HasSubstr("model request failed: 503"));

  n.error.reset();
  n.answer = "**Because** of `x`.";
  std::string answered = tui::StripAnsi(RenderAsideNote(n, 60, 24, 0));
  EXPECT_THAT(answered, HasSubstr("Because of x."));
  EXPECT_THAT(answered, Not(HasSubstr("**")));
  // Every row must fill exactly 60 cells, or the right border would be ragged.
  for (const auto& line : Lines(RenderAsideNote(n, 60, 24, 0))) EXPECT_EQ(tui::StringWidth(line), 60) << line;
}

TEST_F(AsideRenderTest, LongAnswersAreCutToHalfTheScreen) {
  std::string answer;
  for (int i = 1; i <= 30; ++i) answer += "line" + std::to_string(i) + "\n\n";
  AsideNote n{1, "list", answer, std::nullopt, false};
  struct Case {
    int height;
    std::string last_kept, first_dropped;
  };
  // Paragraphs are separated by a blank line, so N kept lines hold the
  // first (N+1)/2 paragraphs.
  for (const auto& c : std::vector<Case>{{24, "line6", "line7"}, {6, "line2", "line3"}, {3, "line2", "line3"}}) {
    SCOPED_TRACE(c.height);
    std::string box = tui::StripAnsi(RenderAsideNote(n, 40, c.height, 0));
    // The space after the name keeps "line3" from matching "line30".
    EXPECT_THAT(box, HasSubstr(c.last_kept + " "));
    EXPECT_THAT(box, Not(HasSubstr(c.first_dropped + " ")));
    EXPECT_THAT(box, HasSubstr("cut to fit")) << box;
  }
  n.answer = "short";
  EXPECT_THAT(tui::StripAnsi(RenderAsideNote(n, 40, 24, 0)), Not(HasSubstr("cut to fit")));
}

TEST_F(AsideRenderTest, ANarrowTerminalStillWrapsAtTenColumns) {
  AsideNote n{1, "q", "alpha beta gamma delta epsilon", std::nullopt, false};
  auto lines = Lines(RenderAsideNote(n, 12, 24, 0));
  // Ten columns of text and four of frame make 14, so the box is allowed to be wider than this
  // 12-column terminal.
  for (const auto& line : lines) EXPECT_EQ(tui::StringWidth(line), 14) << line;
  std::string all = base::Join(lines, "\n");
  for (const char* w : {"alpha", "beta", "gamma", "delta", "epsilon"}) EXPECT_THAT(all, HasSubstr(w));
}

TEST(Recap, PlaceholderThenCompletion) {
  std::vector<TranscriptEntry> entries = {Entry("user", "fix it"), Entry(std::string(kAssistantKind), "Done.")};
  int index = -1;
  // Without a callback nothing is appended and the index stays at -1.
  EXPECT_FALSE(StartRecap(entries, index, nullptr, "/recap"));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(index, -1);

  std::string sent;
  RecapFn recap = [&](const std::string& transcript) -> SideRunner {
    sent = transcript;
    return [](const base::Context&) -> base::Result<std::string> { return "  Fixed the login.\n"; };
  };
  tui::Cmd cmd = StartRecap(entries, index, recap, "/recap  please");
  ASSERT_TRUE(cmd);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].kind, "user");
  EXPECT_EQ(entries[2].text, "/recap  please");
  EXPECT_EQ(entries[3].kind, "system");
  EXPECT_TRUE(entries[3].streaming);
  EXPECT_EQ(index, 3);
  // The command line itself is part of the transcript, so it is appended before the transcript is
  // taken. The placeholder has the kind "system" and is left out.
  EXPECT_EQ(sent, "User: fix it\n\nAgent: Done.\n\nUser: /recap  please\n\n");

  tui::Msg m = RunCmd(std::move(cmd));
  auto* r = std::any_cast<RecapResult>(&m);
  ASSERT_TRUE(r);
  // Applying the result trims the text, ends the streaming state and resets the index to -1.
  EXPECT_TRUE(RecapText(entries, index, *r));
  EXPECT_EQ(entries[3].kind, "ok");
  EXPECT_EQ(entries[3].text, "Recap: Fixed the login.");
  EXPECT_FALSE(entries[3].streaming);
  EXPECT_EQ(index, -1);

  // A second result for the same placeholder changes nothing.
  const auto before = entries[3].text;
  // The index is set back by hand to show that the entry itself refuses a second result once it is
  // no longer streaming.
  index = 3;
  EXPECT_FALSE(RecapText(entries, index, {"again", std::nullopt}));
  EXPECT_EQ(entries[3].text, before);
}

TEST(Recap, AFailureTurnsThePlaceholderIntoAnError) {
  std::vector<TranscriptEntry> entries;
  int index = -1;
  RecapFn recap = [](const std::string&) -> SideRunner {
    return [](const base::Context&) -> base::Result<std::string> { return base::Fail("no model"); };
  };
  tui::Msg m = RunCmd(StartRecap(entries, index, recap, "/recap"));
  ASSERT_TRUE(std::any_cast<RecapResult>(&m));
  EXPECT_TRUE(RecapText(entries, index, *std::any_cast<RecapResult>(&m)));
  EXPECT_EQ(entries.back().kind, "error");
  EXPECT_EQ(entries.back().text, std::string(kRecapFailed) + "no model");

  // Two entries exist here, so -1 and 5 both lie outside the list and must be refused before any
  // entry is touched.
  for (int bad : {-1, 5}) {
    int i = bad;
    EXPECT_FALSE(RecapText(entries, i, {"x", std::nullopt}));
  }
}

}  // namespace
}  // namespace pelkaris::views
