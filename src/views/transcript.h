#pragma once
// The chat transcript as terminal text: one record per visible block (a
// prompt, an answer, reasoning, a tool call, a notice), the renderer of each
// kind, and the operations that grow the transcript as agent events arrive.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"
#include "tui/style.h"
#include "views/tool_cards.h"

namespace pelkaris::views {

// The two kinds whose words are ours; every writer and reader uses these.
inline constexpr std::string_view kAssistantKind = "assistant";
inline constexpr std::string_view kReasoningKind = "reasoning";

struct TranscriptEntry {
  std::string kind;  // "user", kAssistantKind, "card", "running", kReasoningKind, "ok", "tool", "error", other
  std::string text;
  ToolCard card;
  bool expanded = false;
  bool streaming = false;  // still being updated: printing stops before it
  ToolCallInfo call;
  std::string call_id;
  std::chrono::system_clock::time_point started_at{};
  CardStatus status = CardStatus::kDone;
  std::string live_output;

  // The chat's cached Markdown rendering of `text` (answers only): what it
  // was made for and when. Written while drawing, hence mutable.
  mutable std::string render_cache;
  mutable int render_width = 0;
  mutable std::string render_key;  // length, streaming flag and last bytes of the text drawn
  mutable std::chrono::system_clock::time_point rendered_at{};
  mutable size_t rendered_len = 0;
  mutable std::chrono::nanoseconds render_cost{0};  // how long the last rendering took
};

// The entries of one chat and what the event handlers need about them.
struct Transcript {
  std::vector<TranscriptEntry> entries;
  // Entries before this one are in the terminal's scrollback already.
  size_t first_unprinted = 0;
  // Calls announced by the model and not yet finished, by call id.
  std::map<std::string, ToolCallInfo> pending_calls;
};

// One entry as text (lines joined with "\n"); a width below 20 counts as 20.
// `now` is the clock the running entry's elapsed time is read against.
std::string RenderTranscriptEntry(const TranscriptEntry& entry, int width);
std::string RenderTranscriptEntry(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now);
// Word wrap, then hard wrap, each line in the style; "" for blank text.
std::string RenderWrappedText(const tui::Style& style, std::string_view text, int width);
// Live (one line), expanded or folded reasoning.
std::string RenderReasoningEntry(const TranscriptEntry& entry, int width);
// A running call: its header with a blinking dot, time from 3 s on, and
// its latest output.
std::string RenderRunningEntry(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now);

// Streamed reasoning extends the last entry while it is streaming
// reasoning, else opens a new one.
void AppendReasoningDelta(Transcript& t, std::string_view delta);
// Closes the last entry's reasoning stream (an answer or tool call began).
void EndReasoningStream(Transcript& t);

// The newest running entry of a call not yet printed to the scrollback;
// null when none.
TranscriptEntry* NewestRunning(Transcript& t, std::string_view call_id);

// Progress of a subagent task started by a tool call: the newest running
// entry of that call shows "activity · stats" (or the stats alone).
void TaskEventText(Transcript& t, std::string_view call_id, std::string_view stats, std::string_view activity);

// The text to print above the live area: trailing newlines off each text,
// empty ones dropped, the rest joined; "" when nothing is left.
std::string ScrollbackText(const std::vector<std::string>& rendered);
// The command printing ScrollbackText once; an empty command for "".
tui::Cmd PrintToScrollback(const std::vector<std::string>& rendered);

}  // namespace pelkaris::views
