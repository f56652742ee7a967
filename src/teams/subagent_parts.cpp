/*
 * Links a child's run to whoever started or watches it. RunChildTurn hands each event of the run
 * to a Forwarder, which tries the parent's callback first; progress pings and approval requests
 * can fall back to the registry's event queue. When the turn ends, ChildResult and CompletedStatus
 * turn the session's last text and the run's error into a result and a status word. The hook gate
 * and the inbox are thin adapters over objects they are given.
 */
#include "teams/subagent_parts.h"

namespace pelkaris::teams::subagent_parts {

SubagentOutcome ErrorOutcome(std::string text, std::string id, std::string label) {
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

// ToParent holds the same mutex during the callback, so a Detach from another thread waits for a
// call in progress, and no later event reaches the parent.
void Forwarder::Detach() {
  std::lock_guard lk(mu);
  parent = nullptr;
}

bool Forwarder::ToParent(agent::AgentEvent ev) {
  std::lock_guard lk(mu);
  // Background is read anew for each event, so a run that goes to the background midway changes
  // route at its next event. The registry's mutex is taken inside mu here; taking them in the
  // opposite order elsewhere could deadlock.
  if (!parent || registry->With(record, [](const SubagentRecord& r) { return r.Background; })) return false;
  try {
    parent(std::move(ev));
  } catch (...) {
    // A failing front end never stops the child.
  }
  // Also reached when the callback threw: the event counts as delivered and callers try no other
  // route.
  return true;
}

void Forwarder::Handle(agent::AgentEvent ev) {
  if (ev.Kind == agent::kinds::kPermission) return Approval(std::move(ev));
  if (ev.Kind == agent::kinds::kAskUser || ev.Kind == agent::kinds::kPassword) {
    // Picked before ev is moved away below. A question that cannot reach the parent is not queued
    // for the viewer but answered at once with an empty string.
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
  // Passed as a copy, because a refused ping is still needed for Publish.
  if (!ToParent(ping)) registry->Publish(std::move(ping));
}

void Forwarder::Approval(agent::AgentEvent ev) {
  auto reply = ev.ApprovalReply;
  size_t n = ev.Approvals.size();
  ev.Source = record->ID;
  ev.Label = registry->With(record, [](const SubagentRecord& r) { return r.Title(); });
  if (ToParent(ev)) return;
  if (registry->Attached()) {
    // The viewer answers on the reply channel; an ended run denies.
    if (registry->PublishWait(ev, run_ctx)) return;
  }
  // One denial per requested approval: three requests with no parent and no viewer get three
  // "deny" answers.
  if (reply) (void)reply->TrySend(DenyAllDecisions(n));
}

// An error survives only when there is no text. With text "Half done" and error "timeout", the
// result is "Half done", a blank line and "(the run ended early: timeout)", with a success status.
std::pair<std::string, base::Status> ChildResult(const conversation::Session* session, const base::Status& st) {
  std::string text = FinalAssistantText(session);
  if (st) return {text, {}};
  if (text.empty()) return {std::string(), st};
  return {text + "\n\n(the run ended early: " + st.error().message() + ")", {}};
}

// Exceptions become a failed status, so callers handle one kind of failure. The callback's own
// copy of fwd keeps the forwarder alive as long as the callback exists.
base::Status RunChildTurn(agent::AgentRuntime& child, const base::Context& ctx, const std::string& prompt,
                          const std::shared_ptr<Forwarder>& fwd) {
  try {
    return child.RunUserTurn(ctx, conversation::NewUserMessage(prompt),
                             [fwd](agent::AgentEvent ev) { fwd->Handle(std::move(ev)); });
  } catch (const std::exception& e) {
    return base::Fail(std::string("the subagent failed: ") + e.what());
  } catch (...) {
    return base::Fail("the subagent failed");
  }
}

// Takes ChildResult's pair: a run cut short with some text is "completed", and so is a successful
// run without text.
std::string CompletedStatus(const std::pair<std::string, base::Status>& r) {
  return !r.second && r.first.empty() ? std::string(status::kError) : std::string(status::kCompleted);
}

agent::HookOutcome ChildHookGate::PreToolUse(const base::Context& c, std::string_view t, std::string_view a) {
  return inner_->PreToolUse(c, t, a);
}
agent::HookOutcome ChildHookGate::PostToolUse(const base::Context& c, std::string_view t, std::string_view a,
                                              std::string_view o) {
  return inner_->PostToolUse(c, t, a, o);
}
agent::HookOutcome ChildHookGate::PostToolUseFailure(const base::Context& c, std::string_view t, std::string_view a,
                                                     std::string_view o) {
  return inner_->PostToolUseFailure(c, t, a, o);
}
// The prompt hooks run for the top-level agent only.
base::Result<std::string> ChildHookGate::UserPromptSubmit(const base::Context&, std::string_view) {
  return std::string();
}
bool ChildHookGate::HasStopHooks() { return inner_->HasStopHooks(); }
base::Result<agent::StopHookOutcome> ChildHookGate::Stop(const base::Context& c, std::string_view f, bool again) {
  return inner_->Stop(c, f, again);
}
void ChildHookGate::StopFailure(const base::Context& c, std::string_view r, std::string_view e) {
  inner_->StopFailure(c, r, e);
}
void ChildHookGate::PreCompact(const base::Context& c, std::string_view t) { inner_->PreCompact(c, t); }

std::pair<int, std::string> BoardInbox::Drain(std::string_view recipient) {
  auto msgs = board_->DrainInbox(team_, recipient);
  return {static_cast<int>(msgs.size()), FormatTeamInbox(msgs)};
}
std::string BoardInbox::OverlayForLead() { return board_->OverlayForLead(); }

}  // namespace pelkaris::teams::subagent_parts
