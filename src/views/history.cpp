/*
 * Keeps the submitted prompts with a browse position and a draft, and runs the search popup over
 * them. New prompts go through AddPrompt, which stores, caps, saves and then resets browsing.
 * Opening the popup and typing in it both end in FillSearch, which rebuilds the whole list from
 * the history's Search. A position equal to the entry count means no entry is being browsed.
 */
#include "views/history.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"

namespace pelkaris::views {

namespace {

// The popup's title: a plain one with results, the query quoted without.
std::string SearchTitle(bool any, std::string_view query) {
  if (any) return "Prompt history (enter to use, esc to close)";
  return "No earlier prompt matches “" + tui::SanitizeForTerminal(base::TrimSpace(query)) + "”";
}

// The menu is built afresh and replaces the old one, so no selection carries over from the
// previous query.
void FillSearch(HistorySearch& s, const tui::InputHistory& history, std::string_view query, int columns) {
  const int inner = std::max(20, columns - 4);
  // 80 columns give an inner width of 76 and labels of 68 cells; narrow terminals stop at 20.
  const int label_width = std::max(20, inner - 8);
  auto results = history.Search(query, kHistorySearchLimit);
  tui::MenuList m;
  m.rich_rows = true;
  m.page_size = kHistorySearchPage;
  m.hide_footer = true;
  m.width = columns;
  m.title = SearchTitle(!results.empty(), query);
  for (auto& r : results) {
    tui::MenuItem item;
    // Cleaned before the cut: a tab grows to four blanks, and the width
    // counted must be the width drawn.
    item.label = FirstLineCut(tui::SanitizeForTerminal(r), label_width);
    // The label is cleaned and cut, so the untouched entry travels as the id for Enter to put into
    // the input.
    item.id = r;
    m.items.push_back(std::move(item));
  }
  s.menu = std::move(m);
  s.query = std::string(query);
}

}  // namespace

PromptHistory::PromptHistory(std::vector<std::string> entries, Saver save)
    : entries_(std::move(entries)), save_(std::move(save)) {
  // The oldest entries sit in front and go first: of 520, the first 20 are erased. ResetBrowse
  // must follow, as it takes the position from the final size.
  if (entries_.size() > kHistoryLimit)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(entries_.size() - kHistoryLimit));
  ResetBrowse();
}

std::string PromptHistory::Entry(size_t index) const {
  return index < entries_.size() ? entries_[index] : std::string();
}

// The entry count itself is a valid position, one past the newest; Entry returns an empty string
// there.
void PromptHistory::SetPosition(size_t position) { position_ = std::min(position, entries_.size()); }

void PromptHistory::ResetBrowse() {
  position_ = entries_.size();
  draft_.clear();
}

void PromptHistory::Add(std::string_view prompt) {
  auto st = AddPrompt(prompt);
  last_error_ = st ? std::string() : st.error().message();
}

base::Status PromptHistory::AddPrompt(std::string_view prompt) {
  std::string text(base::TrimSpace(prompt));
  base::Status saved;
  // Only the newest entry is compared, so "a", "b", "a" keeps all three.
  if (!text.empty() && (entries_.empty() || entries_.back() != text)) {
    entries_.push_back(std::move(text));
    if (entries_.size() > kHistoryLimit)
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(entries_.size() - kHistoryLimit));
    // Runs after the cap, so the saver gets at most kHistoryLimit entries.
    if (save_) saved = save_(entries_);
  }
  ResetBrowse();
  return saved;
}

// Each word may occur anywhere and in any order: "git fix" finds "Fix the git hook". A query
// without words matches every entry, so an empty input lists the newest prompts. A limit of 0 or
// less gives nothing.
std::vector<std::string> PromptHistory::Search(std::string_view query, int limit) const {
  std::vector<std::string> words = base::Fields(base::ToLower(query));
  std::vector<std::string> out;
  for (size_t i = entries_.size(); i-- > 0 && static_cast<int>(out.size()) < limit;) {
    const std::string& e = entries_[i];
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    std::string lower = base::ToLower(e);
    bool all = std::all_of(words.begin(), words.end(),
                           [&](const std::string& w) { return lower.find(w) != std::string::npos; });
    if (all) out.push_back(e);
  }
  return out;
}

std::string FirstLineCut(std::string_view text, int max_cells) {
  // Trimmed before the line break is sought, so leading blank lines do not count as the first
  // line.
  std::string_view t = base::TrimSpace(text);
  size_t nl = t.find('\n');
  bool more = nl != std::string_view::npos;
  std::string first(base::TrimSpace(t.substr(0, nl)));
  if (!more) return tui::FitToWidth(first, max_cells);
  // More lines follow: the mark shows there is more, so room is made for it.
  return tui::FitToWidth(first + "…", max_cells);
}

HistorySearch OpenHistorySearch(const tui::InputHistory& history, std::string_view input_text, int columns) {
  HistorySearch s;
  FillSearch(s, history, input_text, columns);
  return s;
}

HistorySearchAction HistorySearchKey(HistorySearch& search, const tui::InputHistory& history, tui::InputBox& input,
                                     const tui::KeyMsg& key, int columns) {
  // A paste gets no name, so it goes to the input and cannot trigger a command.
  const std::string name = key.paste ? std::string() : key.Name();
  if (name == "enter") {
    auto [item, ok] = search.menu.Selected();
    if (ok) input.SetValue(item.id);
    // With no row selected, Enter just closes and leaves the input alone.
    return {ok ? HistorySearchAction::Kind::kAccept : HistorySearchAction::Kind::kClose};
  }
  if (name == "up" || name == "ctrl+p") {
    search.menu.Move(-1);
    return {};
  }
  if (name == "down" || name == "ctrl+n" || name == "ctrl+r") {
    search.menu.Move(1);
    return {};
  }
  if (name == "esc") return {HistorySearchAction::Kind::kClose};
  // The input must take the key first, since the new query is read back from it. kTyped is
  // returned even when the text stayed the same.
  input.Update(key);
  FillSearch(search, history, input.Value(), columns);
  return {HistorySearchAction::Kind::kTyped};
}

}  // namespace pelkaris::views
