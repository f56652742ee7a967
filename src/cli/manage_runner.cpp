/*
 * Runs the settings commands inside the chat's process, with questions going to the chat's dialogs
 * through QuestionAsker and all output to one descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include "cli/manage.h"
#include "commands/config_editor.h"

namespace pelkaris::cli {
namespace {

// The management command's questions, put to the chat's dialogs.
class QuestionAsker final : public PromptAsker {
 public:
  explicit QuestionAsker(commands::EditorQuestions& q) : q_(q) {}
  base::Result<std::string> Ask(std::string_view prompt, bool secret) override {
    return secret ? q_.AskSecret(prompt) : q_.AskText(prompt);
  }

 private:
  // Only borrowed: the questions object must outlive the command that uses this asker.
  commands::EditorQuestions& q_;
};

}  // namespace

commands::ManagementRunner InProcessManagement(config::HomePaths paths) {
  return [paths = std::move(paths)](const std::vector<std::string>& words, std::string_view cwd, int out_fd,
                                    commands::EditorQuestions* questions) -> base::Status {
    // The command must not read the chat's own input. Without an asker, a question meets the end
    // of this empty input and fails with "eof" instead of waiting.
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none < 0) return base::FailErrno("open /dev/null", errno);
    std::unique_ptr<QuestionAsker> asker;
    if (questions) asker = std::make_unique<QuestionAsker>(*questions);
    // Results and warnings share out_fd, so both reach the chat.
    ManageIO io(none, out_fd, out_fd, asker.get());
    base::Status st = CredentialCommand(words, cwd, io, paths);
    ::close(none);
    return st;
  };
}

}  // namespace pelkaris::cli
