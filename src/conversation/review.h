#pragma once
// The completion review: before the agent hands a turn back, a one-shot
// request asks the model whether the user's request was fully carried out,
// judged from a condensed transcript of the turn. The verdict reader is
// shared with the goal check.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/chat.h"

namespace pelkaris::conversation {

struct Verdict {
  bool Done = false;
  std::string Reason;
  bool operator==(const Verdict&) const = default;
};

// Never fails: a JSON object (possibly inside prose) is read for "done" and
// "reason"; anything else is read as free text.
Verdict ParseVerdict(std::string_view reply);

// client may be null (an error then).
base::Result<Verdict> ReviewCompletion(const base::Context& ctx, ChatClient* client, std::string_view model,
                                       std::string_view request, const std::vector<std::string>& open_todos,
                                       std::string_view facts, std::string_view transcript);

// One line per item of the turn; longer than limit bytes: its head, a marker
// and its tail.
std::string ReviewTranscript(const std::vector<Message>& messages, size_t limit);
inline constexpr size_t kReviewTranscriptLimit = 20000;

// The user message that sends the agent back to work (a program note).
std::string ReviewFeedbackMessage(std::string_view reason);

// White-space runs become one blank; longer than limit bytes: cut (at a
// character boundary) and "…".
std::string CollapseAndCut(std::string_view text, size_t limit);

// Todo statuses that count as open.
inline constexpr std::string_view kOpenTodoStatuses[] = {"pending", "in_progress"};

inline constexpr std::string_view kReviewPrompt =
    "You review whether an AI agent fully completed a user's request before it hands the turn back.\n"
    "\n"
    "The agent works on the user's machine with tools. Its deliverables usually live in files, so judge them "
    "from the tool calls and their results in the transcript, not from what the agent says about them. The "
    "harness facts are observations the program made itself (files written, commands run, checks); trust them "
    "over the agent's claims.\n"
    "\n"
    "Reply with ONLY compact JSON, filling every field:\n"
    "{\"deliverable\":\"what the request asks for\",\"produced\":\"what exists now, with paths\","
    "\"reference_scale\":\"size of any reference the request points to, or none\","
    "\"output_scale\":\"size of what was produced\",\"missing\":\"parts not done, or none\","
    "\"done\":true or false,\"reason\":\"one or two sentences\"}\n"
    "\n"
    "\"done\" is true when:\n"
    "- every part of the deliverable exists and was checked;\n"
    "- the request was a question and it was answered;\n"
    "- the agent is genuinely blocked and says exactly what it needs from the user.\n"
    "\n"
    "\"done\" is false when:\n"
    "- the result was only described in chat instead of being produced;\n"
    "- parts are missing, empty or placeholders;\n"
    "- the output is much smaller than its reference (under about half the reference's size counts as "
    "incomplete);\n"
    "- template instructions or sample content were left in;\n"
    "- the deliverable exists only in the session's scratch folder;\n"
    "- the agent offers or asks to continue instead of doing the work;\n"
    "- the result was not checked, or a failed check was not fixed;\n"
    "- todo items are still open.\n"
    "\n"
    "When \"done\" is false, the reason must name the concrete missing parts.";

}  // namespace pelkaris::conversation
