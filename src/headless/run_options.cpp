/*
 * Turns the argument list of a run into a RunOptions value in stages, and holds the help text.
 * ParseRunFlags walks the arguments once, left to right, and judges each flag's own value.
 * NormalizeRunOptions then trims the strings and applies the rules that span several options, so
 * it needs the parsed result. ApprovalFinalizer comes last, since it fills in a default mode that
 * would otherwise look like a chosen one. Failures travel as base::Error values whose code,
 * "usage" or "help", decides whether RunCommand prints a complaint or plain help.
 */
#include "headless/run_options.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "base/duration.h"
#include "base/strings.h"
#include "config/models.h"
#include "config/settings.h"

namespace pelkaris::headless {

namespace {

// The code matters as much as the text: every complaint about the command line made here carries
// "usage", which keeps it apart from the "help" code that IsHelpRequest looks for.
base::Error UsageError(std::string msg) { return base::Error(std::move(msg), "usage"); }

// "--flag=value" for the flags that accept the joined form.
bool JoinedValue(std::string_view arg, std::string_view flag, std::string* value) {
  // The strict size test makes the index of '=' valid, and testing that character keeps a flag
  // from matching a longer one: "--agent-name=x" begins with "--agent", but the next character is
  // '-', so it is no match. Only the first '=' after the flag splits, so "--text=a=b" gives "a=b",
  // and "--text=" gives an empty value that still counts as found.
  if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
    *value = std::string(arg.substr(flag.size() + 1));
    return true;
  }
  return false;
}

// The words are joined with single spaces, whatever quoting the shell removed. A from equal to
// args.size() is allowed and gives an empty string, which is what happens when "--" is the last
// argument.
std::string JoinFrom(const std::vector<std::string>& args, size_t from) {
  std::vector<std::string> rest(args.begin() + static_cast<long>(from), args.end());
  return base::Join(rest, " ");
}

// Appending lets a repeated list flag add to the earlier ones. The two vectors must be different
// objects, because insert may not take a range from the vector it grows.
void AppendAll(std::vector<std::string>& to, const std::vector<std::string>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// Help travels as an error so that it can leave the parser from the middle of the arguments.
// RunCommand asks here first, prints the help on its normal output and exits with success.
bool IsHelpRequest(const base::Error& e) { return e.code() == "help"; }

// Blank items are dropped, so "a, ,b," gives a and b. Order and duplicates are kept.
std::vector<std::string> SplitCommaList(std::string_view value) {
  std::vector<std::string> out;
  for (auto& item : base::Split(value, ",")) {
    auto t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<std::pair<std::vector<std::string>, size_t>> ReadListValues(std::string_view flag,
                                                                        const std::vector<std::string>& args,
                                                                        size_t start) {
  std::vector<std::string> values;
  size_t used = 0;
  // used counts arguments, not names: for "a,b c --json" the values are a, b and c while used is
  // 2. The list runs until something begins with '-', so prompt words right after it would be read
  // as tool names; another flag or "--" has to come between.
  for (size_t i = start; i < args.size() && !args[i].starts_with("-"); ++i, ++used) AppendAll(values, SplitCommaList(args[i]));
  // Tests the names rather than used, so a lone "," is refused as well as a flag with nothing
  // behind it.
  if (values.empty()) return std::unexpected(UsageError(fmt::format("{} needs at least one tool name", flag)));
  return std::make_pair(std::move(values), used);
}

base::Result<std::chrono::nanoseconds> ParseRunTimeout(std::string_view value) {
  auto v = base::TrimSpace(value);
  // Zero is a real choice and differs from leaving the flag out: RunHeadlessTurn sets no deadline
  // for 0, but falls back to kDefaultRunTimeout when the option is empty.
  if (v == "0") return std::chrono::nanoseconds(0);
  auto d = base::ParseDuration(v);
  if (!d || d->count() < 0)
    return std::unexpected(UsageError(fmt::format("invalid --timeout \"{}\" (use a duration such as 90m or 2h, or 0)", value)));
  return *d;
}

base::Result<RunOptions> ParseRunFlags(const std::vector<std::string>& args) {
  RunOptions o;
  bool json = false, events = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Looked at only where a flag or the first prompt word can stand. "--text help" is a prompt
    // because the value is consumed with its flag, and in "explain help" the loop has already
    // ended at "explain".
    if (a == "-h" || a == "--help" || a == "help") return std::unexpected(base::Error(std::string(kHelpRequest), "help"));
    // Holds the value of a joined flag, for the lambda below and for the tool lists; it starts
    // empty for each argument.
    std::string v;
    // Value of a flag given as "--flag VALUE" or, where allowed, "--flag=VALUE".
    auto value = [&](std::string_view flag, bool joined_ok) -> std::optional<base::Result<std::string>> {
      // The result has three states: nullopt means another flag, an error means this flag without
      // its value, and a string means a match. Taking the next argument moves i past it, whatever
      // it looks like, so "--text --json" makes "--json" the text. The reference a still names the
      // flag afterwards.
      if (a == flag) {
        if (i + 1 >= args.size()) return std::unexpected(UsageError(fmt::format("{} needs a value", flag)));
        return args[++i];
      }
      if (joined_ok && JoinedValue(a, flag, &v)) return v;
      return std::nullopt;
    };
    struct Str { const char* flag; std::string* into; bool* given; };
    Str strs[] = {{"--home", &o.home, nullptr},     {"--cwd", &o.cwd, nullptr},
                  {"--resume", &o.resume_id, nullptr}, {"--external-id", &o.external_id, nullptr}};
    // The break below leaves only the table loop, so this flag carries the match out to the
    // continue of the argument loop. The tool lists use it again.
    bool matched = false;
    for (auto& s : strs) {
      if (auto r = value(s.flag, true)) {
        if (!*r) return std::unexpected(r->error());
        *s.into = **r;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (a == "--new") { o.new_session = true; continue; }
    if (auto r = value("--approval", true)) {
      if (!*r) return std::unexpected(r->error());
      auto mode = config::ApprovalModeFrom(**r, "--approval");
      if (!mode) return std::unexpected(UsageError(mode.error().message()));
      o.approval = *mode;
      o.approval_given = true;
      continue;
    }
    // Writes the same two fields as --approval, so the last approval flag on the line wins:
    // "--auto --yolo" ends as yolo.
    if (a == "-f" || a == "--force" || a == "--yolo") { o.approval = config::ApprovalMode::kYolo; o.approval_given = true; continue; }
    if (a == "--auto" || a == "--auto-approve") { o.approval = config::ApprovalMode::kAuto; o.approval_given = true; continue; }
    if (a == "--json") { json = true; continue; }
    if (auto r = value("--events", true)) {
      if (!*r) return std::unexpected(r->error());
      if (base::ToLower(base::TrimSpace(**r)) != "jsonl")
        return std::unexpected(UsageError(fmt::format("--events takes \"jsonl\", not \"{}\"", **r)));
      events = true;
      continue;
    }
    if (auto r = value("--text", true)) {
      if (!*r) return std::unexpected(r->error());
      o.text = **r;
      continue;
    }
    if (auto r = value("--model", true)) {
      if (!*r) return std::unexpected(r->error());
      // The companion flag records that --model was present even if its value is blank, which the
      // string alone could not tell. --instructions does the same.
      o.model = **r;
      o.model_given = true;
      continue;
    }
    // The second spelling is tried only when the first gave nullopt. An error from the first
    // counts as a match and is returned below.
    if (auto r = value("--agent", true); r || (r = value("--agent-name", true))) {
      if (!*r) return std::unexpected(r->error());
      o.agent = **r;
      continue;
    }
    // No joined form here: "--allow=X" matches nothing and ends as an unknown flag. The pattern is
    // stored whole, without a split at commas.
    if (auto r = value("--allow", false)) {
      if (!*r) return std::unexpected(r->error());
      o.allow_patterns.push_back(**r);
      continue;
    }
    if (auto r = value("--max-cost", false)) {
      if (!*r) return std::unexpected(r->error());
      std::string t(base::TrimSpace(**r));
      if (!t.empty() && t[0] == '$') t.erase(0, 1);
      char* end = nullptr;
      double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
      // end must reach the end of the text, so "5usd" is refused while "$5" gives 5. Writing !(d >
      // 0) instead of d <= 0 also catches NaN, and isfinite catches "inf" and amounts that
      // overflow, such as 1e999.
      if (t.empty() || end != t.c_str() + t.size() || !(d > 0) || !std::isfinite(d))
        return std::unexpected(UsageError(fmt::format("invalid --max-cost \"{}\" (use a positive amount in USD)", **r)));
      o.max_cost = d;
      continue;
    }
    if (auto r = value("--timeout", false)) {
      if (!*r) return std::unexpected(r->error());
      PK_ASSIGN(auto d, ParseRunTimeout(**r));
      o.timeout = d;
      continue;
    }
    if (auto r = value("--instructions", true)) {
      if (!*r) return std::unexpected(r->error());
      o.instructions = **r;
      o.instructions_given = true;
      continue;
    }
    if (auto r = value("--inbox", true)) {
      if (!*r) return std::unexpected(r->error());
      o.inbox = **r;
      continue;
    }
    // Tool lists: "--flag a,b c" or "--flag=a,b".
    struct List { const char* flag; std::vector<std::string>* into; };
    // Both spellings of the deny flag fill one vector, so they can be mixed on one line and their
    // names add up.
    List lists[] = {{"--disallowedTools", &o.disallowed_tools}, {"--disallowed-tools", &o.disallowed_tools}, {"--tools", &o.tools}};
    for (auto& l : lists) {
      if (a == l.flag) {
        PK_ASSIGN(auto got, ReadListValues(l.flag, args, i + 1));
        AppendAll(*l.into, got.first);
        // Skips the arguments the list took; the loop's own ++i then steps past the last of them.
        // With "--tools a,b c --json", i grows by 2 and the next pass sees "--json".
        i += got.second;
        matched = true;
        break;
      }
      if (JoinedValue(a, l.flag, &v)) {
        AppendAll(*l.into, SplitCommaList(v));
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (a == "--stateless" || a == "--ephemeral") { o.stateless = true; continue; }
    // The option has three states: left unset, it says that neither flag was given. Of the two
    // flags, the later one wins.
    if (a == "--sandbox") { o.sandbox = true; continue; }
    if (a == "--no-sandbox") { o.sandbox = false; continue; }
    if (auto r = value("--media", true)) {
      if (!*r) return std::unexpected(r->error());
      o.media.push_back(**r);
      continue;
    }
    if (a == "--") {
      std::string rest = JoinFrom(args, i + 1);
      // Adds to a --text given earlier, so "--text a -- b c" becomes "a b c"; the trim removes the
      // joining space when there was none. Everything after "--" is prompt, even words that begin
      // with '-'.
      o.text = std::string(base::TrimSpace(o.text + " " + rest));
      break;
    }
    if (!a.starts_with("-")) {
      // The first bare word starts the prompt and takes the rest of the line, flags included, so
      // options must come before it. Unlike "--", it replaces an earlier --text.
      o.text = std::string(base::TrimSpace(JoinFrom(args, i)));
      break;
    }
    return std::unexpected(UsageError(fmt::format("unknown flag \"{}\"", a)));
  }
  // Decided after the loop, so the order of the two flags does not matter. With neither, the mode
  // stays kNone, which NormalizeRunOptions refuses for a run that is not HostDriven.
  if (json && events) return std::unexpected(UsageError("choose one output mode: --json or --events jsonl, not both"));
  if (json) o.output_mode = OutputMode::kJson;
  if (events) o.output_mode = OutputMode::kEvents;
  return o;
}

namespace {
// Nobody can be asked in a run.
base::Status CheckApproval(const RunOptions& o) {
  // An unset mode compares unequal to kAsk and passes, which leaves the choice open until
  // ApprovalFinalizer.
  if (o.approval == config::ApprovalMode::kAsk)
    return std::unexpected(UsageError("approval mode \"ask\" needs a user; use yolo, auto or allowlist"));
  return {};
}
}  // namespace

base::Status NormalizeRunOptions(RunOptions& o) {
  // Trimming goes first because the checks below test for empty strings: a --resume of only spaces
  // counts as not given. Media paths are left alone here; BuildRunMessage trims them.
  for (std::string* s : {&o.home, &o.cwd, &o.resume_id, &o.external_id, &o.text, &o.inbox, &o.model, &o.agent, &o.instructions})
    *s = std::string(base::TrimSpace(*s));
  if (config::IsAutoModel(o.model)) o.model = "auto";
  int session_choices = (o.new_session ? 1 : 0) + (!o.resume_id.empty() ? 1 : 0) + (!o.external_id.empty() ? 1 : 0);
  if (session_choices > 1) return std::unexpected(UsageError("--new, --resume and --external-id exclude each other"));
  // A host-driven caller is held to the session rule above but not to the prompt, output mode and
  // approval rules below.
  if (o.HostDriven) return {};
  // Images alone are enough for a turn; the text may then be empty.
  if (o.text.empty() && o.media.empty()) return std::unexpected(UsageError("a prompt is required (--text TEXT or trailing words)"));
  if (o.output_mode == OutputMode::kNone) return std::unexpected(UsageError("exactly one output mode is required: --json or --events jsonl"));
  return CheckApproval(o);
}

base::Status ApprovalFinalizer(RunOptions& o) {
  if (o.HostDriven) return {};
  // approval_given stays false here, so a defaulted mode can still be told from one set by a flag.
  // The check is repeated because the mode may have been set since NormalizeRunOptions ran.
  if (!o.approval) o.approval = config::ApprovalMode::kYolo;
  return CheckApproval(o);
}

// The text is built on the first call and lives until the program ends, so callers may keep the
// reference. It is written by hand: a change to a flag, to the yolo default in ApprovalFinalizer
// or to the 30 minutes of kDefaultRunTimeout has to be made here too.
const std::string& RunHelpText() {
  static const std::string text =
      "Usage:\n"
      "  pelkaris run [flags] --json --text \"…\"\n"
      "  pelkaris run [flags] --events jsonl --text \"…\"\n"
      "\n"
      "Exactly one output mode:\n"
      "  --json              One final JSON object on stdout\n"
      "  --events jsonl      NDJSON progress events on stdout (ends with type=final)\n"
      "\n"
      "Flags:\n"
      "  -h, --help              show this help\n"
      "  --home DIR              agent home\n"
      "  --cwd DIR               session workspace\n"
      "  --resume ID             resume an existing session id (error if missing)\n"
      "  --external-id ID        resume or create session by external id\n"
      "  --new                   force a new session\n"
      "  --approval MODE         yolo | auto | allowlist (default: yolo; ask forbidden)\n"
      "  --text TEXT             user turn text\n"
      "  --media PATH            attach image path (repeatable; local paths staged by platform)\n"
      "  --model NAME            configured model name, matched exactly (auto for the router)\n"
      "  --agent NAME            load agent .md defaults (model, approval, instructions, …)\n"
      "  --instructions TEXT     extra project instructions for this run\n"
      "  --inbox DIR             poll DIR/messages.jsonl for mid-run follow-ups (default: <cwd>/.pelkaris/inbox when --cwd is set)\n"
      "  --tools NAME[,NAME...]  allow only these tools, overrides agent tools (also --tools=a,b or --tools a b)\n"
      "  --disallowedTools NAME[,NAME...]\n"
      "                          deny tools, alias --disallowed-tools\n"
      "  --stateless             do not persist the session under --home (alias: --ephemeral)\n"
      "  --allow PATTERN         allow a permission pattern for this run only, e.g. 'Write(*)' or 'Shell(go)' (repeatable; deny rules still win, except in yolo mode)\n"
      "  --max-cost USD          stop once this run has spent USD (needs model prices; error code spending_limit)\n"
      "  --timeout DURATION      stop the turn after DURATION, e.g. 90m or 2h (default 30m; 0 = no limit; error code timeout)\n"
      "  --sandbox, --no-sandbox confine shell commands (writes only in the project, no network, credentials hidden) so they run without approval; overrides config\n"
      "\n"
      "Notes:\n"
      "  MCP servers come from --home/--cwd .pelkaris/config.json (mcpServers + credential).\n"
      "  --agent NAME reads ~/.pelkaris/agents and <cwd>/.pelkaris/agents; --tools / --disallowedTools replace its lists.\n"
      "  Shell deny rules match the commands and files a line names, through wrappers and nested lines; a line whose\n"
      "  reads or writes cannot be told (code for python3 -c, xargs, a script) is asked about when a Read(...) or\n"
      "  Write(...) deny exists. With --sandbox, what those rules name is mounted over, so such lines run confined\n"
      "  and no spelling reaches the files. Auto mode runs what its rules judge safe and, with nobody to ask in a run,\n"
      "  refuses the rest at once; it only judges lines for bash, dash or sh.\n"
      "  Push follow-ups with `pelkaris follow-up --cwd DIR --text \"…\"`.\n"
      "  --sandbox also confines the diagnostics checkers. Confined commands get no capabilities (root included),\n"
      "  their own session and no login profile; without network, host sockets (/run, $XDG_RUNTIME_DIR, socket\n"
      "  folders in the temporary folders) are hidden; <project>/.pelkaris (worktrees aside) and the files through\n"
      "  which git finds programs or another repository (config, hooks, info, commondir, those of submodules and\n"
      "  worktrees, a .git link file) are read-only, and the run inbox is hidden. A git folder or .git link a command\n"
      "  makes anywhere in the project (a nested repository, an entry under .git/modules) loses its configuration,\n"
      "  hooks and info (a link is removed) when the command ends. In the home folder only package caches are\n"
      "  writable: ~/.cache (but for node/corepack, pre-commit, ms-playwright, puppeteer and pypoetry/virtualenvs,\n"
      "  which hold programs and stay read-only) and the go, npm, yarn, pnpm, cargo, gradle, maven, nuget, bun and\n"
      "  deno caches, never their bin folders, init scripts or settings; a home inside a temporary folder is\n"
      "  writable whole. Best effort: sockets deeper in the temporary folders stay visible, and a protected file\n"
      "  that does not exist yet can be made (it is removed after the command). Git run by pelkaris itself is\n"
      "  found outside the project and every folder commands may write, and once a command has run confined it\n"
      "  uses only the repository the project had at start (or one it made itself, a worktree).\n"
      "  A checker the project ships itself (node_modules/.bin/tsc) runs only once approved (always in yolo).\n"
      "  A run (like pelkaris acp) asks no folder-trust question: the project's hooks, MCP servers and agents apply\n"
      "  as they are, so run it only in folders you trust.\n"
      "\n"
      "Exit codes:\n"
      "  0  success\n"
      "  2  bad usage / flags\n"
      "  3  run / LLM / tool failure, or the --max-cost limit\n"
      "  4  session not found (--resume)\n"
      "  5  cancelled (SIGTERM / interrupt), or the --timeout limit\n"
      "The final JSON's error.code is usage (2), not_found (4), failed or spending_limit (3),\n"
      "cancelled or timeout (5).\n"
      "\n"
      "stderr is logs/diagnostics only. Do not mix --json and --events.\n";
  return text;
}

}  // namespace pelkaris::headless
