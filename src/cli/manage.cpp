/*
 * Reads the words of the settings commands, asks for missing answers, and loads, locks and saves
 * the one settings file a command changes. CredentialCommand takes the first word and hands the
 * rest to ManageModels or ManageCredentials, or answers "config path" itself. ParseManageArgs
 * accepts option names it does not know, so CheckOptions has to follow it to refuse them. A change
 * then goes through LoadScopeConfigForChange and SaveScopeFile on the same ScopeFile, which
 * carries the lock. ManageIO asks the questions, and its hidden prompt shares the saved terminal
 * mode with a signal handler through two globals.
 */
#include "cli/manage.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/merge.h"

namespace pelkaris::cli {
namespace {

constexpr size_t kReadChunk = 4096;
// Longest answer line kept; a secret or a name is far shorter.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Write errors on the user's streams are ignored.
void WriteFd(int fd, std::string_view text) { (void)base::WriteAll(fd, text); }

// True for anything stat can reach, a folder included. A failure other than "not found", such as a
// folder that may not be entered, also counts as missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The terminal mode saved while echo is off, for the interrupt handler.
struct termios g_saved_mode {};
// The terminal with echo off, or -1 when there is none. With g_saved_mode it forms one global
// slot, so only one NoEcho may be alive at a time.
int g_noecho_fd = -1;

// Puts echo back, then lets the signal do its default work. The signal is blocked while its
// handler runs, so the raised one is delivered on return and ends the process as if no handler had
// been there.
void RestoreEchoOnSignal(int sig) {
  if (g_noecho_fd >= 0) ::tcsetattr(g_noecho_fd, TCSANOW, &g_saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for one answer; the saved mode comes back on every way out,
// an interrupt included.
class NoEcho {
 public:
  // The order matters: the mode is saved, then the descriptor is set, then the handlers go in, and
  // only then is echo turned off. An interrupt at any point after that finds a mode it can
  // restore.
  explicit NoEcho(int fd) : fd_(fd) {
    // On a descriptor that is no terminal nothing is installed. g_noecho_fd stays -1, which tells
    // the destructor to leave the signal handlers alone; old_int_ and old_term_ were never filled.
    if (::tcgetattr(fd, &g_saved_mode) != 0) return;
    struct termios t = g_saved_mode;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_noecho_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreEchoOnSignal;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // TCSANOW changes the mode without dropping input, so text typed ahead of the prompt is kept.
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  // Undoes the constructor's steps. The descriptor is cleared last, after the former handlers are
  // back, so RestoreEchoOnSignal never runs without it.
  ~NoEcho() {
    if (g_noecho_fd < 0) return;
    if (active_) ::tcsetattr(fd_, TCSANOW, &g_saved_mode);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_noecho_fd = -1;
  }

 private:
  int fd_;
  bool active_ = false;
  struct sigaction old_int_ {}, old_term_ {};
};

}  // namespace

// True for an option written without a value, as in "--interactive". An option that got a value is
// in Values instead and gives false here.
bool ManageArgs::HasSwitch(std::string_view key) const {
  auto it = Switches.find(std::string(key));
  return it != Switches.end() && it->second;
}

// An empty result may also be an option given as "--tier=". Callers that must tell the two apart
// ask Has first.
std::string ManageArgs::Value(std::string_view key) const {
  auto it = Values.find(std::string(key));
  return it == Values.end() ? std::string() : it->second;
}

ManageIO::ManageIO(int in_fd, int out_fd, int err_fd, PromptAsker* asker)
    : in_(in_fd), out_(out_fd), err_(err_fd), asker_(asker) {}

// With an asker the answers do not come from in_, so the descriptor is not even looked at.
bool ManageIO::InputIsTerminal() const {
  if (asker_) return false;
  struct termios t {};
  return ::tcgetattr(in_, &t) == 0;
}

void ManageIO::Out(std::string_view text) const { WriteFd(out_, text); }
void ManageIO::Err(std::string_view text) const { WriteFd(err_, text); }

// Returns the next line with its line end still on; the prompts trim it. If one read brings
// "a\nb\n", the first call returns "a\n" and the next returns "b\n" from buf_ without reading
// again.
base::Result<std::string> ManageIO::ReadLine() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    // At the end of the input a last line without a line end still counts as an answer; only an
    // empty buffer is an error. The same way out stops a line without an end from growing the
    // buffer past the limit by more than one chunk.
    if (eof_ || buf_.size() > kMaxAnswerBytes) {
      if (buf_.empty()) return base::Fail("no answer: the input ended", "eof");
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    char chunk[kReadChunk];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    // A signal that was handled during the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("read answer", errno);
    if (n == 0) {
      // Remembered across calls: once the buffer is used up, later questions fail at once instead
      // of reading again.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// The prompt is trimmed for the asker because prompts end in a space meant for a cursor on the
// same line. An empty answer is returned as an empty string, not as an error.
base::Result<std::string> ManageIO::PromptLine(std::string_view prompt) {
  if (asker_) {
    PK_ASSIGN(std::string a, asker_->Ask(base::TrimSpace(prompt), false));
    return std::string(base::TrimSpace(a));
  }
  Out(prompt);
  PK_ASSIGN(std::string line, ReadLine());
  return std::string(base::TrimSpace(line));
}

// Takes one of three ways: the asker with its secret flag set, a plain line when in_ is no
// terminal, or a line read under NoEcho. Each trims the answer, so a secret cannot begin or end
// with white space.
base::Result<std::string> ManageIO::PromptSecret(std::string_view prompt) {
  if (asker_) {
    PK_ASSIGN(std::string a, asker_->Ask(base::TrimSpace(prompt), true));
    return std::string(base::TrimSpace(a));
  }
  Out(prompt);
  struct termios t {};
  if (::tcgetattr(in_, &t) != 0) {
    PK_ASSIGN(std::string line, ReadLine());
    return std::string(base::TrimSpace(line));
  }
  base::Result<std::string> line;
  {
    // The inner block ends NoEcho's life right after the read, so echo is back before anything is
    // written or an error is returned.
    NoEcho quiet(in_);
    line = ReadLine();
  }
  // The user's Enter was not echoed either, so the cursor would otherwise stay on the prompt's
  // line.
  Out("\n");
  if (!line) return line;
  return std::string(base::TrimSpace(*line));
}

// The text is built on the first call and lives until the program ends, so the reference may be
// kept.
const std::string& ManageHelpText() {
  static const std::string text =
      "Models:\n"
      "  pelkaris model list\n"
      "  pelkaris model create [--user|--project] --name NAME --endpoint URL --model ID --credential NAME [settings]\n"
      "  pelkaris model edit   [--user|--project] NAME [--endpoint URL] [--model ID] [--credential NAME] [settings]\n"
      "                        (no flags, or --interactive: asks for each value)\n"
      "  pelkaris model delete [--user|--project] NAME\n"
      "  pelkaris model use    [--user|--project] NAME|Auto\n"
      "  pelkaris model optimize [--user|--project] cost|balance|intelligence\n"
      "\n"
      "Settings files:\n"
      "  pelkaris config path            Where your settings, the project's, and permission rules live\n"
      "\n"
      "Credentials:\n"
      "  pelkaris credential list\n"
      "  pelkaris credential create [--user|--project] --name NAME --type bearer|basic|api_key|custom …\n"
      "  pelkaris credential edit   [--user|--project] NAME …   (no flags, or --interactive: asks)\n"
      "  pelkaris credential delete [--user|--project] NAME\n"
      "\n"
      "Model settings (optional; an empty value clears one on edit):\n"
      "  --tier light|standard|strong     Auto router tier (inferred from the name if unset)\n"
      "  --api openai|responses|anthropic Protocol: OpenAI-compatible chat (default), OpenAI Responses,\n"
      "                                   or Anthropic's native API\n"
      "  --tool-calls auto|native|text    How tools are given to the model; text is for models\n"
      "                                   without native tool calling (auto switches when needed)\n"
      "  --context-window 200k            Tokens the model accepts (compaction and the ctx gauge)\n"
      "  --max-output 8k                  Maximum tokens per response\n"
      "  --temperature 0.2                Sampling temperature, 0 to 2\n"
      "  --reasoning low|medium|high      Reasoning effort for reasoning models\n"
      "  --price-in 3 --price-out 15      US dollars per million tokens (enables /cost)\n"
      "  --price-cached 0.3               Price for cached prompt tokens\n"
      "\n"
      "Credential flags:\n"
      "  bearer:  --token TOKEN\n"
      "  basic:   --username USER --password PASS\n"
      "  api_key: --key KEY --value VALUE --located-in header|query|cookie\n"
      "  custom:  --field located_in:key=value (repeatable)\n"
      "           --header KEY=VALUE --query KEY=VALUE --cookie KEY=VALUE\n"
      "\n"
      "Auto router (model use Auto):\n"
      "  Picks light/standard/strong models from your pool per request.\n"
      "  Optimize For: cost | balance (default) | intelligence\n";
  return text;
}

// Sorts the words into scope, options with a value, options without one, and positional words. It
// does not know which options exist or which need a value; that is left to CheckOptions and the
// sub-command.
base::Result<ManageArgs> ParseManageArgs(const std::vector<std::string>& words, std::string_view default_scope) {
  ManageArgs a;
  a.Scope = std::string(default_scope);
  bool have_name = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The last scope flag wins. Neither flag enters Switches, so CheckOptions never sees them and
    // no sub-command has to list them.
    if (w == "--user" || w == "--project") {
      a.Scope = w.substr(2);
      a.ScopeGiven = true;
      continue;
    }
    // Reached only where an option may stand: in "--name -h" the "-h" is already taken as the
    // name.
    if (w == "-h" || w == "--help") return base::Fail(ManageHelpText(), kHelpCode);
    if (w.size() >= 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      // Splits at the first "=", so "--value=a=b" gives "a=b". This form is also the way to pass a
      // value that itself starts with "--".
      if (auto eq = name.find('='); eq != std::string::npos) {
        std::string value = name.substr(eq + 1);
        name.resize(eq);
        a.Values[name] = value;
        a.AllValues[name].push_back(value);
      } else if (i + 1 < words.size() && words[i + 1].compare(0, 2, "--") != 0) {
        // Only two dashes mark the next word as an option, so "--temperature -1" takes "-1" as its
        // value. A repeated option overwrites Values but adds to AllValues.
        a.Values[name] = words[i + 1];
        a.AllValues[name].push_back(words[i + 1]);
        ++i;
      } else {
        a.Switches[name] = true;
      }
      continue;
    }
    a.Positional.push_back(w);
    // A flag rather than a test for an empty Name: an empty first word still takes the place of
    // the name, and the second word goes to Extra.
    if (!have_name) {
      a.Name = w;
      have_name = true;
    } else {
      a.Extra.push_back(w);
    }
  }
  return a;
}

namespace {

// Counts the single-letter inserts, deletes and changes that turn a into b, keeping one row of the
// table. "tir" and "tier" are 1 apart.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag holds the value up and to the left, which the inner loop has overwritten by the time it
    // is needed.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// On a tie the option listed first wins. With an empty list the result is empty and the distance
// is npos, which CloseEnough has to refuse.
std::string_view NearestOption(std::string_view name, std::initializer_list<std::string_view> known, size_t* distance) {
  std::string_view nearest;
  size_t best = std::string::npos;
  for (std::string_view k : known) {
    size_t d = EditDistance(name, k);
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  *distance = best;
  return nearest;
}

bool CloseEnough(std::string_view nearest, std::string_view name, size_t distance) {
  // Allows a third of the longer name, rounded up, but at least 2. Four letters allow (4+2)/3 = 2
  // and eleven allow (11+2)/3 = 4. The test for an empty name comes first because npos is no real
  // distance.
  return !nearest.empty() && distance <= std::max<size_t>(2, (std::max(nearest.size(), name.size()) + 2) / 3);
}

}  // namespace

// Stops at the first word it refuses, and looks at positional words before options. The names in
// known are written without dashes.
base::Status CheckOptions(const ManageArgs& a, std::string_view command, std::initializer_list<std::string_view> known,
                          size_t positional) {
  // Words that are no option: those past what the command reads, and any
  // that look like an option spelled with one dash, are refused.
  for (size_t i = 0; i < a.Positional.size(); ++i) {
    const std::string& w = a.Positional[i];
    // A lone "-" is not taken for an option and counts as an ordinary word.
    if (w.size() > 1 && w[0] == '-') {
      std::string name = w.substr(1);
      // Cuts off a value, so "-tier=light" is compared as "tier".
      name = name.substr(0, name.find('='));
      size_t d = 0;
      std::string_view nearest = NearestOption(name, known, &d);
      std::string hint = CloseEnough(nearest, name, d) ? fmt::format("; did you mean --{}?", nearest) : "";
      return base::Fail(fmt::format("{}: unknown option {}{}", command, w, hint), kUnknownOptionCode);
    }
    if (i >= positional)
      return base::Fail(fmt::format("{}: unexpected word \"{}\"{}", command, w,
                                    positional == 0 ? "; it takes no names" : "; options start with --"),
                        kUnknownOptionCode);
  }
  // The maps are sorted, with options that have values first, so the option named in the error
  // need not be the first one typed.
  std::vector<std::string> given;
  for (const auto& [k, v] : a.Values) given.push_back(k);
  for (const auto& [k, v] : a.Switches) given.push_back(k);
  for (const auto& name : given) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    size_t best = 0;
    std::string_view nearest = NearestOption(name, known, &best);
    std::string hint;
    if (CloseEnough(nearest, name, best))
      hint = fmt::format("; did you mean --{}?", nearest);
    else if (known.size() == 0)
      hint = "; it takes no options";
    return base::Fail(fmt::format("{}: unknown option --{}{}", command, name, hint), kUnknownOptionCode);
  }
  return {};
}

std::string DefaultScope(std::string_view cwd) {
  return Exists(config::ProjectConfigPath(cwd)) ? std::string(kScopeProject) : std::string(kScopeUser);
}

std::string ScopeHolding(const ManageArgs& a, std::string_view cwd, const config::HomePaths& paths,
                         const std::function<bool(const config::Config&)>& holds) {
  // A scope the user gave is final, even if the entry is in the other file.
  if (a.ScopeGiven) return a.Scope;
  // A file that cannot be loaded counts as not holding the entry. If neither file has it, the
  // default scope is returned, and the caller's own lookup then reports the entry as missing
  // there.
  auto project = LoadScopeConfig(kScopeProject, cwd, paths);
  if (project && project->Exists && holds(project->Config)) return std::string(kScopeProject);
  auto user = LoadScopeConfig(kScopeUser, cwd, paths);
  if (user && user->Exists && holds(user->Config)) return std::string(kScopeUser);
  return a.Scope;
}

// f.Loaded is the base for finding the changes, so commands edit f.Config and leave Loaded as it
// was.
base::Status SaveScopeFile(const ScopeFile& f) { return config::SaveConfigChanges(f.Path, f.Loaded, f.Config); }

config::Config FreshConfig() {
  config::Config c;
  c.Stream = true;
  return c;
}

base::Result<ScopeFile> LoadScopeConfig(std::string_view scope, std::string_view cwd, const config::HomePaths& paths) {
  ScopeFile f;
  // Every scope other than "project" means the user's file.
  f.Path = scope == kScopeProject ? config::ProjectConfigPath(cwd) : paths.ConfigFile;
  PK_ASSIGN(f.Config, config::LoadConfigFile(f.Path, false));
  f.Exists = Exists(f.Path);
  if (!f.Exists) f.Config = FreshConfig();
  f.Config.Path = f.Path;
  // Copied last, so the path and the defaults of a fresh record are part of the base and do not
  // count as changes made by the command.
  f.Loaded = f.Config;
  return f;
}

base::Result<ScopeFile> LoadScopeConfigForChange(std::string_view scope, std::string_view cwd,
                                                 const config::HomePaths& paths) {
  std::string path = scope == kScopeProject ? config::ProjectConfigPath(cwd) : paths.ConfigFile;
  // Before the first change the settings folder may not exist yet, so it is made first.
  PK_TRY(base::EnsureDir(std::filesystem::path(path).parent_path().string(), 0755));
  PK_ASSIGN(base::FileLock lock, base::LockFileFor(path));
  PK_ASSIGN(ScopeFile f, LoadScopeConfig(scope, cwd, paths));
  // The lock moves into the record, so the caller must keep the ScopeFile alive until
  // SaveScopeFile has returned.
  f.Lock = std::move(lock);
  return f;
}

void ReportConfigPaths(std::string_view cwd, const ManageIO& io, const config::HomePaths& paths) {
  auto line = [&](std::string_view label, const std::string& path) {
    // Labels are padded to 18 columns; the longest has 17, so at least one space stays before the
    // path.
    io.Out(fmt::format("{:<18}{}{}\n", label, path, Exists(path) ? "" : "  (not created yet)"));
  };
  line("User settings:", paths.ConfigFile);
  line("Project settings:", config::ProjectConfigPath(cwd));
  line("Permission rules:", paths.PermissionsFile);
}

// The returned error may be a request for help: its code is then kHelpCode, while wrong usage has
// the code "usage".
base::Status CredentialCommand(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                               const config::HomePaths& paths) {
  if (words.empty()) return base::Fail("usage: pelkaris model|credential|config …\n\n" + ManageHelpText(), "usage");
  const std::string& w = words.front();
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (w == "model" || w == "models") return ManageModels(rest, cwd, io, paths);
  if (w == "credential" || w == "credentials" || w == "cred") return ManageCredentials(rest, cwd, io, paths);
  if (w == "config") {
    if (!rest.empty() && (rest.front() == "-h" || rest.front() == "--help")) return base::Fail(ManageHelpText(), kHelpCode);
    if (!rest.empty() && rest.front() == "path") {
      PK_ASSIGN(ManageArgs a, ParseManageArgs({rest.begin() + 1, rest.end()}, kScopeUser));
      // No option names and no positional words are allowed, so anything after "path" but a scope
      // flag or a request for help is refused.
      PK_TRY(CheckOptions(a, "config path", {}, 0));
      ReportConfigPaths(cwd, io, paths);
      return {};
    }
    return base::Fail("usage: pelkaris config path", "usage");
  }
  return base::Fail(fmt::format("unknown command \"{}\"\n\n{}", w, ManageHelpText()), "usage");
}

}  // namespace pelkaris::cli
