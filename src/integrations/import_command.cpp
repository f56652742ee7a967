#include "integrations/import_command.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <map>

#include "base/fs.h"
#include "base/paths.h"
#include "base/secrets.h"
#include "base/strings.h"

namespace pelkaris::integrations {

namespace {

constexpr std::string_view kCommandPrefix = "pelkaris import";

// Names, paths and commands come from other tools' files: nothing in them
// may drive the terminal.
std::string Clean(std::string_view s) {
  std::string out = base::StripTerminalControls(s);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return out;
}

std::string Plural(int n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

std::string SourceList() {
  std::vector<std::string> names;
  for (auto s : kKnownSources) names.emplace_back(s);
  return base::Join(names, ", ");
}

// What a server or hook item would make runnable, for the plan.
std::string Detail(const Item& it, bool project) {
  if (it.Kind == kinds::kMcp && it.Server) {
    const auto& s = *it.Server;
    std::string what = !s.URL.empty() ? s.URL : base::Join([&] {
      std::vector<std::string> argv{s.Command};
      argv.insert(argv.end(), s.Args.begin(), s.Args.end());
      return argv;
    }(), " ");
    if (project && (!s.Env.empty() || !s.Headers.empty()))
      what += "; its env and header values go into the project's configuration file";
    return what;
  }
  if (it.Kind == kinds::kHooks && it.Value && it.Value->is_array()) {
    std::vector<std::string> cmds;
    for (const auto& group : *it.Value) {
      const base::Json* hooks = base::Find(group, "hooks");
      if (hooks == nullptr || !hooks->is_array()) continue;
      for (const auto& h : *hooks) {
        std::string c = base::GetString(h, "command");
        if (!c.empty()) cmds.push_back(c);
      }
    }
    return base::Join(cmds, "; ");
  }
  return {};
}

bool IsSource(std::string_view s) {
  for (auto k : kKnownSources)
    if (k == s) return true;
  return false;
}

}  // namespace

ImportOptions DefaultImportOptions(const config::HomePaths& paths, std::string_view project) {
  ImportOptions o;
  o.Home = base::HomeDir();
  o.Skills = paths.SkillsDir;
  o.Agents = paths.AgentsDir;
  o.Config = paths.ConfigFile;
  o.UserInstructions = paths.UserInstructionsFile;
  o.Project = std::string(project);
  // In the home folder the other tools' project files are their user files:
  // there is no project to read a second time.
  if (!o.Project.empty() && !o.Home.empty() &&
      base::RealLocation(base::CleanPath(o.Project)) == base::RealLocation(base::CleanPath(o.Home)))
    o.Project.clear();
  return o;
}

std::string ImportStatePath(const config::HomePaths& paths) {
  return base::JoinPath(paths.ImportDir, kImportStateFile);
}

std::string ImportUsage() {
  return fmt::format(
      "Usage: pelkaris import [SOURCE] [{0}] [--dry-run|-n] [--undo]\n"
      "       pelkaris import list\n"
      "\n"
      "Takes over skills, agents, MCP servers, hooks and instructions from another\n"
      "coding agent's setup. Sources: {1}.\n"
      "\n"
      "  (no source)   show what can be imported\n"
      "  SOURCE        import from that source into your user setup\n"
      "  {0}     use the current folder's project setup instead\n"
      "  --dry-run, -n show the plan (or what --undo would take back), change nothing\n"
      "  --undo        take back what was imported from SOURCE; changed items stay\n"
      "  list          show the recorded imports",
      kProjectFlag, SourceList());
}

std::string KindNoun(std::string_view kind, int count) {
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kNouns = {
      {kinds::kSkill, {"skill", "skills"}},
      {kinds::kAgent, {"agent", "agents"}},
      {kinds::kMcp, {"MCP server", "MCP servers"}},
      {kinds::kHooks, {"hook event", "hook events"}},
      {kinds::kInstructions, {"instructions file", "instructions files"}},
  };
  auto it = kNouns.find(kind);
  if (it == kNouns.end()) return {};
  return Plural(count, it->second.first, it->second.second);
}

std::string ScopePhrase(bool project) { return project ? "for this project" : "for your user setup"; }

std::string SummarizeItems(const std::vector<Item>& items) {
  std::map<std::string, int> counts;
  int skipped = 0;
  for (const auto& it : items) {
    if (it.Skip.empty()) {
      counts[it.Kind]++;
    } else {
      ++skipped;
    }
  }
  std::vector<std::string> parts;
  for (auto kind : kKindOrder) {
    int n = counts[std::string(kind)];
    if (n > 0) parts.push_back(fmt::format("{} {}", n, KindNoun(kind, n)));
  }
  if (parts.empty()) parts.emplace_back("nothing new");
  if (skipped > 0) parts.push_back(fmt::format("{} skipped", skipped));
  return base::Join(parts, ", ");
}

std::string ImportOverview(const ImportOptions& opts) {
  std::vector<std::string> lines;
  for (auto source : kKnownSources) {
    for (bool project : {false, true}) {
      if (project && opts.Project.empty()) continue;
      auto items = ScanImports(source, project, opts);
      if (items.empty()) continue;
      std::string cmd = fmt::format("{} {}{}", kCommandPrefix, source, project ? " " + std::string(kProjectFlag) : "");
      std::string label = fmt::format("{}{}", SourceTitle(source), project ? " (project)" : "");
      lines.push_back(fmt::format("  {:<36} {}: {}", cmd, label, SummarizeItems(items)));
    }
  }
  if (lines.empty()) return "Nothing to import: no setup of " + SourceList() + " was found.";
  return "Setups of other coding agents found:\n" + base::Join(lines, "\n") +
         "\n\nAdd --dry-run to see the plan first; --undo takes an import back.";
}

std::string FormatImportPlan(std::string_view source, bool project, const std::vector<Item>& items) {
  std::string out = fmt::format("Import from {} {}:", SourceTitle(source), ScopePhrase(project));
  for (const auto& it : items) {
    if (!it.Skip.empty()) {
      out += fmt::format("\n  - {} {} (skipped: {})", KindNoun(it.Kind, 1), Clean(it.Name), it.Skip);
      continue;
    }
    out += fmt::format("\n  + {} {}", KindNoun(it.Kind, 1), Clean(it.Name));
    std::string detail = Detail(it, project);
    if (!detail.empty()) out += ": " + Clean(detail);
  }
  return out;
}

std::string FormatUndoReport(std::string_view source, const std::vector<Item>& removed, const std::vector<Item>& left,
                             bool dry_run) {
  int n = static_cast<int>(removed.size());
  std::string out = fmt::format("{} {} {} imported from {}.", dry_run ? "Would take back" : "Took back", n,
                                Plural(n, "item", "items"), SourceTitle(source));
  for (const auto& it : left)
    out += fmt::format("\n  kept {} {} (changed since the import)", KindNoun(it.Kind, 1), Clean(it.Name));
  out += dry_run ? "\nDry run: nothing was changed." : "\nWhat you changed since the import stays as it is.";
  return out;
}

std::string FormatImportList(const std::string& state_path) {
  // A listing reads leniently: a state file it cannot read lists nothing.
  auto records = ReadImportRecords(state_path);
  if (!records) return "The record of imports cannot be read: " + Clean(records.error().message());
  if (records->empty()) return "No imports recorded.";
  std::string out;
  for (const auto& r : *records) {
    std::tm tm = conversation::LocalTime(r.At);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    std::string title(SourceTitle(r.Source));
    if (title.empty()) title = Clean(r.Source);
    out += fmt::format("  {}  {}  {}  {}\n", when, title, r.Project.empty() ? "user" : Clean(r.Project),
                       SummarizeItems(r.Items));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<std::string> RunImportCommand(const ImportOptions& opts, const std::string& state_path,
                                           const std::vector<std::string>& words) {
  bool project = false, dry_run = false, undo = false;
  std::string source;
  for (const auto& w : words) {
    if (w == kProjectFlag) {
      project = true;
    } else if (w == "--dry-run" || w == "-n") {
      dry_run = true;
    } else if (w == "--undo") {
      undo = true;
    } else if (w == "-h" || w == "--help" || w == "help") {
      return ImportUsage();
    } else if (w == "list") {
      return FormatImportList(state_path);
    } else if (std::string lower = base::ToLower(w); IsSource(lower)) {
      source = lower;
    } else {
      return base::Fail(fmt::format("unknown word \"{}\": expected a source ({}), list, help, {}, --dry-run or --undo",
                                    Clean(w), SourceList(), kProjectFlag),
                        base::codes::kInvalid);
    }
  }
  if (project && opts.Project.empty())
    return base::Fail(std::string(kProjectFlag) + " needs a project folder", base::codes::kInvalid);
  if (source.empty()) {
    if (undo) return base::Fail("--undo needs a source (" + SourceList() + ")", base::codes::kInvalid);
    return ImportOverview(opts);
  }
  if (undo) {
    // A dry run of an undo only shows what would be taken back.
    auto res = UndoImport(source, project, state_path, opts, dry_run);
    if (!res.Status) return std::unexpected(std::move(res.Status.error()));
    return FormatUndoReport(source, res.Removed, res.Left, dry_run);
  }
  auto items = ScanImports(source, project, opts);
  if (items.empty()) return fmt::format("Nothing to import from {} {}.", SourceTitle(source), ScopePhrase(project));
  std::string plan = FormatImportPlan(source, project, items);
  if (dry_run) return plan + "\nDry run: nothing was changed.";
  auto res = ApplyImport(source, project, std::move(items), state_path, opts);
  if (!res.Status) return std::unexpected(std::move(res.Status.error()));
  if (res.Rec.Items.empty()) return plan + "\nNothing was imported: everything is there already or skipped.";
  int n = static_cast<int>(res.Rec.Items.size());
  return plan + fmt::format("\nImported {} {} from {}{}.", n, Plural(n, "item", "items"), source,
                            project ? " into the project" : "");
}

int ImportCommand(const std::vector<std::string>& args, int out_fd, int err_fd) {
  auto write = [](int fd, std::string_view text) { (void)base::WriteAll(fd, text); };
  auto fail = [&](std::string_view message) {
    write(err_fd, base::RedactSecrets(base::StripTerminalControls(fmt::format("pelkaris import: {}\n", message))));
    return 1;
  };
  auto home = config::HomeDir();
  if (!home) return fail(home.error().message());
  config::HomePaths paths = config::NewHomePaths(*home);
  if (auto st = config::EnsureHomeDirs(paths); !st) return fail(st.error().message());
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd.clear();
  auto text = RunImportCommand(DefaultImportOptions(paths, cwd), ImportStatePath(paths), args);
  if (!text) return fail(text.error().message());
  write(out_fd, *text + "\n");
  return 0;
}

}  // namespace pelkaris::integrations
