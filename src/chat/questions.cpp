/*
 * Lets an editor that blocks on a worker thread ask the user through dialogs run by the chat's
 * loop. Ask queues a message carrying its own reply channel and sleeps on that channel;
 * HandleQuestion opens a dialog whose answer fills it. Handling a question also leads to the next
 * wait on the queue, until the worker closes it and NextMessage picks up the report.
 * HandleCommandResult then drops the queues; while m.dialogs.reply_queue is set, a run counts as
 * active and StartConfigCommand refuses another.
 */
#include "chat/questions.h"

#include <utility>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

using AskQueue = base::Channel<AskUserMsg>;
using ReportQueue = base::Channel<ReplyResultMsg>;

base::Error Declined() { return base::Error(std::string(commands::kCancelledNotice), std::string(base::codes::kCancelled)); }

// One answer per question, whatever closes the dialog: the last owner to
// let go without answering (a replaced dialog, a chat that went away)
// answers "cancelled", so the worker never waits for nobody.
class OneAnswer {
 public:
  explicit OneAnswer(std::shared_ptr<AskUserReplyChannel> reply) : reply_(std::move(reply)) {}
  // A copy would answer "cancelled" when it died, even with the dialog still open, so owners share
  // one instance through a shared_ptr.
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;
  ~OneAnswer() { Send({"", true}); }
  void Send(AskUserReply answer) {
    if (!reply_) return;
    (void)reply_->TrySend(std::move(answer));
    // Dropping the channel makes the first answer final: a later Send, including the one in the
    // destructor, finds it null and does nothing.
    reply_.reset();
  }

 private:
  std::shared_ptr<AskUserReplyChannel> reply_;
};

// The worker sends its report before it closes the question queue, so a
// closed, drained queue means the report is there.
tui::Msg NextMessage(const std::shared_ptr<AskQueue>& ask, const std::shared_ptr<ReportQueue>& reply) {
  // Blocks until a question arrives or the queue is closed and drained, so it must run off the
  // loop, inside a tui::Cmd.
  if (auto q = ask->Recv()) return std::move(*q);
  if (auto r = reply->TryRecv()) return std::move(*r);
  // Turns a queue closed without a report into an error, so HandleCommandResult still runs and
  // frees the queues.
  ReplyResultMsg lost;
  lost.err = base::Error("the configuration editor ended without a report");
  return lost;
}

std::string FoldedTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

}  // namespace

// " API key:: " becomes "API key:", and a blank question becomes ":".
std::string QuestionLabel(std::string_view question) {
  std::string_view q = base::TrimSpace(question);
  while (!q.empty() && q.back() == ':') q.remove_suffix(1);
  return std::string(base::TrimSpace(q)) + ":";
}

base::Result<std::string> ChatQuestions::Ask(std::string_view question, bool secret,
                                             std::vector<std::string> options) {
  auto reply = std::make_shared<AskUserReplyChannel>(1);
  AskUserMsg msg;
  msg.question = std::string(question);
  msg.flag = secret;
  msg.reply = reply;
  msg.options = std::move(options);
  if (!questions_->Send(std::move(msg), ctx_)) return base::Fail(Declined());
  std::optional<AskUserReply> got = reply->Recv(ctx_);
  // An ended context and Esc look the same to the editor: both come back as the cancelled error.
  if (!got || got->cancelled) return base::Fail(Declined());
  return std::move(got->text);
}

base::Result<std::string> ChatQuestions::AskText(std::string_view question) { return Ask(question, false, {}); }

base::Result<std::string> ChatQuestions::AskSecret(std::string_view question) { return Ask(question, true, {}); }

base::Result<size_t> ChatQuestions::Choose(std::string_view question, const std::vector<std::string>& options) {
  if (options.empty()) return base::Fail("nothing to choose from", base::codes::kInvalid);
  PK_ASSIGN(std::string answer, Ask(question, false, options));
  // Both sides are trimmed and lowercased, so " yes " picks "Yes"; where two options fold alike,
  // the first wins.
  const std::string want = FoldedTrim(answer);
  for (size_t i = 0; i < options.size(); ++i)
    if (FoldedTrim(options[i]) == want) return i;
  return base::Fail("“" + std::string(base::TrimSpace(answer)) + "” is not one of: " + base::Join(options, ", "),
                    base::codes::kInvalid);
}

tui::Cmd WaitForQuestionOrResult(std::shared_ptr<AskQueue> ask, std::shared_ptr<ReportQueue> reply) {
  if (!ask || !reply) return {};
  return tui::Cmd([ask = std::move(ask), reply = std::move(reply)]() -> tui::Msg { return NextMessage(ask, reply); });
}

tui::Cmd StartConfigCommand(ChatModel& m, std::shared_ptr<commands::ConfigEditorRun> run) {
  if (!run) return {};
  if (m.busy) {
    AppendSystemNotice(m, std::string(kConfigBusyNotice));
    return {};
  }
  if (m.dialogs.reply_queue) {
    AppendSystemNotice(m, std::string(kConfigRunningNotice));
    return {};
  }
  auto ask = std::make_shared<AskQueue>(1);
  auto reply = std::make_shared<ReportQueue>(1);
  m.dialogs.ask_queue = ask;
  m.dialogs.reply_queue = reply;
  m.config_run = run;
  // Copied here on the loop, because the worker must not read the model.
  base::Context ctx = m.questions_alive.ctx;
  tui::Cmd worker([run, ask, reply, ctx]() -> tui::Msg {
    ChatQuestions questions(ask, ctx);
    base::Result<std::string> out = run->Run(questions);
    ReplyResultMsg report;
    if (out) {
      report.text = std::move(*out);
    } else {
      report.err = std::move(out.error());
    }
    (void)reply->TrySend(std::move(report));
    // Closing wakes NextMessage, which expects the report to be there already, so this stays after
    // the send.
    ask->Close();
    return {};
  });
  std::vector<tui::Cmd> both;
  both.push_back(std::move(worker));
  both.push_back(WaitForQuestionOrResult(ask, reply));
  return tui::Batch(std::move(both));
}

tui::Cmd HandleQuestion(ChatModel& m, const AskUserMsg& msg) {
  // Shared by whatever may answer: when the last holder lets go without answering, the destructor
  // declines.
  auto answer = std::make_shared<OneAnswer>(msg.reply);
  // Another dialog holds the screen (a turn's question): this one is
  // declined rather than taking its place.
  if (!m.dialogs.ask_queue || m.dialogs.entry.IsOpen() || m.dialogs.choice.IsOpen()) {
    answer->Send({"", true});
    // Keeps listening, since the run goes on after a declined question and its report must still
    // arrive.
    return WaitForQuestionOrResult(m.dialogs.ask_queue, m.dialogs.reply_queue);
  }
  const std::string label = QuestionLabel(msg.question);
  if (!msg.options.empty()) {
    // The choice dialog answers on a channel of its own ("" on Esc); the
    // wait for the next question starts once that answer is passed on.
    auto picked = std::make_shared<agent::TextReplyChannel>(1);
    OpenChoice(m, label, msg.options, false, picked);
    m.activity = std::string(kQuestionActivity);
    base::Context ctx = m.questions_alive.ctx;
    return tui::Cmd([picked, answer, ctx, ask = m.dialogs.ask_queue, reply = m.dialogs.reply_queue]() -> tui::Msg {
      // An ended context gives no value here and is answered as cancelled, like Esc.
      std::optional<std::string> v = picked->Recv(ctx);
      if (v && !v->empty()) {
        answer->Send({std::move(*v), false});
      } else {
        answer->Send({"", true});
      }
      return NextMessage(ask, reply);
    });
  }
  OpenEntryWithCallbacks(
      m, label, msg.flag, [answer](const std::string& text) { answer->Send({text, false}); },
      [answer] { answer->Send({"", true}); });
  m.activity = std::string(kQuestionActivity);
  // The worker asks its next question only after this one's answer.
  return WaitForQuestionOrResult(m.dialogs.ask_queue, m.dialogs.reply_queue);
}

void HandleCommandResult(ChatModel& m, const ReplyResultMsg& msg) {
  std::shared_ptr<commands::ConfigEditorRun> run = std::move(m.config_run);
  m.config_run.reset();
  m.dialogs.ask_queue.reset();
  m.dialogs.reply_queue.reset();
  m.activity = "ready";
  // A declined run never reaches Finish; the notice is its whole report.
  if (msg.err && msg.err->Is(base::codes::kCancelled)) {
    AppendSystemNotice(m, std::string(commands::kCancelledNotice));
    MarkFlush(m);
    return;
  }
  commands::CommandResult shown;
  if (run) {
    base::Result<std::string> outcome = msg.text;
    if (msg.err) outcome = base::Fail(*msg.err);
    // Finish runs here on the loop, as it gets the chat's environment, and it is given failures as
    // well as successes.
    shown = run->Finish(m.launch.env, std::move(outcome));
  } else {
    shown = msg.err ? commands::Err(msg.err->message()) : commands::Ok(msg.text);
  }
  std::string text(base::TrimSpace(shown.text));
  if (text.empty() && shown.ok) text = "The configuration was updated.";
  views::TranscriptEntry e;
  e.kind = shown.ok ? "ok" : "error";
  e.text = tui::SanitizeForTerminal(text);
  AppendEntry(m, std::move(e));
  MarkFlush(m);
}

}  // namespace pelkaris::chat
