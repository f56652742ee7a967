/*
 * Adapts the hooks runner to the HookGate interface the agent calls. Each call goes straight to
 * the shared runner, and the result comes back as an outcome, an error or plain text, depending on
 * the event. Apart from the runner, the gate holds only a callback for the session id, which it
 * asks anew for each prompt and compaction hook.
 */
#include "agent/hook_gate.h"

#include "base/strings.h"

namespace pelkaris::agent {

namespace {

// Copies field by field, so a field added to HookResult reaches the agent only once it is copied
// here too.
HookOutcome Outcome(const permissions::HookResult& r) {
  HookOutcome o;
  o.Block = r.blocked;
  o.Message = r.messages;
  o.UpdatedInput = r.updated_input;
  o.AdditionalContext = r.additional_context;
  o.PermissionDecision = r.permission_decision;
  o.DecisionReason = r.permission_decision_reason;
  o.Ran = r.ran;
  return o;
}

// Picks the first text that is not blank and returns it trimmed: given "  " and " no network ",
// the result is "no network". The pointers must not be null. If all are blank, the result is
// empty.
std::string FirstText(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (!base::TrimSpace(*t).empty()) return std::string(base::TrimSpace(*t));
  }
  return {};
}

class RunnerGate : public HookGate {
 public:
  RunnerGate(permissions::HookRunnerPtr runner, std::function<std::string()> session_id)
      : runner_(std::move(runner)), session_id_(std::move(session_id)) {}

  HookOutcome PreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) override {
    return Outcome(runner_->RunPreToolUse(ctx, tool, args));
  }
  HookOutcome PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                          std::string_view content) override {
    return Outcome(runner_->RunPostToolUse(ctx, tool, args, content, false));
  }
  HookOutcome PostToolUseFailure(const base::Context& ctx, std::string_view tool, std::string_view args,
                                 std::string_view content) override {
    return Outcome(runner_->RunPostToolUseFailure(ctx, tool, args, content));
  }
  base::Result<std::string> UserPromptSubmit(const base::Context& ctx, std::string_view prompt) override {
    auto r = runner_->RunUserPromptSubmit(ctx, SessionID(), prompt);
    // A block becomes an error, so the caller gets no context text. The decision reason wins over
    // the hook's messages, and the bare sentence is used when both are blank.
    if (r.blocked) {
      std::string why = FirstText({&r.permission_decision_reason, &r.messages});
      return base::Fail(why.empty() ? "a UserPromptSubmit hook blocked the prompt"
                                    : "a UserPromptSubmit hook blocked the prompt: " + why);
    }
    return r.ContextText();
  }
  bool HasStopHooks() override {
    auto it = runner_->Events().find(std::string(permissions::kStop));
    // An event entry with an empty list counts as having no hooks.
    return it != runner_->Events().end() && !it->second.empty();
  }
  base::Result<StopHookOutcome> Stop(const base::Context& ctx, std::string_view final_text,
                                     bool already_continued) override {
    auto r = runner_->RunStop(ctx, final_text, already_continued);
    // Fields are set by position. The first two are both bools, so swapping them would still
    // compile.
    return StopHookOutcome{r.ran, r.blocked,
                           FirstText({&r.permission_decision_reason, &r.messages, &r.additional_context})};
  }
  void StopFailure(const base::Context& ctx, std::string_view reason, std::string_view error_text) override {
    runner_->RunStopFailure(ctx, reason, error_text);
  }
  void PreCompact(const base::Context& ctx, std::string_view trigger) override {
    runner_->RunPreCompact(ctx, SessionID(), trigger);
  }

 private:
  std::string SessionID() const { return session_id_ ? session_id_() : std::string(); }
  permissions::HookRunnerPtr runner_;
  std::function<std::string()> session_id_;
};

}  // namespace

std::shared_ptr<HookGate> MakeHookGate(permissions::HookRunnerPtr runner, std::function<std::string()> session_id) {
  // The gate's methods use the runner unchecked, so without one there is no gate at all, and
  // callers must handle null.
  if (!runner) return nullptr;
  return std::make_shared<RunnerGate>(std::move(runner), std::move(session_id));
}

}  // namespace pelkaris::agent
