// The subtask fork: a background copy of the conversation on one more request.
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

// Refusals that need no child come first, so a refused call registers nothing and leaves the
// parent's conversation as it was. On success it returns a snapshot of the record without waiting
// for the child, whose outcome reaches the registry side through FinishSubagent.
base::Result<SubagentTask> SubagentHost::StartSubtask(std::string_view text) {
  if (!rt_) return base::Fail("no agent to start a subtask from", base::codes::kInvalid);
  std::string task(base::TrimSpace(text));
  if (task.empty()) return base::Fail("a subtask needs a text");
  // The bound counts the level of this host: with a maximum of 2, hosts at depth 0 and 1 may start
  // a subtask and one at depth 2 is refused.
  const int max = MaxDepth();
  if (Depth() >= max) return base::Fail(fmt::format("subtasks nest at most {} deep", LevelsText(max)));

  // The fork reads the parent's session and appends a notice to it: never
  // while a turn of the parent writes it.
  std::unique_lock session_lock(*shared_->SessionMu, std::try_to_lock);
  // The lock is tried, not waited for, so a busy parent gets an error at once. It stays held until
  // return and so covers both the copy and the note appended further down.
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
  auto session = std::make_shared<conv::Session>(conv::NewSession(shared_->Workspace, rt_->Wiring().Model));
  // The copy is taken before the start note is appended, so the child does not read about its own
  // launch. Without a session in the wiring the child begins with the empty one.
  if (rt_->Wiring().Session) {
    session->Model = rt_->Wiring().Session->Model;
    session->Messages = rt_->Wiring().Session->Messages;
    session->History = rt_->Wiring().Session->History;
    session->HasModelContext = rt_->Wiring().Session->HasModelContext;
    ++session->Rewrites;
  }
  rec->Model = session->Model;
  rec->Session = session;
  // The run context derives from Root and not from a turn, because the subtask is meant to go on
  // after the parent's turns end.
  base::Context run_ctx = shared_->Root.WithCancel();
  rec->Cancel = [run_ctx] { run_ctx.Cancel(); };

  auto fwd = std::make_shared<Forwarder>();
  fwd->registry = shared_->Registry;
  fwd->record = rec;
  fwd->run_ctx = run_ctx;
  ag::AgentDefinition def;
  def.Name = std::string(kSubtaskAgent);
  def.Prompt = "";
  const config::WorkMode mode = rt_->Wiring().Mode == config::WorkMode::kAsk ? config::WorkMode::kAsk : config::WorkMode::kAgent;
  ChildPlan plan{def, false, mode, "", rec, "", "", fwd,
                 "You are working on a subtask forked from the conversation above. Do only the subtask, then report "
                 "what you did and found in a short final answer; the main conversation goes on without you."};
  // Building comes before Register, so a child that cannot be built leaves no record behind.
  auto child = BuildChild(plan);
  if (!child) return base::Fail(child.error());
  PK_TRY(shared_->Registry->Register(rec));
  if (options_.Hooks) (void)options_.Hooks->RunSubagentStart(base::Context(), kSubtaskAgent, rec->ID);
  if (rt_->Wiring().Session)
    rt_->Wiring().Session->AppendUser(conv::WrapNote(
        fmt::format("A subtask was started in the background (id {}): {}\nIts report arrives when it finishes.", rec->ID,
                    task)));

  std::string message = "Subtask, forked from the conversation so far:\n\n" + task +
                        "\n\nWork on this subtask only and end with a short report of the result.";
  auto self = shared_from_this();
  // The closure owns the host, child and record, since the worker outlives this call.
  auto body = [self, child = *child, rec, run_ctx, message, fwd] {
    base::Status st = RunChildTurn(*child, run_ctx, message, fwd);
    std::string result = FinalAssistantText(child->Wiring().Session.get());
    self->FinishSubagent(rec->ID, result, st);
    run_ctx.Cancel();
  };
  // The record is already registered here, so it must be finished explicitly or it would stay
  // listed as running.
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
