#pragma once
// What the subagent host, the child building and the subtask fork share:
// the texts of a launch, the event forwarder, the child's hook gate and
// team inbox, and the plan one child is built from. Internal to teams.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/hook_gate.h"
#include "base/log.h"
#include "base/strings.h"
#include "teams/board.h"
#include "teams/subagents.h"

namespace pelkaris::teams {

namespace subagent_parts {

namespace conv = conversation;
namespace ag = extensions::agents;

inline constexpr std::string_view kDisplayPrefix = "Subagent ";
// The prompt of a member's turn for messages that came while it worked
// (the turn puts them in front of this).
inline constexpr std::string_view kWaitingMessagesPrompt =
    "Team messages reached you while you were working; they are above. Act on them, and report to the lead "
    "with send_message when you are done.";
inline constexpr std::string_view kPromptLeadIn = "Instructions for your role:\n";
inline constexpr std::string_view kPromptSeparator = "\n\n---\n\nYour task:\n";

// Spellings the model uses for the two most asked-for built-ins.
inline constexpr std::pair<std::string_view, std::string_view> kAgentAliases[] = {
    {"general-purpose", kDefaultAgent}, {"general_purpose", kDefaultAgent}, {"generalist", kDefaultAgent},
    {"browser", "explore"},             {"explorer", "explore"},            {"researcher", "explore"},
};

inline SubagentOutcome ErrorOutcome(std::string text, std::string id = {}, std::string label = {}) {
  SubagentOutcome o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  o.Status = std::string(status::kError);
  o.Text = std::move(text);
  o.IsError = true;
  return o;
}

inline tools::ToolDisplay OtherDisplay(std::string summary, std::string body) {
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
inline std::pair<std::string, base::Status> ChildResult(const conv::Session* session, const base::Status& st) {
  std::string text = FinalAssistantText(session);
  if (st) return {text, {}};
  if (text.empty()) return {std::string(), st};
  return {text + "\n\n(the run ended early: " + st.error().message() + ")", {}};
}

// One turn of a child. A child that throws still ends as a failed run, so
// its record is finished like any other.
inline base::Status RunChildTurn(agent::AgentRuntime& child, const base::Context& ctx, const std::string& prompt,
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

inline std::string CompletedStatus(const std::pair<std::string, base::Status>& r) {
  return !r.second && r.first.empty() ? std::string(status::kError) : std::string(status::kCompleted);
}

}  // namespace subagent_parts

struct SubagentHost::ChildPlan {
  extensions::agents::AgentDefinition Def;
  bool ReadOnly = false;
  config::WorkMode Mode = config::WorkMode::kAgent;
  std::string ModelName;  // what the request or definition asked for; "" inherits
  RecordPtr Record;
  std::string TeamID;
  std::string MemberName;
  std::shared_ptr<subagent_parts::Forwarder> Fwd;
};

}  // namespace pelkaris::teams
