/*
 * Completes "@" paths: FindMention cuts the token out of the prompt, MentionIndex::Search ranks
 * the candidates against it, and RefreshMentions turns the best into menu rows. MentionKey
 * refreshes after each key it passes to the input, and AcceptMention after it has rewritten the
 * text. RefreshMentions records where the "@" stands, and AcceptMention relies on that position.
 * Prepare fills a folded copy that runs parallel to the candidates, so it has to run again
 * whenever they change.
 */
#include "views/mentions.h"

#include <utf8proc.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.h"
#include "tui/text.h"

namespace pelkaris::views {

namespace {

// Works on code points so that Score compares whole characters, never single bytes of one. ASCII
// takes a short path without decoding; the rest is lower-cased one to one by utf8proc.
std::u32string Fold(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t cp = base::utf8::Decode(s, i, &len);
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    // Moves on by at least one byte, so the loop ends even if a decode reports length 0.
    i += std::max<size_t>(len, 1);
  }
  return out;
}

bool WordBoundary(char32_t c) { return c == '/' || c == '.' || c == '_' || c == '-' || c == ' ' || c == '\t'; }

// Takes the leftmost match for each query character and does not look for a better alignment.
// Example: "ma" in "src/main.cpp" gives 1 + 8 + 2 for the "m" (after a "/", in the last path part)
// and 6 + 2 for the adjacent "a", so 19, less 12 / 10 = 1 for length: 18.
std::optional<int> Score(const std::u32string& q, const std::u32string& c) {
  size_t end = c.size();
  // A folder's closing slash is skipped, otherwise its last part would be empty: in "src/views/"
  // the last part starts at 4.
  if (end > 0 && c[end - 1] == '/') --end;
  size_t base_start = 0;
  for (size_t i = end; i-- > 0;)
    if (c[i] == '/') {
      base_start = i + 1;
      break;
    }
  int score = 0;
  size_t qi = 0;
  long prev = -1;
  for (size_t i = 0; i < c.size() && qi < q.size(); ++i) {
    if (c[i] != q[qi]) continue;
    score += (prev >= 0 && static_cast<long>(i) == prev + 1) ? 6 : 1;
    if (i == 0 || WordBoundary(c[i - 1])) score += 8;
    if (i >= base_start) score += 2;
    prev = static_cast<long>(i);
    ++qi;
  }
  // No match needs its own value because a real match can score below zero: one plain hit in a
  // folder name of a 30-character path gives 1 - 3 = -2.
  if (qi < q.size()) return std::nullopt;
  return score - static_cast<int>(c.size() / 10);
}

bool TopLevel(std::string_view c) {
  if (!c.empty() && c.back() == '/') c.remove_suffix(1);
  return c.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<MentionToken> FindMention(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // Keeps addresses such as "me@host" from opening the list.
  if (at > 0) {
    char before = text[at - 1];
    if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != '\v' && before != '\f')
      return std::nullopt;
  }
  std::string_view token = text.substr(at + 1);
  // A blank ends the mention, which is how the one AcceptMention adds after a file closes the
  // list.
  if (token.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  return MentionToken{at, std::string(token)};
}

std::optional<int> MentionScore(std::string_view query, std::string_view candidate) {
  return Score(Fold(query), Fold(candidate));
}

void MentionIndex::Prepare() {
  folded.clear();
  folded.reserve(candidates.size());
  for (const auto& c : candidates) folded.push_back(Fold(c));
}

std::vector<std::string> MentionIndex::Search(std::string_view query, int limit) const {
  struct Hit {
    int score;
    const std::string* path;
  };
  std::vector<Hit> hits;
  if (query.empty()) {
    // The scores 1 and 0 put folders ahead of files; equal scores then sort by name.
    for (const auto& c : candidates)
      if (TopLevel(c)) hits.push_back({c.ends_with('/') ? 1 : 0, &c});
  } else {
    auto q = Fold(query);
    // Just the counts are compared. Candidates replaced by the same number of others would be
    // scored by their old folded text until Prepare runs.
    const bool ready = folded.size() == candidates.size();
    std::u32string scratch;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!ready) scratch = Fold(candidates[i]);
      if (auto s = Score(q, ready ? folded[i] : scratch)) hits.push_back({*s, &candidates[i]});
    }
  }
  const bool by_length = !query.empty();
  // Paths are unique, so the order is total and only the first `limit`
  // need sorting (a one-letter query matches most of 20,000 paths).
  auto better = [by_length](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (by_length && a.path->size() != b.path->size()) return a.path->size() < b.path->size();
    return *a.path < *b.path;
  };
  // A negative limit counts as 0.
  const size_t keep = std::min(hits.size(), static_cast<size_t>(std::max(limit, 0)));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<long>(keep), hits.end(), better);
  std::vector<std::string> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(*hits[i].path);
  return out;
}

std::vector<std::string> AddMentionFolders(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  out.reserve(files.size() + files.size() / 4);
  std::unordered_set<std::string> seen;
  std::vector<std::string> parents;
  for (const auto& f : files) {
    parents.clear();
    // Walks from the deepest folder outwards and stops at the first one seen, since its parents
    // were added with it. A slash at index 0 ends the walk, so no empty folder name arises and
    // slash - 1 cannot wrap.
    for (size_t slash = f.rfind('/'); slash != std::string::npos && slash > 0; slash = f.rfind('/', slash - 1)) {
      std::string p = f.substr(0, slash);
      if (seen.contains(p)) break;
      parents.push_back(std::move(p));
      if (slash == 0) break;
    }
    // Reversed so outer folders come before inner ones: "a/b/c.cc" then "a/d.cc" gives "a/",
    // "a/b/", "a/b/c.cc", "a/d.cc".
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      seen.insert(*it);
      out.push_back(*it + "/");
    }
    out.push_back(f);
  }
  return out;
}

bool RefreshMentions(MentionPopup& popup, const MentionIndex* index, std::string_view input_text, int columns) {
  const bool was_open = popup.open;
  // Returns was_open, so closing a list that was already closed reports no change.
  auto close = [&] {
    popup.open = false;
    popup.menu = tui::MenuList{};
    return was_open;
  };
  auto found = FindMention(input_text);
  if (!found || !index) return close();
  // A folder already written in full is left out: taking it again would
  // change nothing, and right after it was taken it would sit first, above
  // the contents the user is looking for.
  auto paths = index->Search(found->token, kMentionRows + 1);
  if (found->token.ends_with('/')) std::erase(paths, found->token);
  // One more than kMentionRows was asked for, so a full list still has 8 rows after the erase;
  // without an erase the ninth is cut here.
  if (paths.size() > static_cast<size_t>(kMentionRows)) paths.resize(kMentionRows);
  if (paths.empty()) return close();
  tui::MenuList m;
  m.rich_rows = true;
  m.labels_only = true;
  m.hide_footer = true;
  m.width = columns;
  for (auto& p : paths) {
    tui::MenuItem item;
    // A file name may hold any byte but "/" and NUL: one row, nothing the
    // terminal would act on.
    item.label = "@" + tui::FlattenNewlines(tui::SanitizeForTerminal(p), 0);
    // Moved only after the label was made from it. The id keeps the raw path, which is what goes
    // into the prompt.
    item.id = std::move(p);
    m.items.push_back(std::move(item));
  }
  popup.menu = std::move(m);
  popup.position = found->position;
  popup.open = true;
  return !was_open;
}

void AcceptMention(MentionPopup& popup, const MentionIndex* index, tui::InputBox& input, std::string_view path,
                   int columns) {
  std::string text = input.Value();
  // The text may have changed since the last refresh, so the stored position is checked before it
  // is used.
  if (text.size() < popup.position + 1 || text[popup.position] != '@') return;
  std::string next = text.substr(0, popup.position) + "@" + std::string(path);
  if (!path.ends_with('/')) next += ' ';
  input.SetValue(next);
  popup.open = false;
  // After a folder such as "src/" the token still runs to the end of the text, so this opens the
  // list again with matches for "src/".
  RefreshMentions(popup, index, input.Value(), columns);
}

// The result speaks for the input alone: tab and enter return false even when they rewrote the
// text. Whether the list is still showing is in popup.open.
bool MentionKey(MentionPopup& popup, const MentionIndex* index, tui::InputBox& input, const tui::KeyMsg& key,
                int columns) {
  const std::string name = key.paste ? std::string() : key.Name();
  if (name == "tab" || name == "enter") {
    auto [item, ok] = popup.menu.Selected();
    if (ok) AcceptMention(popup, index, input, item.id, columns);
    return false;
  }
  if (name == "down" || name == "ctrl+n") {
    popup.menu.Move(1);
    return false;
  }
  if (name == "up" || name == "ctrl+p") {
    popup.menu.Move(-1);
    return false;
  }
  if (name == "esc") {
    popup.open = false;
    popup.menu = tui::MenuList{};
    return false;
  }
  // The input goes first because the refresh reads its new text.
  bool used = input.Update(key);
  RefreshMentions(popup, index, input.Value(), columns);
  return used;
}

}  // namespace pelkaris::views
