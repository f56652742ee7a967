/*
 * Adapts the permission policy to the PermissionGate interface. Decisions, the current mode and
 * remembered answers live in the shared policy, while rule keys, suggestions and mode checks come
 * from free functions in permissions. The gate itself keeps no answers.
 */
#include "agent/policy_gate.h"

#include "permissions/command_analysis.h"
#include "permissions/rules.h"

namespace pelkaris::agent {

namespace {

class PolicyGate : public PermissionGate {
 public:
  PolicyGate(permissions::PolicyPtr policy, permissions::McpReadOnlyFn read_only)
      : policy_(std::move(policy)), read_only_(std::move(read_only)) {}

  uint32_t Classify(std::string_view tool, std::string_view arguments) override {
    return policy_->Classify(tool, arguments).bits;
  }
  std::string Decide(std::string_view tool, std::string_view arguments) override {
    return policy_->Decide(tool, arguments);
  }
  std::vector<std::string> RuleKeysForCall(std::string_view tool, std::string_view arguments) override {
    // The workspace root is read from the policy on each call, here and in SuggestRule, so keys
    // and suggested rules are worked out against the same root.
    return permissions::RuleKeysForCall(tool, arguments, policy_->WorkspaceRoot());
  }
  std::string SuggestRule(std::string_view tool, std::string_view arguments) override {
    return permissions::SuggestRule(tool, arguments, policy_->WorkspaceRoot());
  }
  void RememberSession(std::string_view rule, std::string_view decision) override {
    policy_->RememberSession(std::string(rule), std::string(decision));
  }
  base::Status RememberAllow(std::string_view rule) override { return policy_->RememberAllow(std::string(rule)); }
  base::Status RememberDeny(std::string_view rule) override { return policy_->RememberDeny(std::string(rule)); }
  config::ApprovalMode CurrentMode() override { return policy_->CurrentMode(); }
  // Tells whether an allow may outlive the session; it stores nothing. The rule has to be a simple
  // shell rule, and neither a catch-all nor tied to running work.
  bool MayPersistAllow(std::string_view rule) override {
    // Job and monitor ids are reused by later sessions: an answer about one
    // running job means nothing there.
    return permissions::IsSimpleShellRule(rule) && !permissions::IsCatchAllKey(rule) &&
           !permissions::IsRunningWorkKey(rule);
  }
  // Checks the mode passed in, not the policy's approval mode, and does not consult remembered
  // rules.
  bool AllowedInMode(config::WorkMode mode, std::string_view tool, std::string_view arguments) override {
    return permissions::ToolAllowedInMode(tool, arguments, mode, read_only_);
  }

 private:
  permissions::PolicyPtr policy_;
  permissions::McpReadOnlyFn read_only_;
};

}  // namespace

std::shared_ptr<PermissionGate> MakePolicyGate(permissions::PolicyPtr policy, permissions::McpReadOnlyFn read_only) {
  // The methods use the policy unchecked, so a missing one yields a null gate.
  if (!policy) return nullptr;
  return std::make_shared<PolicyGate>(std::move(policy), std::move(read_only));
}

}  // namespace pelkaris::agent
