#pragma once
// Questions from background commands: the /config editor runs on a worker
// thread and asks the user through the chat's dialogs, one question at a
// time, while the chat's loop stays free.
//
//   loop:    ApplyCommandResult sees the RunEditor follow-up
//            -> StartConfigCommand(m, run)       // queues made, worker started
//   worker:  run->Run(questions)                 // ChatQuestions below
//              AskText/AskSecret/Choose -> AskUserMsg on m.dialogs.ask_queue, then
//              waits for the reply on the message's own channel
//   loop:    AskUserMsg     -> HandleQuestion    // the one-line entry (masked
//                                                // for a secret) or the choice
//                                                // dialog; Esc answers "cancelled"
//            ReplyResultMsg -> HandleCommandResult  // the report; queues dropped
//
// Threading: the model is touched only on the loop. The worker and the
// loop meet only through channels: questions through ask_queue, each
// answer through a channel of room one made per question (the loop's send
// never waits), the report through reply_queue. The worker sends its report
// and then closes ask_queue, so the loop's wait for "a question or the
// report" is a wait on ask_queue followed by a look at reply_queue.
//
// A question that is never answered (the dialog was replaced, the chat
// closed) is answered "cancelled", so a worker is never left waiting.
//
// Secrets: an answer goes only to the worker that asked. It never enters
// an entry, a notice, the log or the prompt history; the management
// commands never print what was typed.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/model.h"
#include "commands/config_editor.h"
#include "tui/program.h"

namespace pelkaris::chat {

// Shown instead of starting the editor while a turn runs.
inline constexpr std::string_view kConfigBusyNotice =
    "The configuration editor cannot run during a turn; run /config again once it has ended.";
inline constexpr std::string_view kConfigRunningNotice =
    "The configuration editor is already asking its questions; answer or cancel those first.";
// The spinner's word while a question waits for the user.
inline constexpr std::string_view kQuestionActivity = "waiting for your answer";

// The entry's label: the trimmed question with its trailing colons
// replaced by one.
std::string QuestionLabel(std::string_view question);

// The editor's questions, put to the chat. Runs on the editor's worker;
// every call blocks until the user answered or `ctx` ended (then, and on
// Esc, the error has code base::codes::kCancelled).
class ChatQuestions final : public commands::EditorQuestions {
 public:
  ChatQuestions(std::shared_ptr<base::Channel<AskUserMsg>> questions, base::Context ctx)
      : questions_(std::move(questions)), ctx_(std::move(ctx)) {}
  base::Result<std::string> AskText(std::string_view question) override;
  base::Result<std::string> AskSecret(std::string_view question) override;
  // The answer is matched to the options regardless of case; a typed
  // answer that is none of them is an error.
  base::Result<size_t> Choose(std::string_view question, const std::vector<std::string>& options) override;

 private:
  base::Result<std::string> Ask(std::string_view question, bool secret, std::vector<std::string> options);

  std::shared_ptr<base::Channel<AskUserMsg>> questions_;
  base::Context ctx_;
};

// Starts the editor's run: a notice and nothing else while a turn runs or
// another run asks its questions.
tui::Cmd StartConfigCommand(ChatModel& m, std::shared_ptr<commands::ConfigEditorRun> run);
// Delivers the next question of the run, or its report once the run ended.
tui::Cmd WaitForQuestionOrResult(std::shared_ptr<base::Channel<AskUserMsg>> ask,
                                 std::shared_ptr<base::Channel<ReplyResultMsg>> reply);
// Opens the dialog for a question and keeps waiting for the next message.
tui::Cmd HandleQuestion(ChatModel& m, const AskUserMsg& msg);
// The run's report: a "cancelled" notice when the user declined a
// question, an error entry for a failure, else the report (after the
// configuration reload) as an "ok" entry.
void HandleCommandResult(ChatModel& m, const ReplyResultMsg& msg);

}  // namespace pelkaris::chat
