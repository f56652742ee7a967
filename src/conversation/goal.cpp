/*
 * Asks a model whether a session's goal condition holds and words the messages that follow from
 * the answer. GoalTranscript turns the latest messages into text, CheckGoal sends that text with
 * the condition and has the reply parsed into a verdict, and the two message builders take the
 * condition and the reason.
 */
#include "conversation/goal.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::conversation {

using base::TrimSpace;

namespace {
constexpr size_t kConditionRunes = 4000;
constexpr size_t kTranscriptTail = 12000;
constexpr size_t kEntryLimit = 1500;
constexpr std::string_view kToolCallsPrefix = "[called tools: ";
constexpr std::string_view kDefaultReason = "the judge did not say what is missing";
}  // namespace

std::string GoalTranscript(const std::vector<Message>& messages, int count) {
  if (count <= 0) count = 16;
  // Compares before subtracting, since the sizes are unsigned: 50 messages and count 20 start at
  // 30, while 5 messages start at 0.
  size_t start = messages.size() > static_cast<size_t>(count) ? messages.size() - static_cast<size_t>(count) : 0;
  std::string out;
  for (size_t i = start; i < messages.size(); ++i) {
    const Message& m = messages[i];
    std::string text(TrimSpace(m.TextForSummary()));
    if (text.empty() && !m.ToolCalls.empty()) {
      std::vector<std::string> names;
      for (const auto& c : m.ToolCalls) names.push_back(c.Function.Name);
      text = std::string(kToolCallsPrefix) + base::Join(names, ", ") + "]";
    }
    // Messages with neither text nor tool calls are skipped after the range is chosen, so there
    // can be fewer entries than count.
    if (text.empty()) continue;
    if (text.size() > kEntryLimit) text = std::string(base::utf8::CutAt(text, kEntryLimit)) + "…";
    out += fmt::format("[{}] {}\n", m.Role, text);
  }
  return out;
}

base::Result<Verdict> CheckGoal(const base::Context& ctx, ChatClient* client, std::string_view model,
                                std::string_view condition, std::string_view transcript) {
  std::string cond(base::utf8::TruncateRunes(TrimSpace(condition), kConditionRunes));
  // Comes before the client and model checks, so an empty condition counts as met even without a
  // client.
  if (cond.empty()) return Verdict{true, "no goal"};
  if (!client) return base::Fail("goal check needs a model client", base::codes::kInvalid);
  if (TrimSpace(model).empty()) return base::Fail("goal check needs a model name", base::codes::kInvalid);
  auto tr = TrimSpace(transcript);
  // Keeps the end, where the newest messages are. With 15,000 bytes the cut falls at 3,000, or a
  // little later if that is inside a character, so the first entry may be partial.
  if (tr.size() > kTranscriptTail) tr = tr.substr(base::utf8::BoundaryAtOrAfter(tr, tr.size() - kTranscriptTail));
  ChatRequest req;
  req.Model = std::string(model);
  req.Messages.push_back(NewTextMessage(roles::kSystem, kGoalJudgePrompt));
  req.Messages.push_back(
      NewTextMessage(roles::kUser, fmt::format("## Goal condition\n{}\n\n## Latest messages\n{}\n", cond, tr)));
  PK_ASSIGN(auto resp, client->Chat(ctx, req));
  return ParseVerdict(TrimSpace(resp.Message.Content));
}

std::string GoalContinuationMessage(std::string_view condition, std::string_view reason) {
  auto r = TrimSpace(reason);
  // Without a reason the agent would be told that the goal fails but not why, so a fixed text
  // stands in.
  std::string why = r.empty() ? std::string(kDefaultReason) : std::string(r);
  return WrapNote(fmt::format(
      "The session goal does not hold yet: {}\n\nKeep working until this condition holds, then stop:\n{}", why,
      TrimSpace(condition)));
}

std::string GoalAchievedNote(std::string_view condition, std::string_view reason) {
  return fmt::format("⟪ Goal met: {} · {} ⟫", TrimSpace(condition), TrimSpace(reason));
}

}  // namespace pelkaris::conversation
