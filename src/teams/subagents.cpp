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
#include "tools/memory.h"

namespace pelkaris::teams {

namespace conv = conversation;
namespace ag = extensions::agents;

namespace {

constexpr std::string_view kDisplayPrefix = "Subagent ";
// The prompt of a member's turn for messages that came while it worked
// (the turn puts them in front of this).
constexpr std::string_view kWaitingMessagesPrompt =
    "Team messages reached you while you were working; they are above. Act on them, and report to the lead "
    "with send_message when you are done.";
constexpr std::string_view kPromptLeadIn = "Instructions for your role:\n";
constexpr std::string_view kPromptSeparator = "\n\n---\n\nYour task:\n";

// Spellings the model uses for the two most asked-for built-ins.
constexpr std::pair<std::string_view, std::string_view> kAgentAliases[] = {
    {"general-purpose", kDefaultAgent}, {"general_purpose", kDefaultAgent}, {"generalist", kDefaultAgent},
    {"browser", "explore"},             {"explorer", "explore"},            {"researcher", "explore"},
};

SubagentOutcome ErrorOutcome(std::string text, std::string id = {}, std::string label = {}) {
  SubagentOutcome o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  o.Status = std::string(status::kError);
  o.Text = std::move(text);
  o.IsError = true;
  return o;
}

tools::ToolDisplay OtherDisplay(std::string summary, std::string body) {
  tools::ToolDisplay d;
  d.Kind = "other";
  d.Summary = std::move(summary);
  d.Body = std::move(body);
  return d;
}

// Forwards a child's events: progress pings to whoever watches (the
// parent's sink while a foreground launch waits, the registry's queue
// otherwise) and the child's questions to someone who can answer them.
struct Forwarder {
  std::shared_ptr<SubagentRegistry> registry;
  RecordPtr record;
  std::string call_id;
  base::Context run_ctx;
  std::mutex mu;
  agent::EventSink parent;  // cleared when the waiting launch returns

  void Detach() {
    std::lock_guard lk(mu);
    parent = nullptr;
  }

  // True when the parent's sink took the event.
  bool ToParent(agent::AgentEvent ev) {
    std::lock_guard lk(mu);
    if (!parent || registry->With(record, [](const SubagentRecord& r) { return r.Background; })) return false;
    try {
      parent(std::move(ev));
    } catch (...) {
      // A failing front end never stops the child.
    }
    return true;
  }

  void Handle(agent::AgentEvent ev) {
    if (ev.Kind == agent::kinds::kPermission) return Approval(std::move(ev));
    if (ev.Kind == agent::kinds::kAskUser || ev.Kind == agent::kinds::kPassword) {
      auto reply = ev.Kind == agent::kinds::kAskUser ? ev.Reply2 : ev.Reply;
      ev.Source = record->ID;
      if (!ToParent(std::move(ev)) && reply) (void)reply->TrySend(std::string());
      return;
    }
    if (!registry->RecordEvent(record, ev)) return;
    agent::AgentEvent ping;
    ping.Kind = std::string(agent::kinds::kSubagent);
    ping.Source = record->ID;
    ping.Label = registry->With(record, [](const SubagentRecord& r) { return r.Who(); });
    ping.ToolCallID = call_id;
    ping.ToolName = ev.ToolName;
    ping.Summary = ev.Summary;
    if (!ToParent(ping)) registry->Publish(std::move(ping));
  }

  void Approval(agent::AgentEvent ev) {
    auto reply = ev.ApprovalReply;
    size_t n = ev.Approvals.size();
    ev.Source = record->ID;
    ev.Label = registry->With(record, [](const SubagentRecord& r) { return r.Title(); });
    if (ToParent(ev)) return;
    if (registry->Attached()) {
      // The viewer answers on the reply channel; an ended run denies.
      if (registry->PublishWait(ev, run_ctx)) return;
    }
    if (reply) (void)reply->TrySend(DenyAllDecisions(n));
  }
};

// Hooks of a child: the parent's gate, minus the prompt hooks, which run
// for the top-level agent only.
class ChildHookGate : public agent::HookGate {
 public:
  explicit ChildHookGate(std::shared_ptr<agent::HookGate> inner) : inner_(std::move(inner)) {}
  agent::HookOutcome PreToolUse(const base::Context& c, std::string_view t, std::string_view a) override {
    return inner_->PreToolUse(c, t, a);
  }
  agent::HookOutcome PostToolUse(const base::Context& c, std::string_view t, std::string_view a,
                                 std::string_view o) override {
    return inner_->PostToolUse(c, t, a, o);
  }
  agent::HookOutcome PostToolUseFailure(const base::Context& c, std::string_view t, std::string_view a,
                                        std::string_view o) override {
    return inner_->PostToolUseFailure(c, t, a, o);
  }
  base::Result<std::string> UserPromptSubmit(const base::Context&, std::string_view) override { return std::string(); }
  bool HasStopHooks() override { return inner_->HasStopHooks(); }
  base::Result<agent::StopHookOutcome> Stop(const base::Context& c, std::string_view f, bool again) override {
    return inner_->Stop(c, f, again);
  }
  void StopFailure(const base::Context& c, std::string_view r, std::string_view e) override {
    inner_->StopFailure(c, r, e);
  }
  void PreCompact(const base::Context& c, std::string_view t) override { inner_->PreCompact(c, t); }

 private:
  std::shared_ptr<agent::HookGate> inner_;
};

// A team member's inbox and the lead's overlay over the board.
class BoardInbox : public agent::TeamInbox {
 public:
  BoardInbox(std::shared_ptr<TeamBoard> board, std::string team) : board_(std::move(board)), team_(std::move(team)) {}
  std::pair<int, std::string> Drain(std::string_view recipient) override {
    auto msgs = board_->DrainInbox(team_, recipient);
    return {static_cast<int>(msgs.size()), FormatTeamInbox(msgs)};
  }
  std::string OverlayForLead() override { return board_->OverlayForLead(); }

 private:
  std::shared_ptr<TeamBoard> board_;
  std::string team_;
};

// What a child's turn produced: its last answer, with the failure that cut
// it short in brackets, or the failure alone when it produced nothing.
std::pair<std::string, base::Status> ChildResult(const conv::Session* session, const base::Status& st) {
  std::string text = FinalAssistantText(session);
  if (st) return {text, {}};
  if (text.empty()) return {std::string(), st};
  return {text + "\n\n(the run ended early: " + st.error().message() + ")", {}};
}

// One turn of a child. A child that throws still ends as a failed run, so
// its record is finished like any other.
base::Status RunChildTurn(agent::AgentRuntime& child, const base::Context& ctx, const std::string& prompt,
                          const std::shared_ptr<Forwarder>& fwd) {
  try {
    return child.RunUserTurn(ctx, conv::NewUserMessage(prompt),
                             [fwd](agent::AgentEvent ev) { fwd->Handle(std::move(ev)); });
  } catch (const std::exception& e) {
    return base::Fail(std::string("the subagent failed: ") + e.what());
  } catch (...) {
    return base::Fail("the subagent failed");
  }
}

std::string CompletedStatus(const std::pair<std::string, base::Status>& r) {
  return !r.second && r.first.empty() ? std::string(status::kError) : std::string(status::kCompleted);
}

}  // namespace

// ---- Free helpers ----

std::string FinalAssistantText(const conv::Session* session) {
  if (!session) return {};
  for (auto it = session->Messages.rbegin(); it != session->Messages.rend(); ++it) {
    if (it->Role != conv::roles::kAssistant) continue;
    std::string text(base::TrimSpace(it->DisplayText()));
    if (!text.empty()) return text;
  }
  return {};
}

std::string JoinTextBlocks(const std::vector<std::string>& pieces) {
  std::vector<std::string> kept;
  for (const auto& p : pieces)
    if (!base::TrimSpace(p).empty()) kept.push_back(p);
  return base::Join(kept, "\n\n");
}

std::string SubtaskDescription(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  if (base::utf8::RuneCount(t) > 60) return std::string(base::utf8::TruncateRunes(t, 59)) + "…";
  return std::string(t);
}

int MaxSpawnDepthFromEnv() {
  // Read as a 64-bit count: a huge value is clamped, never wrapped to a
  // small one by the cast.
  return static_cast<int>(std::clamp<int64_t>(config::EnvCountSetting(), 1, kMaxSpawnDepthLimit));
}

bool TeamsDisabled(const std::map<std::string, std::string>& config_env) {
  if (!base::TrimSpace(base::Getenv(kDisableTeamsEnv)).empty()) return true;
  auto it = config_env.find(std::string(kDisableTeamsEnv));
  return it != config_env.end() && !base::TrimSpace(it->second).empty();
}

std::string LevelsText(int n) { return n == 1 ? "1 level" : fmt::format("{} levels", n); }

// ---- The host ----

SessionServices::~SessionServices() {
  for (auto& w : Workers) {
    if (!w.Thread.joinable()) continue;
    // The last owner may be a worker itself, ending now.
    if (w.Thread.get_id() == std::this_thread::get_id()) {
      w.Thread.detach();
    } else {
      w.Thread.join();
    }
  }
}

struct SubagentHost::ChildPlan {
  ag::AgentDefinition Def;
  bool ReadOnly = false;
  std::string Mode;
  std::string ModelName;  // what the request or definition asked for; "" inherits
  RecordPtr Record;
  std::string TeamID;
  std::string MemberName;
  std::shared_ptr<Forwarder> Fwd;
};

SubagentHost::SubagentHost(agent::AgentRuntime* rt, std::shared_ptr<SessionServices> shared, HostOptions options)
    : rt_(rt), shared_(std::move(shared)), options_(std::move(options)) {}

std::shared_ptr<SubagentHost> SubagentHost::Attach(agent::AgentRuntime& rt, std::shared_ptr<SessionServices> shared,
                                                   HostOptions options) {
  auto host = std::make_shared<SubagentHost>(&rt, std::move(shared), std::move(options));
  rt.Links = host;
  rt.Subagents = host;
  // The lead reads its inbox and the team overlay of whichever team is active.
  if (!rt.Team && rt.TeamMember.empty() && host->shared_->Board)
    rt.Team = std::make_shared<BoardInbox>(host->shared_->Board, "");
  return host;
}

std::shared_ptr<SubagentHost> SubagentHost::OfCall(const base::Context& ctx) {
  const agent::CallBinding* b = agent::CallBindingOf(ctx);
  if (!b || !b->Runtime) return nullptr;
  return std::dynamic_pointer_cast<SubagentHost>(b->Runtime->Links);
}

int SubagentHost::Depth() const { return rt_ ? rt_->SpawnDepth : 0; }

std::string SubagentHost::OwnerKey() const { return rt_ && rt_->Session ? rt_->Session->ID : std::string(); }

std::optional<ag::AgentDefinition> SubagentHost::FindAgentDefinition(std::string_view name) const {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return std::nullopt;
  std::string lower = base::ToLower(n);
  for (auto [alias, target] : kAgentAliases)
    if (lower == alias) n = std::string(target);
  if (shared_->Agents)
    if (auto d = shared_->Agents->Get(n)) return d;
  auto builtins = ag::BuiltinAgentDefinitions();
  for (auto& d : builtins)
    if (d.Name == n) return d;
  for (auto& d : builtins)
    if (base::EqualFold(d.Name, n)) return d;
  return std::nullopt;
}

size_t SubagentHost::AppendNotes(conv::Session& session) {
  auto notes = shared_->Registry->TakeNotes(session.ID);
  if (notes.empty()) return 0;
  session.AppendUser(base::Join(notes, "\n\n"));
  return notes.size();
}

std::vector<agent::ChildUsage> SubagentHost::TakeChildUsage() {
  std::lock_guard lk(shared_->UsageMu);
  auto it = shared_->PendingUsage.find(OwnerKey());
  if (it == shared_->PendingUsage.end()) return {};
  std::vector<agent::ChildUsage> out = std::move(it->second);
  shared_->PendingUsage.erase(it);
  return out;
}

std::vector<std::string> SubagentHost::TakeSubagentReports() { return shared_->Registry->TakeNotes(OwnerKey()); }

size_t SubagentHost::RunningBackgroundSubagents() const { return shared_->Registry->RunningCount(); }

void SubagentHost::WaitBackgroundSubagents(const base::Context& ctx) const { shared_->Registry->Wait(ctx); }

bool SubagentHost::StartWorker(std::function<void()> body) {
  std::lock_guard lk(shared_->Mu);
  if (shared_->Closed) return false;
  // Threads that ended are joined as new ones start, so a long session
  // keeps no dead ones.
  auto& ws = shared_->Workers;
  for (auto it = ws.begin(); it != ws.end();) {
    if (it->Ended->load()) {
      it->Thread.join();
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ws.push_back({std::thread([body = std::move(body), ended] {
                  body();
                  ended->store(true);
                }),
                ended});
  return true;
}

void SubagentHost::Shutdown() {
  std::vector<SessionServices::Worker> workers;
  std::vector<std::shared_ptr<extensions::mcp::McpManager>> managers;
  {
    std::lock_guard lk(shared_->Mu);
    shared_->Closed = true;
  }
  shared_->Registry->StopAll();
  // A worker may start a grandchild while we wait: take the list until it stays empty.
  for (;;) {
    {
      std::lock_guard lk(shared_->Mu);
      workers.swap(shared_->Workers);
      if (workers.empty()) {
        managers.swap(shared_->Managers);
        break;
      }
    }
    for (auto& w : workers)
      if (w.Thread.joinable()) w.Thread.join();
    workers.clear();
  }
  for (auto& m : managers) m->Close();
}

void SubagentHost::FinishSubagent(const std::string& id, const std::string& text, const base::Status& error) {
  auto snap = shared_->Registry->Finish(id, text, error);
  if (!snap) return;
  if (options_.Hooks)
    (void)options_.Hooks->RunSubagentStop(base::Context(), snap->AgentName, snap->ID, snap->Result,
                                          snap->Status == status::kError);
  if (snap->Background) {
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kSubagentDone);
    ev.Source = snap->ID;
    ev.Label = snap->AgentName;
    shared_->Registry->Publish(std::move(ev));
  }
}

base::Result<std::shared_ptr<agent::AgentRuntime>> SubagentHost::BuildChild(const ChildPlan& plan) {
  const agent::AgentRuntime& parent = *rt_;
  const ag::AgentDefinition& def = plan.Def;
  // What the launch changes of the parent's record.
  agent::AgentWiring child = agent::InheritedWiring(parent);

  // Tools: a fresh set (read-only when asked), the agent's lists, its own MCP servers.
  std::shared_ptr<tools::ToolRegistry> reg = shared_->ToolSet ? shared_->ToolSet(plan.ReadOnly) : parent.Tools;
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
  if (std::string want(base::TrimSpace(def.Approval)); !want.empty() && policy) {
    std::string mode = config::NormalizeApprovalMode(want);
    std::string current = policy->CurrentMode();
    if (config::ApprovalModeRank(current) >= config::ApprovalModeRank(mode)) mode = current;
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
    builder->Mode = plan.Mode;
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
  // The child's calls count for the parent: posted here, added by the
  // parent's turn on its own thread (its session is not the child's to write).
  child.UsageSink = [shared = shared_, key = OwnerKey()](std::string_view model, const conv::Usage& u, double cost,
                                                        bool known) {
    std::lock_guard lk(shared->UsageMu);
    shared->PendingUsage[key].push_back({std::string(model), u, cost, known});
  };
  int turns = parent.MaxTurns >= 1 && parent.MaxTurns <= kMaxChildTurns ? parent.MaxTurns : kMaxChildTurns;
  if (def.MaxTurns > 0) turns = static_cast<int>(def.MaxTurns);
  child.MaxTurns = turns;
  child.Mode = plan.Mode;
  if (!plan.TeamID.empty() && !plan.MemberName.empty() && shared_->Board) {
    child.Team = std::make_shared<BoardInbox>(shared_->Board, plan.TeamID);
    child.TeamMember = plan.MemberName;
  }
  auto runtime = std::make_shared<agent::AgentRuntime>(std::move(child));
  for (const auto& name : def.Skills) {
    if (!parent.Skills) break;
    if (auto body = parent.Skills->Activate(name))
      runtime->QueueSkill({name, *body, agent::AgentSkillReason(def.Name, name)});
  }

  HostOptions opts;
  opts.MaxDepth = MaxDepth();
  opts.Filter = ag::BuildAgentToolFilter(def.Tools, def.DisallowedTools);
  opts.Policy = policy;
  opts.Hooks = hooks;
  opts.SelfID = plan.Record->ID;
  Attach(*runtime, shared_, std::move(opts));
  return runtime;
}

base::Result<SubagentOutcome> SubagentHost::LaunchSubagent(const base::Context& ctx, const SubagentRequest& req,
                                                           const LaunchCaller& caller) {
  if (!rt_) return base::Fail("no agent to launch a subagent from", base::codes::kInvalid);
  // Depth.
  const int max = MaxDepth();
  if (Depth() >= max)
    return ErrorOutcome(fmt::format("Subagents nest at most {} deep; do this work yourself instead.", LevelsText(max)));
  // Resume.
  if (!base::TrimSpace(req.Resume).empty()) return Resume(ctx, req, caller);
  // Definition.
  std::string type(base::TrimSpace(req.SubagentType));
  std::optional<ag::AgentDefinition> found = FindAgentDefinition(type.empty() ? kDefaultAgent : type);
  if (!found && !type.empty()) {
    std::vector<std::string> names;
    if (shared_->Agents) {
      for (const auto& d : shared_->Agents->List()) names.push_back(d.Name);
    } else {
      for (const auto& d : ag::BuiltinAgentDefinitions()) names.push_back(d.Name);
    }
    return ErrorOutcome(fmt::format("Unknown subagent type \"{}\". Known types: {}.", type, base::Join(names, ", ")));
  }
  ag::AgentDefinition def = found ? *found : ag::AgentDefinition{};
  if (def.Name.empty()) def.Name = std::string(kDefaultAgent);
  // May this agent start that type?
  if (!options_.Filter.Allows(def.Name))
    return ErrorOutcome(fmt::format("This agent may not start subagents of type \"{}\".", def.Name));
  // Read-only.
  bool read_only = req.ReadOnly;
  if (!read_only) {
    std::string mode = base::ToLower(base::TrimSpace(rt_->Mode));
    read_only = mode == "ask" || mode == "plan" || (def.ReadOnly && def.Tools.empty());
    if (def.NeedsWriteTools()) read_only = false;
  }
  // Background and model.
  const bool background = req.RunInBackground || def.Background;
  auto named = [](std::string_view m) {
    std::string t(base::TrimSpace(m));
    return t.empty() || base::EqualFold(t, "inherit") ? std::string() : t;
  };
  std::string model_name = named(req.Model);
  if (model_name.empty()) model_name = named(def.Model);
  // The record.
  auto rec = std::make_shared<SubagentRecord>();
  rec->ID = NewSubagentID();
  rec->AgentName = def.Name;
  rec->Description = std::string(base::TrimSpace(req.Description));
  rec->Background = background;
  rec->ReadOnly = read_only;
  rec->TeamID = req.TeamID;
  rec->MemberName = req.MemberName;
  rec->StartedAt = std::chrono::system_clock::now();
  std::string session_model = model_name.empty() ? (rt_->Session ? rt_->Session->Model : rt_->Model) : model_name;
  rec->Model = model_name.empty() ? rt_->Model : model_name;
  rec->Session = std::make_shared<conv::Session>(conv::NewSession(shared_->Workspace, session_model));
  rec->Owner = OwnerKey();
  if (!background) rec->Waiter = std::make_shared<WakeChannel>(2);
  base::Context run_ctx = shared_->Root.WithCancel();
  rec->Cancel = [run_ctx] { run_ctx.Cancel(); };

  // Mode and prompt.
  std::string child_mode = read_only ? (def.Tools.empty() ? "ask" : "agent") : "agent";
  std::string prompt(base::TrimSpace(req.Prompt));
  if (!base::TrimSpace(def.Prompt).empty())
    prompt = std::string(kPromptLeadIn) + std::string(base::TrimSpace(def.Prompt)) + std::string(kPromptSeparator) +
             prompt;

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->call_id = caller.CallID;
  fwd->run_ctx = run_ctx;
  fwd->parent = background ? agent::EventSink() : caller.Emit;

  ChildPlan plan{def, read_only, child_mode, model_name, rec, req.TeamID, req.MemberName, fwd};
  auto child = BuildChild(plan);
  if (!child) return ErrorOutcome(child.error().message(), "", def.Name);

  // Register (the background limit).
  if (auto st = shared_->Registry->Register(rec); !st) return ErrorOutcome(st.error().message(), "", def.Name);
  // Start hook.
  if (options_.Hooks) (void)options_.Hooks->RunSubagentStart(ctx, def.Name, rec->ID);

  // The worker.
  struct Slot {
    std::mutex mu;
    std::pair<std::string, base::Status> result;
  };
  auto slot = std::make_shared<Slot>();
  auto self = shared_from_this();
  auto board = shared_->Board;
  std::string team = req.TeamID, member = req.MemberName;
  auto body = [self, child = *child, rec, run_ctx, prompt, fwd, slot, board, team, member] {
    base::Status st = RunChildTurn(*child, run_ctx, prompt, fwd);
    auto result = ChildResult(child->Session.get(), st);
    run_ctx.Cancel();
    {
      std::lock_guard lk(slot->mu);
      slot->result = result;
    }
    const bool member_run = board && !team.empty() && !member.empty();
    // Held from its finish until its waiting messages are served: the run
    // must not end in between and leave a message queued for it unread.
    if (member_run && st) self->shared_->Registry->Hold();
    self->FinishSubagent(rec->ID, result.first, result.second);
    if (member_run) {
      board->SetMemberStatus(team, member, st ? "idle" : result.first.empty() ? "error" : "interrupted");
      if (st) {
        self->ServeWaitingMessages(rec->ID, team, member);
        self->shared_->Registry->Release();
      }
    }
  };
  if (!StartWorker(std::move(body))) {
    FinishSubagent(rec->ID, "", base::Fail("the session is closing"));
    return ErrorOutcome("The session is closing; no subagent was started.", rec->ID, def.Name);
  }

  std::string title = std::string(kDisplayPrefix) + def.Name;
  // Background: return at once.
  if (background) {
    SubagentOutcome o;
    o.ID = rec->ID;
    o.Label = def.Name;
    o.Status = std::string(status::kRunning);
    o.Text = req.MemberName.empty()
                 ? fmt::format("Subagent {} is running in the background (id {}). Its report arrives as a message "
                               "when it finishes; go on with other work meanwhile.",
                               def.Name, rec->ID)
                 : fmt::format("Team member {} is running (id {}); it reports to you through send_message as {}.",
                               req.MemberName, rec->ID, req.MemberName);
    o.Display = OtherDisplay(title + " (background)", "Running in the background.");
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kSubagent);
    ev.Source = rec->ID;
    ev.Label = rec->Who();
    ev.ToolCallID = caller.CallID;
    if (caller.Emit) {
      try {
        caller.Emit(std::move(ev));
      } catch (...) {
      }
    }
    return o;
  }

  // Foreground: wait for the end, a detach, or the end of the caller's turn.
  auto wake = rec->Waiter->Recv(ctx);
  if (wake && *wake == Wake::kDetached) {
    fwd->Detach();
    SubagentOutcome o;
    o.ID = rec->ID;
    o.Label = def.Name;
    o.Status = std::string(status::kRunning);
    o.Text = fmt::format("Subagent {} went on in the background (id {}). Its report arrives as a message when it "
                         "finishes.",
                         def.Name, rec->ID);
    o.Display = OtherDisplay(title + " (background)", "Sent to the background.");
    return o;
  }
  if (!wake) {
    run_ctx.Cancel();
    while (auto w = rec->Waiter->Recv())
      if (*w == Wake::kDone) break;
  }
  fwd->Detach();
  std::pair<std::string, base::Status> result;
  {
    std::lock_guard lk(slot->mu);
    result = slot->result;
  }
  // The report.
  SubagentOutcome o;
  o.ID = rec->ID;
  o.Label = def.Name;
  o.Status = CompletedStatus(result);
  std::string text = result.first;
  if (o.Status == status::kError) {
    text = result.second.error().message();
    o.IsError = true;
  }
  std::string stats;
  if (auto snap = shared_->Registry->Get(rec->ID)) stats = snap->Stats();
  o.Text = fmt::format("Subagent {} {} (id {}). Done ({})\n\n{}", def.Name, o.Status, rec->ID, stats, text);
  o.Display = OtherDisplay(title, "Done (" + stats + ")\n" + text);
  return o;
}

base::Result<SubagentOutcome> SubagentHost::Resume(const base::Context& ctx, const SubagentRequest& req,
                                                   const LaunchCaller& caller) {
  std::string ref(base::TrimSpace(req.Resume));
  auto resolved = shared_->Registry->Resolve(ref);
  if (!resolved) return ErrorOutcome(resolved.error().message());
  RecordPtr rec = *resolved;
  if (!rec) return ErrorOutcome(fmt::format("No subagent matches \"{}\".", ref));
  auto& reg = *shared_->Registry;
  std::string prompt(base::TrimSpace(req.Prompt));

  for (;;) {
    // A running record is waited for.
    auto [running, done] = reg.With(rec, [](const SubagentRecord& r) {
      return std::make_pair(r.Status == status::kRunning, r.Done);
    });
    if (running) {
      if (!done->Wait(ctx)) return base::Fail(ctx.Err());
      continue;
    }
    // No prompt: the last outcome.
    if (prompt.empty()) {
      return reg.With(rec, [](const SubagentRecord& r) {
        SubagentOutcome o;
        o.ID = r.ID;
        o.Label = r.AgentName;
        o.Status = r.Status;
        o.Text = r.Result.empty() ? "The subagent left no output." : r.Result;
        if (!r.ErrorText.empty()) {
          o.Text += "\n" + r.ErrorText;
          o.IsError = r.Status == status::kError;
        }
        return o;
      });
    }
    break;
  }

  // One more turn, under the caller's turn, stoppable through the registry.
  base::Context run_ctx = ctx.WithCancel();
  if (!reg.Claim(rec, [run_ctx] { run_ctx.Cancel(); })) {
    // Another resume took it between the check and the claim: wait for that one.
    return Resume(ctx, req, caller);
  }
  auto [agent_name, rec_ro, team0, member0, session] = reg.With(rec, [](const SubagentRecord& r) {
    return std::make_tuple(r.AgentName, r.ReadOnly, r.TeamID, r.MemberName, r.Session);
  });
  std::optional<ag::AgentDefinition> found = FindAgentDefinition(agent_name);
  ag::AgentDefinition def = found ? *found : ag::AgentDefinition{};
  if (def.Name.empty()) def.Name = agent_name;
  bool read_only = rec_ro || req.ReadOnly;
  std::string mode = read_only ? "ask" : rt_->Mode;
  std::string team = req.TeamID.empty() ? team0 : req.TeamID;
  std::string member = req.MemberName.empty() ? member0 : req.MemberName;

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->call_id = caller.CallID;
  fwd->run_ctx = run_ctx;
  fwd->parent = caller.Emit;
  std::string model_name = session && session->Model != (rt_->Session ? rt_->Session->Model : "") ? session->Model : "";
  ChildPlan plan{def, read_only, mode, model_name, rec, team, member, fwd};
  auto child = BuildChild(plan);
  if (!child) {
    FinishSubagent(rec->ID, "", base::Fail(child.error()));
    return ErrorOutcome(child.error().message(), rec->ID, def.Name);
  }
  const bool member_run = !team.empty() && !member.empty() && shared_->Board;
  if (member_run) shared_->Board->SetMemberStatus(team, member, "running");

  base::Status st = RunChildTurn(**child, run_ctx, prompt, fwd);
  fwd->Detach();
  auto result = ChildResult(session.get(), st);
  FinishSubagent(rec->ID, result.first, result.second);

  SubagentOutcome o;
  o.ID = rec->ID;
  o.Label = def.Name;
  o.Status = CompletedStatus(result);
  o.Text = result.first;
  if (o.Status == status::kError) {
    o.Text = result.second.error().message();
    o.IsError = true;
  }
  if (member_run) shared_->Board->SetMemberStatus(team, member, o.IsError ? "error" : "idle");
  o.Display = OtherDisplay(std::string(kDisplayPrefix) + def.Name, o.Text);
  if (member_run && !o.IsError) ServeWaitingMessages(rec->ID, team, member);
  return o;
}

void SubagentHost::ServeWaitingMessages(const std::string& id, const std::string& team, const std::string& member) {
  // Each turn drains the inbox first; a pair writing to each other without
  // end is cut off after a few rounds rather than running for ever.
  constexpr int kMaxRounds = 8;
  thread_local int depth = 0;
  if (depth > 0 || !shared_->Board) return;  // the outer loop serves what nested turns leave
  ++depth;
  for (int round = 0; round < kMaxRounds && shared_->Board->PendingFor(team, member) > 0; ++round) {
    if (shared_->Root.Done()) break;
    auto snap = shared_->Registry->Get(id);
    if (!snap || snap->Status == status::kRunning) break;  // someone else woke it
    SubagentRequest req;
    req.Prompt = std::string(kWaitingMessagesPrompt);
    req.Resume = id;
    req.TeamID = team;
    req.MemberName = member;
    auto out = Resume(shared_->Root, req, LaunchCaller{});
    if (!out || out->IsError) break;
  }
  --depth;
}

base::Result<SubagentTask> SubagentHost::StartSubtask(std::string_view text) {
  if (!rt_) return base::Fail("no agent to start a subtask from", base::codes::kInvalid);
  std::string task(base::TrimSpace(text));
  if (task.empty()) return base::Fail("a subtask needs a text");
  const int max = MaxDepth();
  if (Depth() >= max) return base::Fail(fmt::format("subtasks nest at most {} deep", LevelsText(max)));

  // The fork reads the parent's session and appends a notice to it: never
  // while a turn of the parent writes it.
  std::unique_lock session_lock(*shared_->SessionMu, std::try_to_lock);
  if (!session_lock.owns_lock()) return base::Fail("a subtask can start once the current turn has ended");

  auto rec = std::make_shared<SubagentRecord>();
  rec->ID = NewSubagentID();
  rec->AgentName = std::string(kSubtaskAgent);
  rec->Subtask = true;
  rec->Background = true;
  rec->Description = SubtaskDescription(task);
  rec->StartedAt = std::chrono::system_clock::now();
  rec->Owner = OwnerKey();
  // The fork: a copy of the conversation so far. The caller keeps the
  // session's own turn off it meanwhile (one thread changes a session).
  auto session = std::make_shared<conv::Session>(conv::NewSession(shared_->Workspace, rt_->Model));
  if (rt_->Session) {
    session->Model = rt_->Session->Model;
    session->Messages = rt_->Session->Messages;
    session->History = rt_->Session->History;
    session->HasModelContext = rt_->Session->HasModelContext;
    ++session->Rewrites;
  }
  rec->Model = session->Model;
  rec->Session = session;
  base::Context run_ctx = shared_->Root.WithCancel();
  rec->Cancel = [run_ctx] { run_ctx.Cancel(); };

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->run_ctx = run_ctx;
  ag::AgentDefinition def;
  def.Name = std::string(kSubtaskAgent);
  def.Prompt = "";
  std::string mode = base::EqualFold(base::TrimSpace(rt_->Mode), "ask") ? "ask" : "agent";
  ChildPlan plan{def, false, mode, "", rec, "", "", fwd};
  auto child = BuildChild(plan);
  if (!child) return base::Fail(child.error());
  (*child)->ExtraContext =
      "You are working on a subtask forked from the conversation above. Do only the subtask, then report what you "
      "did and found in a short final answer; the main conversation goes on without you.";
  PK_TRY(shared_->Registry->Register(rec));
  if (options_.Hooks) (void)options_.Hooks->RunSubagentStart(base::Context(), kSubtaskAgent, rec->ID);
  if (rt_->Session)
    rt_->Session->AppendUser(conv::WrapNote(
        fmt::format("A subtask was started in the background (id {}): {}\nIts report arrives when it finishes.", rec->ID,
                    task)));

  std::string message = "Subtask, forked from the conversation so far:\n\n" + task +
                        "\n\nWork on this subtask only and end with a short report of the result.";
  auto self = shared_from_this();
  auto body = [self, child = *child, rec, run_ctx, message, fwd] {
    base::Status st = RunChildTurn(*child, run_ctx, message, fwd);
    std::string result = FinalAssistantText(child->Session.get());
    self->FinishSubagent(rec->ID, result, st);
    run_ctx.Cancel();
  };
  if (!StartWorker(std::move(body))) {
    FinishSubagent(rec->ID, "", base::Fail("the session is closing"));
    return base::Fail("the session is closing; no subtask was started");
  }
  agent::AgentEvent ping;
  ping.Kind = std::string(agent::kinds::kSubagent);
  ping.Source = rec->ID;
  ping.Label = std::string(kSubtaskAgent);
  shared_->Registry->Publish(std::move(ping));
  auto snap = shared_->Registry->Get(rec->ID);
  if (!snap) return base::Fail("the subtask was not recorded");
  return *snap;
}

}  // namespace pelkaris::teams
