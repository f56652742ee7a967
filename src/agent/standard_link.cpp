/*
 * Builds a ConversationLink whose hooks are small lambdas that adapt the agent's calls to the
 * functions of the conversation layer. The prompt builder and the checkpoint store are captured by
 * shared pointer, so they live as long as the hooks that use them. Without a builder the two
 * prompt hooks are not set, and without checkpoints SetCheckpointTurn is not set; the other hooks
 * capture nothing and take all they need as arguments.
 */
#include "agent/standard_link.h"

#include "conversation/attachments.h"
#include "conversation/compaction.h"
#include "conversation/goal.h"
#include "conversation/intent.h"
#include "conversation/review.h"

namespace pelkaris::agent {

namespace conv = conversation;

ConversationLink StandardConversationLink(std::shared_ptr<const conv::PromptBuilder> builder,
                                          std::shared_ptr<conv::CheckpointStore> checkpoints) {
  ConversationLink link;
  if (builder) {
    link.BuildPrompt = [builder](const PromptInputs& in, const std::vector<conv::Message>& context)
        -> base::Result<std::vector<conv::Message>> {
      // The captured builder is const and shared between calls, so one turn's inputs must not be
      // written into it.
      conv::PromptBuilder b = *builder;
      b.Mode = in.WorkMode;
      b.Model = in.Model;
      b.ExtraContext = in.ExtraContext;
      b.GoalCondition = in.Goal;
      // An empty image note or lead overlay keeps the builder's own value, whereas the four fields
      // above are overwritten even by empty inputs.
      if (!in.ImageNote.empty()) b.ImageNote = in.ImageNote;
      if (!in.LeadOverlay.empty()) b.TeamOverlay = in.LeadOverlay;
      return b.Build(context);
    };
  }
  if (builder) {
    link.PromptSections = [builder](const PromptInputs& in) {
      conv::PromptBuilder b = *builder;
      b.Mode = in.WorkMode;
      b.Model = in.Model;
      b.ExtraContext = in.ExtraContext;
      b.GoalCondition = in.Goal;
      std::vector<std::pair<std::string, int64_t>> out;
      for (const auto& sz : b.SectionSizes()) out.emplace_back(sz.Name, sz.Size);
      return out;
    };
  }
  link.IsChangeRequest = [](std::string_view p) { return conv::ClassifyPromptIntent(p); };
  link.IsApprovalReply = [](std::string_view p) { return conv::IsApprovalReply(p); };
  // There are three outcomes: true when the session was compacted, false when there was nothing to
  // compact, which is not treated as a failure, and an error for any other cause.
  link.Compact = [](const base::Context& ctx, conv::ChatClient& client, std::string_view model, conv::Session& s,
                    int64_t window_tokens) -> base::Result<bool> {
    auto r = conv::CompactSession(ctx, s, conv::ChatSummarizer(client, std::string(model)), conv::kDefaultCompactKeep,
                                  conv::SummaryInputCap(window_tokens));
    if (!r.Status) {
      if (conv::IsNothingToCompact(r.Status.error())) return false;
      return base::Fail(std::move(r.Status.error()));
    }
    return true;
  };
  link.ReviewTranscript = [](const std::vector<conv::Message>& messages, size_t begin, size_t limit) {
    // begin is clamped to the list's size, since an iterator past the end would be undefined
    // behaviour. With five messages, begin 3 reviews the last two and begin 9 reviews an empty
    // turn.
    std::vector<conv::Message> turn(messages.begin() + static_cast<long>(std::min(begin, messages.size())),
                                    messages.end());
    return conv::ReviewTranscript(turn, limit);
  };
  link.JudgeCompletion = [](const base::Context& ctx, conv::ChatClient& client, std::string_view model,
                            const CompletionReviewInput& in) -> base::Result<JudgeVerdict> {
    PK_ASSIGN(conv::Verdict v, conv::ReviewCompletion(ctx, &client, model, in.Prompt, in.OpenItems,
                                                      in.DocumentsReport, in.Transcript));
    return JudgeVerdict{v.Done, v.Reason};
  };
  link.ReviewFollowUp = [](std::string_view reason) { return conv::ReviewFeedbackMessage(reason); };
  link.SummaryTranscript = [](const std::vector<conv::Message>& messages, int n) {
    return conv::GoalTranscript(messages, n);
  };
  link.JudgeGoal = [](const base::Context& ctx, conv::ChatClient& client, std::string_view model,
                      std::string_view transcript, std::string_view goal) -> base::Result<JudgeVerdict> {
    // The hook receives the transcript before the goal, but CheckGoal takes the goal first. Both
    // are string views, so the compiler would not notice a swap.
    PK_ASSIGN(conv::Verdict v, conv::CheckGoal(ctx, &client, model, goal, transcript));
    return JudgeVerdict{v.Done, v.Reason};
  };
  link.GoalNote = [](std::string_view goal, std::string_view reason) {
    return conv::GoalContinuationMessage(goal, reason);
  };
  link.GoalMetNote = [](std::string_view goal, std::string_view reason) {
    return conv::GoalAchievedNote(goal, reason);
  };
  link.LimitImages = [](std::vector<conv::Message>& messages, int max) {
    // The hook works in place for its caller: the list returned by the conversation layer is
    // assigned over the one passed in.
    messages = conv::LimitImages(messages, max);
  };
  link.LoadAttachments = [](std::vector<conv::Message>& messages) -> base::Status {
    PK_ASSIGN(messages, conv::LoadAttachments(messages));
    return {};
  };
  link.AttachmentSummary = [](const conv::Message& m) { return conv::AttachmentSummary(m); };
  link.ParseAttachmentNumber = [](const base::Error& e, int current) { return conv::ImageLimitFromError(&e, current); };
  if (checkpoints) {
    link.SetCheckpointTurn = [checkpoints](std::string_view turn) { checkpoints->SetTurn(turn); };
  }
  return link;
}

}  // namespace pelkaris::agent
