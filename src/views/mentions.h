#pragma once
// @-mention completion: while the prompt ends in "@" and part of a path, a
// list under the input offers matching files and folders of the workspace;
// taking one writes "@path" into the prompt (attaching happens when the
// prompt is sent, not here).
//
// The candidates come from the index the chat builds once per workspace
// root off its loop (chat/mention_files.h); each folder is listed once,
// just before its first file.
//
// The chat owns the focus and the index; MentionPopup is the list's state,
// RefreshMentions / MentionKey / AcceptMention the pure steps over it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/input_box.h"
#include "tui/keys.h"
#include "tui/menu_list.h"

namespace pelkaris::views {

inline constexpr int kMentionRows = 8;

struct MentionToken {
  size_t position = 0;  // byte offset of the "@"
  std::string token;    // what follows it, possibly empty
};
// The mention being typed: the last "@" of the text, at its start or after
// white space, with no blank, tab or line break after it.
std::optional<MentionToken> FindMention(std::string_view text);

struct MentionIndex {
  std::string root;
  // Relative paths with "/" separators; folders end in "/".
  std::vector<std::string> candidates;
  bool from_git = false;
  // The candidates lower-cased as code points, for the per-key search;
  // filled by BuildMentionIndex (or by Search's caller via Prepare).
  std::vector<std::u32string> folded;

  void Prepare();

  // Best first. An empty query lists the top level, folders first.
  std::vector<std::string> Search(std::string_view query, int limit) const;
};

// Each file preceded by its folders not listed before ("a/", "a/b/", ...).
std::vector<std::string> AddMentionFolders(const std::vector<std::string>& files);

// Match score of a query against a path (higher is better); nullopt when
// the query's characters do not all occur in order.
std::optional<int> MentionScore(std::string_view query, std::string_view candidate);

// The list under the input. `open` says whether the chat should give it the
// focus (FocusMentions).
struct MentionPopup {
  bool open = false;
  size_t position = 0;  // of the "@" being completed
  tui::MenuList menu;
};

// Recomputes the list from the input's text over the index of the
// workspace root; without an index the list closes. True when the popup's
// open state changed (the chat relays out).
bool RefreshMentions(MentionPopup& popup, const MentionIndex* index, std::string_view input_text, int columns);

// Replaces everything from the "@" on with "@path" (plus a blank after a
// file), then refreshes: a file closes the list, a folder lists its
// contents. Nothing happens when the text no longer reaches the "@".
void AcceptMention(MentionPopup& popup, const MentionIndex* index, tui::InputBox& input, std::string_view path,
                   int columns);

// Keys while the list is open: tab/enter take the row, down/ctrl+n and
// up/ctrl+p move (wrapping), esc closes with the text kept, anything else
// goes to the input and the list follows. True when the input used the key.
bool MentionKey(MentionPopup& popup, const MentionIndex* index, tui::InputBox& input, const tui::KeyMsg& key,
                int columns);

}  // namespace pelkaris::views
