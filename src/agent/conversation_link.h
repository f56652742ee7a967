#pragma once
// The conversation-layer routines the turn calls: the prompt builder, the
// intent tests, compaction, the goal judge, the completion judge and the
// attachment helpers. Each is a function the front end fills in from the
// conversation subsystem; an empty one makes the turn skip that step (or
// use the plain behaviour noted beside it).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/chat.h"
#include "conversation/message.h"
#include "conversation/session.h"

namespace pelkaris::agent {

// What the turn writes into the prompt builder before each build.
struct PromptInputs {
  std::string WorkMode;
  std::string Model;
  std::string ExtraContext;
  std::string Goal;
  std::string ImageNote;
  std::string LeadOverlay;
  // The builder's first text setting; passed unchanged to the skill catalog
  // and the automatic reviewer.
  std::string Setting;
};

struct JudgeVerdict {
  bool Passed = false;  // goal met / work complete
  std::string Reason;
};

struct CompletionReviewInput {
  std::string Prompt;
  std::vector<std::string> OpenItems;
  std::string DocumentsReport;
  std::string Transcript;
};

struct ConversationLink {
  // System prompt and history for the model; empty: the model context as is.
  std::function<base::Result<std::vector<conversation::Message>>(const PromptInputs&,
                                                                 const std::vector<conversation::Message>&)>
      BuildPrompt;
  // The prompt asks to make or change something (rather than asking).
  std::function<bool(std::string_view prompt)> IsChangeRequest;
  // The prompt approves a plan.
  std::function<bool(std::string_view prompt)> IsApprovalReply;
  // Summarises the model context of the session in place; false when there
  // was nothing to compact. `window_tokens` is the model's context window
  // (0: not known), which no request to the summariser may outgrow.
  std::function<base::Result<bool>(const base::Context&, conversation::ChatClient&, std::string_view model,
                                   conversation::Session&, int64_t window_tokens)>
      Compact;
  // Text transcript of the messages from `begin` on, at most `limit` characters.
  std::function<std::string(const std::vector<conversation::Message>&, size_t begin, size_t limit)>
      ReviewTranscript;
  std::function<base::Result<JudgeVerdict>(const base::Context&, conversation::ChatClient&, std::string_view model,
                                           const CompletionReviewInput&)>
      JudgeCompletion;
  // The user note that sends the agent back to work after a failed review.
  std::function<std::string(std::string_view reason)> ReviewFollowUp;
  // Transcript of the last n messages for the goal judge.
  std::function<std::string(const std::vector<conversation::Message>&, int n)> SummaryTranscript;
  std::function<base::Result<JudgeVerdict>(const base::Context&, conversation::ChatClient&, std::string_view model,
                                           std::string_view transcript, std::string_view goal)>
      JudgeGoal;
  // The user note telling the model the goal is not met and why.
  std::function<std::string(std::string_view goal, std::string_view reason)> GoalNote;
  // The transcript note written when the goal is met.
  std::function<std::string(std::string_view goal, std::string_view reason)> GoalMetNote;
  // Keep at most max images in the list (newest kept).
  std::function<void(std::vector<conversation::Message>&, int max)> LimitImages;
  // Fill image parts from their source files.
  std::function<base::Status(std::vector<conversation::Message>&)> LoadAttachments;
  // Short notice of a message's attachments; "" when none.
  std::function<std::string(const conversation::Message&)> AttachmentSummary;
  // The image limit a provider error names, when it names one.
  std::function<std::optional<int>(const base::Error&, int current_limit)> ParseAttachmentNumber;
  // Files later checkpoint snapshots under the given turn.
  std::function<void(std::string_view turn)> SetCheckpointTurn;
  // Sizes of the system prompt's sections (name, characters) for the
  // context view.
  std::function<std::vector<std::pair<std::string, int64_t>>(const PromptInputs&)> PromptSections;
  // A short session title from the first prompt; empty: the first line, clipped.
  std::function<std::string(std::string_view prompt)> TitleFromPrompt;
};

}  // namespace pelkaris::agent
