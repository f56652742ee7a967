#pragma once
// Turns successive views (text with line breaks and SGR styles) into the
// bytes that update the terminal, one buffered frame at a time.
//
// Inline mode keeps the live area (the view) at the bottom of the normal
// screen and redraws only its changed rows; text printed with Print goes
// once into the scrollback above it. The live area is kept shorter than the
// screen (a cursor-up cannot leave the screen) and every row is clipped to
// the width with auto-wrap off, so the row count the renderer keeps is the
// one on the screen. Alternate-screen mode owns the whole screen and
// ignores Print. Not thread-safe: the program loop owns it.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::tui {

class Renderer {
 public:
  Renderer(bool alt_screen, int width, int height);

  // Bytes that draw `view`, with the printed lines queued since the last
  // frame above it; "" when nothing changed. Each frame is wrapped in a
  // synchronized-update pair so the terminal shows it whole.
  std::string Frame(std::string_view view);
  // Lines to put into the scrollback at the next frame (inline only).
  void Print(std::string_view text);
  // The terminal changed size; the next frame repaints the live area and,
  // inline, first moves up over the rows the terminal re-wrapped. True when
  // the live area no longer fits above the cursor, so the terminal pushed
  // its top rows into the scrollback where no repaint reaches them.
  bool Resize(int width, int height);
  // The next frame clears the screen and draws from the top.
  // With scrollback, the terminal's scrollback is erased too, after the
  // screen (some terminals copy a cleared screen into the scrollback).
  void ClearScreen(bool scrollback = false);
  // Forget what is on the screen: the next frame draws the whole live area
  // at the cursor (inline) or repaints the screen (alternate).
  void Invalidate();
  // Something below the live area moved the cursor down to the start of
  // the next row (the restore text of a stop that did not happen): the next
  // frame draws the live area where it stands (alternate: repaints it).
  void CursorMovedDown();
  // What to write at the end so the shell continues below the live area.
  std::string Finish() const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::vector<std::string> Layout(std::string_view view) const;
  std::string InlineFrame(const std::vector<std::string>& lines);
  std::string AltFrame(const std::vector<std::string>& lines);

  bool alt_;
  int width_, height_;
  std::vector<std::string> prev_;
  bool drawn_ = false;
  bool full_ = true;
  bool clear_ = false;
  bool clear_scrollback_ = false;
  int resize_up_ = -1;  // rows to move up after a resize, -1: none
  int extra_up_ = 0;    // rows the cursor went down since the last frame
  std::vector<std::string> printed_;
};

// `line` cut to at most `width` cells at a cluster boundary, without a cut
// mark; an open style is reset after a cut.
std::string ClipToCells(std::string_view line, int width);

}  // namespace pelkaris::tui
