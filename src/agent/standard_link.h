#pragma once
// The conversation link over the program's own conversation layer: the
// prompt builder, intent tests, compaction through the model, completion
// review, goal check and file checkpoints.
#include <memory>

#include "agent/conversation_link.h"
#include "conversation/checkpoints.h"
#include "conversation/prompt_builder.h"

namespace pelkaris::agent {

// builder: the front end's prompt builder (copied per build; the turn's
// inputs are written into the copy). checkpoints may be null.
ConversationLink StandardConversationLink(std::shared_ptr<const conversation::PromptBuilder> builder,
                                          std::shared_ptr<conversation::CheckpointStore> checkpoints);

}  // namespace pelkaris::agent
