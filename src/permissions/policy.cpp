/*
 * Turns stored and in-memory allow and deny rules plus the approval mode into one answer per tool
 * call: allow, ask or deny. Loading parses the rules file into the lists. Decide then turns a call
 * into rule keys, matches them, and adds checks on shell targets, sandboxing and how harmless the
 * call is by its kind. The lists, mode and callbacks sit behind one shared mutex. Callbacks are
 * copied under the lock and run after it is released, and methods ending in Locked expect the
 * caller to hold it. Changes to the persistent lists are made in memory first and then saved.
 */
#include "permissions/policy.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "permissions/command_analysis.h"
#include "shell/diagnostics.h"
#include "shell/sandbox.h"
#include "shell/shell_select.h"

namespace pelkaris::permissions {

namespace {

// Member lookup that prefers the exact key, then one that differs in case.
const base::Json* FindKeyFold(const base::Json& obj, std::string_view key) {
  if (const base::Json* exact = base::Find(obj, key)) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

// A missing or null key gives an empty list, but a wrong type fails the whole load. A malformed
// deny list therefore can't quietly load as fewer denies.
base::Result<std::vector<std::string>> RuleList(const base::Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const base::Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Fail(fmt::format("\"{}\" is not a list of rules", key), base::codes::kInvalid);
  for (const auto& item : *v) {
    if (!item.is_string()) return base::Fail(fmt::format("\"{}\" holds a rule that is not text", key), base::codes::kInvalid);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A checker that is the project's own executable (node_modules/.bin/tsc)
// is outside input like any program the project ships: the call that would
// start it is not safe by its kind.
bool StartsProjectProgram(std::string_view tool, std::string_view args_json, const std::string& root) {
  // Of the lsp operations only diagnostics can start a checker. The name is trimmed and lowercased
  // first, so " Diagnostics " counts too.
  if (tool == "lsp") {
    if (base::ToLower(base::TrimSpace(base::GetString(DecodeArgsObject(args_json), "operation"))) != "diagnostics")
      return false;
  } else if (tool != "diagnostics") {
    return false;
  }
  return !shell::ProjectCheckerPrograms(root, args_json).empty();
}

// Keeps the order in which rules were added. Remembering a rule twice leaves one entry, in memory
// and in the saved file.
void AppendUnique(std::vector<std::string>& list, const std::string& rule) {
  if (std::find(list.begin(), list.end(), rule) == list.end()) list.push_back(rule);
}

}  // namespace

PermissionPolicy::PermissionPolicy(config::ApprovalMode mode, std::string path)
    : path_(std::move(path)), mode_(mode) {}

// The setters lock exclusively because readers copy these functions under a shared lock. A reader
// that took its copy earlier may still be running the old callback after this returns, so whatever
// it captures must outlive that call.
void PermissionPolicy::SetMcpReadOnly(McpReadOnlyFn fn) {
  std::unique_lock lk(mu_);
  mcp_read_only_ = std::move(fn);
}
void PermissionPolicy::SetSandboxEnabled(SandboxEnabledFn fn) {
  std::unique_lock lk(mu_);
  sandbox_enabled_ = std::move(fn);
}
void PermissionPolicy::SetInWorkspace(InWorkspaceFn fn) {
  std::unique_lock lk(mu_);
  in_workspace_ = std::move(fn);
}
void PermissionPolicy::SetWorkspaceRoot(WorkspaceRootFn fn) {
  std::unique_lock lk(mu_);
  workspace_root_ = std::move(fn);
}
void PermissionPolicy::SetShellProgram(ShellProgramFn fn) {
  std::unique_lock lk(mu_);
  shell_program_ = std::move(fn);
}

base::Result<PolicyPtr> LoadPermissionPolicy(const std::string& path, config::ApprovalMode mode) {
  auto policy = std::make_shared<PermissionPolicy>(mode, path);
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means a fresh start with no rules. The result of the first save is
    // ignored, so a place that can't be written still yields a working policy in memory.
    if (text.error().Is(base::codes::kNotFound)) {
      (void)policy->Save();
      return policy;
    }
    return base::Fail(text.error().Wrap("read permission rules"));
  }
  auto json = base::ParseJson(*text);
  if (!json) return base::Fail(json.error().Wrap("permission rules " + path));
  if (!json->is_object())
    return base::Fail(fmt::format("permission rules {}: not a JSON object", path), base::codes::kInvalid);
  auto allow = RuleList(*json, "allow");
  if (!allow) return base::Fail(allow.error().Wrap("permission rules " + path));
  auto deny = RuleList(*json, "deny");
  if (!deny) return base::Fail(deny.error().Wrap("permission rules " + path));

  // Both lists are normalized before the load check sees a rule, so the check and the later
  // duplicate tests work on one spelling. The flag records that memory now differs from the file.
  bool changed = false;
  for (auto* list : {&*allow, &*deny}) {
    for (auto& rule : *list) {
      std::string n = NormalizeRule(rule);
      if (n != rule) {
        rule = std::move(n);
        changed = true;
      }
    }
  }
  // A dropped rule never takes effect and is only kept for reporting. A risky one is reported but
  // stays in force. The private lists are filled without the lock because no other thread has the
  // policy yet.
  for (auto& rule : *allow) {
    if (!KeepAllowRuleOnLoad(rule)) {
      policy->dropped_.push_back(rule);
      continue;
    }
    if (IsRiskyRule(rule)) policy->risky_.push_back(rule);
    policy->allow_.push_back(rule);
  }
  policy->deny_ = std::move(*deny);
  // The file is rewritten only if a rule was respelled or dropped. A failed write is ignored, as
  // the cleaned lists in memory are what decisions use.
  if (changed || !policy->dropped_.empty()) (void)policy->Save();
  return policy;
}

// The caller holds mu_. Only the persistent lists are written; session answers and run rules end
// with the policy object.
std::string PermissionPolicy::SerializeLocked() const {
  base::Json j = base::Json::object();
  j["allow"] = allow_;
  j["deny"] = deny_;
  return base::DumpJson(j, 2) + "\n";
}

base::Status PermissionPolicy::WriteFile(const std::string& text) const {
  if (path_.empty()) return base::Fail("these permission rules have no file to save to", base::codes::kInvalid);
  auto st = base::WriteFileAtomic(path_, text, 0644);
  if (!st) return base::Fail(st.error().Wrap("save permission rules"));
  return {};
}

// The text is built under the lock and written after its release, so a slow disk doesn't hold up
// permission checks on other threads.
base::Status PermissionPolicy::Save() const {
  std::string text;
  {
    std::shared_lock lk(mu_);
    text = SerializeLocked();
  }
  return WriteFile(text);
}

// Calling this counts as showing the rules: the list is recorded next to the rules file, and a
// second call returns nothing. With risky rules A and B the record is "A\nB". If C joins them at a
// later load the texts differ, and all three are returned, not just C. A failed write means they
// are returned again next time.
std::vector<std::string> PermissionPolicy::NewRiskyRules() const {
  std::vector<std::string> risky;
  {
    std::shared_lock lk(mu_);
    risky = risky_;
  }
  if (path_.empty()) return risky;
  std::string ack = path_ + std::string(kRiskyAckSuffix);
  std::string joined = base::Join(risky, "\n");
  auto shown = base::ReadFile(ack);
  // A missing record matters only when there is something to show. With no risky rules and no
  // record, there is nothing to write or remove.
  if ((shown && *shown == joined) || (!shown && joined.empty())) return {};
  // With no risky rules left the old record is removed, so a rule that comes back later is shown
  // again instead of matching stale text.
  if (joined.empty()) {
    ::unlink(ack.c_str());
  } else {
    (void)base::WriteFileAtomic(ack, joined, 0600);
  }
  return risky;
}

void PermissionPolicy::RememberSession(const std::string& rule, const std::string& decision) {
  // A session answer was given for one call: it covers that call's own
  // targets, never every target of a kind.
  if (IsCatchAllKey(rule)) return;
  std::unique_lock lk(mu_);
  // A later answer for the same rule replaces the earlier one, so a session deny can become an
  // allow and the reverse.
  session_[rule] = decision;
}

base::Status PermissionPolicy::RememberAllow(const std::string& rule) {
  if (!IsValidRule(rule))
    return base::Fail(fmt::format("not a valid permission rule: \"{}\"", rule), base::codes::kInvalid);
  {
    std::unique_lock lk(mu_);
    AppendUnique(allow_, rule);
  }
  // The block above must end first: Save locks mu_ again, and a shared_mutex can't be locked twice
  // by one thread. If the save fails the rule still applies in memory, and the error says only
  // that it was not stored.
  return Save();
}

base::Status PermissionPolicy::RememberDeny(const std::string& rule) {
  {
    std::unique_lock lk(mu_);
    AppendUnique(deny_, rule);
  }
  return Save();
}

// Removes the exact text from both lists, so the caller needn't know which one held it. An unknown
// rule is no error and still causes a save. Session and run rules are untouched.
base::Status PermissionPolicy::Forget(const std::string& rule) {
  {
    std::unique_lock lk(mu_);
    std::erase(allow_, rule);
    std::erase(deny_, rule);
  }
  return Save();
}

// Run rules are the last ones consulted, in CheckLocked, and are not saved. Duplicates are
// harmless there, since the first match ends the search.
void PermissionPolicy::AllowForRun(const std::string& rule) {
  std::unique_lock lk(mu_);
  run_.push_back(rule);
}

RuleLists PermissionPolicy::Rules() const {
  std::shared_lock lk(mu_);
  return RuleLists{allow_, deny_};
}

config::ApprovalMode PermissionPolicy::CurrentMode() const {
  std::shared_lock lk(mu_);
  return mode_;
}

void PermissionPolicy::SetMode(config::ApprovalMode mode) {
  std::unique_lock lk(mu_);
  mode_ = mode;
}

std::vector<std::string> PermissionPolicy::DroppedRules() const {
  std::shared_lock lk(mu_);
  return dropped_;
}

std::vector<std::string> PermissionPolicy::RiskyRules() const {
  std::shared_lock lk(mu_);
  return risky_;
}

PolicyPtr PermissionPolicy::CloneForMode(config::ApprovalMode mode) const {
  // No path is passed, so a clone's saves fail and it can't overwrite the parent's rules file.
  // Only the source needs locking, because the clone is not shared yet.
  auto clone = std::make_shared<PermissionPolicy>(mode);
  std::shared_lock lk(mu_);
  clone->allow_ = allow_;
  clone->deny_ = deny_;
  clone->mcp_read_only_ = mcp_read_only_;
  clone->sandbox_enabled_ = sandbox_enabled_;
  clone->in_workspace_ = in_workspace_;
  clone->workspace_root_ = workspace_root_;
  clone->shell_program_ = shell_program_;
  return clone;
}

std::string PermissionPolicy::WorkspaceRoot() const {
  WorkspaceRootFn fn;
  {
    std::shared_lock lk(mu_);
    // The callback runs after the lock is released. It may do slow work or call back into this
    // policy, and locking mu_ again on the same thread would be undefined behaviour.
    fn = workspace_root_;
  }
  return fn ? fn() : std::string();
}

ShellRunContext PermissionPolicy::ShellContext() const {
  ShellProgramFn shell;
  SandboxEnabledFn sandbox;
  {
    std::shared_lock lk(mu_);
    shell = shell_program_;
    sandbox = sandbox_enabled_;
  }
  // Both values are worked out per call, so turning the sandbox on or off affects the next shell
  // line without reloading the policy.
  ShellRunContext ctx;
  ctx.shell = shell ? shell() : shell::DetectShell();
  ctx.git_config_protected = sandbox && sandbox();
  return ctx;
}

// Aliases are other spellings of the same target. They can widen a deny but not an allow: an allow
// rule has to match the main key, while a deny matching any spelling is enough.
bool PermissionPolicy::Matches(const std::string& rule, const RuleKey& key, const std::string& root,
                               bool for_deny) const {
  std::string r = NormalizeRulePaths(rule, root);
  if (RuleMatches(r, key.key)) return true;
  if (!for_deny) return false;
  for (const auto& alias : key.deny_aliases)
    if (RuleMatches(r, alias)) return true;
  return false;
}

// The caller holds mu_ and has resolved root beforehand, since WorkspaceRoot takes the lock
// itself. Yolo mode answers before any deny is looked at.
PermissionPolicy::Verdict PermissionPolicy::CheckLocked(const RuleKey& key, const std::string& root) const {
  if (mode_ == config::ApprovalMode::kYolo) return {std::string(kAllow), false};
  // Denies first, whatever the order of the session map: no allow, however
  // it was given, outweighs a deny that names the same call.
  for (const auto& [rule, decision] : session_)
    if (decision == kDeny && Matches(rule, key, root, true)) return {std::string(kDeny), true};
  for (const auto& rule : deny_)
    if (Matches(rule, key, root, true)) return {std::string(kDeny), true};
  // An answer stored under exactly this key comes before session patterns that also match it, so
  // the most specific answer wins over map order.
  if (auto it = session_.find(key.key); it != session_.end()) return {it->second, true};
  // Matching denies have already returned above, so a decision found here is not a deny.
  for (const auto& [rule, decision] : session_)
    if (Matches(rule, key, root, false)) return {decision, true};
  for (const auto& rule : allow_)
    if (Matches(rule, key, root, false)) return {std::string(kAllow), true};
  for (const auto& rule : run_)
    if (Matches(rule, key, root, false)) return {std::string(kAllow), true};
  // No rule matched, so the mode decides, and by_rule stays false. Decide relies on that flag to
  // let harmless calls through in allowlist mode while still honouring explicit denies.
  if (mode_ == config::ApprovalMode::kAllowlist) return {std::string(kDeny), false};
  return {std::string(kAsk), false};
}

// A call with several keys is allowed only if each key is. Otherwise a deny outweighs an ask, and
// an ask outweighs an allow. No keys at all means ask. The caller holds mu_.
PermissionPolicy::Verdict PermissionPolicy::CheckKeysLocked(const std::vector<RuleKey>& keys,
                                                            const std::string& root) const {
  if (keys.empty()) return {std::string(kAsk), false};
  if (mode_ == config::ApprovalMode::kYolo) return {std::string(kAllow), false};
  bool ask = false, deny = false;
  for (const auto& k : keys) {
    Verdict v = CheckLocked(k, root);
    // A deny from the mode is only noted, because a later key may be denied by a rule. In
    // allowlist mode, with a first key nothing matches and a second one a deny rule names, the
    // result must carry by_rule true, or Decide could still allow the call as harmless.
    if (v.decision == kDeny) {
      if (v.by_rule) return v;
      deny = true;
    } else if (v.decision != kAllow) {
      ask = true;
    }
  }
  if (deny) return {std::string(kDeny), false};
  if (ask) return {std::string(kAsk), false};
  return {std::string(kAllow), true};
}

PermissionPolicy::Verdict PermissionPolicy::CheckDetailed(const RuleKey& key) const {
  // The root is fetched before locking, as WorkspaceRoot takes mu_ too.
  std::string root = WorkspaceRoot();
  std::shared_lock lk(mu_);
  return CheckLocked(key, root);
}

std::string PermissionPolicy::Check(const RuleKey& key) const { return CheckDetailed(key).decision; }

std::string PermissionPolicy::CheckKeys(const std::vector<RuleKey>& keys) const {
  std::string root = WorkspaceRoot();
  std::shared_lock lk(mu_);
  return CheckKeysLocked(keys, root).decision;
}

std::string PermissionPolicy::CheckKeys(const std::vector<std::string>& keys) const {
  std::vector<RuleKey> k;
  for (const auto& s : keys) k.push_back(RuleKey{s, {}});
  return CheckKeys(k);
}

bool PermissionPolicy::ReadOutsideWorkspace(std::string_view tool, std::string_view args_json) const {
  if (tool != kReadFileTool) return false;
  InWorkspaceFn fn;
  {
    std::shared_lock lk(mu_);
    fn = in_workspace_;
  }
  // Without the callback, or with a blank path, the read is not counted as outside. The fn result
  // is negated because it reports paths that are inside.
  if (!fn) return false;
  std::string path(base::TrimSpace(base::GetString(DecodeArgsObject(args_json), "path")));
  return !path.empty() && !fn(path);
}

ToolFlags PermissionPolicy::Classify(std::string_view tool, std::string_view args_json) const {
  ToolFlags flags;
  if (tool == kMcpTool) {
    McpReadOnlyFn ro;
    {
      std::shared_lock lk(mu_);
      ro = mcp_read_only_;
    }
    flags = McpToolFlags(DecodeArgsObject(args_json), ro);
  } else {
    flags = ToolFlagTable(tool);
  }
  // Only the safe bit is cleared and the other flags survive. The cast is needed because ~ widens
  // its operand to int.
  if (ReadOutsideWorkspace(tool, args_json)) flags.bits &= static_cast<uint8_t>(~kFlagSafe);
  // The search for project checkers runs only for a call that still counts as safe, so other tools
  // don't pay for it.
  if (flags.Has(kFlagSafe) && StartsProjectProgram(tool, args_json, WorkspaceRoot()))
    flags.bits &= static_cast<uint8_t>(~kFlagSafe);
  return flags;
}

// Tells whether the call would run confined. Each doubt answers false: no callback, sandbox off,
// arguments that don't parse, or a field of the wrong type. Decide then falls back to its stricter
// paths.
bool PermissionPolicy::SandboxedShellAllowed(std::string_view tool, std::string_view args_json) const {
  if (tool != kShellTool) return false;
  SandboxEnabledFn enabled;
  {
    std::shared_lock lk(mu_);
    enabled = sandbox_enabled_;
  }
  if (!enabled || !enabled()) return false;
  auto parsed = base::ParseJson(args_json);
  if (!parsed || !parsed->is_object()) return false;
  const base::Json* command = base::Find(*parsed, "command");
  const base::Json* shell_id = base::Find(*parsed, "shell_id");
  const base::Json* unsandboxed = base::Find(*parsed, "unsandboxed");
  if ((command && !command->is_string() && !command->is_null()) ||
      (shell_id && !shell_id->is_string() && !shell_id->is_null()) ||
      (unsandboxed && !unsandboxed->is_boolean() && !unsandboxed->is_null()))
    return false;
  if (unsandboxed && unsandboxed->is_boolean() && unsandboxed->get<bool>()) return false;
  // A non-blank shell_id is enough, whatever the command holds, so neither the empty-command test
  // nor the host-only test applies to it.
  if (!base::TrimSpace(base::GetString(*parsed, "shell_id")).empty()) return true;
  std::string cmd(base::TrimSpace(base::GetString(*parsed, "command")));
  if (cmd.empty()) return false;
  return !shell::HostOnlyPattern(cmd);
}

// Rules are compared in normalized form but returned as stored. The opening parenthesis in the
// prefix keeps a longer kind that starts with the same letters out. A copy is returned so that
// callers can match without holding mu_.
std::vector<std::string> PermissionPolicy::DenyRules(std::string_view kind) const {
  std::string prefix = std::string(kind) + "(";
  std::vector<std::string> out;
  std::shared_lock lk(mu_);
  for (const auto& rule : deny_)
    if (NormalizeRule(rule).starts_with(prefix)) out.push_back(rule);
  for (const auto& [rule, decision] : session_)
    if (decision == kDeny && NormalizeRule(rule).starts_with(prefix)) out.push_back(rule);
  return out;
}

// Builds the arguments a real call of this tool would carry and derives the keys the same way, so
// a path is judged here as Decide would judge the call. It takes no lock, and with no deny rules
// it skips building keys.
bool PermissionPolicy::PathDenied(std::string_view tool, std::string_view path, const std::vector<std::string>& denies,
                                  const std::string& root) const {
  if (denies.empty() || base::TrimSpace(path).empty()) return false;
  base::Json args{{"path", std::string(path)}};
  for (const auto& key : RuleKeysForCallDetailed(tool, base::DumpJson(args), root))
    for (const auto& rule : denies)
      if (Matches(rule, key, root, true)) return true;
  return false;
}

bool PermissionPolicy::ReadDenied(std::string_view path) const {
  return PathDenied(kReadFileTool, path, DenyRules("Read"), WorkspaceRoot());
}

bool PermissionPolicy::ReadDeniedReal(std::string_view real_path) const {
  auto denies = DenyRules("Read");
  // This runs for every file of a search, so it leaves before touching the root or the file system
  // when nothing is denied.
  if (denies.empty()) return false;
  std::string root = WorkspaceRoot();
  std::string real_root;
  {
    std::lock_guard lk(real_root_mu_);
    // The resolved root is reused until the root changes. It has its own mutex so that resolving
    // links doesn't block rule checks.
    if (root_seen_ != root || real_root_.empty()) {
      std::error_code ec;
      // The weak form accepts a root whose last parts don't exist yet. On any other failure the
      // root is used as given.
      auto r = std::filesystem::weakly_canonical(root.empty() ? std::filesystem::path(".") : std::filesystem::path(root), ec);
      root_seen_ = root;
      real_root_ = ec ? root : r.string();
    }
    real_root = real_root_;
  }
  // Keyed as read_file keys it: relative to the root (in both of its
  // spellings), and absolute.
  RuleKey key{"Read(" + NormalizeKeyPath(real_path, root) + ")", {}};
  // If root /w is a link to /data/w, the real path /data/w/a lies below the root only in this
  // spelling. Without it a relative deny rule would miss the file.
  key.deny_aliases.push_back("Read(" + NormalizeKeyPath(real_path, real_root) + ")");
  key.deny_aliases.push_back("Read(" + AbsoluteKeyPath(real_path, root) + ")");
  for (const auto& rule : denies)
    if (Matches(rule, key, root, true)) return true;
  return false;
}

bool PermissionPolicy::WriteDenied(std::string_view path) const {
  return PathDenied(kWriteFileTool, path, DenyRules("Write"), WorkspaceRoot());
}

bool PermissionPolicy::ReadDenyReachesInto(std::string_view folder) const {
  std::string root = WorkspaceRoot();
  for (const auto& rule : DenyRules("Read"))
    if (PathRuleReachesInto(rule, folder, root)) return true;
  return false;
}

namespace {

// Limits the entries one rule's walk visits, counting those that don't match, so a broad pattern
// over a huge tree can't stall the caller.
constexpr size_t kMaxDenyWalkEntries = 20000;

// The existing paths one Read(...) or Write(...) rule names: the path of a
// plain rule, the folder of "dir/**" or "dir/*" (the pattern covers all of
// it), else the files a walk of the fixed part of the pattern finds.
void ExpandDenyRule(const std::string& rule, const std::string& root,
                    const std::function<bool(const std::string&)>& matches, std::vector<std::string>& out) {
  std::string r = NormalizeRule(rule);
  size_t open = r.find('(');
  if (open == std::string::npos || !r.ends_with(")")) return;
  std::string inner(base::TrimSpace(std::string_view(r).substr(open + 1, r.size() - open - 2)));
  // A rule that covers everything names no particular path to list.
  if (inner.empty() || inner == "*") return;
  namespace fs = std::filesystem;
  std::string pattern = AbsoluteKeyPath(inner, root);
  // Links are resolved, so two rules reaching one target give one entry. A path that can't be
  // resolved, such as a dangling link, is kept as written. The root folder is never added.
  auto keep = [&](const fs::path& p) {
    std::error_code ec;
    auto real = fs::canonical(p, ec);
    std::string v = ec ? p.string() : real.string();
    if (v != "/" && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  size_t glob = pattern.find_first_of("*?[");
  std::error_code ec;
  if (glob == std::string::npos) {
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // existing.
    if (fs::symlink_status(pattern, ec).type() != fs::file_type::not_found) keep(pattern);
    return;
  }
  size_t slash = pattern.rfind('/', glob);
  std::string fixed = slash == std::string::npos || slash == 0 ? std::string("/") : pattern.substr(0, slash);
  std::string rest = pattern.substr(slash + 1);
  if (rest == "**" || rest == "*") {
    if (fixed != "/" && fs::is_directory(fixed, ec)) keep(fixed);
    return;
  }
  // A bounded walk below the fixed part; links are not followed.
  if (fixed == "/" || !fs::is_directory(fixed, ec)) return;
  size_t seen = 0;
  for (fs::recursive_directory_iterator it(fixed, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && seen < kMaxDenyWalkEntries; it.increment(ec), ++seen) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (matches(it->path().string())) {
      keep(it->path());
      // A matched folder is listed as a whole, so its contents needn't be visited.
      if (it->is_directory(ec)) it.disable_recursion_pending();
    }
  }
}

}  // namespace

PermissionPolicy::DeniedPaths PermissionPolicy::DeniedPathsNow() const {
  DeniedPaths out;
  std::string root = WorkspaceRoot();
  // Patterns need a root to become absolute, so without one both lists stay empty.
  if (root.empty()) return out;
  auto reads = DenyRules("Read");
  auto writes = DenyRules("Write");
  // Each rule is expanded with a matcher that knows only that rule, so a walk reports what this
  // rule covers. The list is a snapshot: files created afterwards are not in it.
  for (const auto& rule : reads)
    ExpandDenyRule(rule, root, [&](const std::string& p) { return PathDenied(kReadFileTool, p, {rule}, root); },
                   out.read);
  for (const auto& rule : writes)
    ExpandDenyRule(rule, root, [&](const std::string& p) { return PathDenied(kWriteFileTool, p, {rule}, root); },
                   out.write);
  return out;
}

PermissionPolicy::DeniedRead PermissionPolicy::ShellReadsDeniedFile(std::string_view tool, std::string_view args_json,
                                            const std::string& root) const {
  if (tool != kShellTool) return DeniedRead::kNone;
  std::vector<std::string> read_denies = DenyRules("Read");
  std::vector<std::string> write_denies = DenyRules("Write");
  if (read_denies.empty() && write_denies.empty()) return DeniedRead::kNone;
  base::Json args = DecodeArgsObject(args_json);
  ShellReadTargets targets = ReadTargetsOfLine(base::GetString(args, "command"));
  // Operands are relative to the folder the line runs in.
  std::string folder(base::TrimSpace(base::GetString(args, "cwd")));
  // With folder "sub", "a.txt" becomes "sub/a.txt", while "/etc/x" and "~/x" stay as they are
  // because they don't depend on the folder.
  auto in_folder = [&](const std::string& base, const std::string& p) {
    if (base.empty() || p.starts_with("/") || p == "~" || p.starts_with("~/")) return p;
    return base + "/" + p;
  };
  auto read_denied = [&](const std::string& path) { return PathDenied(kReadFileTool, path, read_denies, root); };
  auto write_denied = [&](const std::string& path) { return PathDenied(kWriteFileTool, path, write_denies, root); };
  auto reaches = [&](const std::vector<std::string>& denies, const std::string& dir) {
    for (const auto& rule : denies)
      if (PathRuleReachesInto(rule, dir, root)) return true;
    return false;
  };
  // Uncertainty is only noted, so a later target that is plainly denied can still return kNamed,
  // the stronger answer.
  bool unknown = false;
  if (!read_denies.empty()) {
    for (const auto& operand : targets.operands) {
      std::string path = in_folder(folder, operand);
      if (read_denied(path)) return DeniedRead::kNamed;
      std::error_code ec;
      // Naming a folder that holds a denied file counts as naming the file, even if no rule
      // matches the folder itself.
      if (std::filesystem::is_directory(AbsoluteKeyPath(path, root), ec) && reaches(read_denies, path))
        return DeniedRead::kNamed;
    }
    // These paths are tried both as written and below the line's folder, and a deny on either
    // spelling is enough.
    for (const auto& path : targets.repo_paths)
      if (read_denied(path) || read_denied(in_folder(folder, path))) return DeniedRead::kNamed;
    // A walk may read a denied file among many others: asked, not refused.
    if (targets.walks_folder && reaches(read_denies, folder.empty() ? std::string(".") : folder)) unknown = true;
    if (targets.unknown) unknown = true;
  }
  if (!write_denies.empty()) {
    for (const auto& w : targets.written) {
      std::string path = in_folder(folder, w);
      if (write_denied(path)) return DeniedRead::kNamed;
      std::error_code ec;
      if (std::filesystem::is_directory(AbsoluteKeyPath(path, root), ec) && reaches(write_denies, path))
        return DeniedRead::kNamed;
    }
    // A possible write to a denied path is not certain, so it leads to kUnknown and not to a
    // refusal.
    for (const auto& w : targets.maybe_written)
      if (write_denied(in_folder(folder, w))) unknown = true;
    if (targets.write_unknown) unknown = true;
  }
  return unknown ? DeniedRead::kUnknown : DeniedRead::kNone;
}

bool PermissionPolicy::ShellReadsOutsideWorkspace(std::string_view tool, std::string_view args_json) const {
  if (tool != kShellTool) return false;
  InWorkspaceFn fn;
  {
    std::shared_lock lk(mu_);
    fn = in_workspace_;
  }
  if (!fn) return false;
  base::Json args = DecodeArgsObject(args_json);
  ShellReadTargets targets = ReadTargetsOfLine(base::GetString(args, "command"));
  std::string folder(base::TrimSpace(base::GetString(args, "cwd")));
  for (const auto& operand : targets.operands) {
    // Only what is written as a path: a bare word (a pattern, a name) is
    // read against the folder the line runs in, which is inside.
    if (!operand.starts_with("/") && !operand.starts_with("~") && !operand.starts_with("..")) continue;
    std::string path = folder.empty() || operand.starts_with("/") || operand.starts_with("~")
                           ? operand
                           : folder + "/" + operand;
    // One operand outside is enough. With cwd "sub", "../../x" is tested as "sub/../../x", because
    // judging it against the root alone would give a different place.
    if (!fn(AbsoluteKeyPath(path, WorkspaceRoot()))) return true;
  }
  return false;
}

// The order of the steps is the policy: explicit denies, denied shell targets, confined runs,
// calls safe by kind, allow rules, then the mode. Moving an allow above a deny step would let it
// override that deny.
std::string PermissionPolicy::Decide(std::string_view tool, std::string_view args_json) const {
  const config::ApprovalMode mode = CurrentMode();
  if (mode == config::ApprovalMode::kYolo) return std::string(kAllow);
  std::string root = WorkspaceRoot();
  auto keys = RuleKeysForCallDetailed(tool, args_json, root);
  Verdict v;
  {
    // The lock covers only the key check. The steps below call methods that lock mu_ themselves.
    std::shared_lock lk(mu_);
    v = CheckKeysLocked(keys, root);
  }
  // An explicit deny stands even for a call that is safe by its kind:
  // a Read(secrets/**) deny stops a read.
  if (v.decision == kDeny && v.by_rule) return std::string(kDeny);
  // Deny wins over allow for what a shell line reads and writes too: a
  // line that names a denied path is refused whatever allows it, and one
  // whose targets are only known when it runs is never let through
  // unasked, unless it runs confined: the sandbox mounts over every path
  // the deny rules name, so no spelling reaches them.
  DeniedRead denied = ShellReadsDeniedFile(tool, args_json, root);
  if (denied == DeniedRead::kNamed) return std::string(kDeny);
  bool confined = SandboxedShellAllowed(tool, args_json);
  // In allowlist mode confinement alone is not enough here: a rule must also allow the line.
  if (denied == DeniedRead::kUnknown && confined && (v.decision == kAllow || mode == config::ApprovalMode::kAuto || mode == config::ApprovalMode::kAsk))
    return std::string(kAllow);
  // This comes before the mode's own deny, so a call safe by its kind passes in allowlist mode
  // without a rule.
  if (Classify(tool, args_json).Has(kFlagSafe)) return std::string(kAllow);
  if (v.decision == kDeny) return v.decision;
  // An allow rule settles the call only when no denied target is in doubt. Otherwise it falls
  // through to the end, which asks, or denies in allowlist mode.
  if (v.decision == kAllow && denied == DeniedRead::kNone) return v.decision;
  if (denied == DeniedRead::kNone && (mode == config::ApprovalMode::kAuto || mode == config::ApprovalMode::kAsk)) {
    // A read-only line gets the answer read_file gets for the same files:
    // one naming a path outside the workspace is asked about.
    if (mode == config::ApprovalMode::kAuto && IsSafeCall(tool, args_json, nullptr, ShellContext()) &&
        !ReadOutsideWorkspace(tool, args_json) && !ShellReadsOutsideWorkspace(tool, args_json) &&
        !StartsProjectProgram(tool, args_json, root))
      return std::string(kAllow);
    if (confined) return std::string(kAllow);
  }
  if (mode == config::ApprovalMode::kAllowlist) return std::string(kDeny);
  return std::string(kAsk);
}

std::string Decide(const PermissionPolicy* policy, std::string_view tool, std::string_view args_json) {
  // Without a policy each call is asked about, which agrees with the kAsk mode CurrentMode reports
  // for a null policy.
  if (!policy) return std::string(kAsk);
  return policy->Decide(tool, args_json);
}

config::ApprovalMode CurrentMode(const PermissionPolicy* policy) {
  if (!policy) return config::ApprovalMode::kAsk;
  return policy->CurrentMode();
}

PolicyPtr CloneForMode(const PermissionPolicy* policy, config::ApprovalMode mode) {
  // A null source gives a policy with no rules, callbacks or file, so the result can be used
  // without a null check.
  if (!policy) return std::make_shared<PermissionPolicy>(mode);
  return policy->CloneForMode(mode);
}

}  // namespace pelkaris::permissions
