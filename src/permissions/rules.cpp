/*
 * Turns a tool call into rule keys that name its targets, matches written rules against such keys,
 * and decides from a flag table and the arguments whether a call is safe or fits a work mode.
 * Shell lines go through CommandNames, patches through PatchPaths, URLs through HostOfURL and
 * paths through AbsoluteSlashPath and Relativize, so one target tends to get one spelling however
 * the call wrote it. RuleMatches compares text only and resolves no path, so a path rule in
 * another spelling matches only after NormalizeRulePaths with the same root. Nothing is stored
 * between calls, but the path functions read the current folder, the home folder and symbolic
 * links, so results can change with the file system.
 */
#include "permissions/rules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/command_analysis.h"
#include "permissions/describe.h"
#include "tools/mcp_names.h"

namespace pelkaris::permissions {

namespace {

// Every flag bit. A bit added to ToolFlagBit has to be added here too, or the tools and mcp calls
// that are granted everything would lack it.
constexpr uint8_t kAllBits = kFlagSafe | kFlagPlan | kFlagAsk | kFlagMisc;

std::string Trimmed(const base::Json& args, std::string_view key) {
  return std::string(base::TrimSpace(base::GetString(args, key)));
}

// The error_code overload keeps a deleted or unreadable working folder from throwing; "/" then
// serves as the root.
std::string CurrentFolder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string("/") : p.string();
}

// Path comparisons below rely on the root having this form: forward slashes, cleaned, and a blank
// root replaced by the process's current folder.
std::string RootOrCwd(std::string_view root) {
  std::string r(base::TrimSpace(root));
  if (r.empty()) r = CurrentFolder();
  return base::CleanPath(base::ReplaceAll(r, "\\", "/"));
}

// Works on text alone, so both arguments must already be cleaned. The test for "/" right after the
// prefix keeps siblings apart: under root "/ws", "/ws/a" gives "a" while "/wsx/a" stays absolute.
std::string Relativize(const std::string& abs, const std::string& root) {
  if (abs == root) return ".";
  // Root "/" needs its own case: the general test below would look for a slash at abs[1] and leave
  // "/etc" absolute.
  if (root == "/") return abs.size() > 1 ? abs.substr(1) : ".";
  if (abs.size() > root.size() && abs.starts_with(root) && abs[root.size()] == '/') return abs.substr(root.size() + 1);
  return abs;
}

// Backslashes are turned first, so "~\x" expands like "~/x". Home expansion comes before the join,
// since "~/x" has no leading slash and would otherwise land under root. "~other/x" is not expanded
// and is taken as relative.
std::string AbsoluteSlashPath(std::string_view path, const std::string& root) {
  std::string p = base::ReplaceAll(base::TrimSpace(path), "\\", "/");
  if (p == "~" || p.starts_with("~/")) p = base::HomeDir() + p.substr(1);
  if (p.empty() || p[0] != '/') p = root + "/" + p;
  return base::CleanPath(p);
}

// Where the path really leads, through the symbolic links of its existing
// part; empty when that cannot be told.
std::string RealSlashPath(const std::string& abs) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, so a file about to be
  // created still gets its real path through a linked parent folder.
  auto real = std::filesystem::weakly_canonical(std::filesystem::path(abs), ec);
  if (ec) return {};
  return base::CleanPath(real.string());
}

// Splits at the first "(" and needs ")" as the last character, so inner may hold parentheses
// itself: "Read(a(1).txt)" gives "Read" and "a(1).txt". "Read()" gives an empty inner. Both views
// point into rule, whose text must outlive them; on false they are left untouched.
bool SplitKindInner(std::string_view rule, std::string_view& kind, std::string_view& inner) {
  size_t open = rule.find('(');
  if (open == std::string_view::npos || rule.size() < open + 2 || rule.back() != ')') return false;
  kind = rule.substr(0, open);
  inner = rule.substr(open + 1, rule.size() - open - 2);
  return true;
}

// Shell-style match of the whole text: "*" any run, "?" one character,
// "[...]" a class ("^" or "!" negates, "a-z" ranges). Only "\" separates,
// so "*" and "?" match "/". A malformed class never matches.
size_t CharLen(std::string_view s, size_t i) {
  size_t len = 0;
  base::utf8::Decode(s, i, &len);
  // A length of zero would stall the loop in GlobMatch, so a byte that decodes to nothing counts
  // as one.
  return len == 0 ? size_t{1} : len;
}

// One pattern element at pat[p] against the character at text[t]; on a
// match, plen and tlen are the bytes consumed.
bool MatchOne(std::string_view pat, size_t p, std::string_view text, size_t t, size_t& plen, size_t& tlen) {
  // Tested before "?" and classes, so that neither can match a backslash in the text.
  if (text[t] == '\\') {
    plen = tlen = 1;
    return pat[p] == '\\';
  }
  char pc = pat[p];
  if (pc == '?') {
    plen = 1;
    tlen = CharLen(text, t);
    return true;
  }
  if (pc == '[') {
    size_t q = p + 1;
    bool negate = q < pat.size() && (pat[q] == '^' || pat[q] == '!');
    if (negate) ++q;
    size_t len = 0;
    char32_t tc = base::utf8::Decode(text, t, &len);
    bool matched = false, first = true;
    // The first member is taken as it is even when it is "]", so "[]a]" accepts "]" or "a".
    while (q < pat.size() && (pat[q] != ']' || first)) {
      first = false;
      size_t l1 = 0;
      char32_t lo = base::utf8::Decode(pat, q, &l1);
      q += l1 ? l1 : 1;
      char32_t hi = lo;
      // A "-" right before the closing "]" makes no range: "[a-]" accepts "a" and "-", while
      // "[a-c]" sets lo to "a" and hi to "c".
      if (q + 1 < pat.size() && pat[q] == '-' && pat[q + 1] != ']') {
        size_t l2 = 0;
        hi = base::utf8::Decode(pat, q + 1, &l2);
        q += 1 + (l2 ? l2 : 1);
      }
      if (tc >= lo && tc <= hi) matched = true;
    }
    // Reaching the end of the pattern means the class was not closed, which fails even when
    // negated. Otherwise matched has to differ from negate: "[!a]" against "b" has matched false
    // and negate true, and passes.
    if (q >= pat.size() || matched == negate) return false;
    plen = q + 1 - p;
    tlen = len ? len : 1;
    return true;
  }
  plen = tlen = 1;
  return pc == text[t];
}

// Shell-style match of the whole text: "*" any run, "?" one character,
// "[...]" a class ("^" or "!" negates, "a-z" ranges). Only "\" separates,
// so "*" and "?" match "/".
bool GlobMatch(std::string_view pat, std::string_view text) {
  // Greedy matching with one point of return: star_p is the last "*" seen, star_t the text
  // position where its run ends. On a mismatch the run grows by one character and matching
  // restarts after the star, without recursion. For "a*c" on "abcc" the run first grows over "b",
  // then the first "c" matches but text is left, so it grows again and the last "c" fits.
  size_t p = 0, t = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pat.size()) {
      if (pat[p] == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      size_t plen = 0, tlen = 0;
      if (MatchOne(pat, p, text, t, plen, tlen)) {
        p += plen;
        t += tlen;
        continue;
      }
    }
    // Without a star to return to the match has failed, and a star's run may not take in a
    // backslash.
    if (star_p == std::string_view::npos || text[star_t] == '\\') return false;
    star_t += CharLen(text, star_t);
    t = star_t;
    p = star_p + 1;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// GlobMatch notices an unclosed class only if it gets that far, so RuleMatches has the whole
// pattern scanned first and refuses the rule. A "]" right after "[" or "[!" is a member, as in
// MatchOne: "[]" is malformed, "[]]" is not.
bool HasMalformedClass(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '[') continue;
    size_t q = i + 1;
    if (q < pat.size() && (pat[q] == '^' || pat[q] == '!')) ++q;
    if (q < pat.size() && pat[q] == ']') ++q;
    while (q < pat.size() && pat[q] != ']') ++q;
    if (q >= pat.size()) return true;
    // Jumps to the end of the class, so a "[" among its members is not taken for a new one.
    i = q;
  }
  return false;
}

// The key comes from the path as written; the spellings found through links go to deny_aliases.
// With root "/ws" and "/ws/link" leading to "/data", the path "link/x" gives the key
// "Read(link/x)" and the aliases "Read(/data/x)" and "Read(/ws/link/x)".
RuleKey PathKey(std::string_view kind, std::string_view path, const std::string& root) {
  std::string abs = AbsoluteSlashPath(path, root);
  RuleKey k{std::string(kind) + "(" + Relativize(abs, root) + ")", {}};
  std::string real = RealSlashPath(abs);
  if (!real.empty() && real != abs) {
    // The root may sit behind a link itself, so the real path is compared with the real root;
    // otherwise a file inside it would look as if it were outside.
    std::string real_root = RealSlashPath(root);
    std::string rel = Relativize(real, real_root.empty() ? root : real_root);
    std::string alias = std::string(kind) + "(" + rel + ")";
    if (alias != k.key) k.deny_aliases.push_back(alias);
    std::string alias_abs = std::string(kind) + "(" + real + ")";
    if (alias_abs != k.key && alias_abs != alias) k.deny_aliases.push_back(alias_abs);
  }
  // Equal texts mean that the path lies outside the root and its key is absolute already.
  if (Relativize(abs, root) != abs) {
    // The absolute spelling too, for deny rules written with one.
    std::string alias_abs = std::string(kind) + "(" + abs + ")";
    k.deny_aliases.push_back(alias_abs);
  }
  return k;
}

// Keeps the first of two equal keys and the order of arrival, which decides what SuggestRule
// offers. Aliases follow from the key's path, so dropping a duplicate loses none.
void AddKey(std::vector<RuleKey>& keys, RuleKey k) {
  for (const auto& e : keys)
    if (e.key == k.key) return;
  keys.push_back(std::move(k));
}

}  // namespace

// Names are compared exactly. A tool without a row, such as shell or write_file, gets no bits, so
// ToolAllowedInMode turns it down in plan and ask mode and IsSafeCall has to judge it by other
// means.
ToolFlags ToolFlagTable(std::string_view tool) {
  struct Row {
    std::string_view name;
    uint8_t bits;
  };
  static constexpr Row kRows[] = {
      {"grep", kAllBits},
      {"glob", kAllBits},
      {"lsp", kAllBits},
      {"task", kAllBits},
      {"read_file", kAllBits},
      {"web_search", kAllBits},
      {"activate_skill", kAllBits},
      {"ask_user", kAllBits},
      {"diagnostics", kAllBits},
      {"web_fetch", kFlagPlan | kFlagAsk | kFlagMisc},
      {"send_message", kFlagPlan | kFlagAsk | kFlagMisc},
      {"memory", kFlagSafe | kFlagPlan | kFlagAsk},
      {"team", kFlagSafe | kFlagPlan | kFlagAsk},
      {"enter_plan_mode", kFlagSafe | kFlagPlan | kFlagAsk},
      {"load_tools", kFlagSafe | kFlagPlan | kFlagAsk},
      {"list_agents", kFlagSafe | kFlagPlan | kFlagAsk},
      {"todo_write", kFlagSafe | kFlagPlan},
      {"write_plan", kFlagSafe | kFlagPlan},
      {"exit_plan_mode", kFlagSafe | kFlagPlan},
      {"exit_worktree", kFlagSafe},
  };
  for (const auto& r : kRows)
    if (r.name == tool) return ToolFlags{r.bits};
  return ToolFlags{};
}

McpCall McpCallArgs(const base::Json& args) {
  // One name per server tool, whichever form the model wrote it in, so a
  // rule on Mcp(files:read) holds for "files/read" and "mcp__files__read".
  std::string server = Trimmed(args, "server");
  // Has to run before the return below, which moves server away.
  std::string tool = tools::SplitMcpToolName(server, Trimmed(args, "tool"));
  return McpCall{base::ToLower(Trimmed(args, "action")), std::move(server), std::move(tool)};
}

ToolFlags McpToolFlags(const base::Json& args, const McpReadOnlyFn& read_only) {
  McpCall call = McpCallArgs(args);
  if (call.action != "call") return ToolFlags{kAllBits};
  // An empty function grants nothing, which is how IsSafeCall, passing nullptr, keeps calls to
  // server tools from counting as safe.
  if (read_only && read_only(call.server, call.tool)) return ToolFlags{kAllBits};
  return ToolFlags{};
}

// Missing parts become "*", so the key stays well formed: server "files" without a tool gives
// "Mcp(files:*)", which IsCatchAllKey takes as broad.
std::string McpRuleKey(const McpCall& call) {
  if (call.action != "call") return std::string(kMcpAnyKey);
  return "Mcp(" + (call.server.empty() ? std::string("*") : call.server) + ":" +
         (call.tool.empty() ? std::string("*") : call.tool) + ")";
}

std::string RuleKindLabel(std::string_view tool) {
  if (tool == kShellTool || tool == kMonitorTool) return "Shell";
  if (tool == kReadFileTool) return "Read";
  if (tool == kApplyPatchTool || tool == kWriteFileTool) return "Write";
  if (tool == kWebFetchTool) return "WebFetch";
  if (tool == kMcpTool) return "Mcp";
  if (tool == kWebSearchTool) return "WebSearch";
  if (tool.empty()) return "Tool";
  std::string out(tool);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string HostOfURL(std::string_view url) {
  std::string t(base::TrimSpace(url));
  if (t.empty()) return {};
  // A bare host gets a scheme, so that one form is left to parse. When "://" first appears later,
  // as in a query, the text before it fails the scheme test below.
  if (t.find("://") == std::string::npos) t = "https://" + t;
  size_t sep = t.find("://");
  std::string_view scheme = std::string_view(t).substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  std::string_view rest = std::string_view(t).substr(sep + 3);
  // "\" ends the authority as "/" does, the way browsers read it.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // The brackets of an IPv6 address are dropped and only a port may follow them: "[::1]:80" gives
  // "::1".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return {};
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      for (char c : authority.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return {};
    }
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || base::HexValue(host[i + 1]) < 0 || base::HexValue(host[i + 2]) < 0) return {};
      c = static_cast<char>(base::HexValue(host[i + 1]) * 16 + base::HexValue(host[i + 2]));
      i += 2;
    }
    // The test sees the decoded character, so "a%2Fb" gives no host rather than one with a slash
    // in it. Decoding is done once: "%2565" becomes "%65" and stays so.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '@') return {};
    out += c;
  }
  out = base::ToLower(out);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string NormalizeRule(std::string_view rule) {
  std::string r(rule);
  if (r.starts_with("Bash(")) r = "Shell(" + r.substr(5);
  std::string_view kind, inner;
  // inner points into r. The new text is complete before it is assigned, so the view is not read
  // after r changes.
  if (SplitKindInner(r, kind, inner) && kind == "WebFetch") r = "WebFetch(" + base::ToLower(inner) + ")";
  return r;
}

// Tries the forms from broad to narrow: equal text or a global star, Kind(*), Kind(pattern), then
// a plain prefix. Wildcards count in the rule only, so the arguments cannot be swapped: the rule
// "Shell(git)" does not match the key "Shell(*)".
bool RuleMatches(std::string_view rule_text, std::string_view key) {
  std::string rule = NormalizeRule(rule_text);
  if (rule == key || rule == "*" || rule == "*:*") return true;
  if (rule.ends_with("(*)")) {
    std::string prefix = rule.substr(0, rule.size() - 3);
    // Every command covers the checks on the jobs that commands started.
    if (prefix == "Shell" && (key.starts_with(std::string(kShellJobKind) + "(") ||
                              key.starts_with(std::string(kMonitorKind) + "(")))
      return true;
    // The "(" keeps kinds with a common beginning apart: "Web(*)" does not cover "WebFetch(x)".
    return key == prefix || key.starts_with(prefix + "(");
  }
  std::string_view kind, inner;
  if (SplitKindInner(rule, kind, inner)) {
    // The minimum length counts the kind and two parentheses, which keeps the index and the cut
    // below in range.
    if (key.size() < kind.size() + 2 || !key.starts_with(kind) || key[kind.size()] != '(' || key.back() != ')')
      return false;
    std::string_view kinner = key.substr(kind.size() + 1, key.size() - kind.size() - 2);
    if (inner == "*") return true;
    // "github:*" accepts "github" and "github:create_issue" but not "githubx:y", since ":" has to
    // follow the name.
    if (inner.ends_with(":*")) {
      std::string_view server = inner.substr(0, inner.size() - 2);
      return kinner == server || (kinner.size() > server.size() && kinner.starts_with(server) &&
                                  kinner[server.size()] == ':');
    }
    // "*.example.com" accepts the domain itself and "a.example.com"; the added dot keeps
    // "myexample.com" out. Other kinds come this way too: "Read(*.go)" matches "src/a.go".
    if (inner.starts_with("*.")) {
      std::string_view domain = inner.substr(2);
      std::string dotted = "." + std::string(domain);
      return kinner == domain || kinner.ends_with(dotted);
    }
    if (inner.find_first_of("*?") != std::string_view::npos) {
      if (HasMalformedClass(inner)) return false;
      return GlobMatch(inner, kinner);
    }
    return kinner == inner;
  }
  // The prefix form, for rules not written as Kind(...): "Web*" covers keys of both WebFetch and
  // WebSearch.
  if (rule.ends_with("*")) return key.starts_with(std::string_view(rule).substr(0, rule.size() - 1));
  return false;
}

base::Json DecodeArgsObject(std::string_view args_json) {
  auto j = base::ParseJson(args_json);
  if (j && j->is_object()) return std::move(*j);
  return base::Json::object();
}

// Takes the same two steps as PathKey, which is what makes a normalized rule and the key of a call
// equal as text.
std::string NormalizeKeyPath(std::string_view path, std::string_view workspace_root) {
  std::string root = RootOrCwd(workspace_root);
  return Relativize(AbsoluteSlashPath(path, root), root);
}

std::string NormalizeRulePaths(std::string_view rule, std::string_view workspace_root) {
  std::string r = NormalizeRule(rule);
  std::string_view kind, inner;
  if (!SplitKindInner(r, kind, inner) || (kind != "Read" && kind != "Write")) return r;
  // A blank path would come out as ".", the root itself, so such a rule is returned with its path
  // untouched.
  if (inner == "*" || base::TrimSpace(inner).empty()) return r;
  return std::string(kind) + "(" + NormalizeKeyPath(inner, workspace_root) + ")";
}

std::string AbsoluteKeyPath(std::string_view path, std::string_view workspace_root) {
  return AbsoluteSlashPath(path, RootOrCwd(workspace_root));
}

bool PathRuleReachesInto(std::string_view rule_text, std::string_view folder, std::string_view workspace_root) {
  std::string rule = NormalizeRule(rule_text);
  std::string_view kind, inner;
  if (!SplitKindInner(rule, kind, inner) || (kind != "Read" && kind != "Write")) return false;
  inner = base::TrimSpace(inner);
  if (inner.empty()) return false;
  if (inner == "*") return true;
  std::string root = RootOrCwd(workspace_root);
  std::string pattern = AbsoluteSlashPath(inner, root);
  // The part of the rule's path before its first wildcard: the folder the
  // pattern reaches into, or the one path a plain rule names.
  size_t glob = pattern.find_first_of("*?[");
  std::string fixed = pattern;
  if (glob != std::string::npos) {
    size_t slash = pattern.rfind('/', glob);
    fixed = slash == std::string::npos || slash == 0 ? std::string("/") : pattern.substr(0, slash);
  }
  // The folder counts under its real path as well, so a rule on the target of a link is seen when
  // the walk starts at the link.
  std::vector<std::string> folders = {AbsoluteSlashPath(folder, root)};
  if (std::string real = RealSlashPath(folders[0]); !real.empty() && real != folders[0]) folders.push_back(real);
  for (const auto& f : folders) {
    if (f == "/" || fixed == f || fixed.starts_with(f + "/")) return true;  // the folder holds what the rule names
    if (glob != std::string::npos && (fixed == "/" || f.starts_with(fixed + "/"))) return true;  // inside its reach
  }
  return false;
}

// Every branch returns at least one key: where a target is missing or cannot be read, the
// catch-all of its kind stands in.
std::vector<RuleKey> RuleKeysForCallDetailed(std::string_view tool, std::string_view args_json,
                                             std::string_view workspace_root) {
  base::Json args = DecodeArgsObject(args_json);
  std::vector<RuleKey> keys;
  if (tool == kShellTool || tool == kMonitorTool) {
    // A check on a job or monitor that is already running starts nothing
    // new: it gets a key of its own, so that allowing it can never read as
    // allowing every command.
    if (std::string mid = Trimmed(args, "monitor_id"); tool == kMonitorTool && !mid.empty())
      return {{std::string(kMonitorKind) + "(" + mid + ")", {}}};
    if (std::string sid = Trimmed(args, "shell_id"); !sid.empty())
      return {{std::string(kShellJobKind) + "(" + sid + ")", {}}};
    for (const auto& name : CommandNames(base::GetString(args, "command"))) AddKey(keys, {"Shell(" + name + ")", {}});
    if (keys.empty()) keys.push_back({std::string(kShellAnyKey), {}});
    return keys;
  }
  std::string root = RootOrCwd(workspace_root);
  if (tool == kReadFileTool) {
    std::string path = Trimmed(args, "path");
    keys.push_back(path.empty() ? RuleKey{std::string(kReadAnyKey), {}} : PathKey("Read", path, root));
    return keys;
  }
  if (tool == kApplyPatchTool) {
    // One key per file of the patch; paths that differ in spelling only, such as "a.txt" and
    // "./a.txt", merge into one.
    for (const auto& p : PatchPaths(base::GetString(args, "patch"))) AddKey(keys, PathKey("Write", p, root));
    if (keys.empty()) keys.push_back({std::string(kWriteAnyKey), {}});
    return keys;
  }
  if (tool == kWriteFileTool) {
    std::string path = Trimmed(args, "path");
    keys.push_back(path.empty() ? RuleKey{std::string(kWriteAnyKey), {}} : PathKey("Write", path, root));
    return keys;
  }
  // Keyed as reading anything, whatever folder the arguments name.
  if (tool == kGlobTool || tool == kGrepTool) return {{std::string(kReadAnyKey), {}}};
  if (tool == kWebFetchTool) {
    std::string host = HostOfURL(base::GetString(args, "url"));
    return {{host.empty() ? std::string(kWebFetchAnyKey) : "WebFetch(" + host + ")", {}}};
  }
  if (tool == kWebSearchTool) return {{"WebSearch(*)", {}}};
  if (tool == kTaskTool) return {{"Task(*)", {}}};
  if (tool == kMcpTool) return {{McpRuleKey(McpCallArgs(args)), {}}};
  return {{RuleKindLabel(tool) + "(*)", {}}};
}

std::vector<std::string> RuleKeysForCall(std::string_view tool, std::string_view args_json,
                                         std::string_view workspace_root) {
  std::vector<std::string> out;
  // The temporary vector lives until the loop ends, so its keys may be moved out.
  for (auto& k : RuleKeysForCallDetailed(tool, args_json, workspace_root)) out.push_back(std::move(k.key));
  return out;
}

std::string SuggestRule(std::string_view tool, std::string_view args_json, std::string_view workspace_root) {
  auto keys = RuleKeysForCall(tool, args_json, workspace_root);
  if (keys.empty()) return RuleKindLabel(tool) + "(*)";
  return keys.front();
}

bool IsCatchAllKey(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty() || k == "*" || k == "*:*") return true;
  std::string_view kind, inner;
  // Outside the Kind(...) form a final star is the prefix form that RuleMatches knows, so "Web*"
  // counts.
  if (!SplitKindInner(k, kind, inner)) return k.ends_with("*");
  static constexpr std::string_view kTargeted[] = {"Shell", "Read", "Write", "WebFetch", "Mcp", kShellJobKind,
                                                   kMonitorKind};
  bool targeted = std::find(std::begin(kTargeted), std::end(kTargeted), kind) != std::end(kTargeted);
  return targeted && inner.find_first_of("*?[") != std::string_view::npos;
}

bool IsRunningWorkKey(std::string_view key) {
  std::string_view kind, inner;
  return SplitKindInner(base::TrimSpace(key), kind, inner) && (kind == kShellJobKind || kind == kMonitorKind);
}

bool IsSafeCall(std::string_view tool, std::string_view args_json, const McpReadOnlyFn&, const ShellRunContext& ctx) {
  base::Json args = DecodeArgsObject(args_json);
  // The mcp tool counts as safe only when it does not call a server tool;
  // read-only server tools are already allowed by their flags.
  ToolFlags flags = tool == kMcpTool ? McpToolFlags(args, nullptr) : ToolFlagTable(tool);
  if (flags.Has(kFlagSafe)) return true;
  // enter_worktree has no row in the flag table and is let through here; in plan and ask mode it
  // still lacks the bit it would need.
  if (tool == "enter_worktree" || tool == "load_tools") return true;
  if (tool == kMonitorTool) return false;
  if (tool != kShellTool) return false;
  if (!Trimmed(args, "shell_id").empty()) return true;
  const base::Json* cmd = base::Find(args, "command");
  return IsReadOnlyShellCommand(cmd && cmd->is_string() ? cmd->get<std::string>() : std::string(), ctx);
}

bool ToolAllowedInMode(std::string_view tool, std::string_view args_json, config::WorkMode mode,
                       const McpReadOnlyFn& read_only) {
  // Unlike IsSafeCall this passes read_only on, so a server tool declared read-only may run in
  // plan and ask mode.
  ToolFlags flags = tool == kMcpTool ? McpToolFlags(DecodeArgsObject(args_json), read_only) : ToolFlagTable(tool);
  switch (mode) {
    case config::WorkMode::kAsk: return flags.Has(kFlagAsk);
    case config::WorkMode::kPlan: return flags.Has(kFlagPlan);
    case config::WorkMode::kAgent: break;
  }
  return true;
}

}  // namespace pelkaris::permissions
