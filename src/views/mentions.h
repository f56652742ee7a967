#pragma once
// @-mention completion: while the prompt ends in "@" and part of a path, a
// list under the input offers matching files and folders of the workspace;
// taking one writes "@path" into the prompt (attaching happens when the
// prompt is sent, not here).
//
// The candidates are built once per workspace root: the work tree's files
// from git (tracked and untracked but not ignored), else a walk of the
// folder that skips build and tool folders and hidden folders and never
// follows a symlinked folder. Either way at most kMentionMaxFiles files are
// taken, and each folder is listed once, just before its first file.
//
// The chat owns the focus and the index; MentionPopup is the list's state,
// RefreshMentions / MentionKey / AcceptMention the pure steps over it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/read_gate.h"
#include "tui/input_box.h"
#include "tui/keys.h"
#include "tui/menu_list.h"

namespace pelkaris::views {

inline constexpr size_t kMentionMaxFiles = 20000;
inline constexpr int kMentionRows = 8;
inline constexpr int kMentionGitLimitMs = 2000;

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

// git first, the walk when git gives nothing.
// Files the gate refuses are left out (folders stay: their names hold no
// contents).
MentionIndex BuildMentionIndex(const std::string& root, const base::Context& ctx = base::Context(),
                               const base::ReadGate* gate = nullptr);
// The two sources alone (each capped at kMentionMaxFiles files, folders not
// yet added); nullopt from git means "use the walk".
std::optional<std::vector<std::string>> GitMentionFiles(const std::string& root, const base::Context& ctx);
std::vector<std::string> WalkMentionFiles(const std::string& root);
// Each file preceded by its folders not listed before ("a/", "a/b/", ...).
std::vector<std::string> AddMentionFolders(const std::vector<std::string>& files);

// Folder names the walk never enters (hidden folders are skipped as well).
bool IgnoredMentionFolder(std::string_view name);

// Match score of a query against a path (higher is better); nullopt when
// the query's characters do not all occur in order.
std::optional<int> MentionScore(std::string_view query, std::string_view candidate);

// The active workspace path when there is one, else the session's project
// root; empty without either.
std::string MentionRoot(std::string_view workspace_path, std::string_view project_root);

// The list under the input. `open` says whether the chat should give it the
// focus (FocusMentions).
struct MentionPopup {
  bool open = false;
  size_t position = 0;  // of the "@" being completed
  tui::MenuList menu;
};

// Recomputes the list from the input's text. The index is (re)built when it
// is missing or was built for another root; an empty root closes the list.
// True when the popup's open state changed (the chat relays out).
bool RefreshMentions(MentionPopup& popup, std::unique_ptr<MentionIndex>& index, std::string_view input_text,
                     const std::string& root, int columns);

// Replaces everything from the "@" on with "@path" (plus a blank after a
// file), then refreshes: a file closes the list, a folder lists its
// contents. Nothing happens when the text no longer reaches the "@".
void AcceptMention(MentionPopup& popup, std::unique_ptr<MentionIndex>& index, tui::InputBox& input,
                   std::string_view path, const std::string& root, int columns);

// Keys while the list is open: tab/enter take the row, down/ctrl+n and
// up/ctrl+p move (wrapping), esc closes with the text kept, anything else
// goes to the input and the list follows. True when the input used the key.
bool MentionKey(MentionPopup& popup, std::unique_ptr<MentionIndex>& index, tui::InputBox& input, const tui::KeyMsg& key,
                const std::string& root, int columns);

}  // namespace pelkaris::views
