/*
 * Turns the session's services into menus: a builder fills a MenuSpec with rows and hands it to
 * OpenMenu, which puts it into the model. OpenSettingsMenu picks the builder for an action and
 * checks launch.env first, because the tools, permissions, MCP, hooks and agents builders
 * dereference it unchecked. A row's id says what choosing it does: a command line, or "insert:"
 * and the text for the input. Shown text goes through Clean, while ids that name a rule, server or
 * model keep the raw name. MaskServerTarget and its helpers work on text alone and touch no state.
 */
#include "chat/settings_menus.h"

#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "chat/menus.h"
#include "chat/options.h"
#include "config/models.h"
#include "extensions/agents/registry.h"
#include "extensions/mcp/manager.h"
#include "permissions/command_analysis.h"
#include "permissions/describe.h"
#include "permissions/hooks.h"
#include "permissions/policy.h"
#include "tui/text.h"
#include "views/command_list.h"

namespace pelkaris::chat {

namespace {

constexpr std::string_view kApprovalMenuName = "approval";
constexpr std::string_view kApprovalCommand = "/approval ";
constexpr std::string_view kForgetRuleCommand = "/permissions remove";
// One fixed mark for every hidden value, so the menu does not even show how long the value is.
constexpr std::string_view kMasked = "•••";

std::string Clean(std::string_view text) { return tui::SanitizeForTerminal(text); }


// False only when no tool source is set; a source that yields no tools still opens an empty menu.
// The rows carry no id, as there is nothing to run for a tool.
bool OpenToolsMenu(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env->tool_specs) return false;
  MenuSpec spec;
  spec.title = "Tools";
  spec.key_hint = "↑/↓ move · type to filter · esc close";
  for (const tools::ToolSpec& t : env->tool_specs()) {
    tui::MenuItem it;
    it.label = Clean(t.Name);
    it.description = Clean(views::FirstSentence(t.Description));
    it.detail = Clean(views::JoinFields(t.Description));
    spec.items.push_back(std::move(it));
  }
  // Compares the cleaned labels byte by byte, so upper-case names come before lower-case ones.
  std::sort(spec.items.begin(), spec.items.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  OpenMenu(m, std::move(spec));
  return true;
}

// Three fixed rows come first, then the allow rules, then the deny rules, each list in the order
// the policy returns it. The rows are not sorted, which keeps the fixed ones on top.
bool OpenPermissionsMenu(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env->permissions || !env->config) return false;
  const permissions::RuleLists rules = env->permissions->Rules();
  MenuSpec spec;
  spec.title = "Permission rules";
  spec.delete_command = std::string(kForgetRuleCommand);
  spec.key_hint = "↑/↓ move · enter select · del forget a rule · esc close";
  // Captures nothing and takes the model as its argument, so it can outlive this call. It reads
  // the rules again, so a menu reopened after a rule was forgotten no longer lists it.
  spec.reopen = [](ChatModel& mm) { OpenPermissionsMenu(mm); };
  // The braces fill the item by position: label, description, id and then the detail texts.
  spec.items.push_back({"Approval mode", std::string(config::RowOf(env->config->ApprovalMode).description) + " Enter to choose another.",
                        "/approval", "", ""});
  // The id ends in a space so that the rule can be typed directly after the inserted command.
  spec.items.push_back(
      {"Allow a rule", "Type the rule after the command, e.g. Shell(git status)", "insert:/permissions allow ", "", ""});
  spec.items.push_back(
      {"Deny a rule", "Type the rule after the command, e.g. Shell(rm -rf)", "insert:/permissions deny ", "", ""});
  for (const std::string& rule : rules.allow) {
    tui::MenuItem it;
    it.label = Clean(rule);
    // The rule as stored, not the cleaned label: the two can differ, and a command that removes
    // the rule has to name the stored text.
    it.id = rule;
    const std::string what = Clean(permissions::DescribeRule(rule));
    it.description = permissions::IsRiskyRule(rule) ? "⚠ allowed, risky: " + what + " — any such call runs unasked"
                                                    : "allowed: " + what;
    spec.items.push_back(std::move(it));
  }
  for (const std::string& rule : rules.deny) {
    tui::MenuItem it;
    it.label = Clean(rule);
    it.id = rule;
    it.description = "denied: " + Clean(permissions::DescribeRule(rule));
    spec.items.push_back(std::move(it));
  }
  OpenMenu(m, std::move(spec));
  return true;
}

// Works without a context or configuration too, by marking the default configuration's mode as the
// current one.
void OpenApprovalMenu(ChatModel& m) {
  const commands::CommandContext* env = m.launch.env;
  const config::ApprovalMode current =
      env && env->config ? env->config->ApprovalMode : config::DefaultConfig().ApprovalMode;
  MenuSpec spec;
  spec.title = "Approval mode";
  for (const config::ApprovalModeRow& row : config::ApprovalModes()) {
    tui::MenuItem it;
    it.label = std::string(row.menu_name);
    if (row.mode == current) it.label += " ✓";
    it.description = std::string(row.description);
    it.id = std::string(kApprovalCommand) + std::string(row.word);
    spec.items.push_back(std::move(it));
  }
  OpenMenu(m, std::move(spec));
  // Must follow OpenMenu, since it moves the selection in the list that was just opened. The id
  // has to be put together exactly as in the loop above; the tick in the label plays no part.
  m.menu.list.SelectByID(std::string(kApprovalCommand) + std::string(config::WordOf(current)));
}

bool OpenMcpMenu(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env->mcp) return false;
  std::vector<extensions::mcp::McpServerInfo> servers = env->mcp->Servers();
  if (servers.empty()) return false;
  MenuSpec spec;
  spec.title = "MCP servers";
  spec.key_hint = "↑/↓ move · enter reconnect · type to filter · esc close";
  for (const auto& s : servers) {
    tui::MenuItem it;
    it.label = Clean(s.Name);
    // Being connected wins: a failure text still held by a connected server is not shown, neither
    // here nor in the detail below.
    std::string state = s.Connected ? "connected" : !s.Failure.empty() ? "failed" : "not connected";
    it.description = fmt::format("{} · {} · {}", Clean(s.Transport), state, Clean(MaskServerTarget(s.Target)));
    if (!s.Connected && !s.Failure.empty()) it.detail = "failed: " + Clean(s.Failure);
    it.id = "/mcp reconnect " + s.Name;
    spec.items.push_back(std::move(it));
  }
  OpenMenu(m, std::move(spec));
  return true;
}

bool OpenHooksMenu(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env->hooks || env->hooks->Events().empty()) return false;
  MenuSpec spec;
  spec.title = "Hooks";
  spec.key_hint = "↑/↓ move · type to filter · esc close";
  for (const auto& [event, groups] : env->hooks->Events()) {
    for (const config::HookGroup& g : groups) {
      std::string label = event;
      // An empty matcher and "*" both add nothing to the label. A matcher "Shell" on event E gives
      // "E (Shell)".
      if (!g.Matcher.empty() && g.Matcher != "*") label += " (" + g.Matcher + ")";
      for (const config::HookCommand& h : g.Hooks) spec.items.push_back({Clean(label), Clean(h.Command), "", "", ""});
    }
  }
  // The earlier check sees only whether there are events. An event can have no groups, or groups
  // without hooks, and would then leave an empty menu.
  if (spec.items.empty()) return false;
  // Stable, so hooks under the same label keep the order in which their groups list them.
  std::stable_sort(spec.items.begin(), spec.items.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  OpenMenu(m, std::move(spec));
  return true;
}

bool OpenAgentsMenu(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env->agents) return false;
  std::vector<extensions::agents::AgentDefinition> defs = env->agents->List();
  if (defs.empty()) return false;
  MenuSpec spec;
  spec.title = "Agents";
  spec.key_hint = "↑/↓ move · enter asks for one · esc close";
  for (const auto& d : defs) {
    tui::MenuItem it;
    it.label = Clean(d.Name);
    it.description = Clean(views::FirstSentence(d.Description));
    // Uses the cleaned label, unlike the ids that are commands, because this text lands in the
    // input as prose.
    it.id = "insert:Use the " + it.label + " agent to ";
    std::string detail = views::JoinFields(d.Description);
    detail += fmt::format(" · model: {}", d.Model.empty() ? "inherit" : d.Model);
    detail += d.Tools.empty() ? " · tools: all" : " · tools: " + base::Join(d.Tools, ", ");
    if (!d.Source.empty()) detail += " · from " + d.Source;
    // Cleaned once as a whole, which also covers the model, tool and source names appended above.
    it.detail = Clean(detail);
    spec.items.push_back(std::move(it));
  }
  std::sort(spec.items.begin(), spec.items.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  OpenMenu(m, std::move(spec));
  return true;
}

// Without a context the services keep their defaults and the list is built from the built-in
// commands. The pointers are borrowed from the context for the length of this call.
void OpenHelpMenu(ChatModel& m) {
  views::CommandServices services;
  if (m.launch.env) {
    services.commands = m.launch.env->commands.get();
    services.skills = m.launch.env->skills.get();
  }
  MenuSpec spec;
  spec.title = "Commands";
  spec.key_hint = "↑/↓ move · type to filter · enter puts it in the input · esc close";
  for (const views::CommandEntry& e : views::CommandList(commands::ListedCommands(), &services)) {
    tui::MenuItem it;
    it.label = Clean(e.name);
    it.description = Clean(e.description);
    std::string text = e.insert_text;
    // Makes sure a space follows, so arguments can be typed at once: "/model" becomes "/model ",
    // and a text already ending in a space stays as it is.
    if (text.empty() || !text.ends_with(' ')) text += ' ';
    it.id = "insert:" + Clean(text);
    // Bare /help is this menu: its own row shows the help text instead.
    if (e.name == "/help") it.id = "/help all";
    it.detail = Clean(e.name);
    spec.items.push_back(std::move(it));
  }
  OpenMenu(m, std::move(spec));
}

// Looks for the words anywhere in the name, ignoring case: "API_KEY" and "--authToken" match, and
// so does "author" through "auth". A match too many only hides a harmless value.
bool SecretName(std::string_view name) {
  std::string n = base::ToLower(name);
  for (std::string_view w : {"key", "token", "secret", "password", "passwd", "auth", "credential"})
    if (n.find(w) != std::string::npos) return true;
  return false;
}

// An environment-style name: upper-case letters, digits and "_".
bool VariableName(std::string_view name) {
  // Without this an empty name would pass the loop. "--=x" has one once its dashes are stripped.
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string MaskUrl(std::string_view url) {
  std::string out;
  size_t scheme = url.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  out.append(url.substr(0, host_start));
  std::string_view rest = url.substr(host_start);
  // The fragment goes first, so that a "/", "?" or "@" inside it is not mistaken for a part of the
  // address.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A query may follow the host without a path, hence both characters. With neither, the position
  // is npos and the whole rest is the authority.
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // The last "@" counts, so a user part that itself contains one is dropped whole: "a@b@host"
  // leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out.append(authority);
  if (authority_end == std::string_view::npos) return out;
  rest = rest.substr(authority_end);
  size_t q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::vector<std::string> pairs = base::Split(rest.substr(q + 1), "&");
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    size_t eq = pairs[i].find('=');
    // Splits at the first "=", so "t=ab=c" becomes "t=•••" with nothing of the value left.
    out += eq == std::string::npos ? pairs[i] : pairs[i].substr(0, eq + 1) + std::string(kMasked);
  }
  return out;
}

}  // namespace


std::string MaskServerTarget(std::string_view target) {
  std::vector<std::string> words = base::Fields(target);
  if (words.size() == 1 && words[0].find("://") != std::string::npos) return MaskUrl(words[0]);
  // Carries a secret-named option over to the word after it: "run --token abc --port 80" becomes
  // "run --token ••• --port 80". A following word that starts with "-" is read as the next option
  // instead.
  bool mask_next = false;
  for (std::string& w : words) {
    if (mask_next && !w.starts_with('-')) {
      w = std::string(kMasked);
      mask_next = false;
      continue;
    }
    mask_next = false;
    // Comes before the "=" test, because a URL's query can contain "=" and would be cut in the
    // wrong place.
    if (w.find("://") != std::string::npos) {
      w = MaskUrl(w);
      continue;
    }
    size_t eq = w.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string_view name = std::string_view(w).substr(0, eq);
      std::string_view bare = name;
      while (bare.starts_with('-')) bare.remove_prefix(1);
      // "--api-key=abc" becomes "--api-key=•••" and "HOME=/x" becomes "HOME=•••", while
      // "--port=80" stays. Both names are views into w, so they must not be used after this
      // assignment.
      if (SecretName(bare) || VariableName(bare)) w = w.substr(0, eq + 1) + std::string(kMasked);
      continue;
    }
    if (w.starts_with('-')) {
      std::string_view bare = w;
      while (bare.starts_with('-')) bare.remove_prefix(1);
      mask_next = SecretName(bare);
    }
  }
  return base::Join(words, " ");
}

// Callable directly, so it checks the context itself rather than relying on OpenSettingsMenu.
bool OpenModelPicker(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->config || env->config->Models.empty()) return false;
  const config::Config& cfg = *env->config;
  MenuSpec spec;
  spec.title = "Model";
  spec.key_hint = "↑/↓ move · type to filter · enter switches · esc close";
  const std::string optimize = cfg.Auto.OptimizeFor.empty() ? std::string(config::optimize_modes::kBalance)
                                                            : cfg.Auto.OptimizeFor;
  spec.items.push_back({"Auto", "routes each request to a fitting model (optimizing for " + Clean(optimize) + ")",
                        "/model auto", "", ""});
  // config::Config::Models is an ordered map: names come sorted.
  for (const auto& [name, entry] : cfg.Models) {
    tui::MenuItem it;
    it.label = Clean(name);
    it.description = ModelDescription(name, entry);
    it.id = "/model " + name;
    spec.items.push_back(std::move(it));
  }
  const std::string active = cfg.ActiveDisplayName();
  // Has to equal one of the row ids built above: "/model auto" when routing is on, else "/model "
  // and the raw name.
  const std::string select = "/model " + (config::IsAutoModel(active) ? std::string("auto") : active);
  OpenMenu(m, std::move(spec));
  m.menu.list.SelectByID(select);
  return true;
}

bool OpenSettingsMenu(ChatModel& m, commands::BareAction action) {
  if (!m.launch.env) return false;
  using A = commands::BareAction;
  switch (action) {
    case A::kToolsMenu:
      return OpenToolsMenu(m);
    case A::kPermissionsMenu:
      return OpenPermissionsMenu(m);
    case A::kApprovalMenu:
      OpenApprovalMenu(m);
      return true;
    case A::kMcpMenu:
      return OpenMcpMenu(m);
    case A::kHooksMenu:
      return OpenHooksMenu(m);
    case A::kModelPicker:
      return OpenModelPicker(m);
    case A::kAgentsMenu:
      return OpenAgentsMenu(m);
    case A::kHelpMenu:
      OpenHelpMenu(m);
      return true;
    case A::kEffortMenu:
      OpenEffortMenu(m);
      return true;
    case A::kFooterMenu:
      OpenFooterMenu(m, "");
      return true;
    default:
      return false;
  }
}

}  // namespace pelkaris::chat
