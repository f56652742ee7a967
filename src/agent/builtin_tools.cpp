/*
 * Turns the shared objects and optional factories in BuiltinToolDeps into a filled tool registry.
 * Both public builders go through Build, which lists the tools as steps, each pairing a condition
 * with a factory. One loop then walks the list from top to bottom, so a step's position decides
 * when its tool is registered. Tools that must cooperate receive the same shared object, such as
 * the job manager or the file dependencies.
 */
#include "agent/builtin_tools.h"

#include "shell/diagnostics.h"
#include "shell/lsp_tool.h"
#include "shell/monitor_tool.h"
#include "shell/shell_tool.h"
#include "tools/apply_patch.h"
#include "tools/read_file.h"
#include "tools/search.h"
#include "tools/write_file.h"

namespace pelkaris::agent {

namespace {

// The condition under which a step applies; the switch in Build maps it to the read_only,
// agent_tools and interactive flags.
enum class When { kWritable, kAlways, kAgentTools, kInteractive, kTeam };

struct Step {
  When when;
  ToolFactory make;
};

std::shared_ptr<tools::ToolRegistry> Build(const BuiltinToolDeps& d, bool interactive, bool agent_tools,
                                           bool read_only) {
  tools::FileToolDeps files{d.Paths, d.Reads, d.Snapshot, d.Written};
  // Resolved once, before the steps, because the shell tool and the monitor tool must hold the
  // same manager; a separate fallback in each would leave them with unrelated job lists.
  auto jobs = d.Jobs ? d.Jobs : std::make_shared<shell::ShellJobManager>();
  std::string root = d.Paths.RootPath();
  auto todos = d.Todos ? d.Todos : std::make_shared<tools::TodoList>();

  // The lambdas capture the locals above by reference, so they may run only while Build is active.
  // Storing a step for later use would leave dangling references.
  const std::vector<Step> steps = {
      {When::kWritable,
       [&] {
         shell::ShellToolOptions o;
         o.backend = d.ShellBackend;
         o.workspace = d.Workspace;
         o.root = root;
         o.timeout = d.ShellTimeout;
         o.jobs = jobs;
         return std::make_shared<shell::ShellTool>(std::move(o));
       }},
      {When::kWritable, [&] { return std::make_shared<tools::ApplyPatchTool>(files); }},
      {When::kWritable, [&] { return std::make_shared<tools::WriteFileTool>(files); }},
      {When::kWritable, [&] { return std::make_shared<tools::TodoWriteTool>(todos); }},
      {When::kWritable,
       [&]() -> std::shared_ptr<tools::Tool> {
         return d.Plans ? std::make_shared<tools::WritePlanTool>(d.Plans) : nullptr;
       }},
      {When::kWritable,
       [&] {
         shell::MonitorToolOptions o;
         o.jobs = jobs;
         o.backend = d.ShellBackend;
         o.workspace = d.Workspace;
         o.root = root;
         return std::make_shared<shell::MonitorTool>(std::move(o));
       }},
      {When::kWritable, [&] { return std::make_shared<EnterWorktreeTool>(d.Workspace, d.Paths); }},
      {When::kWritable, [&] { return std::make_shared<ExitWorktreeTool>(d.Workspace); }},
      {When::kAlways, [&] { return std::make_shared<tools::ReadFileTool>(d.Paths, d.Reads); }},
      {When::kAlways, [&] { return std::make_shared<tools::GrepTool>(d.Paths); }},
      {When::kAlways, [&] { return std::make_shared<tools::GlobTool>(d.Paths); }},
      {When::kAlways, [&] { return std::make_shared<shell::DiagnosticsTool>(d.Paths, d.ShellBackend); }},
      {When::kAlways, [&] { return std::make_shared<shell::LspTool>(d.Paths, d.ShellBackend); }},
      {When::kAlways, [&] { return std::make_shared<tools::WebSearchTool>(d.Search); }},
      {When::kAlways, [&] { return std::make_shared<tools::WebFetchTool>(d.Fetch); }},
      {When::kAlways, [&] { return std::make_shared<ActivateSkillTool>(d.Skills); }},
      {When::kAlways, [&] { return std::make_shared<AskUserTool>(); }},
      {When::kInteractive, [&] { return std::make_shared<EnterPlanModeTool>(d.SetMode); }},
      {When::kInteractive, [&] { return std::make_shared<ExitPlanModeTool>(d.SetMode); }},
      {When::kAlways,
       [&]() -> std::shared_ptr<tools::Tool> {
         return d.Memory ? std::make_shared<tools::MemoryTool>(d.Memory) : nullptr;
       }},
      {When::kAlways, d.Mcp},
      {When::kAgentTools, d.Task},
      {When::kAgentTools, d.SendMessage},
      {When::kAgentTools, d.ListAgents},
      {When::kTeam, d.Team},
  };

  auto reg = std::make_shared<tools::ToolRegistry>();
  for (const Step& s : steps) {
    // Stays false for a When value without a case, so a new condition registers nothing until the
    // switch handles it.
    bool wanted = false;
    switch (s.when) {
      case When::kWritable: wanted = !read_only; break;
      case When::kAlways: wanted = true; break;
      case When::kAgentTools: wanted = agent_tools; break;
      case When::kInteractive: wanted = interactive; break;
      // The factory is given only with teams on; a subagent set without the
      // other agent tools still takes part in its team.
      case When::kTeam: wanted = true; break;
    }
    // An empty factory must be skipped here, since calling an empty std::function throws
    // std::bad_function_call.
    if (!wanted || !s.make) continue;
    reg->Register(s.make());
  }
  // Comes after the loop so that it is given the complete set.
  tools::DeferRarelyUsedTools(*reg);
  return reg;
}

}  // namespace

std::shared_ptr<tools::ToolRegistry> BuildToolRegistry(const BuiltinToolDeps& deps, bool include_agent_tools,
                                                       bool read_only) {
  return Build(deps, true, include_agent_tools, read_only);
}

// With read_only true, for example, the kWritable and kInteractive steps drop out, while ask_user,
// the search tools and any agent factories that were supplied remain.
std::shared_ptr<tools::ToolRegistry> BuildHeadlessToolRegistry(const BuiltinToolDeps& deps, bool read_only) {
  return Build(deps, false, true, read_only);
}

}  // namespace pelkaris::agent
