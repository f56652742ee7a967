/*
 * Keeps editable text as bytes plus a cursor and turns both into styled terminal rows. A key goes
 * through Update, which runs the fitting move, insertion or deletion and returns false for a key
 * it leaves alone; View then works out wrapping and the cursor cell afresh at each draw. The
 * multi-line editor holds at least one line, with row_ a valid index and col_ no larger than that
 * line, and its methods index without checking. The viewport holds split lines and an offset that
 * Clamp pulls back into range.
 */
#include "tui/widgets.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/renderer.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::tui {
namespace {

// Cluster boundaries of a line, 0 and size() included.
std::vector<size_t> Boundaries(std::string_view s) {
  std::vector<size_t> b;
  b.reserve(s.size() + 1);
  ForEachCluster(s, [&](const Cluster& cl) {
    b.push_back(cl.begin);
    return true;
  });
  b.push_back(s.size());
  return b;
}

// Walks from the start of the line, because cluster edges cannot be found reliably by stepping
// back over bytes, and keeps the last cluster start before `pos`.
size_t PrevBoundary(std::string_view s, size_t pos) {
  if (pos == 0) return 0;
  size_t prev = 0;
  ForEachCluster(s, [&](const Cluster& cl) {
    if (cl.begin >= pos) return false;
    prev = cl.begin;
    return true;
  });
  return prev;
}

// Segments from `pos` on and stops after one cluster, so `pos` has to be a boundary already; from
// inside a cluster its remainder would count as a whole one.
size_t NextBoundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  size_t next = s.size();
  ForEachCluster(s.substr(pos), [&](const Cluster& cl) {
    next = pos + cl.size;
    return false;
  });
  return next;
}

// Only space and tab part words, so "a.b" is one word. Neither byte occurs inside a multi-byte
// UTF-8 character, so byte-wise scans do not split one.
bool IsWordByte(char c) { return c != ' ' && c != '\t'; }

// Renders `text` with a block cursor before byte `pos` (at the end: a blank).
std::string WithCursor(std::string_view text, size_t pos, const Style& body) {
  Style cursor = Style(body).Reverse();
  if (pos >= text.size()) return body.Render(text) + cursor.Render(" ");
  size_t end = NextBoundary(text, pos);
  return body.Render(text.substr(0, pos)) + cursor.Render(text.substr(pos, end - pos)) +
         body.Render(text.substr(end));
}

}  // namespace

// ------------------------------------------------------------- TextArea

std::string TextArea::Value() const { return base::Join(lines_, "\n"); }

// Goes back to one empty line before inserting, because InsertText writes at the cursor and counts
// the present text against the limit. The cursor ends after the new text.
void TextArea::SetValue(std::string_view text) {
  lines_ = {""};
  row_ = 0;
  col_ = 0;
  scroll_ = 0;
  InsertText(text);
}

// Cuts the current line at the cursor, puts the first inserted line before the cut and joins the
// old tail to the last one. With "abcd", column 2 and the text "x\ny", the lines become "abx" and
// "ycd", and the cursor moves to column 1 of the second.
void TextArea::InsertText(std::string_view text) {
  std::string clean = base::utf8::Sanitize(text);
  if (limit_ > 0) {
    // The limit counts the bytes of the joined value: each line plus a newline, less one for the
    // last. Lines "ab" and "c" use 4, so a limit of 6 leaves room for 2.
    size_t used = 0;
    for (const auto& l : lines_) used += l.size() + 1;
    used = used > 0 ? used - 1 : 0;
    size_t room = used >= limit_ ? 0 : limit_ - used;
    if (clean.size() > room) clean = std::string(base::utf8::CutAt(clean, room));
  }
  if (clean.empty()) return;
  std::string& cur = lines_[static_cast<size_t>(row_)];
  std::string tail = cur.substr(col_);
  cur.erase(col_);
  size_t start = 0;
  std::vector<std::string> added;
  for (;;) {
    size_t nl = clean.find('\n', start);
    if (nl == std::string::npos) break;
    added.push_back(clean.substr(start, nl - start));
    start = nl + 1;
  }
  std::string last = clean.substr(start);
  if (added.empty()) {
    cur += last;
    col_ = cur.size();
    cur += tail;
    return;
  }
  // `cur` refers into lines_, so the last write through it comes before the insert below, which
  // may move the strings elsewhere.
  cur += added[0];
  std::vector<std::string> middle;
  middle.reserve(added.size());
  for (size_t i = 1; i < added.size(); ++i) middle.push_back(std::move(added[i]));
  middle.push_back(last + tail);
  lines_.insert(lines_.begin() + row_ + 1, std::make_move_iterator(middle.begin()),
                std::make_move_iterator(middle.end()));
  row_ += static_cast<int>(middle.size());
  col_ = last.size();
}

void TextArea::MoveLeft() {
  if (col_ > 0) {
    col_ = PrevBoundary(lines_[static_cast<size_t>(row_)], col_);
  } else if (row_ > 0) {
    --row_;
    col_ = lines_[static_cast<size_t>(row_)].size();
  }
}

void TextArea::MoveRight() {
  const std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ < l.size()) {
    col_ = NextBoundary(l, col_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    col_ = 0;
  }
}

// Skips the blanks before the cursor, then the word before them: in "foo bar  " column 9 goes to 7
// and on to 4. At column 0 it crosses to the end of the previous line.
void TextArea::WordLeft() {
  const std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ == 0) {
    MoveLeft();
    return;
  }
  size_t i = col_;
  while (i > 0 && !IsWordByte(l[i - 1])) --i;
  while (i > 0 && IsWordByte(l[i - 1])) --i;
  col_ = i;
}

void TextArea::WordRight() {
  const std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ >= l.size()) {
    MoveRight();
    return;
  }
  size_t i = col_;
  while (i < l.size() && !IsWordByte(l[i])) ++i;
  while (i < l.size() && IsWordByte(l[i])) ++i;
  col_ = i;
}

void TextArea::DeleteBack() {
  std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ > 0) {
    size_t p = PrevBoundary(l, col_);
    l.erase(p, col_ - p);
    col_ = p;
  } else if (row_ > 0) {
    // The text is moved out first because the erase destroys the line `l` refers to. The column is
    // taken before `rest` is appended, so the cursor stays at the seam.
    std::string rest = std::move(l);
    lines_.erase(lines_.begin() + row_);
    --row_;
    col_ = lines_[static_cast<size_t>(row_)].size();
    lines_[static_cast<size_t>(row_)] += rest;
  }
}

void TextArea::DeleteForward() {
  std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ < l.size()) {
    l.erase(col_, NextBoundary(l, col_) - col_);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    l += lines_[static_cast<size_t>(row_) + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

void TextArea::DeleteWordBack() {
  std::string& l = lines_[static_cast<size_t>(row_)];
  if (col_ == 0) {
    DeleteBack();
    return;
  }
  size_t end = col_;
  // col_ is above 0 here, so WordLeft changes only the column and `l` is still the cursor's line.
  WordLeft();
  l.erase(col_, end - col_);
}

// Moves by logical lines, not wrapped rows; past the first or last line the cursor goes to the
// start or end of its line. The wanted column is not remembered, so crossing a short line narrows
// it for later moves.
void TextArea::MoveVertical(int delta) {
  int target = row_ + delta;
  if (target < 0 || target >= static_cast<int>(lines_.size())) {
    col_ = delta < 0 ? 0 : lines_[static_cast<size_t>(row_)].size();
    return;
  }
  // Keep the column in cells, on a cluster boundary of the new line.
  int cells = StringWidth(std::string_view(lines_[static_cast<size_t>(row_)]).substr(0, col_));
  row_ = target;
  const std::string& l = lines_[static_cast<size_t>(row_)];
  size_t pos = 0;
  int used = 0;
  // Takes whole clusters while they fit. With 3 cells wanted and a line of two-cell characters,
  // the second would reach 4, so the cursor lands after the first.
  ForEachCluster(l, [&](const Cluster& cl) {
    if (used + cl.width > cells) return false;
    used += cl.width;
    pos = cl.begin + cl.size;
    return true;
  });
  col_ = pos;
}

bool TextArea::Update(const KeyMsg& key) {
  if (key.paste) {
    InsertText(key.text);
    return true;
  }
  const std::string name = key.Name();
  if (name == "left" || name == "ctrl+b") MoveLeft();
  else if (name == "right" || name == "ctrl+f") MoveRight();
  else if (name == "up" || name == "ctrl+p") MoveVertical(-1);
  else if (name == "down" || name == "ctrl+n") MoveVertical(1);
  else if (name == "alt+left" || name == "alt+b" || name == "ctrl+left") WordLeft();
  else if (name == "alt+right" || name == "alt+f" || name == "ctrl+right") WordRight();
  else if (name == "home" || name == "ctrl+a") col_ = 0;
  else if (name == "end" || name == "ctrl+e") col_ = lines_[static_cast<size_t>(row_)].size();
  else if (name == "backspace" || name == "ctrl+h") DeleteBack();
  else if (name == "delete" || name == "ctrl+d") DeleteForward();
  else if (name == "ctrl+k") {
    std::string& l = lines_[static_cast<size_t>(row_)];
    if (col_ < l.size()) l.erase(col_);
    else DeleteForward();  // at the end of a line: join the next
  } else if (name == "ctrl+u") {
    lines_[static_cast<size_t>(row_)].erase(0, col_);
    col_ = 0;
  } else if (name == "ctrl+w" || name == "alt+backspace") DeleteWordBack();
  else if (name == "ctrl+j" || name == "shift+enter" || name == "alt+enter") InsertText("\n");
  else if (name == "space") InsertText(" ");
  else if (key.key == Key::kRune && !key.ctrl && !key.alt) InsertText(key.text);
  else if (key.key == Key::kTab && !key.shift) InsertText("    ");
  else return false;
  return true;
}

int TextArea::PromptWidth() const { return prompt_ ? StringWidth(prompt_(0, true)) : 0; }

// One cell is held back for the blank cursor block that WithCursor adds after a full row. A width
// of 80 with a 2-cell prompt leaves 77; the floor of 1 covers very narrow widgets.
int TextArea::ContentWidth() const { return std::max(1, width_ - PromptWidth() - 1); }

std::vector<std::string> TextArea::WrapLine(const std::string& line) const {
  // Soft wrap by cells (words are not kept whole, so the cursor maps
  // directly onto rows).
  int w = ContentWidth();
  if (StringWidth(line) <= w) return {line};
  return HardSplitWord(line, w);
}

int TextArea::TotalRows() const {
  int rows = 0;
  for (const auto& l : lines_) rows += static_cast<int>(WrapLine(l).size());
  return rows;
}

std::string TextArea::View() const {
  const NamedStyles& st = Styles();
  std::vector<std::string> rows;
  int cursor_row = 0;
  bool empty = lines_.size() == 1 && lines_[0].empty();
  for (size_t li = 0; li < lines_.size(); ++li) {
    std::vector<std::string> pieces = WrapLine(lines_[li]);
    size_t consumed = 0;
    for (size_t pi = 0; pi < pieces.size(); ++pi) {
      std::string prefix = prompt_ ? prompt_(static_cast<int>(li), pi == 0) : "";
      const std::string& piece = pieces[pi];
      // A cursor on the seam between two pieces belongs to the later one; only the last piece also
      // takes it at its end. With "abcdef" split into "abcd" and "ef", column 4 is drawn on the
      // "e".
      bool here = static_cast<int>(li) == row_ && col_ >= consumed &&
                  (col_ < consumed + piece.size() || (pi + 1 == pieces.size()));
      if (here) {
        cursor_row = static_cast<int>(rows.size());
        if (empty && !placeholder_.empty()) {
          rows.push_back(prefix + Style(st.dim).Reverse().Render(std::string_view(placeholder_).substr(0, NextBoundary(placeholder_, 0))) +
                         st.dim.Render(std::string(placeholder_).substr(NextBoundary(placeholder_, 0))));
        } else {
          rows.push_back(prefix + WithCursor(piece, col_ - consumed, st.text));
        }
      } else {
        rows.push_back(prefix + st.text.Render(piece));
      }
      consumed += piece.size();
    }
  }
  int height = max_height_ > 0 ? std::min<int>(max_height_, static_cast<int>(rows.size())) : static_cast<int>(rows.size());
  // Scrolls just far enough: with 10 rows, a height of 3 and scroll_ at 0, a cursor on row 5 moves
  // it to 3. The clamp below pulls the window back when deletions leave fewer rows.
  if (cursor_row < scroll_) scroll_ = cursor_row;
  if (cursor_row >= scroll_ + height) scroll_ = cursor_row - height + 1;
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(rows.size()) - height));
  std::vector<std::string> shown(rows.begin() + scroll_, rows.begin() + scroll_ + height);
  return base::Join(shown, "\n");
}

// ------------------------------------------------------------ TextInput

void TextInput::SetValue(std::string_view v) {
  value_.clear();
  pos_ = 0;
  Insert(v);
}

// Newlines become spaces to keep the value on one row. The limit counts code points, while pos_
// moves by the bytes that were really inserted.
void TextInput::Insert(std::string_view text) {
  std::string clean = base::ReplaceAll(base::utf8::Sanitize(text), "\n", " ");
  if (limit_ > 0) {
    size_t have = base::utf8::RuneCount(value_);
    size_t room = have >= limit_ ? 0 : limit_ - have;
    clean = std::string(base::utf8::TruncateRunes(clean, room));
  }
  value_.insert(pos_, clean);
  pos_ += clean.size();
}

bool TextInput::Update(const KeyMsg& key) {
  if (key.paste) {
    Insert(key.text);
    return true;
  }
  const std::string name = key.Name();
  if (name == "left" || name == "ctrl+b") pos_ = PrevBoundary(value_, pos_);
  else if (name == "right" || name == "ctrl+f") pos_ = NextBoundary(value_, pos_);
  else if (name == "home" || name == "ctrl+a") pos_ = 0;
  else if (name == "end" || name == "ctrl+e") pos_ = value_.size();
  else if (name == "backspace" || name == "ctrl+h") {
    size_t p = PrevBoundary(value_, pos_);
    value_.erase(p, pos_ - p);
    pos_ = p;
  } else if (name == "delete" || name == "ctrl+d") {
    value_.erase(pos_, NextBoundary(value_, pos_) - pos_);
  } else if (name == "ctrl+k") value_.erase(pos_);
  else if (name == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    size_t i = pos_;
    while (i > 0 && !IsWordByte(value_[i - 1])) --i;
    while (i > 0 && IsWordByte(value_[i - 1])) --i;
    value_.erase(i, pos_ - i);
    pos_ = i;
  } else if (name == "space") Insert(" ");
  else if (key.key == Key::kRune && !key.ctrl && !key.alt) Insert(key.text);
  else return false;
  return true;
}

std::string TextInput::View() const {
  const NamedStyles& st = Styles();
  std::string shown;
  size_t shown_pos = 0;
  if (echo_ == Echo::kPassword) {
    // One mask per character: the cursor lands on the same mask index.
    size_t chars_before = 0, total = 0;
    for (size_t b : Boundaries(value_)) {
      if (b == value_.size()) break;
      if (b < pos_) ++chars_before;
      ++total;
    }
    for (size_t i = 0; i < total; ++i) shown += "•";
    // The position is in bytes and "•" takes 3 in UTF-8, so two characters before the cursor give
    // 6.
    shown_pos = chars_before * std::string_view("•").size();
  } else {
    shown = value_;
    shown_pos = pos_;
  }
  int room = std::max(1, width_ - StringWidth(prompt_) - 1);
  // Scroll horizontally so the cursor stays in view.
  while (StringWidth(std::string_view(shown).substr(0, shown_pos)) > room) {
    size_t cut = NextBoundary(shown, 0);
    shown.erase(0, cut);
    shown_pos -= cut;
  }
  if (value_.empty() && !placeholder_.empty())
    return prompt_ + Style(st.dim).Reverse().Render(std::string_view(placeholder_).substr(0, NextBoundary(placeholder_, 0))) +
           st.dim.Render(TruncateToWidth(std::string_view(placeholder_).substr(NextBoundary(placeholder_, 0)), room - 1));
  return prompt_ + WithCursor(FitToWidth(shown, room), shown_pos, st.text);
}

// ------------------------------------------------------------- Viewport

void Viewport::SetContent(std::string_view text) {
  // The offset is kept and only clamped, so new content does not jump to the top. An owner that
  // follows the end has to ask AtBottom before this call and call GotoBottom after it.
  lines_ = base::Split(text, "\n");
  Clamp();
}

void Viewport::Clamp() {
  // 30 lines at a height of 10 allow offsets 0 to 20; content shorter than the view allows only 0.
  int max_off = std::max(0, static_cast<int>(lines_.size()) - height_);
  offset_ = std::clamp(offset_, 0, max_off);
}

void Viewport::ScrollBy(int rows) {
  offset_ += rows;
  Clamp();
}

void Viewport::GotoBottom() {
  offset_ = static_cast<int>(lines_.size());
  Clamp();
}

bool Viewport::AtBottom() const { return offset_ >= std::max(0, static_cast<int>(lines_.size()) - height_); }

bool Viewport::Update(const KeyMsg& key) {
  const std::string name = key.Name();
  if (name == "up" || name == "k") ScrollBy(-1);
  else if (name == "down" || name == "j") ScrollBy(1);
  else if (name == "pgup") ScrollBy(-height_);
  else if (name == "pgdown" || name == "space") ScrollBy(height_);
  else if (name == "home") GotoTop();
  else if (name == "end") GotoBottom();
  else return false;
  return true;
}

// Writes height_ rows whatever the content, blank ones past its end, so the layout around it keeps
// its size.
std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out += "\n";
    size_t li = static_cast<size_t>(offset_ + i);
    if (li < lines_.size()) out += ClipToCells(lines_[li], width_);
  }
  return out;
}

}  // namespace pelkaris::tui
