#pragma once
// Editing and scrolling widgets: a multi-line text area, a one-line input
// and a viewport. Each is a value owned by one model and changed only on
// its loop; Update takes a key and tells whether the widget used it, so the
// owner handles the rest (a text area leaves "enter" to its owner, which
// decides between submitting and a new line).
//
// Cursor positions are byte offsets that always sit on a grapheme-cluster
// boundary; every move and deletion goes by whole clusters.
#include <functional>
#include <string>
#include <vector>

#include "tui/keys.h"

namespace pelkaris::tui {

class TextArea {
 public:
  // The prefix drawn before each screen row: (logical line, first row of
  // that line?) -> text. Its width is taken from the first row.
  using PromptFunc = std::function<std::string(int line, bool first_row)>;

  void SetWidth(int w) { width_ = std::max(1, w); }
  // Rows shown at most (0: as many as the text needs).
  void SetMaxHeight(int h) { max_height_ = std::max(0, h); }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  void SetPrompt(PromptFunc f) { prompt_ = std::move(f); }
  void SetCharLimit(size_t bytes) { limit_ = bytes; }

  std::string Value() const;
  void SetValue(std::string_view text);
  void Reset() { SetValue(""); }
  // Inserts at the cursor ("\n" starts a new line); text past the limit is
  // dropped at a character boundary.
  void InsertText(std::string_view text);
  bool Update(const KeyMsg& key);

  int Line() const { return row_; }
  size_t Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Screen rows the whole text takes at the current width.
  int TotalRows() const;
  std::string View() const;

 private:
  int PromptWidth() const;
  int ContentWidth() const;
  std::vector<std::string> WrapLine(const std::string& line) const;
  void MoveLeft();
  void MoveRight();
  void WordLeft();
  void WordRight();
  void DeleteWordBack();
  void DeleteBack();
  void DeleteForward();
  void MoveVertical(int delta);

  std::vector<std::string> lines_{""};
  int row_ = 0;
  size_t col_ = 0;  // byte offset within lines_[row_]
  int width_ = 80;
  int max_height_ = 0;
  size_t limit_ = 0;
  std::string placeholder_;
  PromptFunc prompt_;
  mutable int scroll_ = 0;  // first screen row shown; kept by View
};

class TextInput {
 public:
  enum class Echo { kNormal, kPassword };

  void SetWidth(int w) { width_ = std::max(1, w); }
  void SetEcho(Echo e) { echo_ = e; }
  // Most characters (code points) kept; 0 means no limit.
  void SetCharLimit(size_t n) { limit_ = n; }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  void SetPrompt(std::string p) { prompt_ = std::move(p); }

  const std::string& Value() const { return value_; }
  void SetValue(std::string_view v);
  bool Update(const KeyMsg& key);
  // One row; a password shows one "•" per character.
  std::string View() const;

 private:
  void Insert(std::string_view text);

  std::string value_;
  size_t pos_ = 0;
  int width_ = 40;
  size_t limit_ = 0;
  Echo echo_ = Echo::kNormal;
  std::string placeholder_;
  std::string prompt_ = "> ";
};

class Viewport {
 public:
  void SetSize(int w, int h) {
    width_ = std::max(1, w);
    height_ = std::max(1, h);
    Clamp();
  }
  void SetContent(std::string_view text);
  // up/k, down/j, pgup, pgdown, space, home, end.
  bool Update(const KeyMsg& key);
  void ScrollBy(int rows);
  void GotoTop() { offset_ = 0; }
  void GotoBottom();
  int Offset() const { return offset_; }
  bool AtBottom() const;
  std::string View() const;

 private:
  void Clamp();
  std::vector<std::string> lines_;
  int width_ = 80, height_ = 10;
  int offset_ = 0;
};

}  // namespace pelkaris::tui
