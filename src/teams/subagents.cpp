// The subagent host: launches, resumes, background workers and their end.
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

// ---- Free helpers ----

std::string FinalAssistantText(const conv::Session* session) {
  // A null session counts as one without an answer. The walk goes from the newest message back, so
  // a blank last answer falls back to an older one.
  if (!session) return {};
  for (auto it = session->Messages.rbegin(); it != session->Messages.rend(); ++it) {
    if (it->Role != conv::roles::kAssistant) continue;
    std::string text(base::TrimSpace(it->DisplayText()));
    if (!text.empty()) return text;
  }
  return {};
}

// Blank pieces are dropped but kept ones are joined as they are, untrimmed: "a", " " and "b" give
// "a" and "b" with one blank line between them.
std::string JoinTextBlocks(const std::vector<std::string>& pieces) {
  std::vector<std::string> kept;
  for (const auto& p : pieces)
    if (!base::TrimSpace(p).empty()) kept.push_back(p);
  return base::Join(kept, "\n\n");
}

// Trimmed before the first line is taken, so text that opens with blank lines still yields its
// first line with words in it.
std::string SubtaskDescription(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  // Counted in characters, not bytes. A line of 60 is kept whole; one of 61 becomes 59 and the
  // ellipsis, 60 again.
  if (base::utf8::RuneCount(t) > 60) return std::string(base::utf8::TruncateRunes(t, 59)) + "…";
  return std::string(t);
}

int MaxSpawnDepthFromEnv() {
  // Read as a 64-bit count: a huge value is clamped, never wrapped to a
  // small one by the cast.
  return static_cast<int>(std::clamp<int64_t>(config::EnvCountSetting(), 1, kMaxSpawnDepthLimit));
}

// Any value that is not blank switches teams off, "0" and "false" included. Either source is
// enough: the configuration cannot switch back on what the process environment switched off.
bool TeamsDisabled(const std::map<std::string, std::string>& config_env) {
  if (!base::TrimSpace(base::Getenv(kDisableTeamsEnv)).empty()) return true;
  auto it = config_env.find(std::string(kDisableTeamsEnv));
  return it != config_env.end() && !base::TrimSpace(it->second).empty();
}

std::string LevelsText(int n) { return n == 1 ? "1 level" : fmt::format("{} levels", n); }

std::string MemberEndText(const SubagentTask& t) {
  constexpr size_t kMaxShown = 2000;
  std::string text = fmt::format("{} has ended ({}).", t.MemberName, StatusVerb(t.Status));
  std::string last = t.Result;
  // The limit is in bytes: a text of exactly 2000 goes out whole, and for a longer one the
  // ellipsis comes on top of the cut.
  if (last.size() > kMaxShown) last = std::string(base::utf8::CutAt(last, kMaxShown)) + "…";
  if (!last.empty()) text += " Its last text: " + last;
  if (!t.ErrorText.empty()) text += " Error: " + t.ErrorText;
  return text;
}

// ---- The host ----

SessionServices::~SessionServices() {
  // Destroying a std::thread that is still joinable ends the process, so each one has to be joined
  // or detached here. After Shutdown the list is already empty.
  for (auto& w : Workers) {
    if (!w.Thread.joinable()) continue;
    // The last owner may be a worker itself, ending now.
    if (w.Thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; the attempt would throw, and out of a destructor that is
      // fatal.
      w.Thread.detach();
    } else {
      w.Thread.join();
    }
  }
}


// A host made this way serves no runtime yet: rt_ stays null until Start sets it, and
// LaunchSubagent refuses until then. The host must be held by a shared_ptr, because StartChild
// calls shared_from_this.
SubagentHost::SubagentHost(std::shared_ptr<SessionServices> shared, HostOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

SubagentHost::Hosted SubagentHost::Start(agent::AgentWiring wiring, std::shared_ptr<SessionServices> shared,
                                         HostOptions options) {
  // The host comes first because the runtime takes it in through its wiring; the pointer back can
  // only be set once the runtime exists.
  auto host = std::make_shared<SubagentHost>(std::move(shared), std::move(options));
  wiring.Links = host;
  wiring.Subagents = host;
  // The lead reads its inbox and the team overlay of whichever team is active.
  if (!wiring.Team && wiring.TeamMember.empty() && host->shared_->Board)
    wiring.Team = std::make_shared<BoardInbox>(host->shared_->Board, "");
  auto rt = std::make_shared<agent::AgentRuntime>(std::move(wiring));
  // A plain pointer on purpose: the runtime already owns the host through its Links, and a shared
  // pointer back would be a cycle that never frees either.
  host->rt_ = rt.get();
  return {std::move(rt), std::move(host)};
}

std::shared_ptr<SubagentHost> SubagentHost::OfCall(const base::Context& ctx) {
  const agent::CallBinding* b = agent::CallBindingOf(ctx);
  if (!b || !b->Runtime) return nullptr;
  // The cast gives null when the runtime's links are something other than a SubagentHost, so
  // callers have to check the result.
  return std::dynamic_pointer_cast<SubagentHost>(b->Runtime->Wiring().Links);
}

int SubagentHost::Depth() const { return rt_ ? rt_->Wiring().SpawnDepth : 0; }

// The session id under which this agent's notes and its children's usage are filed. NewRecord
// stores it as the record's Owner; without a runtime or session it is empty.
std::string SubagentHost::OwnerKey() const { return rt_ && rt_->Wiring().Session ? rt_->Wiring().Session->ID : std::string(); }

std::optional<ag::AgentDefinition> SubagentHost::FindAgentDefinition(std::string_view name) const {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return std::nullopt;
  // Aliases are settled before any lookup and without regard to case, so "Researcher" is looked up
  // as "explore" among the session's definitions as well as the built-ins.
  std::string lower = base::ToLower(n);
  for (auto [alias, target] : kAgentAliases)
    if (lower == alias) n = std::string(target);
  if (shared_->Agents)
    if (auto d = shared_->Agents->Get(n)) return d;
  // The built-ins stay a fallback even when the session has definitions of its own. The exact name
  // is tried over the whole list before case is ignored, so an exact match wins whatever the
  // order.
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
  // All notes go into one user message, but the count returned is that of the notes: three notes
  // add one message and return 3. Without notes the session is left untouched.
  session.AppendUser(base::Join(notes, "\n\n"));
  return notes.size();
}

std::vector<agent::ChildUsage> SubagentHost::TakeChildUsage() {
  std::lock_guard lk(shared_->UsageMu);
  auto it = shared_->PendingUsage.find(OwnerKey());
  if (it == shared_->PendingUsage.end()) return {};
  // Moved out and erased under the same lock, so usage is handed out once and a child that adds
  // some later starts a fresh entry.
  std::vector<agent::ChildUsage> out = std::move(it->second);
  shared_->PendingUsage.erase(it);
  return out;
}

std::vector<std::string> SubagentHost::TakeSubagentReports() { return shared_->Registry->TakeNotes(OwnerKey()); }

size_t SubagentHost::RunningBackgroundSubagents() const { return shared_->Registry->RunningCount(); }

void SubagentHost::WaitBackgroundSubagents(const base::Context& ctx) const { shared_->Registry->Wait(ctx); }

bool SubagentHost::StartWorker(std::function<void()> body) {
  // The Closed check and the push happen under one hold of Mu, which Shutdown also takes. A worker
  // is therefore either refused or in the list that Shutdown joins.
  std::lock_guard lk(shared_->Mu);
  if (shared_->Closed) return false;
  // Threads that ended are joined as new ones start, so a long session
  // keeps no dead ones.
  auto& ws = shared_->Workers;
  for (auto it = ws.begin(); it != ws.end();) {
    if (it->Ended->load()) {
      // Ended is set as the thread's last step, so this join is short even though Mu is held.
      it->Thread.join();
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the thread and its list entry, because the entry can move within the vector or
  // be swapped out of it while the thread still runs.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ws.push_back({std::thread([body = std::move(body), ended] {
                  body();
                  ended->store(true);
                }),
                ended});
  return true;
}

// Not to be called from a worker, which would then have to join itself. The order matters: refuse
// new workers, stop the running ones, join them, and only then close the MCP managers.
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
      // The list is swapped out so that the joins run without Mu. A worker on its way into
      // StartWorker needs that lock, and joining it while holding the lock would block both.
      workers.swap(shared_->Workers);
      if (workers.empty()) {
        // Taken only once no worker is left, so no background child is still using a manager when
        // it is closed.
        managers.swap(shared_->Managers);
        break;
      }
    }
    for (auto& w : workers)
      if (w.Thread.joinable()) w.Thread.join();
    // Must be emptied, or the next swap would put the joined entries back into the shared list and
    // the loop would not end.
    workers.clear();
  }
  for (auto& m : managers) m->Close();
}

void SubagentHost::FinishSubagent(const std::string& id, const std::string& text, const base::Status& error) {
  auto snap = shared_->Registry->Finish(id, text, error);
  // Without a snapshot there is no end to announce, so the hook, the mail to the lead and the
  // event are all skipped.
  if (!snap) return;
  // The hook gets a fresh context because the run's own is already cancelled when a worker gets
  // here.
  if (options_.Hooks)
    (void)options_.Hooks->RunSubagentStop(base::Context(), snap->AgentName, snap->ID, snap->Result,
                                          snap->Status == status::kError);
  // A member's end, however it ended, reaches the lead as its mail does,
  // which starts a turn of the lead where nobody else would.
  if (snap->Background && shared_->Board && !snap->MemberName.empty() && !snap->TeamID.empty())
    (void)shared_->Board->PostMessage(snap->TeamID, snap->MemberName, std::string(kLeadName), MemberEndText(*snap));
  // Only background runs publish this; a foreground launch gets the end as its return value.
  if (snap->Background) {
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kSubagentDone);
    ev.Source = snap->ID;
    ev.Label = snap->AgentName;
    shared_->Registry->Publish(std::move(ev));
  }
}

// Held by shared_ptr from both the launch and the worker: a detached launch returns first, and the
// worker still writes its result here. StartChild sets fwd and run_ctx before the worker starts;
// only result needs the mutex.
struct SubagentHost::ReportSlot {
  std::mutex mu;
  std::pair<std::string, base::Status> result;
  std::shared_ptr<subagent_parts::Forwarder> fwd;
  base::Context run_ctx;
};

base::Result<SubagentOutcome> SubagentHost::LaunchSubagent(const base::Context& ctx, const SubagentRequest& req,
                                                           const LaunchCaller& caller) {
  if (!rt_) return base::Fail("no agent to launch a subagent from", base::codes::kInvalid);
  // Depth.
  const int max = MaxDepth();
  // Checked before the resume branch, so resuming is refused at the limit too. With a maximum of
  // 2, agents at depth 0 and 1 may launch and one at depth 2 may not.
  if (Depth() >= max)
    return ErrorOutcome(fmt::format("Subagents nest at most {} deep; do this work yourself instead.", LevelsText(max)));
  // Resume.
  if (!base::TrimSpace(req.Resume).empty()) return Resume(ctx, req, caller);
  auto resolved = ResolveLaunch(req);
  if (auto* refused = std::get_if<SubagentOutcome>(&resolved)) return *refused;
  // A reference into resolved, which therefore has to live until the launch returns; def points
  // into it as well.
  const Launch& launch = std::get<Launch>(resolved);
  const ag::AgentDefinition& def = launch.Def;

  RecordPtr rec = NewRecord(launch, req);
  auto slot = std::make_shared<ReportSlot>();
  if (auto failed = StartChild(ctx, launch, req, caller, rec, slot)) return *failed;

  // Background: return at once.
  if (launch.Background) {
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
    o.Display = OtherDisplay(std::string(kDisplayPrefix) + def.Name + " (background)", "Running in the background.");
    agent::AgentEvent ev;
    ev.Kind = std::string(agent::kinds::kSubagent);
    ev.Source = rec->ID;
    ev.Label = rec->Who();
    ev.ToolCallID = caller.CallID;
    // The child is already running here, so a sink that throws must not turn the launch into a
    // failure; the event is simply lost.
    if (caller.Emit) {
      try {
        caller.Emit(std::move(ev));
      } catch (...) {
      }
    }
    return o;
  }
  return WaitForReport(ctx, launch, rec, slot);
}

// The definition the request names, whether this agent may start it, and
// how it runs: read-only, in the background, on which model.
std::variant<SubagentHost::Launch, SubagentOutcome> SubagentHost::ResolveLaunch(const SubagentRequest& req) const {
  std::string type(base::TrimSpace(req.SubagentType));
  std::optional<ag::AgentDefinition> found = FindAgentDefinition(type.empty() ? kDefaultAgent : type);
  // Only a type that was actually named can be unknown. A request without one goes on even if the
  // default has no definition: it gets a blank definition under the default name.
  if (!found && !type.empty()) {
    std::vector<std::string> names;
    if (shared_->Agents) {
      for (const auto& d : shared_->Agents->List()) names.push_back(d.Name);
    } else {
      for (const auto& d : ag::BuiltinAgentDefinitions()) names.push_back(d.Name);
    }
    return ErrorOutcome(fmt::format("Unknown subagent type \"{}\". Known types: {}.", type, base::Join(names, ", ")));
  }
  Launch l;
  l.Def = found ? *found : ag::AgentDefinition{};
  if (l.Def.Name.empty()) l.Def.Name = std::string(kDefaultAgent);
  // May this agent start that type?
  if (!options_.Filter.Allows(l.Def.Name))
    return ErrorOutcome(fmt::format("This agent may not start subagents of type \"{}\".", l.Def.Name));
  l.ReadOnly = req.ReadOnly;
  if (!l.ReadOnly) {
    l.ReadOnly = rt_->Wiring().Mode != config::WorkMode::kAgent || (l.Def.ReadOnly && l.Def.Tools.empty());
    if (l.Def.NeedsWriteTools()) l.ReadOnly = false;
  }
  // Either side can ask for the background; a request that leaves the flag false does not bring a
  // background definition to the foreground.
  l.Background = req.RunInBackground || l.Def.Background;
  // Blank and "inherit", in any case, both become the empty name. The request is asked first, then
  // the definition; if both come out empty the child runs on its parent's model.
  auto named = [](std::string_view m) {
    std::string t(base::TrimSpace(m));
    return t.empty() || base::EqualFold(t, "inherit") ? std::string() : t;
  };
  l.ModelName = named(req.Model);
  if (l.ModelName.empty()) l.ModelName = named(l.Def.Model);
  return l;
}

RecordPtr SubagentHost::NewRecord(const Launch& launch, const SubagentRequest& req) const {
  auto rec = std::make_shared<SubagentRecord>();
  rec->ID = NewSubagentID();
  rec->AgentName = launch.Def.Name;
  rec->Description = std::string(base::TrimSpace(req.Description));
  rec->Background = launch.Background;
  rec->ReadOnly = launch.ReadOnly;
  rec->TeamID = req.TeamID;
  rec->MemberName = req.MemberName;
  rec->StartedAt = std::chrono::system_clock::now();
  const std::string& model_name = launch.ModelName;
  // An inheriting child's session is given the parent session's model name. Resume relies on this:
  // it compares the two names to tell whether the child had a model of its own.
  std::string session_model = model_name.empty() ? (rt_->Wiring().Session ? rt_->Wiring().Session->Model : rt_->Wiring().Model) : model_name;
  rec->Model = model_name.empty() ? rt_->Wiring().Model : model_name;
  rec->Session = std::make_shared<conv::Session>(conv::NewSession(shared_->Workspace, session_model));
  rec->Owner = OwnerKey();
  // Only a foreground launch has someone to wake. The channel has to exist before the worker
  // starts, since the run may end before WaitForReport begins to listen.
  if (!launch.Background) rec->Waiter = std::make_shared<WakeChannel>(2);
  return rec;
}

std::optional<SubagentOutcome> SubagentHost::StartChild(const base::Context& ctx, const Launch& launch,
                                                        const SubagentRequest& req, const LaunchCaller& caller,
                                                        const RecordPtr& rec, const std::shared_ptr<ReportSlot>& slot) {
  const ag::AgentDefinition& def = launch.Def;
  // Derived from the session's root rather than from ctx, so the child outlives the calling turn.
  // A foreground launch whose turn ends must therefore cancel it explicitly, as WaitForReport
  // does.
  base::Context run_ctx = shared_->Root.WithCancel();
  rec->Cancel = [run_ctx] { run_ctx.Cancel(); };

  // Mode and prompt.
  const config::WorkMode child_mode =
      launch.ReadOnly && def.Tools.empty() ? config::WorkMode::kAsk : config::WorkMode::kAgent;
  std::string prompt(base::TrimSpace(req.Prompt));
  if (!base::TrimSpace(def.Prompt).empty())
    prompt = std::string(kPromptLeadIn) + std::string(base::TrimSpace(def.Prompt)) + std::string(kPromptSeparator) +
             prompt;

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->call_id = caller.CallID;
  fwd->run_ctx = run_ctx;
  // The caller's sink is valid only during the call, and a background launch returns at once, so
  // its forwarder gets none.
  fwd->parent = launch.Background ? agent::EventSink() : caller.Emit;
  slot->fwd = fwd;
  slot->run_ctx = run_ctx;

  ChildPlan plan{def, launch.ReadOnly, child_mode, launch.ModelName, rec, req.TeamID, req.MemberName, fwd, {}};
  auto child = BuildChild(plan);
  // Nothing is registered yet, so the record is just dropped, and the outcome carries no id that
  // could be resumed.
  if (!child) return ErrorOutcome(child.error().message(), "", def.Name);

  // Register (the background limit).
  if (auto st = shared_->Registry->Register(rec); !st) return ErrorOutcome(st.error().message(), "", def.Name);
  // Start hook.
  if (options_.Hooks) (void)options_.Hooks->RunSubagentStart(ctx, def.Name, rec->ID);

  // The worker.
  auto self = shared_from_this();
  auto board = shared_->Board;
  std::string team = req.TeamID, member = req.MemberName;
  // Everything is captured by value, because the request and the launch belong to a call that may
  // return long before the worker ends. Holding self keeps the host alive until then.
  auto body = [self, child = *child, rec, run_ctx, prompt, fwd, slot, board, team, member] {
    base::Status st = RunChildTurn(*child, run_ctx, prompt, fwd);
    auto result = ChildResult(child->Wiring().Session.get(), st);
    run_ctx.Cancel();
    {
      // Filled before FinishSubagent, because the waiting launch reads the slot as soon as the end
      // of the run wakes it.
      std::lock_guard lk(slot->mu);
      slot->result = result;
    }
    const bool member_run = board && !team.empty() && !member.empty();
    // Held from its finish until its waiting messages are served: the run
    // must not end in between and leave a message queued for it unread.
    if (member_run && st) self->shared_->Registry->Hold();
    self->FinishSubagent(rec->ID, result.first, result.second);
    if (member_run) {
      // A failed run that left some text counts as interrupted; one that left none counts as an
      // error.
      board->SetMemberStatus(team, member, st ? "idle" : result.first.empty() ? "error" : "interrupted");
      if (st) {
        self->ServeWaitingMessages(rec->ID, team, member);
        // Pairs with the Hold above; both depend on member_run and a successful turn, and those
        // conditions have to stay the same.
        self->shared_->Registry->Release();
      }
    }
  };
  if (!StartWorker(std::move(body))) {
    // The record is registered by now, so it has to be finished like a failed run, or it would
    // stay listed as running with no worker behind it.
    FinishSubagent(rec->ID, "", base::Fail("the session is closing"));
    return ErrorOutcome("The session is closing; no subagent was started.", rec->ID, def.Name);
  }
  return std::nullopt;
}

// A foreground launch waits for the end, a detach, or the end of the
// caller's turn, and reports.
SubagentOutcome SubagentHost::WaitForReport(const base::Context& ctx, const Launch& launch, const RecordPtr& rec,
                                            const std::shared_ptr<ReportSlot>& slot) {
  const ag::AgentDefinition& def = launch.Def;
  const std::string title = std::string(kDisplayPrefix) + def.Name;
  // Lets WouldWaitOnItself see that this agent is blocked on the child, so that a resume of this
  // agent from below is caught instead of waiting in a circle.
  shared_->Registry->MarkWaiting(SelfID(), rec->ID);
  auto wake = rec->Waiter->Recv(ctx);
  shared_->Registry->ClearWaiting(SelfID());
  if (wake && *wake == Wake::kDetached) {
    // The caller's sink dies with this call, so the forwarder must let go of it before the launch
    // returns; later events take the registry's way.
    slot->fwd->Detach();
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
    // No wake means the caller's turn ended. The child does not hang on that context, so it is
    // cancelled here and then waited for without one, passing over a late detach, until its result
    // is in the slot.
    slot->run_ctx.Cancel();
    while (auto w = rec->Waiter->Recv())
      if (*w == Wake::kDone) break;
  }
  slot->fwd->Detach();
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
  // Stays empty when the registry no longer has the record; the text then reads "Done ()".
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
  // Waiting for oneself never ends.
  if (!SelfID().empty() && rec->ID == SelfID())
    return ErrorOutcome("An agent cannot resume itself: this is your own task. Go on with the work in this turn.",
                        rec->ID);

  for (;;) {
    // A running record is waited for, unless it waits for us.
    auto [running, done] = reg.With(rec, [](const SubagentRecord& r) {
      return std::make_pair(r.Status == status::kRunning, r.Done);
    });
    if (running) {
      if (reg.WouldWaitOnItself(SelfID(), rec->ID)) return ResumeInACircle(rec, req);
      reg.MarkWaiting(SelfID(), rec->ID);
      bool ended = done->Wait(ctx);
      reg.ClearWaiting(SelfID());
      if (!ended) return base::Fail(ctx.Err());
      // Looks at the status again instead of going on, since another resume may have started the
      // next turn in the meantime.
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
          // A run that ended in some other state still shows its error text, but the call does not
          // count as failed.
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
  // Copied out in one go, because the turn below runs outside With and must not read the record's
  // fields directly.
  auto [agent_name, rec_ro, team0, member0, session] = reg.With(rec, [](const SubagentRecord& r) {
    return std::make_tuple(r.AgentName, r.ReadOnly, r.TeamID, r.MemberName, r.Session);
  });
  // The definition may no longer be found; the record's name then stands on a blank definition, so
  // the subagent can still be resumed.
  std::optional<ag::AgentDefinition> found = FindAgentDefinition(agent_name);
  ag::AgentDefinition def = found ? *found : ag::AgentDefinition{};
  if (def.Name.empty()) def.Name = agent_name;
  // Read-only can only be added on a resume: a record that was started read-only stays so whatever
  // the request says.
  bool read_only = rec_ro || req.ReadOnly;
  const config::WorkMode mode = read_only ? config::WorkMode::kAsk : rt_->Wiring().Mode;
  std::string team = req.TeamID.empty() ? team0 : req.TeamID;
  std::string member = req.MemberName.empty() ? member0 : req.MemberName;

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->call_id = caller.CallID;
  fwd->run_ctx = run_ctx;
  fwd->parent = caller.Emit;
  // A session model that differs from the parent's is kept; an equal one becomes "", which
  // inherits. With the child on m1 and the parent on m2 the name is m1; with both on m2 it is
  // empty.
  std::string model_name = session && session->Model != (rt_->Wiring().Session ? rt_->Wiring().Session->Model : "") ? session->Model : "";
  ChildPlan plan{def, read_only, mode, model_name, rec, team, member, fwd, {}};
  auto child = BuildChild(plan);
  if (!child) {
    // The record was claimed above, so it must be finished even though no turn ran; otherwise
    // later resumes would wait for it without end.
    FinishSubagent(rec->ID, "", base::Fail(child.error()));
    return ErrorOutcome(child.error().message(), rec->ID, def.Name);
  }
  const bool member_run = !team.empty() && !member.empty() && shared_->Board;
  if (member_run) shared_->Board->SetMemberStatus(team, member, "running");

  // The turn runs on the caller's own thread, not on a worker, so this agent is blocked for its
  // whole length and is marked as waiting.
  reg.MarkWaiting(SelfID(), rec->ID);
  base::Status st = RunChildTurn(**child, run_ctx, prompt, fwd);
  reg.ClearWaiting(SelfID());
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
  // Last on purpose: the record must be finished first, because serving stops at one that is still
  // running.
  if (member_run && !o.IsError) ServeWaitingMessages(rec->ID, team, member);
  return o;
}

SubagentOutcome SubagentHost::ResumeInACircle(const RecordPtr& rec, const SubagentRequest& req) {
  auto [id, team, member] =
      shared_->Registry->With(rec, [](const SubagentRecord& r) { return std::make_tuple(r.ID, r.TeamID, r.MemberName); });
  std::string prompt(base::TrimSpace(req.Prompt));
  if (shared_->Board && !team.empty() && !member.empty() && !prompt.empty()) {
    // As a message to a busy member is: it reads it when its turn goes on.
    std::string sender = rt_ && !rt_->Wiring().TeamMember.empty() ? rt_->Wiring().TeamMember : std::string(kLeadName);
    // If the message cannot be posted, control falls through to the refusal below, so the text is
    // not reported as delivered.
    if (auto posted = shared_->Board->PostMessage(team, sender, member, prompt)) {
      SubagentOutcome o;
      o.ID = id;
      o.Label = member;
      o.Status = std::string(status::kRunning);
      o.Text = fmt::format("{} is busy and waits for you, so waiting for it would never end; your text was left for "
                           "it as a message, which it reads when its turn goes on. Go on with your own work.",
                           member);
      return o;
    }
  }
  return ErrorOutcome(fmt::format("Subagent {} is busy and waits for you, so waiting for it would never end. Finish "
                                  "your own work first; resume it once it has ended.",
                                  id),
                      id);
}

void SubagentHost::ServeWaitingMessages(const std::string& id, const std::string& team, const std::string& member) {
  // Each turn drains the inbox first; a pair writing to each other without
  // end is cut off after a few rounds rather than running for ever.
  constexpr int kMaxRounds = 8;
  // Each round calls Resume, which calls this method again on the same thread. The counter makes
  // that inner call return at once, so the rounds run in one loop instead of nesting.
  thread_local int depth = 0;
  if (depth > 0 || !shared_->Board) return;  // the outer loop serves what nested turns leave
  ++depth;
  // After eight rounds whatever is still pending stays on the board for the member's next turn.
  for (int round = 0; round < kMaxRounds && shared_->Board->PendingFor(team, member) > 0; ++round) {
    if (shared_->Root.Done()) break;
    auto snap = shared_->Registry->Get(id);
    if (!snap || snap->Status == status::kRunning) break;  // someone else woke it
    SubagentRequest req;
    req.Prompt = std::string(kWaitingMessagesPrompt);
    req.Resume = id;
    req.TeamID = team;
    req.MemberName = member;
    // Runs under the session's root with no caller behind it: no turn's end cuts it short, and
    // there is no sink to forward events to.
    auto out = Resume(shared_->Root, req, LaunchCaller{});
    // A failed turn ends the serving, so a member that cannot run is not started again for the
    // same messages.
    if (!out || out->IsError) break;
  }
  // The exits inside the loop are breaks, not returns, so that they all pass here; a count left
  // above zero would keep this thread from serving again.
  --depth;
}

}  // namespace pelkaris::teams
