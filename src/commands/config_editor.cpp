/*
 * Turns the words after /config into argument lists for the management runner and wraps what comes
 * back in a CommandResult. Requests that need no questions run at once through
 * RunCredentialCommands; a missing name yields a picker whose rows are full /config lines that
 * come back through ConfigSlashCommand. Adding or editing without options is handed over as a
 * ConfigEditorRun, whose Run must come before Finish. Both routes meet in RunCredentialCommand,
 * which captures and cleans the output.
 */
#include "commands/config_editor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::commands {
namespace {

constexpr std::string_view kUsage =
    "Usage: /config [list | model|credential [list | add | edit NAME | remove NAME | ...]] (no words: the menu)";
// Types a credential can be added as by answering questions ("custom"
// needs its fields as options).
const std::vector<std::string> kQuestionTypes = {"bearer", "basic", "api_key"};

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<std::string> ReadBack(int fd) {
  // The writes left the shared file offset at the end of the output, so reading without rewinding
  // would find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::FailErrno("read the command's output", errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("read the command's output", errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string HomeAsTilde(std::string text) {
  std::string home = base::HomeDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home == "/") return text;
  return base::ReplaceAll(text, home + "/", "~/");
}

// "model" or "credential"; "" for any other word.
std::string CanonicalNoun(const std::string& word) {
  if (word == "model" || word == "models") return "model";
  if (word == "credential" || word == "cred" || word == "credentials") return "credential";
  return {};
}

enum class Action { kEdit, kCreate, kDelete, kOther };

// Folds synonyms into one action, so that "rm" and "remove" both reach the management command as
// "delete". Unknown verbs are no error here; they are passed on for that command to judge.
Action ActionOf(const std::string& verb) {
  if (verb == "edit" || verb == "change") return Action::kEdit;
  if (verb == "add" || verb == "new" || verb == "create") return Action::kCreate;
  if (verb == "rm" || verb == "delete" || verb == "remove") return Action::kDelete;
  return Action::kOther;
}

std::string PickerTitle(std::string_view noun) { return fmt::format("Which {}?", noun); }

// Each option's last field is a command line run as if typed. The edit and remove rows carry no
// name on purpose: that leads to the picker of entries.
Choices MainMenu() {
  Choices c;
  c.title = "Models and credentials";
  c.options = {
      {"List models and credentials", "Everything configured; secrets stay hidden", "/config list"},
      {"Add a model", "Asks for the endpoint, the model id and the credential", "/config model add"},
      {"Change a model", "", "/config model edit"},
      {"Remove a model", "Pick the model to delete", "/config model remove"},
      {"Add a credential", "Asks for the type and the secret (typed hidden)", "/config credential add"},
      {"Change a credential", "", "/config credential edit"},
      {"Remove a credential", "Pick the credential to delete", "/config credential remove"},
  };
  return c;
}

// Runs nothing yet. The run gets its own copies of the runner and working directory, so the worker
// thread needs no access to the context.
CommandResult EditorResult(CommandContext* ctx, std::vector<std::string> args) {
  CommandResult r = Ok("");
  r.Then(followups::RunEditor{std::make_shared<ConfigEditorRun>(ctx->manage, ctx->work_dir, std::move(args))});
  return r;
}

// Accepts both spellings, "--type basic" and "--type=basic", while "--types" does not match
// "--type".
bool HasFlag(const std::vector<std::string>& words, std::string_view flag) {
  for (const auto& w : words)
    if (w == flag || w.starts_with(std::string(flag) + "=")) return true;
  return false;
}

}  // namespace

base::Result<std::string> RunCredentialCommand(const ManagementRunner& run, std::string_view cwd,
                                               const std::vector<std::string>& args, EditorQuestions* questions) {
  if (!run) return base::Fail("model and credential editing is not available in this session");
  // A memory file rather than a pipe: the run writes everything before anything is read, and a
  // pipe with no reader would block once full. Close-on-exec keeps it out of programs the run may
  // start.
  Fd buffer{::memfd_create("pelkaris-config-output", MFD_CLOEXEC)};
  if (buffer.fd < 0) return base::FailErrno("capture the command's output", errno);
  base::Status st = run(args, cwd, buffer.fd, questions);
  // Read before the status is checked, because a failed run's partial output belongs in its error
  // message.
  PK_ASSIGN(std::string raw, ReadBack(buffer.fd));
  // A project's configuration file may come with a cloned repository: its
  // names and addresses are outside text.
  std::string out = HomeAsTilde(base::StripTerminalControls(base::TrimSpace(raw)));
  if (st) return out;
  std::string why = HomeAsTilde(base::StripTerminalControls(st.error().message()));
  if (!out.empty()) why = out + "\n" + why;
  // The original code must survive the rewording: Finish recognises a declined question by it.
  return base::Fail(base::Error(why, st.error().code(), st.error().sys_errno()));
}

// A failed reload comes back as ordinary text, so a command whose change already succeeded still
// reports success, with the reload error beneath.
std::string RunOptionalCallback(CommandContext* ctx) {
  if (!ctx || !ctx->text_action) return {};
  auto r = ctx->text_action();
  if (!r) return r.error().message();
  return *r;
}

// On a failure, the output of earlier lists is dropped and the reload is skipped. Otherwise
// outputs and the reload's report are joined with blank lines between them.
CommandResult RunCredentialCommands(CommandContext* ctx, const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> parts;
  for (const auto& args : lists) {
    auto out = RunCredentialCommand(ctx->manage, ctx->work_dir, args, nullptr);
    if (!out) return Err(out.error().message());
    parts.push_back(*out);
  }
  std::string reload = RunOptionalCallback(ctx);
  if (!reload.empty()) parts.push_back(reload);
  return Ok(base::Join(parts, "\n\n"));
}

// Each row's command is complete, for example "/config model edit fast", so choosing it re-enters
// ConfigSlashCommand with the name filled in. Without a configuration the list stays empty and
// gives the same notice as having no entries.
CommandResult EntryChoices(CommandContext* ctx, std::string_view noun, std::string_view action,
                           const std::string& title) {
  std::vector<Choice> options;  // both maps iterate in byte order of the names
  if (ctx->config && noun == "model") {
    for (const auto& [name, m] : ctx->config->Models)
      options.push_back({name, std::string(base::TrimSpace(m.Model + "  " + m.Credential)),
                         fmt::format("/config {} {} {}", noun, action, name)});
  } else if (ctx->config) {
    for (const auto& [name, c] : ctx->config->Credentials)
      options.push_back({name, c.Type, fmt::format("/config {} {} {}", noun, action, name)});
  }
  if (options.empty()) return Err(fmt::format("No {0}s are configured yet; add one with /config {0} add.", noun));
  CommandResult r = Ok("");
  r.Then(Choices{title, std::move(options)});
  return r;
}

CommandResult ConfigSlashCommand(CommandContext* ctx, const std::vector<std::string>& words) {
  if (!ctx) return Err("/config needs a session");
  if (words.empty()) {
    CommandResult r = Ok("");
    r.Then(MainMenu());
    return r;
  }
  // Only the noun and the verb are lowercased; names and option values keep their case.
  const std::string first = base::ToLower(words[0]);
  if (first == "ls" || first == "list") return RunCredentialCommands(ctx, {{"model", "list"}, {"credential", "list"}});
  const std::string noun = CanonicalNoun(first);
  if (noun.empty()) return Err(std::string(kUsage));
  if (words.size() == 1) return RunCredentialCommands(ctx, {{noun, "list"}});

  const std::string verb = base::ToLower(words[1]);
  // At least two words are certain here, since the empty and one-word forms returned above.
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  std::string name;
  bool flags = false;
  for (const auto& w : rest) {
    if (w.starts_with("--"))
      flags = true;
    else if (name.empty())
      name = w;
  }
  // Rebuilds the argument list with the canonical noun and given action: "/config cred rm work"
  // becomes credential, delete, work.
  auto with = [&](std::string_view action) {
    std::vector<std::string> args = {noun, std::string(action)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  switch (ActionOf(verb)) {
    case Action::kEdit:
      if (name.empty()) return EntryChoices(ctx, noun, "edit", PickerTitle(noun));
      // Options already say what to change, so the run goes ahead without questions; with a name
      // alone, the question form is requested instead.
      if (flags) return RunCredentialCommands(ctx, {with("edit")});
      return EditorResult(ctx, {noun, "edit", name, std::string(kInteractiveArg)});
    case Action::kCreate:
      if (flags) return RunCredentialCommands(ctx, {with("create")});
      return EditorResult(ctx, with("create"));
    case Action::kDelete:
      if (name.empty()) return EntryChoices(ctx, noun, "delete", PickerTitle(noun));
      return RunCredentialCommands(ctx, {with("delete")});
    case Action::kOther:
      break;
  }
  // An unrecognised verb goes through in lowercase with its words unchanged, so other management
  // subcommands work from the chat too.
  return RunCredentialCommands(ctx, {with(verb)});
}

base::Result<std::string> ConfigEditorRun::Run(EditorQuestions& questions) const {
  std::vector<std::string> args = args_;
  // A new credential's type is one of a few words: offered as a choice
  // rather than typed.
  if (args.size() >= 2 && args[0] == "credential" && args[1] == "create" && !HasFlag(args, "--type")) {
    PK_ASSIGN(size_t i, questions.Choose("Credential type", kQuestionTypes));
    // The index comes from the dialog, so it is checked before use. Index 1, for example, appends
    // "--type basic".
    if (i >= kQuestionTypes.size()) return base::Fail("no credential type chosen", base::codes::kInvalid);
    args.push_back("--type");
    args.push_back(kQuestionTypes[i]);
  }
  return RunCredentialCommand(run_, cwd_, args, &questions);
}

CommandResult ConfigEditorRun::Finish(CommandContext* ctx, base::Result<std::string> outcome) const {
  if (!outcome) {
    // Declining a question shows the short notice rather than the error's own message. Either way
    // the reload is skipped.
    if (outcome.error().Is(base::codes::kCancelled)) return Err(std::string(kCancelledNotice));
    return Err(outcome.error().message());
  }
  std::string text = *outcome;
  std::string reload = RunOptionalCallback(ctx);
  // Trimming removes the leading line break left when the run printed nothing.
  if (!reload.empty()) text = std::string(base::TrimSpace(text + "\n" + reload));
  return Ok(text);
}

}  // namespace pelkaris::commands
