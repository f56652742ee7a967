// The completion review (a second opinion before a long piece of work
// ends) and the todo nudge. Both run only for the top-level agent in the
// work mode "agent".
#include <fmt/format.h>

#include "agent/runtime.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::agent {

namespace conv = conversation;

namespace {
constexpr std::string_view kTodoToolName = "todo_write";
constexpr int kReviewMinCalls = 3;
// Counts failed reviews only; a passed one does not use up the allowance.
constexpr int kMaxFailedReviews = 2;
constexpr int kNudgeMinCalls = 8;
constexpr size_t kReviewTranscriptChars = 20000;

// Any other status counts as closed, including one this code does not know.
bool IsOpenTodo(const tools::TodoItem& item) { return item.status == "pending" || item.status == "in_progress"; }

bool PlanOrAsk(config::WorkMode mode) { return mode != config::WorkMode::kAgent; }
}  // namespace

// Gate shared by both review triggers. Session is tested for null here because the last line and
// the review itself use it unchecked. With the limits above, a turn of 2 tool calls is not
// reviewed, and after 2 failed reviews the turn may end without a third.
bool AgentRuntime::ReviewEligible() const {
  if (!ReviewEnabled || SpawnDepth > 0 || !TeamMember.empty() || !Session || turn_.MarkedPrompt) return false;
  if (PlanOrAsk(Mode)) return false;
  if (turn_.ToolCalls < kReviewMinCalls) return false;
  if (turn_.ReviewRounds >= kMaxFailedReviews) return false;
  return Session->ActiveGoal().empty();
}

void AgentRuntime::NoteTodoToolCalls(const std::vector<conv::ToolCall>& calls) {
  for (const auto& c : calls) {
    if (c.Function.Name == kTodoToolName) turn_.TodoToolUsed = true;
  }
}

bool AgentRuntime::ReviewAfterFinalAnswer(const base::Context& ctx, std::string_view final_text,
                                          const EventSink& emit) {
  if (!ReviewEligible()) return false;
  // A pass holds as long as no tool has run since. If the review passed at 5 calls and the count
  // is still 5, it is not repeated; at 6 it is. An answer that ends with a question is reviewed
  // even so.
  if (turn_.LastReviewPassed && turn_.ReviewedAtCalls == turn_.ToolCalls && !AnswerEndsWithQuestion(final_text)) {
    return false;
  }
  return RunCompletionReview(ctx, emit);
}

bool AgentRuntime::ReviewAfterTodoCompletion(const base::Context& ctx, const std::vector<conv::ToolCall>& calls,
                                             const EventSink& emit) {
  if (!TodoSnapshot || !ReviewEligible()) return false;
  bool todo_round = std::any_of(calls.begin(), calls.end(),
                                [](const conv::ToolCall& c) { return c.Function.Name == kTodoToolName; });
  if (!todo_round) return false;
  auto items = TodoSnapshot();
  if (items.empty() || std::any_of(items.begin(), items.end(), IsOpenTodo)) return false;
  return RunCompletionReview(ctx, emit);
}

// Returns true only when the review failed and a follow-up note was added to the session, which
// means the work has to go on. False covers a pass, a spent limit and a judge that gave no
// verdict.
bool AgentRuntime::RunCompletionReview(const base::Context& ctx, const EventSink& emit) {
  // The review is a model call too: none once the run's limit is reached.
  if (Spend && Spend->Reached()) return false;
  CompletionReviewInput in;
  if (TodoSnapshot) {
    for (const auto& item : TodoSnapshot()) {
      if (IsOpenTodo(item)) in.OpenItems.push_back(item.content);
    }
  }
  emit(StatusEvent("Reviewing the work before finishing…"));
  auto started = std::chrono::steady_clock::now();
  if (Conv.ReviewTranscript) {
    in.Transcript = Conv.ReviewTranscript(Session->Messages, turn_.StartIndex, kReviewTranscriptChars);
  }
  in.DocumentsReport = TurnDocumentsReport(ctx);
  in.Prompt = turn_.Prompt;
  auto prepared = std::chrono::steady_clock::now();
  // Starts as a failure, so a missing judge or client takes the same path as a judge call that
  // went wrong.
  base::Result<JudgeVerdict> verdict = base::Fail("no completion judge is configured");
  if (Conv.JudgeCompletion && Client) verdict = Conv.JudgeCompletion(ctx, *Client, Model, in);
  auto judged = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  base::LogInfo("agent: completion review passed={} error={} prepare={}ms judge={}ms", verdict && verdict->Passed,
                verdict ? std::string("none") : verdict.error().message(), ms(prepared - started),
                ms(judged - prepared));
  // Without a verdict the turn is left to finish. Nothing is recorded, so the error uses up no
  // review round and a later trigger can try again.
  if (!verdict) return false;
  // Recorded for passes and failures alike; ReviewAfterFinalAnswer compares both values to skip a
  // repeat.
  turn_.ReviewedAtCalls = turn_.ToolCalls;
  turn_.LastReviewPassed = verdict->Passed;
  std::string reason = base::utf8::Sanitize(base::TrimSpace(verdict->Reason));
  if (verdict->Passed) {
    emit(StatusEvent("Review passed: " + reason));
    return false;
  }
  ++turn_.ReviewRounds;
  emit(StatusEvent("Review found unfinished work: " + reason));
  std::string note = Conv.ReviewFollowUp
                         ? Conv.ReviewFollowUp(reason)
                         : conv::WrapNote("A review of your work found it unfinished: " + reason +
                                          "\nFinish the work, then give your final answer again.");
  Session->AppendUser(note);
  // Saved after the note is appended, so the stored session includes it.
  Save();
  return true;
}

void AgentRuntime::TodoNudge(const EventSink& emit) {
  // Like the review, only for the top-level agent outside a team and
  // without a goal of its own.
  if (!ReviewEnabled || turn_.TodoToolUsed || SpawnDepth > 0 || turn_.MarkedPrompt ||
      turn_.ToolCalls < kNudgeMinCalls || !TodoSnapshot || !TeamMember.empty() ||
      !Session->ActiveGoal().empty()) {
    return;
  }
  if (PlanOrAsk(Mode)) return;
  // Set before the list is looked at, so the check happens once: a list that already has items
  // also ends the nudging, and later rounds return early.
  turn_.TodoToolUsed = true;
  if (!TodoSnapshot().empty()) return;
  Session->AppendUser(conv::WrapNote(
      "This task has taken many steps. Keep a todo list with todo_write so the user can follow the work and "
      "nothing is forgotten."));
  emit(StatusEvent("Reminded the agent to keep a todo list."));
}

}  // namespace pelkaris::agent
