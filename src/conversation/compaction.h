#pragma once
// Shrinking a session's model context: the older part is summarised
// through a Summarizer and replaced by a two-message summary exchange; the
// kept tail stays as it is, and a tool exchange is never split. The
// transcript (History) is not shortened.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/chat.h"
#include "conversation/session.h"

namespace pelkaris::conversation {

// Turns a transcript into a summary.
using Summarizer = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view transcript)>;

inline constexpr int kDefaultCompactKeep = 6;

// The errors of "nothing to compact" carry this code and phrase; callers
// treat them as nothing done rather than as a failure.
inline constexpr std::string_view kNothingToCompactCode = "nothing_to_compact";
inline constexpr std::string_view kNothingToCompactPhrase = "nothing to compact";
bool IsNothingToCompact(const base::Error& e);

struct CompactResult {
  int Before = 0;
  int After = 0;
  std::string Summary;  // trimmed
  base::Status Status;  // the session is unchanged whenever this is an error
};

// What one request to the summariser may carry when the caller knows no
// window; SummaryInputCap gives the share of a known one.
inline constexpr size_t kDefaultSummaryInputBytes = 256 * 1024;
// Half of a window of `window_tokens` (at four bytes a token), never under
// 16 KB; the default above for an unknown (<= 0) window.
size_t SummaryInputCap(int64_t window_tokens);

// The dropped part goes to the summariser in requests of at most
// `input_cap` bytes: past that, in order, each request carrying the summary
// so far and the next stretch, so a session of any length still compacts.
CompactResult CompactSession(const base::Context& ctx, Session& s, const Summarizer& summarize, int keep,
                             size_t input_cap = kDefaultSummaryInputBytes);
// Index at which the context is cut (0: nothing to cut).
int CompactionCut(const std::vector<Message>& messages, int keep);
// Named blocks of the dropped part that the kept part no longer holds,
// under a heading; "" when none.
std::string CarriedSkillBlocks(const std::vector<Message>& dropped, const std::vector<Message>& kept);
// The transcript handed to the summarizer.
std::string CompactionTranscript(const std::vector<Message>& dropped);
// The same, cut into pieces of at most `cap` bytes at message boundaries
// (a single longer entry is cut, never splitting a character).
std::vector<std::string> CompactionTranscriptPieces(const std::vector<Message>& dropped, size_t cap);

// A summarizer that asks the model through a client: one request with the
// summarising prompt and the transcript, no tools, no streaming.
Summarizer ChatSummarizer(ChatClient& client, std::string model);
inline constexpr std::string_view kSummarizePrompt =
    "You compress the earlier part of a conversation between a user and an AI coding agent so that the agent "
    "can continue the work without it. Write a concise summary in plain prose and short lists covering: the "
    "user's goals and requests, in order; decisions made and constraints given; files, commands and paths that "
    "matter, with what was done to each; results of tests and checks; and what remains open or was in progress. "
    "Keep exact names, paths, identifiers and error messages. Leave out greetings and chatter. Reply with the "
    "summary only.";

}  // namespace pelkaris::conversation
