#pragma once
// Markdown answers as terminal text: cmark-gfm parses (with tables,
// strikethrough, task lists and autolinks) and the renderer here draws the
// tree with the chat's own dark or light theme, word-wrapped to a width.
//
// Rendering never loses text: when anything fails the (sanitised) raw text
// is shown instead. Every text node and link target is outside text and is
// sanitised before it is styled.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>

#include "base/error.h"
#include "tui/style.h"

namespace pelkaris::tui {

struct MarkdownTheme {
  bool dark = true;
  Style text;          // paragraphs and list items
  Style heading;       // every level
  Style link;          // the URL shown after a link's text
  Style link_text;
  Style code_inline;   // no padding, no background
  Style code_block;    // base of highlighted code
  Style quote_bar;     // the "│ " before quoted lines
  Style marker;        // list bullets and numbers, task boxes
  Style rule;          // thematic breaks and table lines
  Style html;          // raw HTML, shown as written
  int code_margin = 0; // blanks before each code-block line
};

// Our base theme for the current background (CurrentRenderEnv) with the
// accent colours of the chat laid over it; built afresh on every call.
MarkdownTheme MarkdownStyleConfig();

class MarkdownRenderer {
 public:
  MarkdownRenderer(MarkdownTheme theme, int width) : theme_(std::move(theme)), width_(width) {}
  int width() const { return width_; }
  // The styled text, lines joined with "\n", no line wider than width().
  base::Result<std::string> Render(std::string_view markdown) const;

 private:
  base::Result<std::string> RenderPiece(const std::string& markdown) const;
  // A piece that is one fenced code block, drawn from the lines already
  // lexed when it grew from the last one drawn; must hold mu_.
  std::string RenderFence(std::string_view info, std::string_view body) const;

  MarkdownTheme theme_;
  int width_;
  // The last fenced block drawn, kept so that a block that grows while it
  // streams is lexed once per line, never again from its start.
  struct Fence;
  mutable std::shared_ptr<Fence> fence_;
  // Drawn pieces of earlier texts: an answer that grows while it streams is
  // drawn again every few tens of milliseconds, and only its end changes.
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> pieces_;
  mutable size_t piece_bytes_ = 0;
};

// The shared renderer for a wrap width (below 20 raised to 20): one is kept,
// for the last width (and colour environment) asked for.
std::shared_ptr<const MarkdownRenderer> MarkdownRendererFor(int width);

// Trailing "\n" removed; "" for blank text; else RenderMarkdown.
std::string RenderMarkdownTrimmed(std::string_view text, int width);
// Repaired, rendered and tidied; the sanitised text itself on any failure.
std::string RenderMarkdown(std::string_view text, int width);
// Closes what a cut-off answer leaves open: a fence, an inline code span,
// "**" and "__".
std::string RepairMarkdown(std::string_view text);
// Trailing blanks and tabs off every line, trailing blank lines dropped.
std::string TrimRenderedLines(std::string_view text);
// The part of a streaming text after byte `offset` (moved back to a
// character start), sanitised, in the text style, no Markdown parsing:
// what follows `drawn` (the rendering of the text before the offset),
// continuing its last line or after the line break or blank line the text
// has there, wrapped to `width`.
std::string RenderPlainTail(std::string_view text, int offset, std::string_view drawn, int width);

}  // namespace pelkaris::tui
