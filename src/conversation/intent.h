#pragma once
// Keyword tests on the text of a user prompt, run before a turn starts:
// whether a short reply approves a plan, and whether a prompt asks to make
// or change something (rather than asking a question).
#include <span>
#include <string_view>

namespace pelkaris::conversation {

bool IsApprovalReply(std::string_view text);
bool ClassifyPromptIntent(std::string_view text);
// Whether text contains any of the needles (tried in order).
bool ContainsAny(std::string_view text, std::span<const std::string_view> needles);

// Texts the turn loop shows or sends around these tests.
inline constexpr std::string_view kAskModeActionHint =
    "This reads like a request to change something, but ask mode changes nothing. Switch to agent mode "
    "(Shift+Tab or /agent) to carry it out.";
inline constexpr std::string_view kPlanModeActionHint =
    "Plan mode researches and writes a plan; the changes happen after you approve it.";
inline constexpr std::string_view kPlanApprovedInstruction =
    "The plan is approved. Switch to carrying it out now, step by step, and verify the result.";
inline constexpr std::string_view kPlanApprovedStatus = "Plan approved: switching to agent mode.";

}  // namespace pelkaris::conversation
