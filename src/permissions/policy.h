#pragma once
// The permission policy: the approval mode and every allow and deny rule of
// a running program (persistent rules from the rules file, rules for the
// rest of the session, rules for one headless run), and the decision for
// each tool call.
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/read_gate.h"
#include "config/modes.h"
#include "permissions/rules.h"

namespace pelkaris::permissions {

// Appended to the rules file path for the file of risky rules already shown.
inline constexpr std::string_view kRiskyAckSuffix = ".risky-ack";

struct RuleLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

class PermissionPolicy;
using PolicyPtr = std::shared_ptr<PermissionPolicy>;

// Reads the rules file (creating it when missing). A file that cannot be
// read or decoded is an error and is left as it is. Allow rules that fail
// the load check are dropped (and the file rewritten without them).
base::Result<PolicyPtr> LoadPermissionPolicy(const std::string& path, config::ApprovalMode mode);

class PermissionPolicy : public base::ReadGate {
 public:
  using SandboxEnabledFn = std::function<bool()>;
  using InWorkspaceFn = std::function<bool(std::string_view path)>;
  using WorkspaceRootFn = std::function<std::string()>;
  using ShellProgramFn = std::function<std::string()>;

  // A policy without a rules file (its saves fail).
  explicit PermissionPolicy(config::ApprovalMode mode, std::string path = {});

  // Callbacks; set right after loading, before the policy is shared.
  // Without them no MCP tool is read-only, the sandbox is off, no read
  // counts as outside the workspace, and paths are keyed against the
  // current folder. Without a shell program the detected shell is the one
  // that runs shell lines.
  void SetMcpReadOnly(McpReadOnlyFn fn);
  void SetSandboxEnabled(SandboxEnabledFn fn);
  void SetInWorkspace(InWorkspaceFn fn);
  void SetWorkspaceRoot(WorkspaceRootFn fn);
  void SetShellProgram(ShellProgramFn fn);

  base::Status Save() const;
  // Risky allow rules not yet shown to the user (remembered in a file next
  // to the rules file); empty once shown.
  std::vector<std::string> NewRiskyRules() const;
  // Catch-all keys (IsCatchAllKey) are not remembered.
  void RememberSession(const std::string& rule, const std::string& decision);
  base::Status RememberAllow(const std::string& rule);
  base::Status RememberDeny(const std::string& rule);
  base::Status Forget(const std::string& rule);
  void AllowForRun(const std::string& rule);
  RuleLists Rules() const;
  config::ApprovalMode CurrentMode() const;
  // The live approval mode, as the chat's approval commands change it.
  void SetMode(config::ApprovalMode mode);
  const std::string& Path() const { return path_; }
  std::vector<std::string> DroppedRules() const;
  std::vector<std::string> RiskyRules() const;

  // A copy for a subagent: same persistent rules and callbacks, its own
  // mode, no session or run rules and no file.
  PolicyPtr CloneForMode(config::ApprovalMode mode) const;

  // The decision for one key, and whether a rule made it (rather than the
  // mode's default for keys no rule matches).
  struct Verdict {
    std::string decision;
    bool by_rule = false;
  };
  Verdict CheckDetailed(const RuleKey& key) const;
  std::string Check(const RuleKey& key) const;
  std::string Check(std::string_view key) const { return Check(RuleKey{std::string(key), {}}); }
  std::string CheckKeys(const std::vector<RuleKey>& keys) const;
  std::string CheckKeys(const std::vector<std::string>& keys) const;
  ToolFlags Classify(std::string_view tool, std::string_view args_json) const;
  std::string Decide(std::string_view tool, std::string_view args_json) const;

  bool SandboxedShellAllowed(std::string_view tool, std::string_view args_json) const;
  bool ReadOutsideWorkspace(std::string_view tool, std::string_view args_json) const;

  // The one gate for what deny rules keep from the tools: whether a read
  // (or a write) of path is refused by a Read(...) (or Write(...)) deny
  // rule, persistent or for the session, matched as read_file (write_file)
  // would be, through links too. Every reader of file contents asks it.
  bool ReadDenied(std::string_view path) const override;
  bool ReadDeniedReal(std::string_view real_path) const override;
  bool WriteDenied(std::string_view path) const;
  // Whether a Read(...) deny rule covers something inside folder.
  bool ReadDenyReachesInto(std::string_view folder) const override;
  // The existing paths the deny rules name now (a folder for "dir/**"), for
  // the sandbox to mount over; links resolved.
  struct DeniedPaths {
    std::vector<std::string> read;
    std::vector<std::string> write;
  };
  DeniedPaths DeniedPathsNow() const;

  // Whether a shell line may read what a Read(...) deny rule covers, or
  // write what a Write(...) deny rule covers: it names such a path
  // (kNamed: denied, whatever allow rule matches the line too), or it walks
  // a folder holding one or touches something only known when it runs
  // (kUnknown: never let through unasked by an allow rule or as read-only;
  // let through when it runs confined, since the sandbox mounts over what
  // the rules name).
  enum class DeniedRead { kNone, kUnknown, kNamed };
  DeniedRead ShellReadsDeniedFile(std::string_view tool, std::string_view args_json, const std::string& root) const;
  // Whether a read-only shell line names a path outside the workspace, which
  // read_file would ask about.
  bool ShellReadsOutsideWorkspace(std::string_view tool, std::string_view args_json) const;
  std::string WorkspaceRoot() const;
  // How shell lines will run: the shell, and whether .git/config is kept
  // out of their reach (the sandbox binds it read-only).
  ShellRunContext ShellContext() const;

 private:
  friend base::Result<PolicyPtr> LoadPermissionPolicy(const std::string& path, config::ApprovalMode mode);

  Verdict CheckLocked(const RuleKey& key, const std::string& root) const;
  Verdict CheckKeysLocked(const std::vector<RuleKey>& keys, const std::string& root) const;
  bool Matches(const std::string& rule, const RuleKey& key, const std::string& root, bool for_deny) const;
  // The deny rules of one kind ("Read", "Write"), persistent and session.
  std::vector<std::string> DenyRules(std::string_view kind) const;
  bool PathDenied(std::string_view tool, std::string_view path, const std::vector<std::string>& denies,
                  const std::string& root) const;
  std::string SerializeLocked() const;
  base::Status WriteFile(const std::string& text) const;

  mutable std::shared_mutex mu_;
  // The workspace root with its links resolved, kept for the checks a
  // search makes for every file.
  mutable std::mutex real_root_mu_;
  mutable std::string root_seen_, real_root_;
  std::string path_;
  config::ApprovalMode mode_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::map<std::string, std::string> session_;
  std::vector<std::string> run_;
  std::vector<std::string> dropped_;
  std::vector<std::string> risky_;
  McpReadOnlyFn mcp_read_only_;
  SandboxEnabledFn sandbox_enabled_;
  InWorkspaceFn in_workspace_;
  WorkspaceRootFn workspace_root_;
  ShellProgramFn shell_program_;
};

// The operations that also accept an absent policy.
std::string Decide(const PermissionPolicy* policy, std::string_view tool, std::string_view args_json);
config::ApprovalMode CurrentMode(const PermissionPolicy* policy);
PolicyPtr CloneForMode(const PermissionPolicy* policy, config::ApprovalMode mode);

}  // namespace pelkaris::permissions
