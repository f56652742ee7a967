/*
 * Takes the process from its arguments to its exit status. Main first lets a sandbox child go its
 * own way, then picks the program from the first word and checks that it may start inside another
 * instance. The headless programs get the remaining words unparsed, while everything else goes
 * through ParseCommandLine, whose CliOptions are handed to RunStartup with the branch table. That
 * same table decides which commands the usage text names. The nesting mark lives in the
 * environment, so child processes inherit it, and it has to be set before any of them is started.
 */
#include "cli/entry.h"

#include <execinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/version.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/interactive.h"
#include "cli/router.h"
#include "cli/startup.h"
#include "headless/acp_server.h"
#include "headless/inbox.h"
#include "headless/run_command.h"
#include "platform/terminal.h"
#include "providers/factory/factory.h"
#include "providers/network/settings.h"
#include "shell/sandbox.h"


namespace pelkaris::cli {
namespace {

// The one-word forms, "--resume=ID" and "--approval=MODE". The two-word forms are matched as whole
// words, so the two kinds cannot be confused.
constexpr std::string_view kResumePrefix = "--resume=";
constexpr std::string_view kApprovalPrefix = "--approval=";

// The flag's word becomes a mode here; a word no mode has stops the start.
base::Result<config::ApprovalMode> ApprovalFlag(std::string_view word) {
  // The error is made anew with the code "usage"; only its message is kept.
  auto mode = config::ApprovalModeFrom(word, "--approval");
  if (!mode) return base::Fail(mode.error().message(), "usage");
  return *mode;
}

// A failed write goes unreported, and the callers carry on to their own exit status.
void WriteFd(int fd, std::string_view text) { (void)base::WriteAll(fd, text); }

// A start past the end gives an empty list. Main relies on this when there are no arguments, and
// ParseCommandLine when a command is the last word.
std::vector<std::string> Rest(const std::vector<std::string>& args, size_t from) {
  if (from >= args.size()) return {};
  return {args.begin() + static_cast<long>(from), args.end()};
}

// Words are joined by single spaces: fix, the, bug become "fix the bug".
std::string JoinFrom(const std::vector<std::string>& args, size_t from) { return base::Join(Rest(args, from), " "); }

// tcgetattr succeeds only on a terminal; a pipe, a file or a closed descriptor makes it fail.
bool IsTerminalFd(int fd) {
  struct termios t {};
  return ::tcgetattr(fd, &t) == 0;
}

// Rows and sections of optional commands appear only when their entry in the table is set, so the
// help does not offer what the build lacks. The fixed rows are split in two lists to keep the
// optional ones between them.
std::string BuildUsage() {
  const Branches& b = ProgramBranches();
  struct Row {
    std::string form, text;
  };
  std::vector<Row> rows = {
      {"pelkaris", "Start a new interactive session"},
      {"pelkaris new", "Start a new session (explicit)"},
      {"pelkaris --force \"prompt\"", "New session + Run Everything + auto-submit prompt"},
      {"pelkaris resume [id]", "Resume a session (latest if id omitted)"},
      {"pelkaris continue", "Resume the most recent session"},
      {"pelkaris ls", "Interactive session browser (TTY) / table when piped"},
  };
  if (b.Install) rows.push_back({"pelkaris install [VERSION]", "Install the latest version (or another), read release notes"});
  if (b.Service) rows.push_back({"pelkaris service …", "Manage Docker sidecars (searxng, …)"});
  if (b.Plugin) rows.push_back({"pelkaris plugin …", "Install plugins: skills, agents, hooks, MCP servers"});
  if (b.Import)
    rows.push_back({"pelkaris import …", "Import Claude Code, Cursor, Codex, or Gemini CLI setup (--dry-run, --undo)"});
  std::vector<Row> more = {
      {"pelkaris network", "Proxy and certificates in use; test model endpoints"},
      {"pelkaris model …", "Manage named models (list|create|edit|delete|use|optimize)"},
      {"pelkaris credential …", "Manage credentials (list|create|edit|delete)"},
      {"pelkaris config path", "Where your settings, the project's, and permission rules live"},
      {"pelkaris run …", "Headless one-shot run (--json | --events jsonl; no TUI)"},
      {"pelkaris run -h", "Help for run"},
      {"pelkaris follow-up …", "Mid-run follow-up text/media into a live run inbox"},
      {"pelkaris follow-up -h", "Help for follow-up"},
      {"pelkaris acp", "Serve the Agent Client Protocol on standard input and output"},
      {"pelkaris --force", "Run Everything (skip approvals)"},
      {"pelkaris --auto-review", "Smart Auto: auto-run safe tools, prompt for the rest"},
      {"pelkaris --approval MODE", "ask | allowlist | yolo | auto"},
      {"pelkaris --help", "Show help"},
      {"pelkaris --version", "Show version"},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  // Widths are counted in code points, because "…" takes three bytes but one column: "pelkaris
  // plugin …" is 19 bytes and 17 wide. With the install row present the widest form has 26, so
  // "pelkaris" is followed by 26 - 8 + 2 = 20 spaces.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, base::utf8::RuneCount(r.form));
  std::string out = "pelkaris — semi-autonomous agent CLI\n\nUsage:\n";
  for (const auto& r : rows)
    out += "  " + r.form + std::string(width - base::utf8::RuneCount(r.form) + 2, ' ') + r.text + "\n";
  out +=
      "\n"
      "Pass a prompt as the final argument(s) to auto-start the first turn, e.g.:\n"
      "  pelkaris --force \"Create a todo web app in this folder\"\n";
  if (b.Interactive) out += "Inside the TUI: /ls /resume [id] /new /compact /summarize /service /tools /run-everything\n";
  out +=
      "\n"
      "Config (user ~/.pelkaris/config.json, project .pelkaris/config.json):\n"
      "  Models bind a display name → endpoint + API model id + credential.\n"
      "  Credentials: bearer | basic | api_key | custom (header, query or cookie parameters).\n"
      "  Project overlays user. Create with:\n"
      "    pelkaris credential create --name openai --type bearer --token sk-...\n"
      "    pelkaris model create --name \"GPT\" --endpoint https://api.openai.com/v1 --model gpt-4.1 --credential openai\n"
      "    pelkaris model use Auto                 (default optimize: balance)\n"
      "    pelkaris model optimize intelligence    # cost | balance | intelligence\n";
  if (b.Service)
    out +=
        "\n"
        "Services:\n"
        "  searxng (a web_search backend) starts automatically when pelkaris launches if Docker is available\n"
        "  (Linux/macOS/Windows). Manual: pelkaris service up searxng | service down searxng | service logs searxng\n"
        "  web_search backends: searxng (Docker) | brave (API key) | duckduckgo\n"
        "  Config web_search: auto | searxng | brave | duckduckgo\n";
  out +=
      "\n"
      "Environment:\n"
      "  PELKARIS_HOME                        Override ~/.pelkaris (resolved before config; not via config env)\n"
      "  BRAVE_API_KEY / BRAVE_SEARCH_API_KEY Optional Brave Search key\n"
      "  Also settable in config.json under \"env\" (applied when unset in the OS):\n"
      "    PELKARIS_MAX_SUBAGENT_SPAWN_DEPTH  Nested task/Agent depth (default 2)\n"
      "    PELKARIS_DISABLE_CROSS_SESSION     Non-empty disables peer inbox\n"
      "    PELKARIS_DISABLE_AGENT_TEAMS       Non-empty disables teams\n"
      "    PELKARIS_DISABLE_AUTO_MEMORY       Non-empty disables MEMORY.md\n"
      "    BRAVE_API_KEY, BRAVE_SEARCH_API_KEY\n"
      "  Approval mode, work mode and default model come from the config fields approval_mode, work_mode,\n"
      "  default_model or the flags --approval, --force; not from environment variables.\n"
      "  The model endpoint and its authentication come from the config's models and credentials; secrets\n"
      "  in the config are never shown to the model (blocked .env reads, stripped from shell environments,\n"
      "  redacted from tool output).\n"
      "\n"
      "Context:\n"
      "  Auto-compaction runs behind the scenes when estimated context\n"
      "  exceeds auto_compact_at × context_limit_tokens (default 85% of 128k).\n"
      "  Manual: /compact  (aliases /summarize /compress)\n";
  return out;
}

// What the protocol server and the headless run need from the rest of the program; Main makes a
// new set for the one it starts.
headless::RunServices Services() {
  headless::RunServices svc;
  svc.NewClient = ProgramClientFactory();
  svc.ConfigureTransport = providers::network::ConfigureHTTPTransport;
  svc.Router = ProgramModelRouter();
  return svc;
}

// When the console window is this program's own (a double-click start on
// Windows) the last message would vanish with it. A terminal on this
// system always belongs to the shell or emulator that started us.
bool ConsoleIsOwnedByThisProcess() { return false; }

// Reads until a newline arrives. End of input or a read error ends the wait too, so a closed
// standard input cannot hold up the exit.
void PauseBeforeExit() {
  if (!ConsoleIsOwnedByThisProcess()) return;
  WriteFd(2, "Press Enter to close this window.\n");
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos) break;
  }
}

// A fault escaping the start-up: on a console of our own its report would
// be lost with the window, so it is written with a stack trace first; then
// the fault goes on as an unhandled one.
[[noreturn]] void ReportStartupFault(std::exception_ptr fault) {
  if (ConsoleIsOwnedByThisProcess()) {
    std::string what = "unknown fault";
    // Rethrowing is the way to look inside an exception_ptr. A fault not derived from
    // std::exception keeps the text "unknown fault".
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    WriteFd(2, fmt::format("pelkaris: start-up failed: {}\n", what));
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, 2);
    PauseBeforeExit();
  }
  // Thrown outside the try above, so it leaves this function and then Main, whose handler is
  // already running and cannot catch it again.
  std::rethrow_exception(fault);
}

}  // namespace

// A quit travels as an error so that it can end the start-up from deep inside. It is known by its
// code, not its text, and Main turns it into exit status 0 without a message.
base::Error ErrQuitRequested() { return base::Error("quit", std::string(kQuitCode)); }
bool IsQuitRequested(const base::Error& e) { return e.Is(kQuitCode); }

constexpr std::string_view kNetworkHelp =
    "Usage: pelkaris network\n\n"
    "Shows the proxy and certificate settings in use, then sends one GET to each configured model endpoint\n"
    "and reports whether it answered.\n";

// Built at the first call and kept, so the reference stays valid while the program runs normally.
const std::string& UsageText() {
  static const std::string text = BuildUsage();
  return text;
}

std::string VersionLine() { return "pelkaris " + std::string(base::ProgramVersion()) + "\n"; }

// Reads the words from left to right and has three outcomes: options to start with, an empty
// optional when help or version has already been written, and an error for a bad command line.
// Flags add up until a command or a prompt takes the rest. "--force fix the bug" sets kYolo, then
// "fix" is no known word, so the prompt becomes "fix the bug" in a new session.
base::Result<std::optional<CliOptions>> ParseCommandLine(const std::vector<std::string>& args, int out_fd) {
  CliOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "help" || a == "--help") {
      WriteFd(out_fd, UsageText());
      return std::optional<CliOptions>();
    }
    if (a == "-v" || a == "version" || a == "--version") {
      WriteFd(out_fd, VersionLine());
      return std::optional<CliOptions>();
    }
    if (a == "ls" || a == "--list") {
      o.List = true;
    } else if (a == "new") {
      o.NewSession = true;
    } else if (a == "update") {
      // Caught by name, because an unknown word would otherwise start a session with "update" as
      // its prompt.
      return base::Fail("there is no \"update\" command; use pelkaris install to change versions", "usage");
    } else if (a == "install" || a == "upgrade") {
      // The words after the command are not parsed here, so its own options reach it untouched;
      // the same holds for the other commands that return at once.
      o.InstallArgs = Rest(args, i + 1);
      return std::optional<CliOptions>(o);
    } else if (a == "continue" || a == "--continue" || a == "-c" || a == "--last") {
      o.ResumeID = "latest";
    } else if (a == "resume" || a == "--resume") {
      o.ResumeID = "latest";
      // The next word is taken as the id unless it looks like an option: "resume --force" resumes
      // the latest session with kYolo, while "resume abc go on" resumes "abc" with the prompt "go
      // on".
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) o.ResumeID = args[++i];
    } else if (a == "model" || a == "models" || a == "cred" || a == "config" || a == "credential" ||
               a == "credentials") {
      // The command word itself is kept, unlike for the other commands, because several spellings
      // share this field and its reader has to tell them apart.
      o.ManagementCommandLine = Rest(args, i);
      return std::optional<CliOptions>(o);
    } else if (a == "service") {
      o.ServiceArgs = Rest(args, i + 1);
      return std::optional<CliOptions>(o);
    } else if (a == "-f" || a == "--yolo" || a == "--force") {
      // Approval flags overwrite each other and the last one stands: "--force --auto" ends as
      // kAuto.
      o.ApprovalMode = config::ApprovalMode::kYolo;
    } else if (a == "import") {
      o.ImportArgs = Rest(args, i + 1);
      return std::optional<CliOptions>(o);
    } else if (a == "plugin" || a == "plugins") {
      o.PluginArgs = Rest(args, i + 1);
      return std::optional<CliOptions>(o);
    } else if (a == "network") {
      // Only the bare word checks the endpoints: a word after it is help
      // or a mistake, never a reason to send requests.
      if (i + 1 < args.size()) {
        const std::string& next = args[i + 1];
        if (next == "-h" || next == "--help" || next == "help") {
          WriteFd(out_fd, kNetworkHelp);
          return std::optional<CliOptions>();
        }
        return base::Fail(fmt::format("network takes no arguments (got \"{}\")\n\n{}", next, kNetworkHelp), "usage");
      }
      o.Network = true;
      return std::optional<CliOptions>(o);
    } else if (a == "--auto" || a == "--auto-review") {
      o.ApprovalMode = config::ApprovalMode::kAuto;
    } else if (a == "--approval") {
      if (i + 1 >= args.size()) return base::Fail("--approval needs a mode: ask, allowlist, yolo or auto", "usage");
      // The index moves past the mode, or the next round would read that word as a prompt.
      PK_ASSIGN(o.ApprovalMode, ApprovalFlag(args[++i]));
    } else if (a == "--") {
      // Lets a prompt begin with a command word or a dash: "-- model trains" gives the prompt
      // "model trains". With nothing after it, the options read so far are returned and no new
      // session is asked for.
      if (i + 1 < args.size()) {
        o.Prompt = JoinFrom(args, i + 1);
        if (o.ResumeID.empty()) o.NewSession = true;
      }
      return std::optional<CliOptions>(o);
    } else if (a.starts_with(kResumePrefix)) {
      o.ResumeID = a.substr(kResumePrefix.size());
    } else if (a.starts_with(kApprovalPrefix)) {
      PK_ASSIGN(o.ApprovalMode, ApprovalFlag(a.substr(kApprovalPrefix.size())));
    } else if (a.starts_with("-")) {
      // Has to stay below all known options. A mistyped one is refused here and does not end up in
      // a prompt.
      return base::Fail(fmt::format("unknown option {}\n\n{}", a, UsageText()), "usage");
    } else {
      // From the first unknown word on, everything is prompt, flags included: "fix --force" sends
      // that text and leaves the approval mode alone. After a resume the prompt goes to that
      // session, so NewSession stays off.
      o.Prompt = JoinFrom(args, i);
      if (o.ResumeID.empty()) o.NewSession = true;
      return std::optional<CliOptions>(o);
    }
  }
  return std::optional<CliOptions>(o);
}

// A variable that is set but blank counts as not nested.
bool IsNestedInstance() {
  const char* v = std::getenv(kNestingEnv);
  return v && !base::TrimSpace(v).empty();
}

// Changes the environment of the whole process, which is not safe beside other threads that read
// it; Main gets here before it starts any program.
void MarkInstance(std::string_view mode) {
  std::string m(base::TrimSpace(mode));
  if (m.empty()) m = "cli";
  ::setenv(kNestingEnv, "1", 1);
  ::setenv(kModeEnv, m.c_str(), 1);
}

// Looks at the first word only, so "--force model list" does not count. A new spelling of a
// settings command must be added here as well as in ParseCommandLine, or it is refused inside a
// running instance. No arguments means a session, hence false.
bool IsManagementInvocation(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static const char* kWords[] = {"version", "-v",  "-h",     "help",      "--help",     "model",
                                 "models",  "cred", "config", "--version", "credential", "credentials"};
  for (const char* w : kWords)
    if (args.front() == w) return true;
  return false;
}

// An allowed command inside another instance returns before MarkInstance, so the mode set by the
// outer one stays. Outside, the mark is set for every mode, settings commands included.
base::Status GuardNesting(std::string_view mode, bool allowed) {
  if (IsNestedInstance()) {
    if (allowed) return {};
    return base::Fail(
        "pelkaris is already running in this terminal session; only the settings commands, help and version work "
        "from inside it",
        "nested");
  }
  MarkInstance(mode);
  return {};
}

int Main(int argc, char** argv) {
  // Keeps the program's own name for the sandbox check, which stands ahead of GuardNesting: a
  // child that inherited the nesting mark would be refused there.
  std::vector<std::string> full(argv, argv + argc);
  // A confined shell command re-enters the program as the sandbox child.
  // It reports its own failure and ends with 126.
  if (shell::SandboxChildRequested(full)) return shell::SandboxChildMain(argc, argv);
  // A host or pipe that goes away must surface as a write error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = Rest(full, 1);
  // Which program this is: the protocol server, a run, a follow-up or the CLI.
  std::string first = args.empty() ? "" : args.front();
  // Only the first word counts. "pelkaris --force run" stays with the CLI, where "run" becomes the
  // prompt.
  std::string mode = "cli";
  if (first == "acp") mode = "acp";
  else if (first == "run" || first == "turn") mode = "run";
  else if (first == "follow-up" || first == "followup") mode = "follow-up";
  // Inside a running pelkaris only the settings commands, help and version start.
  if (auto st = GuardNesting(mode, IsManagementInvocation(args)); !st) {
    // Refused before any option is read, with status 1; a bad command line ends with 2.
    WriteFd(2, st.error().message() + "\n");
    return 1;
  }
  // The headless programs take their own options.
  std::vector<std::string> rest = Rest(args, 1);
  // These return before ParseCommandLine, which does not know their names and would take "run" for
  // a prompt. The numbers are the standard descriptors.
  if (mode == "acp") return headless::ServeStdioCommand(rest, 0, 1, 2, Services());
  if (mode == "run") return headless::RunCommand(first, rest, 1, 2, Services());
  if (mode == "follow-up") return headless::FollowUpCommand(rest, 1, 2);
  // The command line of the CLI.
  auto parsed = ParseCommandLine(args, 1);
  if (!parsed) {
    WriteFd(2, fmt::format("pelkaris: {}\n", parsed.error().message()));
    return 2;
  }
  // Help or version has been written, so there is nothing left to start.
  if (!*parsed) return 0;
  // The start-up, with any escape turned into an exit status.
  StartupIO io;
  // Both ends must be terminals: with the output piped, as in "pelkaris ls | cat", the start-up is
  // told it is not interactive.
  io.interactive = IsTerminalFd(0) && IsTerminalFd(1);
  base::Result<int> result;
  try {
    // The two stars open the result and then the optional, both checked just above.
    result = RunStartup(**parsed, io, ProgramBranches());
  } catch (...) {
    ReportStartupFault(std::current_exception());
  }
  // A terminal program that ended for a signal has stopped and saved what
  // it started: the signal now takes its course, so the exit status tells it.
  platform::FinishEnding();
  // The start-up's own status goes out unchanged, even when it is not 0.
  if (result) return *result;
  // Tested before the message is written, so a requested quit prints no error.
  if (IsQuitRequested(result.error())) return 0;
  WriteFd(2, fmt::format("pelkaris: {}\n", result.error().message()));
  PauseBeforeExit();
  return 1;
}

}  // namespace pelkaris::cli
