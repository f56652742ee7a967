#pragma once
// InputBox: the chat's prompt editor. A TextArea with the chat's look, a
// height that follows the text between one and eight rows, the backslash
// line continuation, large pastes collapsed into short labels that are put
// back on submission, and browsing of the prompt history.
//
// The chat model owns one box and owns the key map around it: plain Enter
// is never taken by the box (ContinueLine, then Submit, are the owner's
// calls), while ctrl+j and shift+enter insert a line break.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"
#include "tui/widgets.h"

namespace pelkaris::tui {

// What the box needs of the prompt history. The history keeps a browse
// position in [0, Count()]; Count() means "not browsing", and the text the
// user was typing before browsing is parked as the draft. Add stores a
// submitted prompt and resets the position (a failed save is the
// history's own business: the box never waits on or reports it).
class InputHistory {
 public:
  virtual ~InputHistory() = default;
  virtual size_t Count() const = 0;
  virtual std::string Entry(size_t index) const = 0;  // 0 is the oldest
  virtual size_t Position() const = 0;
  virtual void SetPosition(size_t position) = 0;
  virtual std::string Draft() const = 0;
  virtual void SetDraft(std::string draft) = 0;
  virtual void Add(std::string_view prompt) = 0;
  virtual std::vector<std::string> Search(std::string_view query, int limit) const = 0;
};

struct PasteBlock {
  std::string label;
  std::string content;
};

// A paste of at least this many lines, or this many bytes, becomes a label.
inline constexpr int kPasteCollapseLines = 8;
inline constexpr size_t kPasteCollapseBytes = 1200;
inline constexpr int kInputMaxRows = 8;

class InputBox {
 public:
  // `history` may be null (no history loaded); it must outlive the box.
  explicit InputBox(InputHistory* history = nullptr);

  // A paste message goes through the paste rule, every other key to the
  // text area. True when the box used the key.
  bool Update(const KeyMsg& key);
  std::string Value() const { return area_.Value(); }
  // Replaces the text, cursor at the end; an empty text also forgets the
  // pastes (their numbering starts again at 1).
  void SetValue(std::string_view text);
  void SetWidth(int columns);
  void SetPlaceholder(std::string text) { area_.SetPlaceholder(std::move(text)); }

  // A text ending in a backslash: the backslash becomes a line break.
  bool ContinueLine();
  // The text with its pastes put back, which also goes to the history; the
  // box is then emptied.
  std::string Submit();
  // Each paste label replaced, first occurrence only, by its content; a
  // label the user edited away takes its content with it.
  std::string Expanded() const;

  // Up on the first line / down on the last line walk the history.
  bool HistoryPrev();
  bool HistoryNext();
  bool BrowsingHistory() const;
  std::vector<std::string> SearchHistory(std::string_view query, int limit) const;

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  int Height() const { return height_; }
  int Line() const { return area_.Line(); }
  size_t Column() const { return area_.Column(); }
  int LineCount() const { return area_.LineCount(); }
  const std::vector<PasteBlock>& Pastes() const { return pastes_; }
  // Height() rows; the first line after "→ ", the others after two blanks.
  std::string View() const;

 private:
  void Refit();
  void ShowHistoryText(const std::string& text);

  TextArea area_;
  InputHistory* history_ = nullptr;
  std::vector<PasteBlock> pastes_;
  int width_ = 0;  // 0 until the first window size arrives
  int height_ = 1;
  bool focused_ = true;
};

// The label standing for paste number `number` of `lines` lines. Its
// brackets are not on a keyboard, so typed text does not collide with it.
std::string PasteLabel(size_t number, int lines);

}  // namespace pelkaris::tui
