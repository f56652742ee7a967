// Side questions, recaps and the context breakdown, driven through the
// chat's own submit path over a real agent runtime and the model server.
#include "chat/aside.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "chat/submit.h"
#include "chat/turn_fixture.h"
#include "tui/run_cmd.h"
#include "views/aside.h"
#include "views/context_breakdown.h"

namespace pelkaris::chat {
namespace {

using pelkaris::testing::ModelReply;
using testing::ChatTurnTest;

class AsideTest : public ChatTurnTest {
 protected:
  AsideTest() {
    // The runners stand in for the model call only; what they were given
    // is what the chat would send.
    env_.side_question = [this](const std::string& transcript, const std::string& question) {
      // The mutex covers asked_ and recap_sent_, both here and where the tests read them.
      std::lock_guard lk(mu_);
      asked_.emplace_back(transcript, question);
      // The answer is copied when the question is asked, so the runner needs neither the fixture
      // nor its lock when it runs later.
      return commands::ModelRunner([answer = side_answer_](const base::Context&) -> base::Result<std::string> {
        return answer;
      });
    };
    env_.recap = [this](const std::string& transcript) {
      std::lock_guard lk(mu_);
      recap_sent_ = transcript;
      return commands::ModelRunner([](const base::Context&) -> base::Result<std::string> {
        return std::string("Tests were fixed; the build is next.");
      });
    };
  }

  // Finds the first entry whose kind and text both match exactly, or returns npos, which tests
  // also use to show that an entry is absent.
  size_t Index(std::string_view kind, std::string_view text) const {
    for (size_t i = 0; i < m_->scroll.entries.size(); ++i)
      if (m_->scroll.entries[i].kind == kind && m_->scroll.entries[i].text == text) return i;
    return std::string::npos;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::string recap_sent_;
  std::string side_answer_ = "A monoid in the category of endofunctors.";
};

TEST_F(AsideTest, ASideQuestionIsAnsweredBesideARunningTurnAndNeverEntersTheChat) {
  ModelReply slow = ModelReply::Text("The build uses CMake and Ninja throughout.");
  // The reply is split and delayed so that the turn is still running while the side question is
  // asked and answered; the busy checks below depend on that.
  slow.pieces = 6;
  slow.delay = std::chrono::milliseconds(30);
  server_.Push(slow);
  (void)SubmitPrompt(*m_, "explain the build");
  ASSERT_TRUE(m_->busy);
  // Counted after the prompt's own entries are in, so any entry added by the side question would
  // show as a difference.
  const size_t entries_before = m_->scroll.entries.size();

  // The blanks around the line must not keep it from being taken as a command, nor end up in the
  // question.
  tui::Cmd ask = SubmitPrompt(*m_, "  /btw what is a monad?  ");
  ASSERT_TRUE(ask);
  ASSERT_TRUE(m_->aside.has_value());
  EXPECT_TRUE(m_->aside->pending);
  EXPECT_EQ(m_->aside->question, "what is a monad?");
  EXPECT_TRUE(m_->queued.empty());
  EXPECT_EQ(m_->scroll.entries.size(), entries_before);
  {
    std::lock_guard lk(mu_);
    // The runner is requested during the submit itself: the question is already recorded here,
    // although the returned command has not run yet.
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].first, "User: explain the build\n\n");
    EXPECT_EQ(asked_[0].second, "what is a monad?");
  }
  // Pending, the note says it is waiting; the turn goes on meanwhile.
  EXPECT_NE(m_->View().find(std::string(views::kAsideWaiting)), std::string::npos) << m_->View();

  // Running the command only yields the message. The note stays pending until that message is
  // passed to Update.
  auto answer = tui::testing::RunCmdFor<AsideAnswerMsg>(std::move(ask));
  ASSERT_TRUE(answer.has_value());
  (void)m_->Update(*answer);
  EXPECT_TRUE(m_->busy);
  EXPECT_FALSE(m_->aside->pending);
  std::string view = m_->View();
  EXPECT_NE(view.find("what is a monad?"), std::string::npos) << view;
  EXPECT_NE(view.find("endofunctors"), std::string::npos) << view;

  // The turn is run to its end before the transcript is searched, so entries that its completion
  // adds are covered as well.
  Drive();
  ASSERT_FALSE(m_->busy);
  for (const auto& e : m_->scroll.entries) {
    EXPECT_EQ(e.text.find("monad"), std::string::npos) << e.kind;
    EXPECT_EQ(e.text.find("endofunctors"), std::string::npos) << e.kind;
  }
  // The session's messages are checked apart from the screen entries, since text could be missing
  // from one and still be in the other.
  for (const auto& msg : env_.session->Messages) EXPECT_EQ(msg.DisplayText().find("monad"), std::string::npos);
  // Esc on the empty input puts the note away.
  (void)m_->Update(tui::testing::Named(tui::Key::kEscape));
  EXPECT_FALSE(m_->aside.has_value());
}

TEST_F(AsideTest, WithoutARunnerASideQuestionOnlySaysSo) {
  env_.side_question = nullptr;
  // Setting the flag is enough to look busy; no turn is started, and the notice has to appear at
  // once all the same.
  m_->busy = true;
  EXPECT_FALSE(SubmitPrompt(*m_, "/btw anything?"));
  EXPECT_FALSE(m_->aside.has_value());
  EXPECT_EQ(Texts("system"), std::vector<std::string>{std::string(kSideQuestionsUnavailable)});
}

TEST_F(AsideTest, ASideQuestionStillWaitingEndsWithTheChat) {
  // The runner waits for its context (a guard of ten seconds keeps a
  // missing cancellation from hanging the test for the full limit).
  env_.side_question = [](const std::string&, const std::string&) {
    return commands::ModelRunner([](const base::Context& ctx) -> base::Result<std::string> {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ctx.Done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Handing back the context's own error is what lets the test see kCancelled. If the guard
      // ran out instead, the answer would carry text and no error.
      if (ctx.Done()) return std::unexpected(ctx.Err());
      return std::string("never cancelled");
    });
  };
  tui::Cmd ask = SubmitPrompt(*m_, "/btw slow one?");
  ASSERT_TRUE(ask);
  // The model is destroyed before the command runs, so the command must find its context already
  // cancelled and must not need the model any more.
  m_.reset();
  auto answer = tui::testing::RunCmdFor<AsideAnswerMsg>(std::move(ask));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->error.has_value()) << answer->answer;
  EXPECT_TRUE(answer->error->Is(base::codes::kCancelled)) << answer->error->message();
}

TEST_F(AsideTest, ARecapFillsItsPlaceholderAndASecondOneWaitsForIt) {
  env_.session->AppendUser("fix the tests");
  tui::Cmd first = SubmitPrompt(*m_, "/recap");
  ASSERT_TRUE(first);
  ASSERT_GE(m_->scroll.entries.size(), 2u);
  // This reference holds only until entries grows, so it is read before anything else is
  // submitted.
  const views::TranscriptEntry& waiting = m_->scroll.entries.back();
  EXPECT_TRUE(waiting.streaming);
  EXPECT_EQ(waiting.text, views::kRecapWaiting);
  EXPECT_EQ(m_->scroll.entries[m_->scroll.entries.size() - 2].kind, "user");
  EXPECT_EQ(m_->scroll.entries[m_->scroll.entries.size() - 2].text, "/recap");
  {
    std::lock_guard lk(mu_);
    // The text comes from the chat's entries: "fix the tests", added only to the session, is
    // missing, while the /recap line is there. The waiting placeholder is left out.
    EXPECT_EQ(recap_sent_, "User: /recap\n\n");
  }
  // The line is printed; the waiting entry is not, until it is filled.
  (void)m_->Update(FlashExpiredMsg{});
  EXPECT_EQ(m_->scroll.printed_count, m_->scroll.entries.size() - 1);

  // With this count the placeholder sits at placeholders - 1, which is where the outcome is looked
  // for further down.
  const size_t placeholders = m_->scroll.entries.size();
  EXPECT_FALSE(SubmitPrompt(*m_, "/recap"));
  EXPECT_EQ(m_->scroll.entries.back().text, kRecapAlreadyWaiting);
  // The refused recap adds its notice and nothing else, neither a second placeholder nor a second
  // "/recap" line.
  EXPECT_EQ(m_->scroll.entries.size(), placeholders + 1);

  auto result = tui::testing::RunCmdFor<RecapResultMsg>(std::move(first));
  ASSERT_TRUE(result.has_value());
  (void)m_->Update(*result);
  size_t at = Index("ok", "Recap: Tests were fixed; the build is next.");
  ASSERT_NE(at, std::string::npos);
  // The outcome replaces the placeholder where it stood, above the notice that came after it,
  // instead of being appended.
  EXPECT_EQ(at, placeholders - 1);
  EXPECT_FALSE(m_->scroll.entries[at].streaming);
  EXPECT_EQ(m_->recap_index, -1);
  // The unfilled placeholder held printing back; once it is filled, both it and the notice behind
  // it can be printed.
  EXPECT_EQ(m_->scroll.printed_count, m_->scroll.entries.size());
  // A late second answer changes nothing.
  (void)m_->Update(RecapResultMsg{"late", std::nullopt});
  EXPECT_EQ(Index("ok", "Recap: late"), std::string::npos);
}

TEST_F(AsideTest, ARecapOutcomeLandsOnItsOwnEntryOnly) {
  struct Case {
    const char* name;
    RecapResultMsg result;
    std::string kind, text;
  };
  const std::vector<Case> cases = {
      {"answer", {"All green.", std::nullopt}, "ok", "Recap: All green."},
      {"failure",
       {"", base::Error("deadline exceeded")},
       "error",
       std::string(views::kRecapFailed) + "deadline exceeded"},
  };
  env_.session->AppendUser("fix the tests");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SubmitPrompt(*m_, "/recap"));
    const size_t at = m_->scroll.entries.size() - 1;
    // The screen is cleared while the recap is on its way and a new answer
    // streams where the placeholder was: it must keep its text.
    (void)m_->Update(tui::testing::Rune("l", /*ctrl=*/true));
    ASSERT_TRUE(m_->scroll.entries.empty());
    // Pads the cleared transcript so that the streaming answer lands on the placeholder's old
    // index. If that index was 1, one prompt goes to 0 and the answer to 1.
    for (size_t i = 0; i < at; ++i) {
      views::TranscriptEntry e;
      e.kind = "user";
      e.text = "prompt";
      m_->scroll.entries.push_back(e);
    }
    views::TranscriptEntry answer;
    answer.kind = std::string(views::kAssistantKind);
    answer.text = "streaming answer";
    // The placeholder was streaming too, so neither the index nor this flag is enough to recognise
    // it; a result written on that basis would overwrite the answer.
    answer.streaming = true;
    m_->scroll.entries.push_back(answer);
    (void)m_->Update(c.result);
    EXPECT_EQ(m_->scroll.entries[at].kind, views::kAssistantKind);
    EXPECT_EQ(m_->scroll.entries[at].text, "streaming answer");

    // Without the clear, the outcome completes the placeholder.
    m_->scroll.entries.clear();
    // The printed count has to be reset along with the entries, or it would claim more printed
    // entries than exist.
    m_->scroll.printed_count = 0;
    // Getting a command back also shows that the earlier recap no longer counts as waiting after
    // the clear.
    ASSERT_TRUE(SubmitPrompt(*m_, "/recap"));
    (void)m_->Update(c.result);
    EXPECT_EQ(m_->scroll.entries.back().kind, c.kind);
    EXPECT_EQ(m_->scroll.entries.back().text, c.text);
    m_->scroll.entries.clear();
    m_->scroll.printed_count = 0;
  }
}

TEST_F(AsideTest, ContextShowsTheRuntimesPartsUnderTheChatsLimit) {
  struct Case {
    const char* name;
    int64_t usage_limit;       // what the turns reported
    int64_t configured_limit;  // context_limit_tokens
    std::string header_has;
  };
  // The limit reported by the turns wins over the configured one, and 128k applies when both are
  // zero: 50000 with 64000 gives "of 50k", 0 with 64000 gives "of 64k".
  const std::vector<Case> cases = {
      {"reported by the turns", 50000, 64000, "of 50k tokens"},
      {"configured", 0, 64000, "of 64k tokens"},
      {"neither", 0, 0, "of 128k tokens"},
  };
  config::Config cfg;
  // The environment holds a pointer, so cfg is declared outside the loop and each change to it is
  // seen by the next submit.
  env_.config = &cfg;
  env_.session->AppendUser(std::string(4000, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->scroll.entries.clear();
    m_->usage.context_limit = c.usage_limit;
    cfg.ContextLimitTokens = c.configured_limit;
    // Blanks and a capital letter are used on purpose: the command must be recognised regardless
    // of both.
    EXPECT_FALSE(SubmitPrompt(*m_, " /Context "));
    // Unlike /recap, the command line itself is not added, so the breakdown is the only entry.
    ASSERT_EQ(m_->scroll.entries.size(), 1u);
    const std::string& text = m_->scroll.entries[0].text;
    EXPECT_EQ(m_->scroll.entries[0].kind, "system");
    EXPECT_TRUE(text.starts_with("Context: ")) << text;
    EXPECT_NE(text.find(c.header_has), std::string::npos) << text;
    // The conversation's 4000 characters are the largest part: ten cells.
    EXPECT_NE(text.find("Conversation"), std::string::npos) << text;
    EXPECT_NE(text.find("▰▰▰▰▰▰▰▰▰▰"), std::string::npos) << text;
  }
  // The breakdown is worked out without sending the model server a single request.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AsideTest, ContextDuringATurnFollowsOnceItHasEnded) {
  ModelReply slow = ModelReply::Text("done with it");
  slow.pieces = 4;
  slow.delay = std::chrono::milliseconds(20);
  server_.Push(slow);
  (void)SubmitPrompt(*m_, "do the work");
  ASSERT_TRUE(m_->busy);
  (void)SubmitPrompt(*m_, "/context");
  (void)SubmitPrompt(*m_, "/context");
  // Two requests during the turn leave one notice; the second finds the first still waiting.
  EXPECT_EQ(Texts("system"), std::vector<std::string>{std::string(kContextAfterTurn)});
  Drive();
  ASSERT_FALSE(m_->busy);
  size_t shown = 0;
  // Each comparison adds 0 or 1, so shown counts the breakdowns and would reach 2 if both requests
  // were carried out.
  for (const auto& t : Texts("system")) shown += t.starts_with("Context: ");
  EXPECT_EQ(shown, 1u);
}

TEST_F(AsideTest, ContextWithoutAnAgentSaysTheBreakdownIsUnavailable) {
  // Without a runtime factory there is nothing to take the parts from, so the chat answers with a
  // notice and returns no command.
  m_->launch.new_runtime = nullptr;
  EXPECT_FALSE(SubmitPrompt(*m_, "/context"));
  EXPECT_EQ(Texts("system"), std::vector<std::string>{std::string(views::kContextUnavailable)});
}

}  // namespace
}  // namespace pelkaris::chat
