#include "extensions/agents/tool_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "extensions/agents/definition.h"

namespace pelkaris::extensions::agents {

namespace {

// Keys are lower case with "-" already turned into "_".
const std::map<std::string, std::vector<std::string>, std::less<>>& ToolNameAliases() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"read", {"read_file"}},
      {"write", {"write_file"}},
      {"edit", {"apply_patch", "write_file"}},
      {"bash", {"shell"}},
      {"shell", {"shell"}},
      {"grep", {"grep"}},
      {"glob", {"glob"}},
      {"ls", {"glob"}},
      {"multiedit", {"apply_patch"}},
      {"webfetch", {"web_fetch"}},
      {"websearch", {"web_search"}},
      {"todowrite", {"todo_write"}},
      {"task", {"task"}},
      {"agent", {"task"}},
      {"skill", {"activate_skill"}},
      {"mcp", {"mcp"}},
      // Plan mode is left by our own tools; the name stands for nothing here.
      {"exitplanmode", {}},
  };
  return table;
}

// The subagent tool with a bracketed list of agent types.
const RE2& SubagentToolPattern() {
  static const RE2 re(R"(^(?i:task|agent)\s*\(([^()]*)\)$)");
  return re;
}

bool MatchesSubagent(std::string_view trimmed, std::string* inside = nullptr) {
  std::string group;
  bool ok = RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), SubagentToolPattern(), &group);
  if (ok && inside) *inside = std::move(group);
  return ok;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<std::string> ExpandToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto add = [&out](std::string n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  for (const auto& raw : names) {
    std::string_view e = base::TrimSpace(raw);
    if (e.empty()) continue;
    if (MatchesSubagent(e) || base::EqualFold(e, "agent")) {
      add("task");
      continue;
    }
    std::string lower = base::ToLower(e);
    if (StartsWith(lower, "mcp__")) {
      add("mcp");
      continue;
    }
    std::replace(lower.begin(), lower.end(), '-', '_');
    const auto& table = ToolNameAliases();
    if (auto it = table.find(lower); it != table.end()) {
      for (const auto& t : it->second)
        if (auto tt = base::TrimSpace(t); !tt.empty()) add(std::string(tt));
    } else {
      add(std::move(lower));
    }
  }
  return out;
}

AgentToolEntry ParseAgentToolEntry(std::string_view entry) {
  AgentToolEntry r;
  std::string inside;
  if (!MatchesSubagent(base::TrimSpace(entry), &inside)) return r;
  r.matched = true;
  for (const auto& p : base::Split(inside, ","))
    if (auto t = base::TrimSpace(p); !t.empty()) r.types.emplace_back(t);
  return r;
}

AgentToolFilter BuildAgentToolFilter(const std::vector<std::string>& tools,
                                     const std::vector<std::string>& disallowed) {
  AgentToolFilter f;
  for (const auto& e : tools) {
    auto p = ParseAgentToolEntry(e);
    if (!p.matched) continue;
    if (!f.Allow) f.Allow.emplace();
    if (p.types.empty()) {
      f.Allow->push_back("*");
    } else {
      f.Allow->insert(f.Allow->end(), p.types.begin(), p.types.end());
    }
  }
  for (const auto& e : disallowed) {
    auto p = ParseAgentToolEntry(e);
    if (p.matched) {
      if (p.types.empty()) {
        f.Deny.push_back("*");
      } else {
        f.Deny.insert(f.Deny.end(), p.types.begin(), p.types.end());
      }
      continue;
    }
    auto t = base::TrimSpace(e);
    if (base::EqualFold(t, "agent") || base::EqualFold(t, "task")) f.Deny.push_back("*");
  }
  return f;
}

bool AgentToolFilter::Allows(std::string_view agent_type) const {
  std::string_view t = base::TrimSpace(agent_type);
  for (const auto& d : Deny)
    if (d == "*" || base::EqualFold(d, t)) return false;
  if (!Allow) return true;
  for (const auto& a : *Allow)
    if (a == "*" || base::EqualFold(a, t)) return true;
  return false;
}

std::unique_ptr<tools::ToolRegistry> RegisterAgentTools(const tools::ToolRegistry* reg, const AgentDefinition& def) {
  if (!reg) return nullptr;
  auto allowed_list = ExpandToolNames(def.Tools);
  auto denied_list = ExpandToolNames(def.DisallowedTools);
  std::set<std::string> allowed(allowed_list.begin(), allowed_list.end());
  std::set<std::string> denied(denied_list.begin(), denied_list.end());
  std::vector<std::string> drop;
  for (const auto& name : reg->Names()) {
    // The loader of deferred tools belongs to whatever is left.
    if (name == tools::kLoadToolsName) continue;
    if (denied.count(name) || (!allowed.empty() && !allowed.count(name))) drop.push_back(name);
  }
  return reg->Without(drop);
}

std::string TranslateHookMatcher(std::string_view matcher) {
  std::string m(base::TrimSpace(matcher));
  if (m.empty()) return {};
  if (StartsWith(base::ToLower(m), "mcp__")) return m;
  if (MatchesSubagent(m)) return m;
  auto names = ExpandToolNames({m});
  if (names.size() == 1 && m.find_first_of("|()[]{}*+?.^$\\") == std::string::npos) return names[0];
  static const std::pair<std::string_view, std::string_view> kSwaps[] = {
      {"Bash", "shell"}, {"Read", "read_file"}, {"Write", "write_file"}, {"Edit", "apply_patch"},
      {"Grep", "grep"},  {"Glob", "glob"},      {"Agent", "task"},
  };
  for (auto [from, to] : kSwaps) m = base::ReplaceAll(m, from, to);
  return m;
}

std::optional<config::HookMap> TranslateAgentHooks(const std::optional<config::HookMap>& hooks) {
  if (!hooks || hooks->empty()) return std::nullopt;
  config::HookMap out;
  for (const auto& [event, groups] : *hooks) {
    auto& dst = out[event];
    for (const auto& g : groups) dst.push_back(config::HookGroup{TranslateHookMatcher(g.Matcher), g.Hooks});
  }
  return out;
}

std::shared_ptr<permissions::HookRunner> NewAgentHookRunner(const std::string& work_dir,
                                                            const std::optional<config::HookMap>& hooks) {
  auto translated = TranslateAgentHooks(hooks);
  if (!translated) return nullptr;
  return std::make_shared<permissions::HookRunner>(work_dir, std::move(*translated));
}

}  // namespace pelkaris::extensions::agents
