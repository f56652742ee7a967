// When the conversation is made smaller before a model call: the threshold
// and cool-down rules, pruning of old tool output first, then a full
// compaction into a summary.
#include <fmt/format.h>

#include "agent/runtime.h"
#include "conversation/session.h"

namespace pelkaris::agent {

namespace {
constexpr size_t kMinMessages = 9;
constexpr double kDefaultFraction = 0.85;
constexpr double kUrgentFraction = 0.95;
constexpr auto kCoolDown = std::chrono::seconds(120);
// Tool results kept whole by a prune.
constexpr int kPruneKeep = 6;
}  // namespace

void AgentRuntime::NoteCompaction(std::string text, const EventSink& emit) {
  LastCompaction = std::chrono::steady_clock::now();
  LastPromptTokens = 0;
  LastMessageCount = 0;
  Save();
  AgentEvent ev;
  ev.Kind = kinds::kCompacted;
  ev.Text = std::move(text);
  emit(std::move(ev));
}

void AgentRuntime::FollowTurnStart(size_t turn_len, const std::optional<conversation::Message>& first) {
  const size_t after = Session->Messages.size();
  if (turn_len > 0 && turn_len <= after && first && Session->Messages[after - turn_len] == *first) {
    turn_.StartIndex = after - turn_len;
  } else if (turn_len > 0) {
    // The turn's own prompt went into the summary: the turn, as the model
    // now sees it, starts with the summary exchange.
    turn_.StartIndex = 0;
  } else {
    turn_.StartIndex = after;
  }
}

base::Result<bool> AgentRuntime::Shrink(const base::Context& ctx, int64_t estimate, int64_t threshold, bool forced,
                                        const EventSink& emit) {
  auto pruned = conversation::PruneToolResults(*Session, kPruneKeep);
  bool did = false;
  if (pruned.BytesSaved > 0) {
    did = true;
    NoteCompaction(fmt::format("Removed {} characters of old tool output.", pruned.BytesSaved), emit);
    if (!forced && estimate - pruned.BytesSaved / 4 < threshold) return true;
  }
  if (!Conv.Compact) {
    if (forced && !did) return base::Fail("no compaction is available");
    return did;
  }
  if (Hooks) Hooks->PreCompact(ctx, "auto");
  // The turn's messages are the context's last ones; a compaction keeps
  // a tail of them or folds the start of the turn into its summary.
  const size_t before = Session->Messages.size();
  const size_t turn_len = before - std::min(turn_.StartIndex, before);
  std::optional<conversation::Message> turn_first;
  if (turn_len > 0) turn_first = Session->Messages[turn_.StartIndex];
  auto compacted = Conv.Compact(ctx, *Client, Model, *Session, ContextLimit);
  if (!compacted) return base::Fail(std::move(compacted.error()));
  if (!*compacted) {
    if (forced && !did) return base::Fail("nothing to compact");
    return did;
  }
  FollowTurnStart(turn_len, turn_first);
  NoteCompaction("The conversation was summarised to make room.", emit);
  return true;
}

base::Result<bool> AgentRuntime::CheckCompaction(const base::Context& ctx, int64_t estimate, const EventSink& emit) {
  if (!AutoCompact || !Conv.Compact || ContextLimit <= 0 || !Session || Session->Messages.size() < kMinMessages) {
    return false;
  }
  double fraction = AutoCompactAt <= 0 || AutoCompactAt > 1.0 ? kDefaultFraction : AutoCompactAt;
  auto threshold = static_cast<int64_t>(fraction * static_cast<double>(ContextLimit));
  if (estimate < threshold) return false;
  if (LastCompaction != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - LastCompaction < kCoolDown &&
      estimate < static_cast<int64_t>(kUrgentFraction * static_cast<double>(ContextLimit))) {
    return false;
  }
  emit(StatusEvent(fmt::format("Context at {} of {} tokens; making room.", FormatTokensCompact(estimate),
                               FormatTokensCompact(threshold))));
  return Shrink(ctx, estimate, threshold, false, emit);
}

base::Result<bool> AgentRuntime::ForceCompaction(const base::Context& ctx, const EventSink& emit) {
  return Shrink(ctx, 0, 0, true, emit);
}

}  // namespace pelkaris::agent
