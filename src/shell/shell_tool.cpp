#include "shell/shell_tool.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "shell/guard.h"
#include "shell/output.h"

namespace pelkaris::shell {

namespace {

using tools::ToolResult;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoOutput = "(no output)";
constexpr std::string_view kStderrLabel = "stderr:\n";

// Redaction first (on the raw bytes), then safe text, then noise removal.
std::string Shape(std::string_view command, std::string_view raw) {
  return AnnotateShellResult(command, base::utf8::Sanitize(base::RedactSecrets(raw)));
}

std::string CleanMessage(std::string_view msg) { return base::utf8::Sanitize(base::RedactSecrets(msg)); }

void SetPreview(ToolResult& r, std::string_view text) {
  auto [preview, omitted] = HeadLines(text, kShellPreviewLines);
  r.Display.Preview = std::move(preview);
  r.Display.HiddenCount = omitted;
}

ToolResult Card(std::string text, bool is_error, std::string title, int exit_code, Clock::duration elapsed) {
  ToolResult r;
  r.Text = std::move(text);
  r.IsError = is_error;
  r.Display.Kind = "shell";
  r.Display.Subject = std::move(title);
  r.Display.CountA = exit_code;
  r.Display.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  return r;
}

ToolResult FailureCard(std::string_view msg, const std::string& command, Clock::time_point start) {
  std::string text = CleanMessage(msg);
  ToolResult r = Card(text, true, command, -1, Clock::now() - start);
  r.Display.Preview = text;
  return r;
}

bool NeedsFailureHint(std::string_view shaped) {
  std::string lower = base::ToLower(shaped);
  for (std::string_view p : {"command not found", "no such file or directory", "not found in $path",
                             "is not recognized as", "permission denied"})
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

constexpr std::string_view kFailureHint =
    "\n\nHint: a program or path was not found or not accessible. Check the spelling and the working folder, "
    "use an absolute path, or install the program first.";

std::string SandboxNote(const BackendPtr& be, int exit_code, std::string_view shaped, const RestoreReport& undone,
                        const std::string& folder) {
  auto confined = std::dynamic_pointer_cast<const ConfinedBackend>(be);
  if (!confined) return {};
  std::string note;
  if (exit_code != 0) {
    std::string hint = SandboxBlockHint(shaped, confined->policy().network);
    if (!hint.empty()) note += "\n\n" + hint;
  }
  if (!undone.empty()) {
    note += "\n\n" + undone.Note(folder);
    note += "\nThese files can make code run outside the sandbox later, so confined commands may not change them.";
    note += " If the change is wanted, make it with the file tools or an unsandboxed command (the user is asked).";
  }
  return note;
}

// Why a foreground command did not finish. The call's own limit is named
// only when it was what ran out: a turn that hit its deadline or was
// cancelled stops the command too, and says so.
std::string StoppedMessage(const base::Error& err, const base::Context& call_ctx, std::chrono::milliseconds limit,
                           Clock::duration ran) {
  auto fmt_duration = [](auto d) {
    return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  };
  bool stopped = err.Is(base::codes::kTimeout) || err.Is(base::codes::kCancelled);
  if (!stopped) return err.message();
  if (call_ctx.Done()) {
    base::Error why = call_ctx.Err();
    if (why.Is(base::codes::kTimeout))
      return fmt::format("the turn's time limit ran out after the command had run for {}; the command was stopped, "
                         "with everything it started",
                         fmt_duration(ran));
    // A plain cancel carries the generic context text; a host's own cause says more.
    std::string cause(base::TrimSpace(why.message()));
    std::string reason = cause.empty() || cause == "context canceled" ? "" : " (" + CleanMessage(cause) + ")";
    return fmt::format("the turn was cancelled{} after the command had run for {}; the command was stopped, "
                       "with everything it started",
                       reason, fmt_duration(ran));
  }
  if (err.Is(base::codes::kTimeout))
    return fmt::format("command timed out after {} and was stopped, with everything it started", fmt_duration(limit));
  return err.message();
}

}  // namespace

bool HasSudoWord(std::string_view command) {
  for (const auto& w : base::Fields(command))
    if (w == "sudo") return true;
  return false;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::pair<std::string, std::string> SudoWithPassword(std::string_view command, std::string_view password) {
  std::string input = std::string(password) + "\n";
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.starts_with("sudo ")) {
    std::string_view rest = base::TrimSpace(cmd.substr(5));
    if (rest.starts_with("-S ")) rest = base::TrimSpace(rest.substr(3));
    return {"sudo -S -p '' " + std::string(rest), input};
  }
  // The whole line runs under one sudo, quoted as a single shell argument.
  return {"sudo -S -p '' -- sh -c " + ShellQuote(cmd), input};
}

ShellTool::ShellTool(ShellToolOptions opts) : opts_(std::move(opts)) {}

std::shared_ptr<ShellJobManager> ShellTool::Jobs() {
  std::lock_guard lk(jobs_mu_);
  if (!opts_.jobs) opts_.jobs = std::make_shared<ShellJobManager>();
  return opts_.jobs;
}

std::string ShellTool::Description() const {
  std::string d =
      "Run a command line in the user's shell. It runs in the workspace root, or in cwd. Short commands run in "
      "the foreground (limit 5 minutes) and return their exit status and output. Servers, watchers and other "
      "long commands run as background jobs: set block_until_ms to start any command in the background and wait "
      "that long; the result names the job id. Check a job later with shell_id, and stop it with shell_id and "
      "action \"stop\". Long output is cut in the middle, and secrets are redacted.";
  if (ResolveBackend(opts_.backend)->Name() != kHostBackendName)
    d += " Commands run in a sandbox: they may write only inside the project and scratch folders, credential "
         "folders are hidden and the network is blocked unless allowed. Set unsandboxed to true for a command "
         "that needs more; the user is asked first.";
  return d;
}

base::Json ShellTool::Parameters() const {
  base::Json props = base::Json::object();
  props["command"] = tools::StringParam("The command line to run.");
  props["cwd"] = tools::StringParam("Working folder (absolute, ~, or relative to the workspace root). Default: the workspace root.");
  props["block_until_ms"] = tools::IntegerParam(
      "Run in the background and wait at most this many milliseconds for the command before returning (0: return at once).");
  props["shell_id"] = tools::StringParam("Id of a background job to check or stop, instead of running a command.");
  props["action"] = tools::StringParam("With shell_id: \"stop\" ends the job; anything else reports its status and output.");
  props["unsandboxed"] = tools::BooleanParam("Run outside the sandbox (needs the user's approval).");
  return tools::ObjectSchema(std::move(props));
}

base::Result<ToolResult> ShellTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                         const tools::Caller& caller) {
  std::string command, cwd, shell_id, action;
  std::optional<int64_t> block_until;
  bool unsandboxed = false;
  PK_TRY(args.Decode({{"command", &command},
                      {"cwd", &cwd},
                      {"block_until_ms", &block_until},
                      {"shell_id", &shell_id},
                      {"action", &action},
                      {"unsandboxed", &unsandboxed}}));

  std::string id(base::TrimSpace(shell_id));
  if (!id.empty()) return RunJobAction(id, action);
  std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return ToolResult::Error("command is required (or shell_id to check a background job)");

  std::string base_dir = opts_.workspace ? opts_.workspace->Path() : opts_.root;
  auto folder = tools::ExpandUserPath(base_dir, cwd);
  if (!folder) return ToolResult::Error(CleanMessage(folder.error().message()));

  bool background = false;
  std::chrono::milliseconds wait{0};
  if (block_until) {
    background = true;
    wait = std::chrono::milliseconds(std::max<int64_t>(*block_until, 0));
  } else if (IsLongRunningCommand(command)) {
    background = true;
    wait = kAutoBackgroundWait;
  }
  if (background && HasSudoWord(command) && !SudoNeedsNoPassword(ctx, *folder)) background = false;

  BackendPtr be = (unsandboxed || HostOnlyPattern(command)) ? Host() : ResolveBackend(opts_.backend);
  if (background) return StartBackground(ctx, be, *folder, command, wait);
  return RunForeground(ctx, be, *folder, command, caller);
}

ToolResult ShellTool::RunJobAction(const std::string& id, const std::string& action) {
  std::shared_ptr<ShellJobManager> jobs;
  {
    std::lock_guard lk(jobs_mu_);
    jobs = opts_.jobs;
  }
  if (!jobs) return ToolResult::Error("no background jobs have been started");
  auto job = jobs->Get(id);
  if (!job) return ToolResult::Error(fmt::format("no background job with id \"{}\"", id));

  std::string act = base::ToLower(base::TrimSpace(action));
  bool stop = act == "stop" || act == "kill";
  if (stop) job->Stop();
  std::string text = job->FormatStatus(stop ? "Job stopped." : "");
  JobSnapshot snap = job->Snapshot();
  ToolResult r;
  if (stop) {
    r = Card("", snap.exit_code != 0 && snap.exit_code != -1, job->command() + "  [stopped " + id + "]",
             snap.exit_code, snap.elapsed);
  } else if (snap.running) {
    r = Card("", false, job->command() + "  [bg " + id + "]", 0, snap.elapsed);
  } else {
    r = Card("", snap.exit_code != 0, job->command() + "  [" + id + " done]", snap.exit_code, snap.elapsed);
  }
  r.Text = TruncateOutput(Shape(job->command(), text), kShellTextLimit, job->log_path());
  SetPreview(r, Shape(job->command(), snap.output));
  return r;
}

ToolResult ShellTool::StartBackground(const base::Context& ctx, const BackendPtr& be, const std::string& folder,
                                      const std::string& command, std::chrono::milliseconds wait) {
  auto start = Clock::now();
  auto started = Jobs()->StartIn(be, folder, command, base::ChildEnvironment());
  if (!started) return FailureCard(started.error().message(), command, start);
  auto job = *started;

  if (job->WaitOrDone(ctx, wait)) {
    JobSnapshot snap = job->Snapshot();
    std::string shaped = Shape(command, snap.output);
    std::string body = base::TrimSpace(shaped).empty() ? std::string(kNoOutput) : shaped;
    ToolResult r = Card(TruncateOutput(fmt::format("[{}] finished with exit status {}\n{}", job->id(), snap.exit_code, body),
                                       kShellTextLimit, job->log_path()),
                        snap.exit_code != 0, command, snap.exit_code, snap.elapsed);
    SetPreview(r, shaped);
    return r;
  }
  JobSnapshot snap = job->Snapshot();
  std::string text = job->FormatStatus("The command is still running in the background.");
  ToolResult r = Card(TruncateOutput(Shape(command, text), kShellTextLimit, job->log_path()), false,
                      command + "  [bg " + job->id() + "]", 0, snap.elapsed);
  SetPreview(r, Shape(command, snap.output));
  return r;
}

bool ShellTool::SudoNeedsNoPassword(const base::Context& ctx, const std::string& folder) const {
  auto r = RunGuarded(ctx.WithTimeout(std::chrono::seconds(10)), Host(), folder, "sudo -n true",
                      base::ChildEnvironment(), "");
  return r && r->exit_code == 0;
}

ToolResult ShellTool::RunForeground(const base::Context& ctx, const BackendPtr& be, const std::string& folder,
                                    const std::string& command, const tools::Caller& caller) {
  auto limit = opts_.timeout > std::chrono::milliseconds(0) ? opts_.timeout
                                                            : std::chrono::milliseconds(kShellDefaultTimeout);
  base::Context run_ctx = ctx.WithTimeout(limit);
  auto start = Clock::now();

  std::string line = command;
  std::string input;
  if (HasSudoWord(command) && !SudoNeedsNoPassword(ctx, folder)) {
    std::function<std::optional<std::string>(std::string_view)> ask;
    if (caller.prompt_secret)
      ask = [&](std::string_view q) { return caller.prompt_secret(ctx, q, true); };
    else if (opts_.secret_prompt)
      ask = [&](std::string_view q) { return opts_.secret_prompt(ctx, q); };
    auto refuse = [&](std::string text, std::string preview) {
      ToolResult r = Card(std::move(text), true, command, 1, Clock::now() - start);
      r.Display.Preview = std::move(preview);
      return r;
    };
    if (!ask)
      return refuse("sudo needs a password here, and there is no way to ask the user for it. The command did not run.",
                    "Run the command yourself in a terminal, or allow it in sudo without a password.");
    std::string question =
        "Password for sudo, to run: " + std::string(base::utf8::CutAt(base::TrimSpace(command), 80));
    auto answer = ask(question);
    if (!answer || answer->empty())
      return refuse("No sudo password was given; the command did not run.", "The user did not enter the sudo password.");
    // The password is a secret from now on: an echo of it is redacted.
    base::RegisterSecretValues(*answer, "the sudo password entered");
    std::tie(line, input) = SudoWithPassword(command, *answer);
  }

  auto run = RunGuarded(run_ctx, be, folder, line, base::ChildEnvironment(), input);
  if (!run) {
    return FailureCard(StoppedMessage(run.error(), ctx, limit, Clock::now() - start), command, start);
  }

  std::string output = run->out;
  if (!run->err.empty()) {
    if (!output.empty()) output += "\n";
    output += kStderrLabel;
    output += run->err;
  }
  std::string shaped = Shape(command, output);
  std::string body = base::TrimSpace(shaped).empty() ? std::string(kNoOutput) : shaped;
  if (run->exit_code != 0 && NeedsFailureHint(shaped)) body += kFailureHint;
  body += SandboxNote(be, run->exit_code, shaped, run->undone, folder);

  ToolResult r = Card(TruncateOutput(fmt::format("Exit status {}\n{}", run->exit_code, body), kShellTextLimit, ""),
                      run->exit_code != 0, command, run->exit_code, Clock::now() - start);
  SetPreview(r, shaped);
  if (base::TrimSpace(r.Display.Preview).empty()) {
    r.Display.Preview = body;
    r.Display.HiddenCount = 0;
  }
  return r;
}

}  // namespace pelkaris::shell
