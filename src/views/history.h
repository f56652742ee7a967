#pragma once
// The prompt history: the prompts the user submitted, newest last, so
// Up/Down in the input box and the ctrl+r search can recall them. The chat
// keeps it in a file across sessions (chat/prompt_history.h) and hands the
// save in; here it is memory only.
//
// The search popup of ctrl+r is split into pure pieces: HistorySearch holds
// its list; OpenHistorySearch/RefreshHistorySearch build it from the input's
// text, HistorySearchKey says what a key did, View draws it. The chat owns
// the focus and carries out the action.
//
// Threading: used from the chat's update loop only; no locking.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/input_box.h"
#include "tui/keys.h"
#include "tui/menu_list.h"

namespace pelkaris::views {

inline constexpr size_t kHistoryLimit = 500;
inline constexpr int kHistorySearchLimit = 50;
inline constexpr int kHistorySearchPage = 9;

class PromptHistory : public tui::InputHistory {
 public:
  // Called with every entry after a change; memory only without one.
  using Saver = std::function<base::Status(const std::vector<std::string>& entries)>;
  // The newest kHistoryLimit of `entries` (oldest first).
  explicit PromptHistory(std::vector<std::string> entries = {}, Saver save = {});

  size_t Count() const override { return entries_.size(); }
  std::string Entry(size_t index) const override;
  size_t Position() const override { return position_; }
  void SetPosition(size_t position) override;
  std::string Draft() const override { return draft_; }
  void SetDraft(std::string draft) override { draft_ = std::move(draft); }
  // The box's call: AddPrompt with the save's outcome kept in LastSaveError.
  void Add(std::string_view prompt) override;
  // All words of the query (any case) in the entry; newest first, no repeats.
  std::vector<std::string> Search(std::string_view query, int limit) const override;

  // Trims the text; a blank text or a repeat of the newest entry adds
  // nothing. Saves after a change. The entry stays in memory when
  // the save fails, and the browse state is reset whatever happens.
  base::Status AddPrompt(std::string_view prompt);
  void ResetBrowse();
  const std::vector<std::string>& Entries() const { return entries_; }
  // The error of the last save ("" after a good one).
  const std::string& LastSaveError() const { return last_error_; }

 private:
  std::vector<std::string> entries_;  // oldest first
  Saver save_;
  size_t position_ = 0;
  std::string draft_;
  std::string last_error_;
};

// The trimmed first line; cut to `max_cells` with "…" when longer, or when
// more lines follow.
std::string FirstLineCut(std::string_view text, int max_cells);

// The ctrl+r popup. Its items' ids are the full entries.
struct HistorySearch {
  tui::MenuList menu;
  std::string query;
};

// Searches with the input's text and lays the list out for the terminal
// width; the input keeps its text (it is the query).
HistorySearch OpenHistorySearch(const tui::InputHistory& history, std::string_view input_text, int columns);

struct HistorySearchAction {
  enum class Kind {
    kNone,    // the list moved; nothing for the chat to do
    kAccept,  // the input now holds the chosen entry; close the popup
    kClose,   // closed with the query left in the input
    kTyped,   // the key went to the input; the popup was refreshed
  };
  Kind kind = Kind::kNone;
};

// Enter takes the selected entry into the input; up/ctrl+p and
// down/ctrl+n/ctrl+r move (wrapping); esc closes; every other key goes to
// the input and the list follows its new text.
HistorySearchAction HistorySearchKey(HistorySearch& search, const tui::InputHistory& history, tui::InputBox& input,
                                     const tui::KeyMsg& key, int columns);

}  // namespace pelkaris::views
