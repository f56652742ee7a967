#pragma once
// The goal check: after a turn, a one-shot request asks the model whether
// the session's goal condition now holds, judged from the latest messages.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/chat.h"
#include "conversation/review.h"

namespace pelkaris::conversation {

// Verdict.Done means the condition holds. client may be null (an error).
base::Result<Verdict> CheckGoal(const base::Context& ctx, ChatClient* client, std::string_view model,
                                std::string_view condition, std::string_view transcript);
// The last `count` messages (0 or less: 16), one entry each.
std::string GoalTranscript(const std::vector<Message>& messages, int count);
inline constexpr int kGoalTranscriptCount = 20;
// The user message that sends the agent back to work on the goal.
std::string GoalContinuationMessage(std::string_view condition, std::string_view reason);
// The transcript note written when the goal is met.
std::string GoalAchievedNote(std::string_view condition, std::string_view reason);

inline constexpr std::string_view kGoalJudgePrompt =
    "You judge whether a goal condition holds for the work of an AI agent on the user's machine. You see the "
    "condition and the latest messages of the conversation, including the agent's tool calls and their "
    "results. Judge from evidence in the transcript (files written, commands run, test output), not from the "
    "agent's claims alone. Reply with ONLY compact JSON: {\"done\":true or false,\"reason\":\"one or two "
    "sentences\"}. \"done\" is true only when the condition holds now; when it is false, the reason names what "
    "is still missing.";
inline constexpr std::string_view kGoalAskModeStatus = "Goal check skipped: ask mode changes nothing.";
inline constexpr std::string_view kGoalCheckingStatus = "Checking the goal…";
inline constexpr std::string_view kGoalMetStatus = "Goal met: ";
inline constexpr std::string_view kGoalNotMetStatus = "Goal not met yet: ";

}  // namespace pelkaris::conversation
