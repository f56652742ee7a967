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

SubagentOutcome ErrorOutcome(std::string text, std::string id = {}, std::string label = {});

tools::ToolDisplay OtherDisplay(std::string summary, std::string body);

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

  void Detach();

  // True when the parent's sink took the event.
  bool ToParent(agent::AgentEvent ev);

  void Handle(agent::AgentEvent ev);

  void Approval(agent::AgentEvent ev);
};

// Hooks of a child: the parent's gate, minus the prompt hooks, which run
// for the top-level agent only.
class ChildHookGate : public agent::HookGate {
 public:
  explicit ChildHookGate(std::shared_ptr<agent::HookGate> inner) : inner_(std::move(inner)) {}
  agent::HookOutcome PreToolUse(const base::Context& c, std::string_view t, std::string_view a) override;
  agent::HookOutcome PostToolUse(const base::Context& c, std::string_view t, std::string_view a,
                                 std::string_view o) override;
  agent::HookOutcome PostToolUseFailure(const base::Context& c, std::string_view t, std::string_view a,
                                        std::string_view o) override;
  base::Result<std::string> UserPromptSubmit(const base::Context&, std::string_view) override;
  bool HasStopHooks() override;
  base::Result<agent::StopHookOutcome> Stop(const base::Context& c, std::string_view f, bool again) override;
  void StopFailure(const base::Context& c, std::string_view r, std::string_view e) override;
  void PreCompact(const base::Context& c, std::string_view t) override;

 private:
  std::shared_ptr<agent::HookGate> inner_;
};

// A team member's inbox and the lead's overlay over the board.
class BoardInbox : public agent::TeamInbox {
 public:
  BoardInbox(std::shared_ptr<TeamBoard> board, std::string team) : board_(std::move(board)), team_(std::move(team)) {}
  std::pair<int, std::string> Drain(std::string_view recipient) override;
  std::string OverlayForLead() override;

 private:
  std::shared_ptr<TeamBoard> board_;
  std::string team_;
};

// What a child's turn produced: its last answer, with the failure that cut
// it short in brackets, or the failure alone when it produced nothing.
std::pair<std::string, base::Status> ChildResult(const conversation::Session* session, const base::Status& st);

// One turn of a child. A child that throws still ends as a failed run, so
// its record is finished like any other.
base::Status RunChildTurn(agent::AgentRuntime& child, const base::Context& ctx, const std::string& prompt,
                          const std::shared_ptr<Forwarder>& fwd);

std::string CompletedStatus(const std::pair<std::string, base::Status>& r);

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
  // Set: what the child is told of its place instead of the parent's text.
  std::string ExtraContext;
};

}  // namespace pelkaris::teams
