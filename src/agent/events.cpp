/*
 * Builds the small pieces of a turn's event stream: status and error events, short texts for waits
 * and token counts, and throttled previews of tool calls still being streamed. Fragments of a call
 * are gathered by index; when an event is due, the preview is taken from all the argument text
 * received so far. Kind words are also mapped to the closed enum that front ends switch over.
 */
#include "agent/events.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <utility>
#include <re2/re2.h>

#include "base/utf8.h"

namespace pelkaris::agent {

std::string RetryStatusText(int attempt, int limit, std::chrono::nanoseconds wait) {
  // Rounded in whole tenths: 1.26 s becomes 13 tenths and shows as "1.3s". A wait of -2 s is
  // raised to zero.
  double tenths = std::round(std::chrono::duration<double>(wait).count() * 10.0);
  if (tenths < 0) tenths = 0;
  return fmt::format("Model busy; retry {}/{} in {:.1f}s", attempt, limit, tenths / 10.0);
}

AgentEvent StatusEvent(std::string text) {
  AgentEvent ev;
  ev.Kind = kinds::kStatus;
  ev.Text = std::move(text);
  return ev;
}

AgentEvent ErrorEvent(std::string text) {
  AgentEvent ev;
  ev.Kind = kinds::kError;
  ev.Text = std::move(text);
  return ev;
}

std::string FormatTokensCompact(int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  // Integer division drops the rest: 12999 gives "12k", while below 10000 one decimal is kept and
  // 1540 gives "1.5k".
  return fmt::format("{}k", n / 1000);
}

std::string ToolDraftPreview(std::string_view partial_arguments) {
  // The value may still be open (no closing quote yet): take what is there.
  static const RE2 kPattern(
      R"re("(?:command|path|file_path|query|url|pattern|name|question|prompt|description|action|patch)"\s*:\s*"((?:[^"\\]|\\.)*))re");
  std::string value;
  // The leftmost listed key in the text wins, not the first in the pattern.
  if (!RE2::PartialMatch(partial_arguments, kPattern, &value)) return {};
  std::string shown;
  shown.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      // Escaped line breaks and tabs become spaces so that the preview stays on one line; another
      // escaped character, such as a quote, stands for itself.
      shown.push_back(c == 'n' || c == 't' || c == 'r' ? ' ' : c);
    } else {
      shown.push_back(value[i]);
    }
  }
  shown = base::utf8::Sanitize(shown);
  if (base::utf8::RuneCount(shown) > kToolDraftPreviewRunes) {
    return std::string(base::utf8::TruncateRunes(shown, kToolDraftPreviewRunes)) + "…";
  }
  return shown;
}

std::optional<AgentEvent> ToolDraftTracker::Update(const conversation::ToolCallDelta& delta,
                                                   std::chrono::steady_clock::time_point now) {
  // The first fragment of an index creates its entry. Entries are never removed, so a tracker
  // reused for another reply would append to old arguments.
  Draft& d = drafts_[delta.Index];
  if (!delta.Name.empty()) d.name = delta.Name;
  // Text is added before the interval check, so a fragment that raises no event still shows in the
  // next preview.
  d.arguments += delta.Arguments;
  // Fragments at 0, 100 and 250 ms give events at 0 and 250. A held-back fragment does not restart
  // the interval.
  if (d.last && now - *d.last < kToolDraftInterval) return std::nullopt;
  d.last = now;
  AgentEvent ev;
  ev.Kind = kinds::kToolDraft;
  ev.ToolName = d.name;
  ev.Summary = ToolDraftPreview(d.arguments);
  ev.Index = delta.Index;
  return ev;
}

EventKind KindOf(std::string_view kind) {
  static constexpr std::pair<std::string_view, EventKind> kTable[] = {
      {kinds::kStatus, EventKind::kStatus},
      {kinds::kError, EventKind::kError},
      {kinds::kAssistantDelta, EventKind::kAssistantDelta},
      {kinds::kReasoningDelta, EventKind::kReasoningDelta},
      {kinds::kAssistantDone, EventKind::kAssistantDone},
      {kinds::kUsage, EventKind::kUsage},
      {kinds::kToolDraft, EventKind::kToolDraft},
      {kinds::kToolStart, EventKind::kToolStart},
      {kinds::kToolEnd, EventKind::kToolEnd},
      {kinds::kDenied, EventKind::kDenied},
      {kinds::kPermission, EventKind::kPermission},
      {kinds::kAskUser, EventKind::kAskUser},
      {kinds::kPassword, EventKind::kPassword},
      {kinds::kCompacted, EventKind::kCompacted},
      {kinds::kSubagent, EventKind::kSubagent},
      {kinds::kSubtask, EventKind::kSubtask},
      {kinds::kSubagentDone, EventKind::kSubagentDone},
  };
  // kUnknown is the last enumerator, so its value equals the number of real kinds. A new kind must
  // go before it and needs a row here.
  static_assert(std::size(kTable) == static_cast<size_t>(EventKind::kUnknown), "one row per kind");
  for (const auto& [word, k] : kTable)
    if (word == kind) return k;
  return EventKind::kUnknown;
}

}  // namespace pelkaris::agent
