#pragma once
// The one-shot requests a session makes beside its turns, each one system
// text and one user message to the session's model: the compaction
// summary, a question about the conversation, a one-line answer, and the
// tool-call judge of approval mode "auto" that the chat installs.
#include <string>
#include <string_view>

#include "agent/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "conversation/chat.h"

namespace pelkaris::session {

// How much of a call's arguments the judge reads.
inline constexpr size_t kJudgeArgumentBytes = 6000;

// One request: the system text, the user's, and the reply's text.
base::Result<std::string> AskOnce(const base::Context& ctx, conversation::ChatClient& client, const std::string& model,
                                  std::string_view system, std::string user, std::string effort = {});
// A short question about the conversation so far (a side question, a recap).
base::Result<std::string> AskAboutSession(const base::Context& ctx, conversation::ChatClient& client,
                                          const std::string& model, const std::string& effort,
                                          const std::string& conversation_text, const std::string& request);
// One short line of plain text, its white space collapsed.
base::Result<std::string> AskOneLine(const base::Context& ctx, conversation::ChatClient& client,
                                     const std::string& model, const std::string& text);
// The verdict of the "auto" approval mode. A failed request or a reply
// without a verdict object is an error: the call then goes to the user.
base::Result<agent::ReviewerAnswer> JudgeToolCall(const base::Context& ctx, conversation::ChatClient& client,
                                                  const std::string& model, const std::string& work_dir,
                                                  const agent::ReviewerRequest& req);

}  // namespace pelkaris::session
