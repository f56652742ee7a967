/*
 * Builds tool registries over one ToolContext and narrows them by name. ToolDeps turns the context
 * into what the registry builders take, so sets made from the same context share its trackers,
 * jobs and lists through pointers. Narrowing gathers the names to drop and asks the registry for a
 * set without them, or hands back the same registry when there is nothing to drop. The tool named
 * by kLoadToolsName is never among the dropped ones.
 */
#include "session/tool_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/builtin_tools.h"
#include "base/strings.h"
#include "extensions/mcp/mcp_tool.h"
#include "permissions/web_host_check.h"
#include "teams/message_tool.h"
#include "teams/task_tool.h"
#include "teams/team_tool.h"

namespace pelkaris::session {

namespace {

// Names of another agent vocabulary for our tools.
constexpr std::pair<std::string_view, std::string_view> kToolAliases[] = {
    {"bash", "shell"},          {"read", "read_file"},       {"write", "write_file"},
    {"edit", "apply_patch"},    {"multiedit", "apply_patch"}, {"grep", "grep"},
    {"glob", "glob"},           {"ls", "glob"},              {"webfetch", "web_fetch"},
    {"websearch", "web_search"}, {"todowrite", "todo_write"}, {"task", "task"},
    {"notebookedit", "apply_patch"},
};

agent::BuiltinToolDeps ToolDeps(const ToolContext& tc) {
  agent::BuiltinToolDeps d;
  d.Paths = tc.Paths;
  d.Workspace = tc.Workspace;
  d.Reads = tc.Reads;
  d.Snapshot = tc.Snapshot;
  d.Written = tc.Written;
  d.ShellBackend = tc.Sandbox;
  d.Jobs = tc.Jobs;
  d.Todos = tc.Todos;
  d.Plans = tc.Plans ? tc.Plans : std::make_shared<tools::PlanState>(tc.PlansDir, tc.Paths.RootPath(), tc.Todos);
  // A store that is present but disabled is passed on as null, the same as having no store.
  d.Memory = tc.Memory && tc.Memory->Enabled() ? tc.Memory : nullptr;
  std::string backend(base::TrimSpace(tc.Config.WebSearch));
  d.Search.Backend = backend.empty() ? "auto" : backend;
  d.Search.SearxngURL = tc.Config.WebSearchURL;
  d.Search.BraveKey = tc.Config.BackendKey(config::kBraveBackend).first;
  if (auto fc = tc.Config.FirecrawlForSearch()) d.Search.Firecrawl = tools::WebClient{fc->BaseURL, fc->APIKey, std::nullopt};
  if (auto fc = tc.Config.FirecrawlForFetch()) d.Fetch.Firecrawl = tools::WebClient{fc->BaseURL, fc->APIKey, std::nullopt};
  // The manager pointer is captured by value: tc is only a reference and may be gone by the time
  // the factory is called.
  d.Mcp = [mcp = tc.Mcp] { return std::make_shared<extensions::mcp::McpTool>(mcp); };
  d.Skills = tc.Skills;
  d.SetMode = tc.SetMode;
  if (tc.Policy) d.Fetch.HostCheck = std::make_shared<permissions::PolicyWebHostCheck>(tc.Policy);
  d.Task = [] { return std::make_shared<teams::TaskTool>(); };
  d.SendMessage = [] { return std::make_shared<teams::MessageTool>(); };
  d.ListAgents = [] { return std::make_shared<teams::ListAgentsTool>(); };
  if (tc.Teams) d.Team = [] { return std::make_shared<teams::TeamTool>(); };
  return d;
}

}  // namespace

// Tries the exact name, then one that differs only in case, then the alias table, so a registered
// name wins over an alias. With read_file registered and no tool named read, "Read" is lowered to
// "read" and gives "read_file". An alias whose target is not registered gives an empty string.
std::string CanonicalToolName(const tools::ToolRegistry& reg, std::string_view entry) {
  std::string e(base::TrimSpace(entry));
  if (e.empty()) return {};
  auto names = reg.Names();
  if (std::find(names.begin(), names.end(), e) != names.end()) return e;
  for (const auto& n : names)
    if (base::EqualFold(n, e)) return n;
  std::string lower = base::ToLower(e);
  for (auto [from, to] : kToolAliases) {
    if (lower == from && std::find(names.begin(), names.end(), to) != names.end()) return std::string(to);
  }
  return {};
}

std::shared_ptr<tools::ToolRegistry> RegisterRunTools(const ToolContext& tc, bool read_only) {
  return agent::BuildHeadlessToolRegistry(ToolDeps(tc), read_only);
}

std::shared_ptr<tools::ToolRegistry> RegisterSessionTools(const ToolContext& tc, bool agent_tools, bool read_only) {
  return agent::BuildToolRegistry(ToolDeps(tc), agent_tools, read_only);
}

base::Result<std::shared_ptr<tools::ToolRegistry>> NarrowTools(std::shared_ptr<tools::ToolRegistry> reg,
                                                               const std::vector<std::string>& allow,
                                                               const std::vector<std::string>& deny) {
  if (allow.empty() && deny.empty()) return reg;
  std::set<std::string> allowed, denied;
  // Both lists are resolved before anything is dropped, so one unknown entry fails the whole call.
  // Different spellings of a tool fold into one canonical name.
  auto resolve = [&](const std::vector<std::string>& list, std::set<std::string>& into) -> base::Status {
    for (const auto& e : list) {
      std::string n = CanonicalToolName(*reg, e);
      if (n.empty()) return base::Fail(fmt::format("unknown tool \"{}\"", e));
      into.insert(n);
    }
    return {};
  };
  PK_TRY(resolve(allow, allowed));
  PK_TRY(resolve(deny, denied));
  std::vector<std::string> drop;
  for (const auto& n : reg->Names()) {
    if (n == tools::kLoadToolsName) continue;
    // Deny wins over allow, and an empty allow list lets everything through. With grep, glob and
    // shell registered, allowing grep and glob while denying glob drops glob and shell.
    if ((!allowed.empty() && !allowed.count(n)) || denied.count(n)) drop.push_back(n);
  }
  if (drop.empty()) return reg;
  return std::shared_ptr<tools::ToolRegistry>(reg->Without(drop));
}

std::shared_ptr<tools::ToolRegistry> ChildToolSet(const ToolContext& tc, const std::vector<std::string>& parent_names,
                                                  bool read_only) {
  // The copy still points at the parent's other state, such as Reads and Jobs; only the to-do list
  // is replaced. It must be replaced before the registry is built, since ToolDeps takes the
  // pointer then.
  ToolContext own = tc;
  own.Todos = std::make_shared<tools::TodoList>();  // a child's list is its own
  auto fresh = RegisterRunTools(own, read_only);
  // Cutting the fresh set down to parent_names keeps tools that were removed from the parent's set
  // away from the child as well.
  std::vector<std::string> drop;
  for (const auto& n : fresh->Names())
    if (n != tools::kLoadToolsName && std::find(parent_names.begin(), parent_names.end(), n) == parent_names.end())
      drop.push_back(n);
  return drop.empty() ? fresh : std::shared_ptr<tools::ToolRegistry>(fresh->Without(drop));
}

}  // namespace pelkaris::session
