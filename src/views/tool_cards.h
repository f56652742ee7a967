#pragma once
// Tool calls in the transcript: the header line of a call (status dot, verb,
// detail), the result lines under it, the card of a finished call with its
// body per kind, and the small formats cards share (sizes, durations, paths).
//
// Each renderer is a pure function of its record and a width; everything the
// record holds that came from a tool or the model is sanitised before it is
// drawn.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.h"
#include "tui/style.h"

namespace pelkaris::views {

enum class CardStatus : int { kDone = 0, kFailed = 1, kRunning = 2, kDenied = 3 };

// A tool call as the model announced it.
struct ToolCallInfo {
  std::string name;
  std::string arguments;  // the raw JSON object
};

// What a card shows of a finished call.
struct ToolCard {
  std::string kind;  // "todo", "read", "shell", "write", "edit"; anything else draws as "other"
  std::string path;
  std::string title;
  std::string diff;
  int64_t added = 0;
  int64_t removed = 0;
  std::string command;
  int64_t exit_code = 0;
  std::chrono::nanoseconds duration{0};
  std::string output;
  int64_t hidden_lines = 0;
  bool applied = false;
  std::string block_reason;
  std::vector<tools::TodoItem> items;
};

// The card of a tool's display record (the tools fill its fields by kind).
ToolCard CardFromDisplay(const tools::ToolDisplay& d);
// A card has more to show when expanded.
bool CardExpandable(const ToolCard& c);

// The fields titles read from a call's arguments; undecodable arguments, or
// members of another type, leave fields empty.
struct TitleArgs {
  std::string command, path, patch, pattern, query, url, question, description, subagent_type, name, skill, server,
      tool, action, to, title;
};
TitleArgs ParseTitleArgs(std::string_view arguments);

// (verb, detail) of a call.
std::pair<std::string, std::string> ToolCallTitle(std::string_view name, std::string_view arguments);
// File paths named by the headers of a patch, in order.
std::vector<std::string> PatchFiles(std::string_view patch);
// Relative to the working folder when inside it, else "~/..." inside the
// home folder, else unchanged. The folders default to the process's.
std::string DisplayPath(std::string_view path);
std::string DisplayPathWith(std::string_view path, std::string_view cwd, std::string_view home);

// "●" coloured by status; a running dot blinks every 500 ms of `now_ms`.
std::string StatusDot(CardStatus status, int64_t now_ms);
std::string StatusDot(CardStatus status);
// Dot, verb, detail (cut to the room left) and a styled suffix on one line.
std::string CardHeader(CardStatus status, std::string_view verb, std::string_view detail, std::string_view suffix,
                       int width);
// The first line behind "  ⎿  ", the others behind five blanks.
std::string ResultBlock(const std::vector<std::string>& lines);
// One styled line per line of text, each cut to `width` cells.
std::vector<std::string> OutputLines(const tui::Style& style, std::string_view text, int width);
std::string HiddenLinesNote(int64_t count);
// "1023 B", "1 KB", "1.5 MB".
std::string FormatSize(int64_t bytes);
// "<1ms", "250ms", "1.2s", "13s".
std::string FormatDuration(std::chrono::nanoseconds d);
// "42s", "1m1s", "1h2m".
std::string FormatSeconds(std::chrono::nanoseconds d);
// A bar of `cells` cells, filled to percent, coloured by how full it is.
std::string UsageBar(int cells, double percent, double threshold);

// (verb, detail) of a card without its call.
std::pair<std::string, std::string> CardVerb(const ToolCard& card);
// The whole card; "" for a card with nothing to show.
std::string RenderCardEntry(const ToolCard& card, const ToolCallInfo& call, CardStatus status, bool expanded,
                            int width);

// The activity label of a call the model is still writing and its size
// text ("" below 1 KB).
std::pair<std::string, std::string> WritingLabel(std::string_view tool, std::string_view path, int64_t bytes);

// Cuts a text to one line of at most `width` cells, ending in "…" when cut.
std::string CutToWidth(std::string_view text, int width);

}  // namespace pelkaris::views
