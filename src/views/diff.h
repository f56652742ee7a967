#pragma once
// Changes and code as the chat shows them: a unified diff with line numbers
// from its hunk headers, a patch (in the patch tool's own format) before it
// is applied, a new file as added lines, and numbered file content; every
// code text is coloured by its file type.
#include <string>
#include <string_view>
#include <vector>

#include "tui/highlight.h"
#include "tui/style.h"

namespace pelkaris::views {

// " " and the marker in the line's style, the code coloured over that
// style's background, blanks in the same style up to `width` cells. The
// text must fit already.
std::string PaintDiffLine(std::string_view marker, std::string_view text, const tui::Style& style,
                          const tui::LexerPtr& lexer, int width);
// One line per diff line: the number (old for "-", new for "+" and context)
// and the painted line; "   ⋮" between hunks; file headers left out.
std::vector<std::string> RenderDiffPreview(std::string_view diff, std::string_view path, int width);
// Lines "N|code" as number and coloured code.
std::string RenderNumberedPreview(std::string_view text, std::string_view path, int width);
// A patch before it is applied: file headers, hunk markers and painted
// lines; the envelope lines left out.
std::string RenderPatchPreview(std::string_view patch, int width, int limit);
// A new file: its path, then every line as added.
std::string RenderNewFilePreview(std::string_view path, std::string_view content, int width, int limit);
// The lines joined; above `limit` the first limit - 1 and a note on the rest.
std::string LimitPreviewLines(const std::vector<std::string>& lines, int limit);

}  // namespace pelkaris::views
