#include "tui/renderer.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

constexpr std::string_view kBegin = "\x1b[?2026h\x1b[?25l\x1b[?7l";
constexpr std::string_view kEnd = "\x1b[?7h\x1b[?2026l";

std::string Up(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "A" : ""; }

// Erase to the end of the row, unless the text filled it: the cursor then
// waits on the last column, and an erase there would take the last cell.
std::string EraseRest(std::string_view line, int width) {
  int w = StringWidth(line);
  return (w == 0 || w % width != 0) ? "\x1b[K" : "";
}

}  // namespace

std::string ClipToCells(std::string_view line, int width) {
  if (StringWidth(line) <= width) return std::string(line);
  std::string out;
  int used = 0;
  bool styled = false, cut = false;
  ForEachCluster(line, [&](const Cluster& cl) {
    if (cl.escape) {
      if (!cut) out.append(line.substr(cl.begin, cl.size));
      styled = true;
      return true;
    }
    if (used + cl.width > width) {
      cut = true;
      return true;  // keep scanning only for escapes we drop
    }
    if (!cut) {
      used += cl.width;
      out.append(line.substr(cl.begin, cl.size));
    }
    return true;
  });
  if (styled) out += "\x1b[0m";
  return out;
}

Renderer::Renderer(bool alt_screen, int width, int height)
    : alt_(alt_screen), width_(std::max(1, width)), height_(std::max(1, height)) {}

void Renderer::Print(std::string_view text) {
  if (alt_) return;
  for (auto& l : base::Split(text, "\n")) printed_.push_back(std::move(l));
}

bool Renderer::Resize(int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (width == width_ && height == height_) return false;
  bool lost = false;
  if (!alt_ && drawn_) {
    // The terminal may have re-wrapped the rows above the cursor (which
    // sits at the start of the last row): count them at the new width.
    int up = 0;
    for (size_t i = 0; i + 1 < prev_.size(); ++i) {
      int w = StringWidth(prev_[i]);
      up += std::max(1, (w + width - 1) / width);
    }
    lost = up > height - 1;
    resize_up_ = std::min(up, height - 1);
  }
  width_ = width;
  height_ = height;
  full_ = true;
  return lost;
}

void Renderer::Invalidate() {
  drawn_ = alt_ ? drawn_ : false;
  prev_.clear();
  resize_up_ = -1;
  extra_up_ = 0;
  full_ = true;
}

void Renderer::CursorMovedDown() {
  if (alt_ || !drawn_) {
    Invalidate();
    return;
  }
  ++extra_up_;
  full_ = true;
}

void Renderer::ClearScreen(bool scrollback) {
  clear_ = true;
  clear_scrollback_ = clear_scrollback_ || scrollback;
  full_ = true;
}

std::vector<std::string> Renderer::Layout(std::string_view view) const {
  std::vector<std::string> lines = base::Split(view, "\n");
  if (lines.empty()) lines.emplace_back();
  // Inline, one row stays free so the top of the live area stays reachable.
  size_t max_rows = alt_ ? static_cast<size_t>(height_) : static_cast<size_t>(std::max(1, height_ - 1));
  if (lines.size() > max_rows) lines.erase(lines.begin(), lines.end() - static_cast<long>(max_rows));
  for (auto& l : lines) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    l = ClipToCells(l, width_);
  }
  return lines;
}

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string> lines = Layout(view);
  if (!full_ && printed_.empty() && lines == prev_) return "";
  std::string out = alt_ ? AltFrame(lines) : InlineFrame(lines);
  prev_ = std::move(lines);
  drawn_ = true;
  full_ = false;
  clear_ = false;
  clear_scrollback_ = false;
  resize_up_ = -1;
  extra_up_ = 0;
  printed_.clear();
  return out;
}

std::string Renderer::InlineFrame(const std::vector<std::string>& lines) {
  std::string out(kBegin);
  const int above = prev_.empty() ? 0 : static_cast<int>(prev_.size()) - 1;
  if (clear_) {
    out += "\x1b[2J";
    if (clear_scrollback_) out += "\x1b[3J";
    out += "\x1b[H";
  } else if (drawn_) {
    out += "\r";
    out += Up((resize_up_ >= 0 ? resize_up_ : above) + extra_up_);
  }
  if (full_ || clear_ || !printed_.empty() || !drawn_) {
    // Rows are overwritten and cleared to their ends rather than erasing
    // the screen first: an erase from the top-left corner makes some
    // terminals (tmux) copy the whole screen into the scrollback.
    if (!printed_.empty()) {
      out += "\x1b[?7h";  // scrollback lines wrap as the terminal likes
      for (const auto& p : printed_) {
        out += p;
        out += "\x1b[0m" + EraseRest(p, width_) + "\r\n";
      }
      out += "\x1b[?7l";
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\r\n";
      if (i + 1 == lines.size()) {
        // Clear from the start of the last row down (leftovers of a taller
        // area or of re-wrapped rows) before writing it.
        out += "\r\x1b[J";
        out += lines[i];
      } else {
        out += lines[i];
        out += EraseRest(lines[i], width_);
      }
    }
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += i < prev_.size() ? "\x1b[B" : "\r\n";
      if (i >= prev_.size() || lines[i] != prev_[i]) {
        out += "\r";
        out += lines[i];
        out += EraseRest(lines[i], width_);
      }
    }
    if (lines.size() < prev_.size()) out += "\r\x1b[B\x1b[J\x1b[A";
  }
  out += "\r";
  out += kEnd;
  return out;
}

std::string Renderer::AltFrame(const std::vector<std::string>& lines) {
  std::string out(kBegin);
  if (full_ || clear_ || !drawn_) {
    out += "\x1b[H\x1b[2J";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += "\x1b[" + std::to_string(i + 1) + ";1H";
      out += lines[i];
    }
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i < prev_.size() && lines[i] == prev_[i]) continue;
      out += "\x1b[" + std::to_string(i + 1) + ";1H";
      out += lines[i];
      out += EraseRest(lines[i], width_);
    }
    if (lines.size() < prev_.size()) out += "\x1b[" + std::to_string(lines.size() + 1) + ";1H\x1b[J";
  }
  out += kEnd;
  return out;
}

std::string Renderer::Finish() const {
  if (alt_) return "";
  // Below the last row of the live area, at column 0.
  return drawn_ ? "\r\n" : "";
}

}  // namespace pelkaris::tui
