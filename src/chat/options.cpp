/*
 * Turns settings into popup lists under the chat input and steps the two modes that have cycle
 * keys. An opener reads the configuration, builds a menu whose row ids are command lines, and
 * hands it to ShowOptionList, which records the list's name and takes the focus. OptionListKey
 * then moves the cursor, or closes the list and submits the chosen id through RunRow. The lists
 * share m.menu with command completion, so is_completion and option_list tell which of them is
 * showing. The mode setters skip the lists: they write the configuration, pass the value on and
 * then save one key.
 */
#include "chat/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/runtime.h"
#include "base/strings.h"
#include "chat/completion.h"
#include "chat/turn_api.h"
#include "commands/settings_commands.h"
#include "commands/settings_save.h"
#include "commands/web_backends.h"
#include "config/models.h"
#include "permissions/policy.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

// Names kept in m.menu.option_list while a list is up; CloseOptionList empties it.
// RefreshWebBackendList compares against them before it redraws, so two lists must not share a
// name.
constexpr std::string_view kEffortList = "effort";
constexpr std::string_view kFooterList = "footer";
constexpr std::string_view kSearchList = "search";
constexpr std::string_view kFetchList = "fetch";

// The trailing blanks matter: row ids are made by plain appending, so "/effort " and "low" give
// "/effort low".
constexpr std::string_view kEffortCommand = "/effort ";
constexpr std::string_view kFooterToggleCommand = "/footer toggle ";
constexpr std::string_view kFooterResetCommand = "/footer reset";

constexpr int kEffortLabelWidth = 12;
constexpr int kFooterLabelWidth = 40;
constexpr int kFooterPageSize = 12;
constexpr int kWebLabelWidth = 24;

struct EffortRow {
  std::string_view label;
  std::string_view level;  // as /effort takes it
  std::string_view description;
};
constexpr EffortRow kEffortRows[] = {
    {"Auto", "auto", "each model's own setting"},
    {"Low", "low", "quick answers, little reasoning"},
    {"Medium", "medium", "a balance of speed and depth"},
    {"High", "high", "the most thorough reasoning, slowest"},
};

// The order here is the row order of the search list, and it is used twice: once for the rows that
// switch, once for the rows that enter a key.
constexpr std::string_view kSearchBackends[] = {"auto", "searxng", "brave", "firecrawl", "duckduckgo"};

struct FetchRow {
  std::string_view name;
  std::string_view label;
  std::string_view description;
};
constexpr FetchRow kFetchRows[] = {
    {"auto", "auto", "Firecrawl when it is set up, else direct"},
    {"direct", "Direct", "read pages with a plain HTTP request"},
    {"firecrawl", "Firecrawl", "read pages through Firecrawl (needs a key or a server)"},
};


// The name is cleared along with the focus, so a late status message no longer finds a list to
// refresh. The rows themselves stay in m.menu.list until something replaces them.
void CloseOptionList(ChatModel& m) {
  m.menu.option_list.clear();
  m.focus = FocusState::kInput;
  m.input.Focus();
  ResizeInput(m);
}

// Shows `list` under the input as the option list `name`, on the row
// `select_id` when there is one.
void ShowOptionList(ChatModel& m, std::string_view name, tui::MenuList list, const std::string& select_id) {
  list.width = ContentWidth(m.width);
  // The cursor gets its fallback row before the lookup by id, and the scrolling is settled last,
  // when the final row is known.
  list.cursor = 0;
  list.SelectByID(select_id);
  list.EnsureVisible();
  m.menu.list = std::move(list);
  // Completion uses the same menu and the same focus state; without this reset the popup would
  // pass for a completion list and RefreshWebBackendList would ignore it.
  m.menu.is_completion = false;
  m.menu.option_list = std::string(name);
  m.focus = FocusState::kPopupList;
  m.input.Focus();
  ResizeInput(m);
}

// The result may refer to `fallback`, so the caller's object has to outlive every use of the
// returned reference.
const config::Config& ConfigOrDefault(const ChatModel& m, config::Config& fallback) {
  if (m.launch.env && m.launch.env->config) return *m.launch.env->config;
  fallback = config::DefaultConfig();
  return fallback;
}

tui::MenuList WebSearchList(const config::Config& cfg, const std::string& status) {
  tui::MenuList list;
  list.title = "Web search back end";
  list.body = tui::SanitizeForTerminal(commands::DescribeWebBackends(cfg));
  // A blank status adds no line, so the list looks complete before any credit check has answered.
  if (!base::TrimSpace(status).empty()) list.body += "\n" + tui::SanitizeForTerminal(status);
  list.rich_rows = true;
  list.label_width = kWebLabelWidth;
  const std::string current = cfg.SearchBackend();
  for (std::string_view name : kSearchBackends) {
    tui::MenuItem it;
    it.label = commands::SearchBackendLabel(name);
    if (name == current) it.label += " ✓";
    it.description = commands::SearchBackendHint(name);
    if (commands::BackendTakesKey(name))
      it.description += cfg.BackendKey(name).first.empty() ? " · no key yet" : " · key set";
    it.id = "/search " + std::string(name);
    list.items.push_back(std::move(it));
  }
  list.items.push_back({"Test search", "run a sample search with the current back end", "/search test", "", ""});
  // Key rows come after the test row, in a second pass. With five back ends the test is row 6 and
  // the key rows start at row 7. Their ids have the form "/search key NAME", which differs from
  // the "/search NAME" that switches.
  for (std::string_view name : kSearchBackends) {
    if (!commands::BackendTakesKey(name)) continue;
    std::string label = commands::SearchBackendLabel(name);
    list.items.push_back({"Enter " + label + " key", "store a key for " + label + " without switching to it",
                          "/search key " + std::string(name), "", ""});
  }
  return list;
}

tui::MenuList WebFetchList(const config::Config& cfg) {
  tui::MenuList list;
  list.title = "Reading web pages";
  list.body = tui::SanitizeForTerminal(commands::DescribeWebBackends(cfg));
  list.rich_rows = true;
  list.label_width = kWebLabelWidth;
  // The setting as chosen ("auto" when blank), not what it resolves to, so
  // the mark stays on the row the user picked.
  std::string chosen = base::ToLower(base::TrimSpace(cfg.WebFetch.empty() ? cfg.WebCrawl : cfg.WebFetch));
  // An empty WebFetch falls back to WebCrawl, and the text is trimmed and lowercased before it is
  // compared with the row names: WebFetch "" with WebCrawl " Firecrawl " marks the "firecrawl"
  // row.
  if (chosen.empty()) chosen = "auto";
  for (const auto& row : kFetchRows) {
    tui::MenuItem it;
    it.label = std::string(row.label) + (row.name == chosen ? " ✓" : "");
    it.description = std::string(row.description);
    it.id = "/fetch " + std::string(row.name);
    list.items.push_back(std::move(it));
  }
  return list;
}

// Builds the id of the row to select. It has to spell the id just as WebSearchList and
// WebFetchList do, or the current choice would not be found.
std::string WebListSelection(const config::Config& cfg, std::string_view which) {
  if (which == kSearchList) return "/search " + cfg.SearchBackend();
  std::string chosen = base::ToLower(base::TrimSpace(cfg.WebFetch.empty() ? cfg.WebCrawl : cfg.WebFetch));
  return "/fetch " + (chosen.empty() ? std::string("auto") : chosen);
}

// Gives 1 to 9 for a plainly typed digit and 0 for anything else, the key "0" included. Pasted
// text does not count, so pasting "3" puts it in the input instead of running a row.
int TypedDigit(const tui::KeyMsg& key) {
  if (key.key != tui::Key::kRune || key.ctrl || key.alt || key.paste || key.text.size() != 1) return 0;
  return key.text[0] >= '1' && key.text[0] <= '9' ? key.text[0] - '0' : 0;
}

tui::Cmd RunRow(ChatModel& m, const tui::MenuItem& row) {
  // The list closes before the command runs, because the command may open a list again, as a
  // footer toggle does; closing afterwards would shut the new one.
  CloseOptionList(m);
  if (!row.id.starts_with('/')) return {};
  m.input.SetValue("");
  return SubmitPrompt(m, row.id);
}

std::string SaveWarning(const commands::CommandContext& env, std::string_view key) {
  return commands::SaveChangedSettings(env, {std::string(key)});
}

}  // namespace

std::string CycleApprovalMode(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->config) return {};
  // The mode's table row names its successor, so the order of the cycle is data and not code here.
  const config::ApprovalMode next = config::RowOf(env->config->ApprovalMode).next;
  env->config->ApprovalMode = next;
  // The policy is shared with the running turn: its own setter locks.
  if (env->permissions) env->permissions->SetMode(next);
  // Saving passes just the key's name along with env, so the new value must already be in the
  // configuration at this point.
  const std::string warning = SaveWarning(*env, "approval_mode");
  return commands::WithWarning(
      fmt::format("Approval mode: {} ({} changes it)", config::RowOf(next).menu_name, kApprovalModeKey), warning);
}

std::string SetWorkMode(ChatModel& m, config::WorkMode mode) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->config) return {};
  env->config->WorkMode = mode;
  // A running turn keeps its mode; the next one starts in the new mode.
  if (!m.busy) ApplySettingsToRuntime(m);
  return SaveWarning(*env, "work_mode");
}

std::string CycleWorkMode(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  // Checked here although SetWorkMode checks too: the configuration is read on the next line, and
  // without one the notice has to be empty.
  if (!env || !env->config) return {};
  const config::WorkMode next = config::RowOf(env->config->WorkMode).next;
  const std::string warning = SetWorkMode(m, next);
  return commands::WithWarning(fmt::format("Work mode: {} (shift+tab changes it)", config::RowOf(next).label), warning);
}

FocusNotifier NewFocusNotifier(std::string_view setting) {
  FocusNotifier n;
  n.enabled = !base::EqualFold(base::TrimSpace(setting), "off");
  // The terminal counts as focused at the start, but focus_known marks that as an assumption.
  // Descriptor 2 is standard error.
  n.focus_known = false;
  n.focused = true;
  n.out_fd = 2;
  return n;
}

std::string ModelDescription(std::string_view name, const config::ModelEntry& entry) {
  std::string out = fmt::format("{} · {}", config::ModelTierFor(name, entry), entry.Model);
  // A missing or zero price is left out. The :g format drops trailing zeros, so 3.0 and 0.25 read
  // "$3 in / $0.25 out per 1M tokens".
  if (entry.Price && !entry.Price->IsZero())
    out += fmt::format(" · ${:g} in / ${:g} out per 1M tokens", entry.Price->Input, entry.Price->Output);
  return tui::SanitizeForTerminal(out);
}

void OpenEffortMenu(ChatModel& m) {
  config::Config fallback;
  const config::Config& cfg = ConfigOrDefault(m, fallback);
  const std::string current = cfg.Effort;
  // An unset effort is shown as "auto". The same string serves as the id to select and as the test
  // for the check mark, so the two cannot point at different rows. A level outside the table still
  // appears in the title but marks no row.
  const std::string selected = std::string(kEffortCommand) + (current.empty() ? "auto" : current);
  tui::MenuList list;
  list.title = fmt::format("Reasoning effort (now: {})", current.empty() ? "auto" : current);
  list.rich_rows = true;
  list.label_width = kEffortLabelWidth;
  for (const auto& row : kEffortRows) {
    tui::MenuItem it;
    it.id = std::string(kEffortCommand) + std::string(row.level);
    it.label = std::string(row.label) + (it.id == selected ? " ✓" : "");
    it.description = std::string(row.description);
    list.items.push_back(std::move(it));
  }
  ShowOptionList(m, kEffortList, std::move(list), selected);
}

void OpenFooterMenu(ChatModel& m, std::string_view focus_name) {
  config::Config fallback;
  const config::Config& cfg = ConfigOrDefault(m, fallback);
  tui::MenuList list;
  list.title = "Footer segments (enter shows or hides one)";
  list.rich_rows = true;
  list.label_width = kFooterLabelWidth;
  list.page_size = kFooterPageSize;
  for (const std::string& name : commands::FooterSegments()) {
    const bool shown = cfg.Footer.Shows(name);
    tui::MenuItem it;
    // Both prefixes are two columns wide, which keeps the names aligned; the "show all" row
    // carries the same two blanks.
    it.label = (shown ? "✓ " : "  ") + name;
    it.description = fmt::format("{} · {}", shown ? "shown" : "hidden", commands::FooterSegmentDescription(name));
    it.id = std::string(kFooterToggleCommand) + name;
    list.items.push_back(std::move(it));
  }
  list.items.push_back({"  show all", "show every segment again", std::string(kFooterResetCommand), "", ""});
  const std::string select = focus_name.empty() ? std::string() : std::string(kFooterToggleCommand) + std::string(focus_name);
  ShowOptionList(m, kFooterList, std::move(list), select);
}

std::string ParseFooterToggle(std::string_view command) {
  // Splitting into words makes extra blanks harmless. "/footer toggle" alone has two words and
  // gives "".
  std::vector<std::string> words = base::Fields(command);
  if (words.size() == 3 && words[1] == "toggle") return words[2];
  return {};
}

tui::Cmd OpenWebBackendList(ChatModel& m, std::string_view which) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->config || (which != kSearchList && which != kFetchList)) return {};
  const config::Config& cfg = *env->config;
  // The search list opens at once with the last known status; the command returned below brings a
  // newer one later.
  tui::MenuList list = which == kSearchList ? WebSearchList(cfg, m.web_search_status) : WebFetchList(cfg);
  ShowOptionList(m, which, std::move(list), WebListSelection(cfg, which));
  if (which != kSearchList) return {};
  // The credit check is a network call: it runs on a copy, off the loop.
  return tui::Cmd([copy = cfg]() -> tui::Msg {
    return WebSearchStatusMsg{commands::CheckFirecrawlCredits(copy, base::Context::Background())};
  });
}

tui::Cmd OpenOptionListLater(std::string which) {
  return tui::Cmd([which = std::move(which)]() -> tui::Msg { return OpenOptionListMsg{which}; });
}

void RefreshWebBackendList(ChatModel& m) {
  // The status can arrive after the user has closed the list or opened another, and must not bring
  // the search list back.
  if (m.focus != FocusState::kPopupList || m.menu.is_completion || m.menu.option_list != kSearchList) return;
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->config) return;
  std::string keep;
  // The row is remembered by id, so the cursor stays on the same command when the rebuilt text
  // differs.
  if (auto [row, ok] = m.menu.list.Selected(); ok) keep = row.id;
  tui::MenuList list = WebSearchList(*env->config, m.web_search_status);
  ShowOptionList(m, kSearchList, std::move(list), keep);
}

tui::Cmd OptionListKey(ChatModel& m, const tui::KeyMsg& key) {
  const std::string name = key.Name();
  if (name == "esc") {
    CloseOptionList(m);
    return {};
  }
  if (name == "up" || name == "ctrl+p") {
    m.menu.list.Move(-1);
    return {};
  }
  if (name == "down" || name == "ctrl+n") {
    m.menu.list.Move(1);
    return {};
  }
  if (name == "enter") {
    auto [row, ok] = m.menu.list.Selected();
    if (!ok) return {};
    return RunRow(m, row);
  }
  if (int digit = TypedDigit(key); digit > 0) {
    // In a paged list digits count from the first visible row: with offset 12, the key "2" gives 2
    // - 1 + 12 = 13, the fourteenth item. A digit past the last item falls through and is typed.
    int index = digit - 1 + (m.menu.list.page_size > 0 ? std::max(0, m.menu.list.offset) : 0);
    if (index < static_cast<int>(m.menu.list.items.size())) {
      m.menu.list.cursor = index;
      return RunRow(m, m.menu.list.items[static_cast<size_t>(index)]);
    }
  }
  // Typing goes on in the input; the list gives way to it.
  CloseOptionList(m);
  m.input.Update(key);
  RefreshCommandCompletion(m);
  return {};
}


void ApplySettingsToRuntime(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  // Before a runtime exists there is nothing to update. The approval mode is absent here because
  // CycleApprovalMode hands it straight to the policy.
  if (!m.turn.runtime || !env || !env->config) return;
  m.turn.runtime->SetMode(env->config->WorkMode);
  m.turn.runtime->SetEffort(env->config->Effort);
}

}  // namespace pelkaris::chat
