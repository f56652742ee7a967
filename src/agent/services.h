#pragma once
// The services the turn loop calls in other subsystems, as small interfaces
// owned here. Subsystems above this one (extensions, subagents and teams,
// peer sessions) implement them; the permission policy and the hook runner
// are reached through adapters over their own types. Every pointer to a
// service may be null: the turn then skips what the service would do.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/modes.h"
#include "conversation/chat.h"
#include "conversation/message.h"
#include "conversation/session.h"

namespace pelkaris::agent {

// ---- Permissions ----

// Flag bits of PermissionGate::Classify.
inline constexpr uint32_t kMayRunUnasked = 1u << 0;
inline constexpr uint32_t kMayRunInParallel = 1u << 3;

class PermissionGate {
 public:
  virtual ~PermissionGate() = default;
  virtual uint32_t Classify(std::string_view tool, std::string_view arguments) = 0;
  // "allow", "deny" or "ask".
  virtual std::string Decide(std::string_view tool, std::string_view arguments) = 0;
  virtual std::vector<std::string> RuleKeysForCall(std::string_view tool, std::string_view arguments) = 0;
  virtual std::string SuggestRule(std::string_view tool, std::string_view arguments) = 0;
  virtual void RememberSession(std::string_view rule, std::string_view decision) = 0;
  virtual base::Status RememberAllow(std::string_view rule) = 0;
  virtual base::Status RememberDeny(std::string_view rule) = 0;
  // kAsk when none is set.
  virtual config::ApprovalMode CurrentMode() = 0;
  // Whether an always-allow rule may be stored (a bare, persistable
  // command word for Shell rules; not a "(*)" wildcard otherwise).
  virtual bool MayPersistAllow(std::string_view rule) = 0;
  // Whether the work mode permits the call.
  virtual bool AllowedInMode(config::WorkMode mode, std::string_view tool, std::string_view arguments) = 0;
};

// ---- Hooks ----

struct HookOutcome {
  bool Block = false;
  std::string Message;
  std::string UpdatedInput;       // replaces the arguments when not empty
  std::string AdditionalContext;  // appended to the tool result
  std::string PermissionDecision;
  std::string DecisionReason;
  int Ran = 0;  // hooks that ran
};

struct StopHookOutcome {
  int Ran = 0;
  bool Block = false;
  std::string Reason;
};

class HookGate {
 public:
  virtual ~HookGate() = default;
  virtual HookOutcome PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view arguments) = 0;
  virtual HookOutcome PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view arguments,
                                  std::string_view content) = 0;
  virtual HookOutcome PostToolUseFailure(const base::Context& ctx, std::string_view tool,
                                         std::string_view arguments, std::string_view content) = 0;
  // Extra context for the prompt, or the error that blocks it.
  virtual base::Result<std::string> UserPromptSubmit(const base::Context& ctx, std::string_view prompt) = 0;
  // Whether any Stop hook is configured.
  virtual bool HasStopHooks() = 0;
  virtual base::Result<StopHookOutcome> Stop(const base::Context& ctx, std::string_view final_text,
                                             bool already_continued) = 0;
  virtual void StopFailure(const base::Context& ctx, std::string_view reason, std::string_view error_text) = 0;
  virtual void PreCompact(const base::Context& ctx, std::string_view trigger) = 0;
};

// ---- Skills ----

class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  // At most two skill names, best first, for the task text, the files read
  // so far and the prompt builder's first setting.
  virtual std::vector<std::string> SuggestForTask(std::string_view task, const std::vector<std::string>& read_paths,
                                                  std::string_view setting) = 0;
  // The skill's body.
  virtual base::Result<std::string> Activate(std::string_view name) = 0;
  // An error (shown to the model) when the model may not load the skill.
  virtual base::Status ModelMayActivate(std::string_view name) = 0;
};

struct PendingSkill {
  std::string Name;
  std::string Body;
  std::string Reason;  // the note before the skill; empty: the user asked for it
};

// The note before a skill an agent definition names for itself.
inline std::string AgentSkillReason(std::string_view agent_name, std::string_view skill) {
  return "The agent definition \"" + std::string(agent_name) + "\" loads the " + std::string(skill) + " skill.";
}

// ---- Subagents, teams and peer sessions ----

// What the subagent, team, message and agent-listing tools need of the
// agent they act for (launching subagents, resolving and reaching message
// recipients, listing agents). The subagent runner implements it and sets
// it on each runtime; a tool reaches it through the call's binding
// (CallBindingOf(ctx)->Runtime->Links), never through state of its own.
class AgentLinks {
 public:
  virtual ~AgentLinks() = default;
};

// What a child run spent on one model call, for its parent to count.
struct ChildUsage {
  std::string Model;
  conversation::Usage Usage;
  double Cost = 0;
  bool Known = false;  // the cost is known (the model has prices)
};

// What subagents leave for their parent. AppendNotes adds the notes of
// finished ones to the session as one user message and returns how many it
// added; TakeChildUsage hands over what the children spent since the last
// call (the children post it from their own threads; the parent adds it
// on its own).
class SubagentNotes {
 public:
  virtual ~SubagentNotes() = default;
  virtual size_t AppendNotes(conversation::Session& session) = 0;
  virtual std::vector<ChildUsage> TakeChildUsage() = 0;
};

class TeamInbox {
 public:
  virtual ~TeamInbox() = default;
  // The waiting messages of the recipient ("lead" for the lead), removed
  // from its inbox: their count and their text for the model.
  virtual std::pair<int, std::string> Drain(std::string_view recipient) = 0;
  // The team summary added to the lead's prompt.
  virtual std::string OverlayForLead() = 0;
};

struct PeerMessage {
  std::string From;
  std::string Subject;
  // Formatted for the model and labelled as coming from another session
  // (never passed off as the user's own words).
  std::string Text;
};

// Messages from other running sessions. Only messages the hub has verified
// (same user, private channel, inbound allowed) are handed out.
class PeerInbox {
 public:
  virtual ~PeerInbox() = default;
  virtual void SetBusy(bool busy) = 0;
  virtual std::vector<PeerMessage> Drain() = 0;
};

}  // namespace pelkaris::agent
