#pragma once
// The progress record of a turn. RunUserTurn and everything it drives
// (request assembly, streaming, compaction, tool-call execution, subagent
// runs) report through one callback that takes an AgentEvent by value; the
// terminal UI draws the stream, the headless runner writes it as NDJSON,
// the stdio server as notifications and a parent agent as its subagent view.
//
// Within one model call the order is: "usage" (request estimate), "status"
// (waiting), any mix of "assistant_delta", "reasoning_delta" and
// "tool_draft" as they arrive, "usage" (reply), "assistant_done", then the
// tool events of each call ("tool_start" ... "tool_end", approvals between
// them). A turn's last event is the final "assistant_done" or an "error";
// cancellation and the turn and spend limits end a turn without one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "conversation/chat.h"
#include "tools/tool.h"

namespace pelkaris::agent {

namespace kinds {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAssistantDelta = "assistant_delta";
inline constexpr std::string_view kReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kAssistantDone = "assistant_done";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kToolDraft = "tool_draft";
inline constexpr std::string_view kToolStart = "tool_start";
inline constexpr std::string_view kToolEnd = "tool_end";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kAskUser = "ask_user";
inline constexpr std::string_view kPassword = "password";
inline constexpr std::string_view kCompacted = "compacted";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kSubtask = "subtask";
inline constexpr std::string_view kSubagentDone = "subagent_done";
}  // namespace kinds

// The kinds as one closed set. A front end switches over KindOf(event) with
// no default, so the compiler names each front end that forgets a kind;
// kUnknown is a word no kind has.
enum class EventKind {
  kStatus, kError, kAssistantDelta, kReasoningDelta, kAssistantDone, kUsage, kToolDraft, kToolStart, kToolEnd,
  kDenied, kPermission, kAskUser, kPassword, kCompacted, kSubagent, kSubtask, kSubagentDone, kUnknown,
};
EventKind KindOf(std::string_view kind);

// Decisions and scopes of approval answers (compared exactly).
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kScopeOnce = "once";
inline constexpr std::string_view kScopeSession = "session";
inline constexpr std::string_view kScopeAlways = "always";

// One tool call that waits for the user's decision.
struct ApprovalRequest {
  std::string ID;  // tool-call id
  std::string SuggestedRule;
  std::vector<std::string> RuleKeys;
  std::string Name;
  std::string Summary;
  std::string Arguments;  // raw JSON text
  bool operator==(const ApprovalRequest&) const = default;
};

struct ApprovalAnswer {
  std::string Decision;  // "allow" or "deny"
  std::string Scope;     // "once", "session" or "always"
  bool operator==(const ApprovalAnswer&) const = default;
};

using ApprovalReplyChannel = base::Channel<std::vector<ApprovalAnswer>>;
using TextReplyChannel = base::Channel<std::string>;

// How a tool call ended, for the tool_end event.
enum class ToolOutcome { kDone, kFailed, kDenied };

struct AgentEvent {
  std::string Kind;
  // Status line, error text, streamed piece, final answer, compaction note;
  // the question of "ask_user" and the prompt of "password".
  std::string Text;
  std::string ToolName;
  // tool_start: one-line call summary; tool_draft: argument preview;
  // tool_end: result cut to 500 bytes, or "denied" for a refused call;
  // permission: the first request's summary.
  std::string Summary;
  // tool_end: the whole result the model received (cards show it all).
  std::string Result;
  std::string ToolCallID;
  std::string Detail;  // permission: the first request's suggested rule
  std::string Label;
  std::string Source;
  std::vector<ApprovalRequest> Approvals;
  // The receiver of "permission" sends the answers here (room for one list).
  std::shared_ptr<ApprovalReplyChannel> ApprovalReply;
  std::shared_ptr<TextReplyChannel> Reply;  // "password" answer (room for one)
  bool Flag1 = false;                        // the password prompt's flag
  std::shared_ptr<TextReplyChannel> Reply2;  // "ask_user" answer (room for one)
  std::vector<std::string> Options;          // "ask_user" options
  bool Flag2 = false;                        // "ask_user": free-form answers allowed
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ContextTokens = 0;
  int64_t ContextChars = 0;
  int64_t ContextLimit = 0;
  int64_t CachedTokens = 0;
  double CallCost = 0;
  double TotalCost = 0;
  bool CostKnown = false;
  // usage: a call the endpoint reported no usage for; CallCost, when
  // CostKnown, is priced from the estimated size of request and reply.
  bool Unmeasured = false;
  tools::ToolDisplay Display;  // tool_end
  ToolOutcome Outcome = ToolOutcome::kDone;  // tool_end
  std::string Arguments;       // tool_start, and tool_end of a refused call: raw JSON arguments
  bool DropsText = false;      // status: the answer text streamed since the last request is void
  int64_t Index = 0;           // tool_draft: position of the call in the reply
};

// Called synchronously on the turn's thread and must not block for long;
// the prompts a running tool raises ("ask_user", "password") come from that
// tool's thread, one at a time.
using EventSink = std::function<void(AgentEvent)>;

inline EventKind KindOf(const AgentEvent& ev) { return KindOf(ev.Kind); }

AgentEvent StatusEvent(std::string text);
// The status text a provider retry shows: the wait rounded to 0.1 s.
std::string RetryStatusText(int attempt, int limit, std::chrono::nanoseconds wait);
AgentEvent ErrorEvent(std::string text);

// Token counts for front ends: "950", "1.5k", "12k".
std::string FormatTokensCompact(int64_t n);

inline constexpr std::chrono::milliseconds kToolDraftInterval{250};
inline constexpr size_t kToolDraftPreviewRunes = 120;

// Follows the tool calls of a streamed reply by index and decides when a
// "tool_draft" event is due: on a call's first fragment and then at most
// once per interval, for each call on its own.
class ToolDraftTracker {
 public:
  std::optional<AgentEvent> Update(const conversation::ToolCallDelta& delta,
                                   std::chrono::steady_clock::time_point now);

 private:
  struct Draft {
    std::string name;
    std::string arguments;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  std::map<int64_t, Draft> drafts_;
};

// The value shown while a call's arguments stream in: the first string
// member that names what the call is about (command, path, query, ...),
// cut to 120 characters with "…". Empty when none has begun yet.
std::string ToolDraftPreview(std::string_view partial_arguments);

}  // namespace pelkaris::agent
