/*
 * Turns transcript entries into terminal text, applies incoming events to them and joins rendered
 * texts for the scrollback. RenderTranscriptEntry raises the width to at least 20, lets
 * RenderEntryBody pick a renderer by kind, then strips blanks from line ends. Reasoning events
 * extend or close the last entry, while task progress goes to the newest running entry of its
 * call. The streaming flag links both sides: it decides whether a delta joins the last entry and
 * whether reasoning is drawn live.
 */
#include "views/transcript.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/message.h"
#include "tui/markdown.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Holds a blank back until the next character arrives, so a leading run vanishes and a trailing
// run leaves one blank: "  a   b  " becomes "a b ". The caller trims that last blank.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space && !out.empty()) out += ' ';
  return out;
}

}  // namespace

// Searches backwards and stops at first_unprinted, so printed entries are never returned. An empty
// id matches nothing, even running entries that have no id. The pointer goes into t.entries and
// must not be used after an entry is added.
TranscriptEntry* NewestRunning(Transcript& t, std::string_view call_id) {
  if (call_id.empty()) return nullptr;
  for (size_t i = t.entries.size(); i > t.first_unprinted; --i) {
    TranscriptEntry& cur = t.entries[i - 1];
    if (cur.kind == "running" && cur.call_id == call_id) return &cur;
  }
  return nullptr;
}

static std::string RenderEntryBody(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now);

std::string RenderWrappedText(const tui::Style& style, std::string_view text, int width) {
  width = std::max(width, 8);
  // Sanitising comes before wrapping and styling, so lines are measured as they will be drawn and
  // the style's own escape sequences survive.
  std::string t = tui::SanitizeForTerminal(text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return "";
  std::vector<std::string> out;
  for (const auto& line : base::Split(t, "\n")) {
    // WrapToWidth returns a fitting line whole; over-long words are split.
    for (auto& piece : tui::WrapToWidth(line, width)) out.push_back(style.Render(piece));
  }
  return base::Join(out, "\n");
}

std::string RenderReasoningEntry(const TranscriptEntry& entry, int width) {
  const tui::NamedStyles& st = tui::Styles();
  std::string t(base::TrimSpace(tui::SanitizeForTerminal(entry.text)));
  if (entry.streaming) {
    const int room = std::max(10, width - 14);
    // Folding whitespace in a bounded tail keeps that step's cost from growing with the text. At
    // width 80, room is 66 and keep is 528 bytes; the cut moves forward to a character boundary so
    // that no UTF-8 sequence is split.
    const size_t keep = static_cast<size_t>(room) * 8;
    std::string_view tail = t;
    if (tail.size() > keep) tail.remove_prefix(base::utf8::BoundaryAtOrAfter(tail, tail.size() - keep));
    std::string line(base::TrimSpace(CollapseSpace(tail)));
    if (static_cast<int>(base::utf8::RuneCount(line)) > room) {
      // The last room - 1 characters behind the cut mark.
      size_t drop = base::utf8::RuneCount(line) - static_cast<size_t>(room - 1);
      // With 100 characters and a room of 66, drop is 35 and the last 65 follow the mark.
      line = "…" + std::string(std::string_view(line).substr(base::utf8::TruncateRunes(line, drop).size()));
    }
    return st.activity.Render("✻ ") + st.dim.Render("Thinking " + line);
  }
  if (entry.expanded) {
    return st.dim.Render("✻ Reasoning") + "\n" + RenderWrappedText(tui::Style(st.dim).Italic(), t, width);
  }
  size_t words = base::Fields(t).size();
  return st.dim.Render(fmt::format("✻ Reasoned ({} {}; expand to read)", words, words == 1 ? "word" : "words"));
}

std::string RenderRunningEntry(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now) {
  auto [verb, detail] = ToolCallTitle(entry.call.name, entry.call.arguments);
  std::string suffix;
  auto elapsed = now - entry.started_at;
  // A start time at the epoch counts as not set; without this test the elapsed time would run from
  // 1970.
  if (entry.started_at.time_since_epoch().count() != 0 && elapsed >= std::chrono::seconds(3))
    suffix = tui::Styles().dim.Render(FormatSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  std::string header = CardHeader(CardStatus::kRunning, verb, detail, suffix, width);
  if (entry.live_output.empty()) return header;
  return header + "\n" + ResultBlock(OutputLines(tui::Styles().dim, entry.live_output, std::max(16, width - 5)));
}

std::string RenderTranscriptEntry(const TranscriptEntry& entry, int width) {
  return RenderTranscriptEntry(entry, width, std::chrono::system_clock::now());
}

std::string RenderTranscriptEntry(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now) {
  // Without colour, padding and fill are bare blanks at line ends; they
  // carry nothing and only confuse copying from the terminal.
  std::string out = RenderEntryBody(entry, std::max(width, 20), now);
  if (out.find(' ') == std::string::npos) return out;
  // A line that ends in an escape sequence keeps its padding, because its last byte is not a
  // blank.
  std::vector<std::string> lines = base::Split(out, "\n");
  for (auto& l : lines)
    while (!l.empty() && l.back() == ' ') l.pop_back();
  return base::Join(lines, "\n");
}

static std::string RenderEntryBody(const TranscriptEntry& entry, int width, std::chrono::system_clock::time_point now) {
  const tui::NamedStyles& st = tui::Styles();
  const std::string& k = entry.kind;
  if (k == "user") {
    tui::Style s = st.user_message;
    return s.Width(width).Render(tui::SanitizeForTerminal(entry.text));
  }
  if (k == kAssistantKind) return tui::RenderMarkdownTrimmed(entry.text, width);
  if (k == "card") return RenderCardEntry(entry.card, entry.call, entry.status, entry.expanded, width);
  if (k == "running") return RenderRunningEntry(entry, width, now);
  if (k == kReasoningKind) return RenderReasoningEntry(entry, width);
  if (k == "ok") return RenderWrappedText(st.ok, entry.text, width);
  if (k == "tool") return RenderWrappedText(st.tool_entry, entry.text, width);
  if (k == "error") return RenderWrappedText(st.error, entry.text, width);
  return RenderWrappedText(st.notice, entry.text, width);
}

// Once the stream is closed or another entry follows, the next delta starts a new entry. That may
// move the entries in memory, so fetch pointers from NewestRunning again afterwards.
void AppendReasoningDelta(Transcript& t, std::string_view delta) {
  if (!t.entries.empty() && t.entries.back().kind == kReasoningKind && t.entries.back().streaming) {
    t.entries.back().text += delta;
    return;
  }
  TranscriptEntry e;
  e.kind = std::string(kReasoningKind);
  e.text = std::string(delta);
  e.streaming = true;
  t.entries.push_back(std::move(e));
}

// Looks at the last entry alone, so call it before adding the next one; otherwise the reasoning
// stays marked as streaming and is still drawn live.
void EndReasoningStream(Transcript& t) {
  if (!t.entries.empty() && t.entries.back().kind == kReasoningKind) t.entries.back().streaming = false;
}


void TaskEventText(Transcript& t, std::string_view call_id, std::string_view stats, std::string_view activity) {
  TranscriptEntry* running = NewestRunning(t, call_id);
  if (!running) return;
  running->live_output = activity.empty() ? std::string(stats) : std::string(activity) + " · " + std::string(stats);
}

// Newlines inside a text stay: "a\n\n", "\n" and "b" give "a\nb".
std::string ScrollbackText(const std::vector<std::string>& rendered) {
  std::vector<std::string> kept;
  for (const auto& r : rendered) {
    std::string_view s = r;
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty()) kept.emplace_back(s);
  }
  return base::Join(kept, "\n");
}

tui::Cmd PrintToScrollback(const std::vector<std::string>& rendered) {
  std::string text = ScrollbackText(rendered);
  if (text.empty()) return {};
  return tui::Println(std::move(text));
}

}  // namespace pelkaris::views
