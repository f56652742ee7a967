/*
 * Implements the "pelkaris plugin" command line. PluginCommand maps the first word to a command,
 * takes or builds a PluginManager, and passes the remaining words to a Runner, whose methods print
 * their results and return a Status. A failed Status becomes a message on the error descriptor and
 * exit code 1; an unknown command gives 2. Output goes through Print, which strips terminal
 * controls from it. The search and formatting functions outside Runner depend on their arguments
 * alone.
 */
#include "extensions/plugins/command.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/home_paths.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace pelkaris::extensions::plugins {

namespace {

constexpr std::string_view kUsage =
    "usage: pelkaris plugin <command> [arguments]\n"
    "\n"
    "  list                          installed plugins, on or off\n"
    "  install REF|SOURCE [-y] [--plugin NAME]\n"
    "                                fetch, show and install a plugin (name@marketplace,\n"
    "                                a folder, owner/repository or a git URL)\n"
    "  search WORDS...               plugins of every marketplace\n"
    "  market [list]                 known marketplaces\n"
    "  market add SOURCE             add a marketplace (folder, owner/repository, git URL)\n"
    "  market remove NAME            forget a marketplace\n"
    "  remove NAME                   uninstall a plugin\n"
    "  enable NAME | disable NAME    switch a plugin on or off\n";

constexpr std::string_view kPickOption = "--plugin";
// An answer ends after this many bytes even without a newline, which bounds the memory that input
// from a pipe can take.
constexpr size_t kAnswerLimit = 4096;
constexpr size_t kDescriptionWidth = 90;

// Everything printed may hold text from a catalogue or a plugin.
void Print(int fd, std::string_view text) {
  (void)base::WriteAll(fd, base::StripTerminalControls(text));
}

// One line, or what came before an interrupt (which the command's context
// sees: the signal itself is caught).
std::string ReadAnswer(int fd, const base::Context& ctx) {
  std::string line;
  char c;
  while (line.size() < kAnswerLimit && !ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 100 ms lets the loop notice a cancelled context while nobody types.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    // Reading single bytes leaves whatever follows the newline in the descriptor for a later
    // reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line as a newline does, and what was read so far is
    // returned, possibly nothing.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// Keeps a reference to the manager, so a Runner must not outlive it. The descriptors are borrowed
// and are not closed here.
class Runner {
 public:
  Runner(const PluginManager& m, base::Context ctx, int out, int err, int in, bool interactive)
      : m_(m), ctx_(std::move(ctx)), out_(out), err_(err), in_(in), interactive_(interactive) {}

  base::Status List() {
    PK_ASSIGN(auto entries, m_.List());
    if (entries.empty()) {
      Print(out_, "No plugins installed.\n");
      return {};
    }
    for (const auto& e : entries) {
      // When the contents cannot be read in full, the line shows the counts in partial, so one
      // broken plugin does not end the list.
      PluginContents partial;
      auto c = Contents(e.Plugin, &partial);
      Print(out_, fmt::format("{}  {}  {}\n", e.Plugin.Name(), e.Record.Enabled ? "on" : "off",
                              FormatPluginComponentCounts(c ? *c : partial)));
    }
    return {};
  }

  // The order is fetch, show, confirm, install: the details are printed before the question, and
  // Install on the manager is the last step. With -y the details are still printed.
  base::Status Install(const std::vector<std::string>& args) {
    bool yes = false;
    std::string pick, source;
    bool have_source = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--yes" || a == "-y") {
        yes = true;
      } else if (a == kPickOption && i + 1 < args.size()) {
        // The increment consumes the option's value. A "--plugin" that is the last word has no
        // value and ends up as an unknown option below.
        pick = args[++i];
      } else if (!a.empty() && a[0] == '-') {
        return base::Fail(fmt::format("install: unknown option \"{}\"", a));
      } else if (have_source) {
        return base::Fail(fmt::format("install: one source only (\"{}\" and \"{}\")", source, a));
      } else {
        source = a;
        have_source = true;
      }
    }
    if (!have_source) return base::Fail("usage: pelkaris plugin install REF|SOURCE [-y] [--plugin NAME]");
    if (!pick.empty() && !PluginNameOk(pick)) return base::Fail(fmt::format("\"{}\" is not a plugin name", pick));
    PK_ASSIGN(FetchedPlugin f, m_.Fetch(ctx_, source, pick));
    // An empty name means that the source offers several plugins and none was chosen. The
    // candidates are listed and the command succeeds with nothing installed.
    if (f.Plugin.Name().empty()) {
      Print(out_, fmt::format("{} offers several plugins; pick one with {} NAME:\n", source, kPickOption));
      for (const auto& c : f.Candidates)
        Print(out_, fmt::format("  {}  {}\n", c.Name, TruncateText(c.Description, kDescriptionWidth)));
      return {};
    }
    PK_ASSIGN(PluginContents c, Contents(f.Plugin));
    Print(out_, FormatPluginDetails(f.Plugin, c));
    // Plugins that need no confirmation install without a question. For the others, input that is
    // not interactive is an error rather than a source of answers, so piped text cannot confirm an
    // install by accident.
    if (c.NeedsConfirmation() && !yes) {
      if (!interactive_)
        return base::Fail(
            "this plugin runs commands or connects to servers; standard input is no terminal to confirm on, so "
            "pass --yes to install it");
      Print(out_, fmt::format("Install {}? [y/N] ", f.Plugin.Name()));
      std::string answer = base::ToLower(base::TrimSpace(ReadAnswer(in_, ctx_)));
      // Case and outer spaces are ignored, so " YES " confirms. Any other answer, an empty line or
      // end of input included, declines, and declining is not an error.
      if (answer != "y" && answer != "yes") {
        Print(out_, "Not installed.\n");
        return {};
      }
    }
    PK_TRY(m_.Install(f));
    Print(out_, fmt::format("Installed {}.\n", f.Plugin.Name()));
    return {};
  }

  base::Status Search(const std::vector<std::string>& args) {
    std::vector<CatalogPlugin> all;
    for (const auto& mk : m_.Marketplaces()) {
      auto cat = m_.Catalog(ctx_, mk.Name, false);
      // A marketplace that cannot be read is reported on the error descriptor and passed over, so
      // the others are still searched and the command still succeeds.
      if (!cat) {
        Print(err_, fmt::format("{}: {}\n", mk.Name, cat.error().message()));
        continue;
      }
      all.insert(all.end(), cat->begin(), cat->end());
    }
    // Without words the query is empty and matches everything, so a bare "search" lists the
    // plugins of all marketplaces that could be read.
    auto found = SearchCatalog(all, base::Join(args, " "));
    if (found.empty()) {
      Print(out_, "No plugins found.\n");
      return {};
    }
    for (const auto& p : found)
      Print(out_, fmt::format("{}  {}\n", p.ID(), TruncateText(p.Entry.Description, kDescriptionWidth)));
    return {};
  }

  base::Status Market(const std::vector<std::string>& args) {
    constexpr std::string_view usage = "usage: pelkaris plugin market [list | add SOURCE | remove NAME]";
    if (args.empty() || (args.size() == 1 && (args[0] == "list" || args[0] == "ls"))) {
      for (const auto& mk : m_.Marketplaces())
        Print(out_, fmt::format("{}  {}  {}\n", mk.Name, mk.UserAdded ? "added" : "built-in", mk.Source));
      return {};
    }
    // Past the listing, both subcommands take exactly one argument; a wrong count gets the usage
    // text as its error.
    if (args.size() != 2) return base::Fail(std::string(usage));
    if (args[0] == "add") {
      PK_ASSIGN(Marketplace mk, m_.AddMarketplace(ctx_, args[1]));
      Print(out_, fmt::format("Added marketplace {}; install its plugins with: pelkaris plugin install NAME@{}\n",
                              mk.Name, mk.Name));
      return {};
    }
    if (args[0] == "remove" || args[0] == "rm") {
      PK_TRY(m_.RemoveMarketplace(args[1]));
      Print(out_, fmt::format("Removed marketplace {}.\n", args[1]));
      return {};
    }
    return base::Fail(std::string(usage));
  }

  // Serves remove, enable and disable. The verb must be a canonical name from kWords: whatever is
  // neither "remove" nor "enable" is treated as disable, so a new command needs its own branch in
  // PluginCommand before this one.
  base::Status One(std::string_view verb, const std::vector<std::string>& args) {
    if (args.size() != 1) return base::Fail(fmt::format("usage: pelkaris plugin {} NAME", verb));
    const std::string& name = args[0];
    if (verb == "remove") {
      PK_TRY(m_.Remove(name));
      Print(out_, fmt::format("Removed {}.\n", name));
      return {};
    }
    bool on = verb == "enable";
    PK_TRY(m_.SetEnabled(name, on));
    Print(out_, fmt::format("{}  {}\n", name, on ? "on" : "off"));
    return {};
  }

 private:
  const PluginManager& m_;
  base::Context ctx_;
  int out_, err_, in_;
  bool interactive_;
};

}  // namespace

// Runs of white space, newlines included, become single spaces first, so a description stays on
// one line. The limit counts code points and includes the ellipsis: "hello  world" with n = 5
// gives "hell…".
std::string TruncateText(std::string_view text, size_t n) {
  std::string collapsed = base::Join(base::Fields(text), " ");
  if (base::utf8::RuneCount(collapsed) <= n) return collapsed;
  if (n == 0) return {};
  return std::string(base::utf8::TruncateRunes(collapsed, n - 1)) + "…";
}

// Each query word must occur somewhere, as a substring and without regard to case. Plugins whose
// name alone holds all the words come first; within each group the input order is kept.
std::vector<CatalogPlugin> SearchCatalog(const std::vector<CatalogPlugin>& plugins, std::string_view query) {
  auto words = base::Fields(base::ToLower(query));
  std::vector<CatalogPlugin> by_name, by_text;
  auto all_in = [&](const std::string& hay) {
    return std::all_of(words.begin(), words.end(), [&](const auto& w) { return hay.find(w) != std::string::npos; });
  };
  for (const auto& p : plugins) {
    std::string name = base::ToLower(p.Entry.Name);
    // The name is part of this text too, so words may be spread out: "git review" finds a plugin
    // named git-tools whose description mentions review, in the second group.
    std::string full =
        name + " " + base::ToLower(p.Entry.Description + " " + p.Entry.Category + " " + p.Marketplace);
    if (all_in(name)) by_name.push_back(p);
    else if (all_in(full)) by_text.push_back(p);
  }
  by_name.insert(by_name.end(), by_text.begin(), by_text.end());
  return by_name;
}

std::string FormatPluginComponentCounts(const PluginContents& c) {
  std::vector<std::string> parts;
  auto add = [&](size_t n, std::string_view word) {
    // Zero counts are left out: two skills and one hook give "2 skills, 1 hook".
    if (n) parts.push_back(fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"));
  };
  add(c.Skills.size(), "skill");
  add(c.Agents.size(), "agent");
  add(c.Hooks.size(), "hook");
  add(c.MCPServers.size(), "MCP server");
  add(c.Commands.size(), "command");
  return parts.empty() ? "no components" : base::Join(parts, ", ");
}

std::string FormatPluginDetails(const InstalledPlugin& p, const PluginContents& c) {
  const auto& m = p.Manifest;
  std::string out = m.Name;
  if (!m.Version.empty()) out += " " + m.Version;
  if (!m.AuthorName.empty()) out += " by " + m.AuthorName;
  out += "\n";
  if (!m.Description.empty()) out += m.Description + "\n";
  out += "Contains: " + FormatPluginComponentCounts(c) + "\n";
  if (!c.Skills.empty()) out += "Skills: " + base::Join(c.Skills, ", ") + "\n";
  if (!c.Agents.empty()) out += "Agents: " + base::Join(c.Agents, ", ") + "\n";
  // The slash is in the separator as well as the prefix, so names a and b print as "/a, /b".
  if (!c.Commands.empty()) out += "Commands: /" + base::Join(c.Commands, ", /") + "\n";
  // This is the same condition on which Install asks, so the user sees the commands and servers in
  // question just before answering. Entries that belong to an agent are listed with those of the
  // plugin itself.
  if (c.NeedsConfirmation()) {
    out += "When it is on, this plugin runs these commands and uses these servers:\n";
    for (const auto& h : c.Hooks) out += "  hook: " + h + "\n";
    for (const auto& s : c.MCPServers) out += "  MCP server: " + s + "\n";
    for (const auto& h : c.AgentHooks) out += "  hook of " + h + "\n";
    for (const auto& s : c.AgentMCPServers) out += "  MCP server of " + s + "\n";
    out += "They run with your permissions; install only plugins you trust.\n";
  }
  return out;
}

int PluginCommand(const std::vector<std::string>& args, int out_fd, int err_fd) {
  return PluginCommand(args, out_fd, err_fd, PluginCommandEnv{});
}

int PluginCommand(const std::vector<std::string>& args, int out_fd, int err_fd, const PluginCommandEnv& env) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    Print(out_fd, kUsage);
    return 0;
  }
  // Maps each accepted word to its canonical command; the dispatch below and Runner::One compare
  // only with the second column.
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"list", "list"},       {"ls", "list"},          {"install", "install"}, {"add", "install"},
      {"search", "search"},   {"find", "search"},      {"query", "search"},    {"market", "market"},
      {"marketplace", "market"}, {"markets", "market"}, {"remove", "remove"},   {"rm", "remove"},
      {"uninstall", "remove"}, {"enable", "enable"},   {"disable", "disable"},
  };
  std::string_view cmd;
  for (auto [word, name] : kWords)
    if (args[0] == word) cmd = name;
  // No table entry matched. This is settled before the home directory or a manager is needed.
  if (cmd.empty()) {
    Print(err_fd, fmt::format("pelkaris plugin: unknown command \"{}\" (see pelkaris plugin help)\n", args[0]));
    return 2;
  }
  // The home directory is looked up only when the caller supplied no manager, so a caller with its
  // own does not depend on one.
  std::optional<PluginManager> manager = env.Manager;
  if (!manager) {
    auto home = config::HomeDir();
    if (!home) {
      Print(err_fd, "pelkaris plugin: " + home.error().message() + "\n");
      return 1;
    }
    manager.emplace(config::NewHomePaths(*home).PluginsDir);
  }
  // An explicit setting from the caller wins over the terminal check on the input descriptor.
  bool interactive = env.Interactive.value_or(platform::IsTerminal(env.InFd));
  // An interrupt ends a clone or fetch as it runs, and its folder goes.
  base::Context ctx = base::Context().WithCancel();
  platform::SignalCancel signals(ctx);
  Runner r(*manager, ctx, out_fd, err_fd, env.InFd, interactive);
  // The empty case returned at the top, so begin() + 1 is valid here; with one word, rest is
  // empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  base::Status st;
  if (cmd == "list") st = r.List();
  else if (cmd == "install") st = r.Install(rest);
  else if (cmd == "search") st = r.Search(rest);
  else if (cmd == "market") st = r.Market(rest);
  else st = r.One(cmd, rest);
  // The methods return their errors without printing them, so the command's failure is reported
  // here, once and with the same prefix.
  if (!st) {
    Print(err_fd, "pelkaris plugin: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace pelkaris::extensions::plugins
