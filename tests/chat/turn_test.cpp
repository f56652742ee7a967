// The turn driver: the event queue and its batches, and whole turns of a
// real runtime against the local model server as the chat sees them.
#include "chat/turn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "chat/approvals.h"
#include "chat/submit.h"
#include "chat/turn_fixture.h"
#include "views/replay.h"

namespace pelkaris::chat {
namespace {

namespace k = agent::kinds;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ScriptedToolCall;
using testing::ChatTurnTest;
using testing::Rune;

// Fills in only the kind and the text; tests that need reply channels or options set them on the
// returned event.
agent::AgentEvent Ev(std::string_view kind, std::string text = "") {
  agent::AgentEvent e;
  e.Kind = std::string(kind);
  e.Text = std::move(text);
  return e;
}

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Batches ----

TEST(EventBatches, EndAfterTheFirstEventThatIsNoStreamPiece) {
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    std::vector<size_t> sizes;
  };
  // In the first case the delta, usage and status pass through and the tool start closes the
  // batch, which makes 4; the two deltas left over make the 2. In the last case two reasoning
  // pieces and the done event make 3, and usage is left alone.
  std::vector<Case> cases = {
      {"a tool start closes its batch",
       {"assistant_delta", "usage", "status", "tool_start", "assistant_delta", "assistant_delta"},
       {4, 2}},
      {"a lone request is its own batch", {"permission", "assistant_delta"}, {1, 1}},
      {"reasoning continues, done ends", {"reasoning_delta", "reasoning_delta", "assistant_done", "usage"}, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEventQueue q{base::Context()};
    // Everything is queued and the queue closed before the first read, so the kinds alone set the
    // batch borders, not the timing. Closing also ends the read loop: once the queue is drained,
    // ReadEventBatch returns nothing.
    for (const auto& kind : c.kinds) ASSERT_TRUE(q.Send(Ev(kind)));
    q.Close();
    std::vector<size_t> sizes;
    while (auto b = ReadEventBatch(q)) sizes.push_back(b->size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(EventBatches, ABurstLargerThanTheQueueArrivesInBatchesOfAtMost128) {
  AgentEventQueue q{base::Context()};
  // Fill before reading: the reader then finds the queue full each time it
  // looks, as when the chat falls behind a fast stream.
  std::thread fill([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.Send(Ev(k::kAssistantDelta, "x")));
    q.Close();
  });
  // How the 200 events are divided depends on the two threads, so only the upper limit of each
  // batch and the total are checked. The total shows that no event is lost or repeated at a batch
  // border.
  size_t total = 0;
  while (auto b = ReadEventBatch(q)) {
    EXPECT_LE(b->size(), kMaxEventBatch);
    total += b->size();
  }
  // Joined only after the reading loop, since a full queue holds its sender until somebody
  // receives.
  fill.join();
  EXPECT_EQ(total, 200u);
}

TEST(EventQueue, SendersGiveUpWhenTheTurnStopsOrTheQueueCloses) {
  base::Context turn = base::Context().WithCancel();
  AgentEventQueue q{turn};
  // Exactly kRoom events fit without a reader, so the next Send has no room and can only return by
  // giving up.
  for (size_t i = 0; i < AgentEventQueue::kRoom; ++i) ASSERT_TRUE(q.Send(Ev(k::kStatus)));
  // Starts as true, so the final check passes only if Send itself reported the failure.
  bool sent = true;
  std::thread blocked([&] { sent = q.Send(Ev(k::kStatus, "one too many")); });
  // The cancel may come before or after the other thread enters Send, and the result must be false
  // either way. If Send ignored the cancel, the join below would hang.
  turn.Cancel();
  blocked.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(q.Stopped());

  AgentEventQueue closed{base::Context()};
  ASSERT_TRUE(closed.Send(Ev(k::kError, "before")));
  // Closing differs from cancelling in what this half checks: new events are refused, but the one
  // already queued can still be received before Recv reports the end.
  closed.Close();
  EXPECT_FALSE(closed.Send(Ev(k::kError, "after")));
  auto got = closed.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text, "before");  // what was queued still arrives
  EXPECT_FALSE(closed.Recv().has_value());
}

// ---- Whole turns ----

TEST_F(ChatTurnTest, AStreamedAnswerBecomesOneFinishedEntry) {
  ModelReply r = ModelReply::Text("Hello there, this is the answer.");
  // The answer arrives in six pieces, so a single entry at the end shows that the deltas were
  // joined.
  r.pieces = 6;
  r.usage = {.input = 120, .output = 9};
  server_.Push(r);
  (void)SubmitPrompt(*m_, "say hello");
  // Drive() returns at once when there is no turn, so a prompt that started none is caught here
  // instead of in the checks after it.
  ASSERT_TRUE(m_->busy);
  Drive();
  EXPECT_FALSE(m_->busy);
  EXPECT_EQ(Texts("user"), std::vector<std::string>{"say hello"});
  ASSERT_EQ(Texts(views::kAssistantKind), std::vector<std::string>{"Hello there, this is the answer."});
  for (const auto& e : m_->scroll.entries) EXPECT_FALSE(e.streaming) << e.kind;
  // The session totals equal this one reply's usage, because it is the first turn of a fresh
  // session.
  EXPECT_EQ(m_->usage.session_prompt_tokens, 120);
  EXPECT_EQ(m_->usage.session_completion_tokens, 9);
  EXPECT_FALSE(m_->turn.cancel);
  EXPECT_FALSE(m_->turn.events);
}

// A turn the program starts with a note (a finished subtask's report)
// shows the note's text, as the replay of the session does, not its markers.
TEST_F(ChatTurnTest, AReportTurnShowsTheNoteWithoutItsMarkers) {
  server_.Push(ModelReply::Text("Thanks for the report."));
  const std::string note = conversation::WrapNote("Subtask \"lint\" (id t1) finished.\nIts report:\nall clean");
  (void)StartAgentTurn(*m_, conversation::NewTextMessage(conversation::roles::kUser, note), false);
  Drive();
  // The message has the user role, yet nothing the user typed may appear: the wrapped note is
  // listed as a system entry instead.
  EXPECT_TRUE(Texts("user").empty());
  std::vector<std::string> notes = Texts("system");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(),
            std::string(views::kInjectedNotePrefix) + "Subtask \"lint\" (id t1) finished.\nIts report:\nall clean");
  for (const auto& e : m_->scroll.entries) EXPECT_EQ(e.text.find("pelkaris-notice"), std::string::npos) << e.text;
}

TEST_F(ChatTurnTest, AToolCardReplacesItsRunningRowAndTheApprovalAllowsOnce) {
  ModelReply calls;
  // The first reply only asks for the tool; the second is used for the request that follows the
  // tool's result.
  calls.tool_calls = {ScriptedToolCall{"call_w", "write_file", R"({"path":"notes.txt","contents":"hello\n"})"}};
  server_.Push(calls);
  server_.Push(ModelReply::Text("Written."));
  (void)SubmitPrompt(*m_, "write a note");
  bool saw_card = false;
  // A permission request ends its batch, so this callback runs while the tool is still waiting.
  // The answer has to be given here, because Drive() would otherwise go back to reading events
  // that the waiting turn can't send.
  Drive([&](const std::vector<agent::AgentEvent>&) {
    if (m_->focus == FocusState::kApproval) {
      saw_card = true;
      // Keys in the first moments after the card opens only refuse.
      Advance(std::chrono::milliseconds(views::kApprovalArmMs + 50));
      (void)m_->Update(Rune("y"));
      EXPECT_EQ(m_->focus, FocusState::kInput);
      EXPECT_FALSE(m_->approvals.reply);
    }
    return true;
  });
  // Without this check an approval that was skipped altogether would go unnoticed, since the file
  // would be written all the same.
  EXPECT_TRUE(saw_card);
  EXPECT_EQ(ReadFile(root_ + "/notes.txt"), "hello\n");
  // The row shown while the tool ran must be gone, leaving the card as the only trace of the call.
  EXPECT_EQ(Count("running"), 0u);
  ASSERT_EQ(Count("card"), 1u);
  EXPECT_EQ(Texts(views::kAssistantKind), std::vector<std::string>{"Written."});
}

TEST_F(ChatTurnTest, AProviderRetryShowsOnTheSpinnerLine) {
  // The header's 2 seconds become the "2.0s" of the label, and the fixture's single allowed retry
  // its "1/1". The client's Sleep is replaced there, so the test does not really wait.
  server_.Push(ModelReply::HttpError(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "2"}}));
  server_.Push(ModelReply::Text("made it"));
  (void)SubmitPrompt(*m_, "hi");
  std::vector<std::string> labels;
  Drive([&](const std::vector<agent::AgentEvent>&) {
    // The label is gone again once the answer arrives, so it is recorded after every batch instead
    // of being read at the end.
    labels.push_back(m_->activity);
    return true;
  });
  EXPECT_EQ(Texts(views::kAssistantKind), std::vector<std::string>{"made it"});
  bool shown = false;
  for (const auto& l : labels) shown = shown || l.starts_with("Model busy; retry 1/1 in 2.0s");
  EXPECT_TRUE(shown) << ::testing::PrintToString(labels);
}

TEST_F(ChatTurnTest, APromptTypedDuringATurnIsSentAfterIt) {
  server_.Push(ModelReply::Text("first answer"));
  server_.Push(ModelReply::Text("second answer"));
  (void)SubmitPrompt(*m_, "first");
  (void)SubmitPrompt(*m_, "  second  ");
  // The blanks around the prompt are removed before it is queued.
  EXPECT_EQ(m_->queued, std::vector<std::string>{"second"});
  EXPECT_EQ(m_->queued_cursor, -1);
  // One call drives both turns: handling the end of the first starts the queued prompt, which
  // gives the loop a new done channel to follow.
  Drive();
  EXPECT_TRUE(m_->queued.empty());
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Texts(views::kAssistantKind), (std::vector<std::string>{"first answer", "second answer"}));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(runtimes_made_, 1);  // one runtime keeps the session across turns
}

TEST_F(ChatTurnTest, AFailedTurnFollowedByAQueuedPromptStillShowsWhy) {
  struct Case {
    const char* name;
    int max_turns;
    ModelReply first;
    std::string words;
  };
  ModelReply refused = ModelReply::HttpError(400, R"({"error":{"message":"the prompt is malformed"}})");
  // A turn that hits its limit ends without an error event of its own:
  // only the end of the turn can tell the user.
  ModelReply keeps_calling;
  keeps_calling.tool_calls = {ScriptedToolCall{"call_r", "read_file", R"({"path":"a.txt"})"}};
  std::vector<Case> cases = {
      {"the provider refused", 0, refused, "malformed"},
      {"the turn limit", 1, keeps_calling, "turn limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is read only when a runtime is made, so the old runtime is dropped to force a new
    // one. A limit of 1 is used up by the first prompt's tool call, while the second prompt needs
    // just one reply and still succeeds.
    max_turns_ = c.max_turns;
    m_->turn.runtime.reset();
    m_->scroll.entries.clear();
    server_.Push(c.first);
    server_.Push(ModelReply::Text("second answer"));
    (void)SubmitPrompt(*m_, "first");
    (void)SubmitPrompt(*m_, "second");
    Drive();
    EXPECT_EQ(Texts(views::kAssistantKind).back(), "second answer");
    // Positions are stored as index plus one, so 0 can mean "not found": a notice in entry 0 gives
    // 1. For the notice the first match is kept.
    size_t why_at = 0, second_at = 0;
    for (size_t i = 0; i < m_->scroll.entries.size(); ++i) {
      const auto& e = m_->scroll.entries[i];
      bool notice = e.kind == "error" || e.kind == "system";
      if (notice && e.text.find(c.words) != std::string::npos && !why_at) why_at = i + 1;
      if (e.kind == "user" && e.text == "second") second_at = i + 1;
    }
    ASSERT_NE(why_at, 0u) << "nothing says " << c.words;
    EXPECT_LT(why_at, second_at) << "it comes before the next prompt";
  }
}

TEST_F(ChatTurnTest, APromptAfterAStopWaitsUntilTheStoppedTurnEnded) {
  ModelReply stalled = ModelReply::Text("I am still writ");
  // The reply never finishes by itself, so only the stop can end this turn.
  stalled.stall = true;
  server_.Push(stalled);
  server_.Push(ModelReply::Text("second answer"));
  (void)SubmitPrompt(*m_, "first");
  // Makes sure that the stop hits a turn already waiting on the server, not one that has yet to
  // send its request.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  int64_t first_turn = m_->turn.seq;

  (void)StopTurn(*m_, std::string(kUserStopReason));
  EXPECT_FALSE(m_->busy);
  // Stopping returns before the turn's thread has finished: the chat is no longer busy, but the
  // old turn still counts as running and keeps new ones from starting.
  EXPECT_TRUE(m_->turn.stopped_running);
  (void)SubmitPrompt(*m_, "second");
  // Not started: the stopped turn still holds the session.
  EXPECT_EQ(m_->turn.seq, first_turn);
  EXPECT_EQ(m_->queued, std::vector<std::string>{"second"});
  EXPECT_TRUE(m_->busy);

  // Drive() first receives the stopped turn's result. Only then does the queued prompt start, as
  // the very next turn number.
  Drive();
  EXPECT_EQ(m_->turn.seq, first_turn + 1);
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Texts(views::kAssistantKind).back(), "second answer");
  EXPECT_EQ(Count("system"), 1u) << "the stop reason, and no second stop notice";
}

TEST_F(ChatTurnTest, MessagesOfAnOlderTurnAreDropped) {
  server_.Push(ModelReply::Text("answer"));
  (void)SubmitPrompt(*m_, "hi");
  Drive();
  size_t entries = m_->scroll.entries.size();
  (void)m_->Update(AgentEventBatchMsg{m_->turn.seq - 1, {Ev(k::kAssistantDelta, "late")}});
  EXPECT_EQ(m_->scroll.entries.size(), entries);
  // Set by hand because the chat is idle by now; otherwise a stale end that was wrongly accepted
  // would leave no visible change.
  m_->busy = true;
  (void)m_->Update(TurnDoneMsg{m_->turn.seq - 1, base::Status()});
  EXPECT_TRUE(m_->busy);
}

// Takes the path that bypasses SubmitPrompt, so the wait for the stopped turn has to be enforced
// by StartAgentTurn as well. The text is not a wrapped note and therefore appears as a user entry.
TEST_F(ChatTurnTest, AnUnaskedTextAfterAStopWaitsForTheStoppedTurn) {
  ModelReply stalled = ModelReply::Text("I am still writ");
  stalled.stall = true;
  server_.Push(stalled);
  server_.Push(ModelReply::Text("loop answer"));
  (void)SubmitPrompt(*m_, "first");
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  int64_t first_turn = m_->turn.seq;
  (void)StopTurn(*m_, std::string(kUserStopReason));
  // A text from elsewhere (a /loop repetition, a peer message) starts its
  // turn directly; the stopped turn still holds the session.
  (void)StartAgentTurn(*m_, conversation::NewTextMessage(conversation::roles::kUser, "check the build"), false);
  EXPECT_EQ(m_->turn.seq, first_turn);
  EXPECT_EQ(m_->queued, std::vector<std::string>{"check the build"});
  Drive();
  EXPECT_EQ(Texts("user"), (std::vector<std::string>{"first", "check the build"}));
  EXPECT_EQ(Texts(views::kAssistantKind).back(), "loop answer");
}

TEST_F(ChatTurnTest, ADeltaAfterAClosedAnswerOpensANewEntry) {
  // No server or runtime takes part; the events are handed straight to the handler, so only the
  // state it looks at is set.
  m_->busy = true;
  m_->turn.seq = 3;
  (void)HandleAgentEvents(*m_, {Ev(k::kAssistantDelta, "Part one.")});
  FinishStreamedAnswer(*m_);
  ASSERT_EQ(m_->scroll.entries.size(), 1u);
  EXPECT_FALSE(m_->scroll.entries[0].streaming);
  EXPECT_TRUE(m_->turn.answer_shown);
  (void)HandleAgentEvents(*m_, {Ev(k::kAssistantDelta, "Part two."), Ev(k::kAssistantDone, "Part one.Part two.")});
  // The done event repeats the whole answer, "Part one.Part two.", but the first half already
  // stands in its own closed entry. Only the remainder may be in the second, or the first part
  // would show twice.
  EXPECT_EQ(Texts(views::kAssistantKind), (std::vector<std::string>{"Part one.", "Part two."}));
}

TEST_F(ChatTurnTest, PasswordAndQuestionRequestsOpenTheirDialogsAndAnswerOnlyTheRequester) {
  m_->busy = true;
  m_->turn.seq = 1;
  auto secret = std::make_shared<agent::TextReplyChannel>(1);
  agent::AgentEvent pw = Ev(k::kPassword, "sudo password:");
  // A password is answered on Reply and a question on Reply2, so a dialog wired to the other
  // channel would leave its requester waiting.
  pw.Reply = secret;
  pw.Flag1 = true;
  (void)HandleAgentEvents(*m_, {pw});
  ASSERT_EQ(m_->focus, FocusState::kSecretEntry);
  // Typed as the user would: the keys reach the masked entry, not the prompt box.
  for (std::string ch : {"h", "u", "n", "t", "e", "r", "2"}) (void)m_->Update(Rune(ch));
  EXPECT_NE(m_->View().find("•••"), std::string::npos) << "echoed masked";
  EXPECT_EQ(m_->View().find("hunter2"), std::string::npos);
  (void)m_->Update(testing::Named(tui::Key::kEnter));
  // TryRecv does not wait, so the Enter key's own update must already have delivered the text.
  EXPECT_EQ(secret->TryRecv(), std::optional<std::string>("hunter2"));
  EXPECT_EQ(m_->focus, FocusState::kInput);
  EXPECT_TRUE(m_->input.Value().empty());
  // The typed secret must not be left behind in the chat history either.
  for (const auto& e : m_->scroll.entries) EXPECT_EQ(e.text.find("hunter2"), std::string::npos) << e.kind;

  auto answer = std::make_shared<agent::TextReplyChannel>(1);
  agent::AgentEvent q = Ev(k::kAskUser, "Which colour?");
  q.Reply2 = answer;
  q.Options = {"red", "blue"};
  (void)HandleAgentEvents(*m_, {q});
  ASSERT_EQ(m_->focus, FocusState::kTextEntry);
  AnswerChoice(*m_, "blue");
  EXPECT_EQ(answer->TryRecv(), std::optional<std::string>("blue"));
  EXPECT_EQ(m_->focus, FocusState::kInput);
}

// ---- Notifications ----

TEST(TurnNotifications, AnAttentionTextFollowsFocusOrTheTurnsAge) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    FocusNotifier n;
    seconds ran;
    bool due;
  };
  // The default notifier has had no focus report, so the turn's age decides: 14 seconds is too
  // young and 15 is the first age that notifies. Once focus is known the age no longer counts, and
  // a disabled notifier stays silent even when the user is away.
  FocusNotifier unknown;
  FocusNotifier focused{.enabled = true, .focus_known = true, .focused = true};
  FocusNotifier away{.enabled = true, .focus_known = true, .focused = false};
  FocusNotifier off{.enabled = false, .focus_known = true, .focused = false};
  std::vector<Case> cases = {
      {"no focus reports, young turn", unknown, seconds(14), false},
      {"no focus reports, 15 s", unknown, seconds(15), true},
      {"focused, long turn", focused, seconds(300), false},
      {"away, at once", away, seconds(0), true},
      {"notifications off", off, seconds(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttentionNotifyDue(c.n, c.ran), c.due);
  }
}

}  // namespace
}  // namespace pelkaris::chat
