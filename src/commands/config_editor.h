#pragma once
// /config: the named models and credentials, listed, added, changed and
// removed from inside the chat. It edits nothing itself: the typed words
// become argument lists of the `model` and `credential` management commands
// (the ones `pelkaris model …` runs), which run in this process with their
// output captured, and the session's configuration is reloaded after a
// successful run (CommandContext::text_action, when set, is that reload).
//
// Three kinds of answer:
//  - a text: the output of one or more runs, or the error of the first
//    failing one (with what it printed before failing);
//  - choices: the main menu, or a picker of the configured entries;
//  - editor: a run that asks questions (adding or editing without options).
//    The chat takes the result's RunEditor follow-up, calls Run on a worker
//    with its question dialogs, then Finish on its loop:
//
//        auto run = r.Find<followups::RunEditor>()->run;
//        worker: auto out = run->Run(dialogs);        // blocks in the questions
//        loop:   CommandResult shown = run->Finish(ctx, std::move(out));
//
// Secret answers go only into the configuration file: the management
// commands never print them, and no report here repeats an answer.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/context.h"
#include "config/home_paths.h"

namespace pelkaris::commands {

// How the editor asks the user. Each call blocks until answered; declining
// (Esc) is an error with code base::codes::kCancelled.
class EditorQuestions {
 public:
  virtual ~EditorQuestions() = default;
  virtual base::Result<std::string> AskText(std::string_view question) = 0;
  // Typed hidden; the answer is never shown or logged.
  virtual base::Result<std::string> AskSecret(std::string_view question) = 0;
  // The index of the chosen option.
  virtual base::Result<size_t> Choose(std::string_view question, const std::vector<std::string>& options) = 0;
};

// The program's `model`/`credential` management commands run in this
// process: the words as on the command line, the output written to out_fd,
// questions (null: none may be asked) put through the chat. The program
// entry owns those commands and supplies this (CommandContext::manage).
using ManagementRunner = std::function<base::Status(const std::vector<std::string>& words, std::string_view cwd,
                                                     int out_fd, EditorQuestions* questions)>;

// The argument that asks the management command for its question form.
inline constexpr std::string_view kInteractiveArg = "--interactive";
// The notice of a run the user declined.
inline constexpr std::string_view kCancelledNotice = "cancelled";

// A management run that asks questions; what a RunEditor follow-up holds.
class ConfigEditorRun {
 public:
  ConfigEditorRun(ManagementRunner run, std::string cwd, std::vector<std::string> args)
      : run_(std::move(run)), cwd_(std::move(cwd)), args_(std::move(args)) {}
  const std::vector<std::string>& args() const { return args_; }
  // On a worker: the run's output, or its error (code cancelled when a
  // question was declined). Touches nothing of the session.
  base::Result<std::string> Run(EditorQuestions& questions) const;
  // On the chat's loop: the notice of the outcome, after the configuration
  // reload for a successful run.
  CommandResult Finish(CommandContext* ctx, base::Result<std::string> outcome) const;

 private:
  ManagementRunner run_;
  std::string cwd_;
  std::vector<std::string> args_;
};

CommandResult ConfigSlashCommand(CommandContext* ctx, const std::vector<std::string>& words);
// The picker of configured entries for noun ("model" or "credential").
CommandResult EntryChoices(CommandContext* ctx, std::string_view noun, std::string_view action,
                           const std::string& title);
// Runs the lists in order without questions; stops at the first error.
CommandResult RunCredentialCommands(CommandContext* ctx, const std::vector<std::vector<std::string>>& lists);
// One captured run. questions null: a question ends the run (no answer).
// The home folder in the output reads "~/"; a failure that printed
// something comes back as "<output>\n<error>".
base::Result<std::string> RunCredentialCommand(const ManagementRunner& run, std::string_view cwd,
                                               const std::vector<std::string>& args, EditorQuestions* questions);
// The reload's report (its error text when it failed); "" without one.
std::string RunOptionalCallback(CommandContext* ctx);

}  // namespace pelkaris::commands
