// Building one child runtime from its launch plan and the parent's wiring.
#include "teams/subagents.h"

#include <fmt/format.h>

#include <atomic>

#include "agent/hook_gate.h"
#include "agent/policy_gate.h"
#include "agent/standard_link.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "extensions/mcp/mcp_tool.h"
#include "teams/subagent_parts.h"
#include "tools/memory.h"

namespace pelkaris::teams {

namespace conv = conversation;
namespace ag = extensions::agents;
using namespace subagent_parts;

base::Result<std::shared_ptr<agent::AgentRuntime>> SubagentHost::BuildChild(const ChildPlan& plan) {
  const agent::AgentRuntime& parent = *rt_;
  const ag::AgentDefinition& def = plan.Def;
  // What the launch changes of the parent's record.
  agent::AgentWiring child = agent::InheritedWiring(parent.Wiring());

  // Tools: a fresh set (read-only when asked), the agent's lists, its own MCP servers.
  std::shared_ptr<tools::ToolRegistry> reg = shared_->ToolSet ? shared_->ToolSet(plan.ReadOnly) : parent.Wiring().Tools;
  if (reg && (!def.Tools.empty() || !def.DisallowedTools.empty()))
    reg = std::shared_ptr<tools::ToolRegistry>(ag::RegisterAgentTools(reg.get(), def));
  if (reg && !def.McpServers.empty()) {
    std::shared_ptr<extensions::mcp::McpManager> mgr;
    {
      std::lock_guard lk(shared_->Mu);
      if (auto it = shared_->AgentManagers.find(def.Name); it != shared_->AgentManagers.end()) mgr = it->second;
    }
    if (!mgr) {
      if (shared_->McpFactory) mgr = shared_->McpFactory(def.McpServers);
      if (!mgr) {
        mgr = std::make_shared<extensions::mcp::McpManager>(shared_->Workspace);
        mgr->MergeServers(def.McpServers);
      }
      std::shared_ptr<extensions::mcp::McpManager> spare;
      {
        std::lock_guard lk(shared_->Mu);
        // Two launches at once: the first one made stays, the other closes.
        auto [it, made] = shared_->AgentManagers.emplace(def.Name, mgr);
        if (made) {
          shared_->Managers.push_back(mgr);
        } else {
          spare = std::exchange(mgr, it->second);
        }
      }
      if (spare) spare->Close();
    }
    auto with_mcp = std::make_shared<tools::ToolRegistry>();
    for (const auto& name : reg->Names()) {
      if (name == "mcp" || name == tools::kLoadToolsName) continue;
      with_mcp->Register(reg->Get(name));
    }
    with_mcp->Register(std::make_shared<extensions::mcp::McpTool>(mgr));
    std::vector<std::string> deferred = reg->Deferred();
    with_mcp->Defer(deferred);
    if (!with_mcp->Deferred().empty()) with_mcp->Register(std::make_shared<tools::LoadToolsTool>(with_mcp.get()));
    reg = with_mcp;
  }
  child.Tools = reg;

  // Policy: the parent's, or a copy in the agent's mode when that is stricter.
  permissions::PolicyPtr policy = options_.Policy;
  if (def.Approval && policy) {
    config::ApprovalMode mode = *def.Approval;
    const config::ApprovalMode current = policy->CurrentMode();
    if (config::RowOf(current).rank >= config::RowOf(mode).rank) mode = current;
    policy = policy->CloneForMode(mode);
    child.Policy = agent::MakePolicyGate(policy);
  }

  // Hooks: the parent's, and the agent's own after them.
  permissions::HookRunnerPtr hooks = options_.Hooks;
  if (auto own = ag::TranslateAgentHooks(def.Hooks)) {
    config::HookMap merged = hooks ? hooks->Events() : config::HookMap{};
    for (auto& [event, groups] : *own)
      for (auto& g : groups) merged[event].push_back(std::move(g));
    hooks = std::make_shared<permissions::HookRunner>(
        hooks ? hooks->ProjectDir() : shared_->Workspace, std::move(merged),
        [](std::string_view line) { base::LogInfo("hook: {}", line); });
  }
  auto session = plan.Record->Session;
  if (hooks)
    child.Hooks = std::make_shared<ChildHookGate>(agent::MakeHookGate(hooks, [session] { return session->ID; }));

  // Prompt: the parent's builder, with the member briefing for a team member.
  if (shared_->Builder) {
    auto builder = std::make_shared<conv::PromptBuilder>(*shared_->Builder);
    builder->Mode = std::string(config::WordOf(plan.Mode));
    if (!plan.TeamID.empty() && !plan.MemberName.empty() && shared_->Board)
      builder->TeamOverlay = FormatMemberBriefing(shared_->Board->Get(plan.TeamID), plan.MemberName);
    // An agent with a memory of its own reads that memory's index instead.
    if (!def.Memory.empty()) {
      std::string dir = ag::AgentMemoryDir(def.Memory, shared_->ProgramHome, shared_->Workspace, def.Name);
      if (!dir.empty()) {
        if (auto st = tools::EnsureMemoryIndexFile(dir); !st)
          base::LogError("agent {} memory: {}", def.Name, st.error().message());
        builder->MemoryIndexFunc = [dir] { return tools::ReadMemoryIndex(dir); };
      }
    }
    child.Conv = agent::StandardConversationLink(builder, shared_->Checkpoints);
  }

  // Model: the parent's unless the launch names another.
  if (!plan.ModelName.empty() && shared_->Models) {
    auto choice = shared_->Models->ForModel(plan.ModelName);
    if (!choice) return base::Fail(choice.error().Wrap(fmt::format("model \"{}\"", plan.ModelName)));
    if (choice->Route) {
      child.RouteModel = choice->Route;
    } else if (choice->Client) {
      child.Client = choice->Client;
      child.Model = choice->Model;
      child.Pricing = choice->Pricing;
      if (choice->ContextLimit > 0) child.ContextLimit = choice->ContextLimit;
      child.RouteModel = nullptr;
    }
  }

  child.Session = session;
  // The child's calls count for the run's top-level agent, whose turns
  // fold them in on their own thread: a parent child may have ended by the
  // time its own background child spends.
  child.UsageSink = [shared = shared_, key = TopOwnerKey()](std::string_view model, const conv::Usage& u, double cost,
                                                           bool known) {
    std::lock_guard lk(shared->UsageMu);
    shared->PendingUsage[key].push_back({std::string(model), u, cost, known});
  };
  const int parent_turns = parent.Wiring().MaxTurns;
  int turns = parent_turns >= 1 && parent_turns <= kMaxChildTurns ? parent_turns : kMaxChildTurns;
  if (def.MaxTurns > 0) turns = static_cast<int>(def.MaxTurns);
  child.MaxTurns = turns;
  child.Mode = plan.Mode;
  if (!plan.ExtraContext.empty()) child.ExtraContext = plan.ExtraContext;
  if (!plan.TeamID.empty() && !plan.MemberName.empty() && shared_->Board) {
    child.Team = std::make_shared<BoardInbox>(shared_->Board, plan.TeamID);
    child.TeamMember = plan.MemberName;
  }
  HostOptions opts;
  opts.MaxDepth = MaxDepth();
  opts.Filter = ag::BuildAgentToolFilter(def.Tools, def.DisallowedTools);
  opts.Policy = policy;
  opts.Hooks = hooks;
  opts.SelfID = plan.Record->ID;
  opts.TopOwner = TopOwnerKey();
  std::shared_ptr<agent::AgentRuntime> runtime = Start(std::move(child), shared_, std::move(opts)).Agent;
  for (const auto& name : def.Skills) {
    if (!parent.Wiring().Skills) break;
    if (auto body = parent.Wiring().Skills->Activate(name))
      runtime->QueueSkill({name, *body, agent::AgentSkillReason(def.Name, name)});
  }
  return runtime;
}

}  // namespace pelkaris::teams
