#include "views/history.h"

#include <unistd.h>

#include <algorithm>
#include <deque>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"

namespace pelkaris::views {

namespace {

// One decoded line, or nothing for a line that is not a JSON string or
// whose text is blank (kept untrimmed otherwise).
std::optional<std::string> DecodeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (base::TrimSpace(line).empty()) return std::nullopt;
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  std::string text = parsed->get<std::string>();
  if (base::TrimSpace(text).empty()) return std::nullopt;
  return text;
}

// The popup's title: a plain one with results, the query quoted without.
std::string SearchTitle(bool any, std::string_view query) {
  if (any) return "Prompt history (enter to use, esc to close)";
  return "No earlier prompt matches “" + tui::SanitizeForTerminal(base::TrimSpace(query)) + "”";
}

void FillSearch(HistorySearch& s, const tui::InputHistory& history, std::string_view query, int columns) {
  const int inner = std::max(20, columns - 4);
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
    item.id = r;
    m.items.push_back(std::move(item));
  }
  s.menu = std::move(m);
  s.query = std::string(query);
}

}  // namespace

PromptHistory::PromptHistory(std::string path) : path_(std::move(path)) {}

std::string PromptHistory::Entry(size_t index) const {
  return index < entries_.size() ? entries_[index] : std::string();
}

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
  if (!text.empty() && (entries_.empty() || entries_.back() != text)) {
    entries_.push_back(std::move(text));
    if (entries_.size() > kHistoryLimit)
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<long>(entries_.size() - kHistoryLimit));
    saved = Save();
  }
  ResetBrowse();
  return saved;
}

base::Status PromptHistory::Save() const {
  if (path_.empty()) return {};
  std::string data;
  for (const auto& e : entries_) {
    std::string line = base::DumpJson(base::Json(e));
    if (line.size() > kHistoryMaxLineBytes) continue;  // reading would skip it: kept in memory only
    data += line;
    data += '\n';
  }
  auto st = base::WriteFileAtomic(path_, data, 0600, 0755);
  if (!st) return base::Fail(std::move(st.error()).Wrap("save prompt history " + path_));
  return {};
}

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

PromptHistory LoadPromptHistory(std::string path) {
  PromptHistory h(std::move(path));
  if (h.path_.empty()) return h;
  auto fd = base::OpenRegularFile(h.path_);
  if (!fd) return h;
  std::deque<std::string> kept;
  std::string line;
  bool overlong = false;  // inside a line past the limit: drop it whole
  char buf[65536];
  auto finish_line = [&] {
    if (!overlong) {
      if (auto text = DecodeLine(line)) {
        kept.push_back(std::move(*text));
        if (kept.size() > kHistoryLimit) kept.pop_front();
      }
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + piece.size() > kHistoryMaxLineBytes) {
          overlong = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) finish_line();
  ::close(*fd);
  h.entries_.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  h.ResetBrowse();
  return h;
}

std::string PromptHistoryPath(const config::HomePaths& paths) {
  std::string root = paths.CliRoot();
  if (root.empty()) return "";
  return root + "/prompt_history";
}

std::string FirstLineCut(std::string_view text, int max_cells) {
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
  const std::string name = key.paste ? std::string() : key.Name();
  if (name == "enter") {
    auto [item, ok] = search.menu.Selected();
    if (ok) input.SetValue(item.id);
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
  input.Update(key);
  FillSearch(search, history, input.Value(), columns);
  return {HistorySearchAction::Kind::kTyped};
}

}  // namespace pelkaris::views
