#pragma once
// The agent core: one AgentRuntime per conversation owns the chat client,
// the tool registry, the session and its store, the hooks, the permission
// gate and the per-turn state, and runs one user turn at a time from the
// submitted prompt to the final answer (RunUserTurn). The terminal UI, the
// headless runner, the stdio server and subagent runners all start turns
// through it; the caller makes sure only one turn runs on a runtime.
//
// A front end fills one AgentWiring (the session assembly does it for the
// run, the protocol server and the chat; a subagent host starts from the
// parent's) and builds the runtime over it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation_link.h"
#include "agent/events.h"
#include "agent/services.h"
#include "agent/session_saver.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "conversation/chat.h"
#include "conversation/message.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::agent {

// Codes of the two limit errors; callers test them with the Is... helpers,
// which see through any wrapping.
inline constexpr std::string_view kMaxTurnsReachedCode = "max_turns_reached";
inline constexpr std::string_view kSpendLimitReachedCode = "spend_limit_reached";
// A stream that closed without its final event.
inline constexpr std::string_view kStreamEndedEarlyCode = "stream_ended_early";
base::Error ErrMaxTurnsReached(int limit);
base::Error ErrSpendLimitReached(double spent, double limit);
bool IsMaxTurnsReached(const base::Error& e);
bool IsSpendLimitReached(const base::Error& e);

// The note the turn gives a tool call that the output limit cut off.
inline constexpr std::string_view kTruncatedCallNote = "truncated-by-output-limit";

inline constexpr int kDefaultMaxTurns = 80;
inline constexpr int kDefaultMaxImages = 20;
inline constexpr int kMaxStopHookRounds = 8;
inline constexpr int kMaxExcludedModels = 2;

struct RouteRequest {
  std::string Prompt;
  config::WorkMode Mode = config::WorkMode::kAgent;
  std::string Tier;
  bool Struggling = false;  // 3 of the last 4 tool results were errors
  std::vector<std::string> Excluded;
};

struct RouteDecision {
  // The client of the chosen model; null keeps the current one. Each
  // runtime that asks (a subagent shares its parent's callback) takes it
  // for itself.
  std::shared_ptr<conversation::ChatClient> Client;
  std::string Model;
  std::string ExcludeOnFailure;
  std::string Status;
  std::string Tier;
  int64_t ContextLimit = 0;
  std::optional<config::ModelPrice> Pricing;
};

// What the automatic reviewer of approval mode "auto" is asked.
struct ReviewerRequest {
  std::string RecentRequests;
  std::string Tool;
  std::string Arguments;
  std::string Setting;
};
struct ReviewerAnswer {
  bool Allow = false;
  std::string Reason;
};

// One planned tool call of a reply.
struct CallPlan {
  std::string Note;
  conversation::ToolCall Call;
  std::string SuggestedRule;
  std::vector<std::string> RuleKeys;
  std::string Summary;
  std::string Decision{kAsk};
  std::string ReviewReason;
};

// Batches of call positions: consecutive parallel-flagged calls share one.
std::vector<std::vector<size_t>> PlanCallBatches(const std::vector<bool>& parallel);
// Runs the batches in order; a batch of several calls runs them on one
// thread each and waits for all before the next batch.
void RunCallBatches(const std::vector<std::vector<size_t>>& batches, const std::function<void(size_t)>& run);

// The hook name of a call: "mcp__S__T" for an mcp call with action "call",
// the tool's own name otherwise.
std::string HookToolName(std::string_view tool, std::string_view arguments);

// Whether the answer ends with a question (last paragraph holds "?" or "？").
bool AnswerEndsWithQuestion(std::string_view text);

class AgentRuntime;

// The agent a tool call serves, carried in the call's context so that tools
// of other subsystems (subagent launch, messages, agent listing) act for the
// right agent even when one tool object serves several agents at once.
struct CallBinding {
  AgentRuntime* Runtime = nullptr;
  EventSink Emit;
};
base::Context WithCallBinding(const base::Context& ctx, CallBinding binding);
const CallBinding* CallBindingOf(const base::Context& ctx);

// What one run may spend, shared by every agent in it: the top-level
// agent, its children and theirs inherit the one meter with their wiring,
// every priced model call adds its cost, and every agent looks at it before
// each call, so the run stops within one call of the limit wherever the
// spending happens. Safe for concurrent use.
class SpendMeter {
 public:
  explicit SpendMeter(double limit) : limit_(limit) {}
  void Add(double cost);
  double Spent() const;
  double Limit() const { return limit_; }
  // The limit is set and reached; it stays reached.
  bool Reached() const;

 private:
  mutable std::mutex mu_;
  double limit_ = 0;
  double spent_ = 0;
};

// What a front end gives a runtime before its first turn. One record, so
// that the run, the protocol server, the chat and child agents fill the
// same fields (a child starts from its parent's record and changes what
// the launch asks for).
struct AgentWiring {
  // Required: the model client and the session the turns write. Every
  // other member may stay empty; the turn then skips what it would do.
  std::shared_ptr<conversation::ChatClient> Client;
  std::shared_ptr<conversation::Session> Session;
  std::shared_ptr<tools::ToolRegistry> Tools;  // null: no tools offered
  std::shared_ptr<PermissionGate> Policy;
  std::shared_ptr<HookGate> Hooks;
  ConversationLink Conv;
  PromptInputs Prompt;
  std::shared_ptr<conversation::SessionStore> Store;  // null: nothing is saved
  std::string Model;
  bool Stream = true;
  std::string Effort;
  int MaxTurns = 0;       // 0 or below: 80
  // The run's spending limit and what the run has spent; null: no limit.
  std::shared_ptr<SpendMeter> Spend;
  std::optional<config::ModelPrice> Pricing;
  // When set, usage goes here instead of the session totals (subagents).
  std::function<void(std::string_view model, const conversation::Usage&, double cost, bool known)> UsageSink;
  std::string ExtraContext;
  std::shared_ptr<tools::ReadTracker> Reads;
  std::shared_ptr<tools::WorkspaceContext> Workspace;  // folders of the documents report
  int64_t ContextLimit = 0;
  config::WorkMode Mode = config::WorkMode::kAgent;
  std::function<void(config::WorkMode)> OnModeChange;
  std::function<base::Result<RouteDecision>(const RouteRequest&)> RouteModel;
  std::shared_ptr<TeamInbox> Team;
  std::string TeamMember;  // empty for the lead
  std::shared_ptr<PeerInbox> Peers;
  std::function<base::Result<std::vector<conversation::Message>>(const base::Context&)> InboxDrain;
  int MaxImages = 0;  // 0 or below: 20
  // The todo list; empty: none.
  std::function<std::vector<tools::TodoItem>()> TodoSnapshot;
  std::shared_ptr<SubagentNotes> Subagents;
  std::shared_ptr<AgentLinks> Links;
  std::string SkillTask;
  // Front ends that answer approvals without events.
  std::function<std::vector<ApprovalAnswer>(const std::vector<ApprovalRequest>&)> Approver;
  // Nobody can be asked (a headless run): a call the approval mode does not
  // let run is refused, and the model is told so rather than that a user
  // said no.
  bool NobodyToAsk = false;
  // The automatic reviewer of approval mode "auto".
  std::function<base::Result<ReviewerAnswer>(const base::Context&, const ReviewerRequest&)> AutoReviewer;
  std::shared_ptr<SkillCatalog> Skills;
  std::function<std::vector<PendingSkill>()> PendingSkillSource;  // must not call back into the runtime
  bool AutoCompact = true;
  double AutoCompactAt = 0;  // fraction of ContextLimit; outside (0, 1]: 0.85
  bool ReviewEnabled = false;
  int SpawnDepth = 0;
  // Held for each turn: what forks the session (a subtask) waits for the
  // turn's end. Never a child's, whose turns run inside its parent's.
  std::shared_ptr<std::mutex> TurnLock;

};
// Why a record cannot run a turn: a required member is missing.
base::Status CheckWiring(const AgentWiring& w);
// What a child agent takes from its parent: the model and its routing, the
// policy, the prompt, the files read, the skills, the reviewer, the run's
// spend meter and the streaming, effort and compaction settings. A child
// keeps no store, inbox, peers, hooks, todo list or front-end callback of
// the parent's; its launch sets its own session, tools and turn limit.
AgentWiring InheritedWiring(const AgentWiring& parent);

// What the chat's settings change on a live runtime between turns.
struct FollowedSettings {
  bool Stream = true;
  std::string Effort;
  config::WorkMode Mode = config::WorkMode::kAgent;
  bool ReviewEnabled = false;
  // Made again when set: it offers what the settings now name.
  std::shared_ptr<tools::ToolRegistry> Tools;
};

// The runtime is built from its wiring and keeps it: what may change
// between turns has a method of its own, and tests reach the turn's pieces
// through AgentRuntimeTestPeer.
class AgentRuntime : private AgentWiring {
 public:
  explicit AgentRuntime(AgentWiring wiring) : AgentWiring(std::move(wiring)) {}
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // Runs one user turn. Returns the context's error on cancellation, an
  // error for which IsMaxTurnsReached / IsSpendLimitReached hold at the two
  // limits, or the failure that ended the turn (announced by an "error"
  // event before it is returned).
  base::Status RunUserTurn(const base::Context& ctx, conversation::Message message, const EventSink& on_event);

  // What the runtime was wired with, as it is now.
  const AgentWiring& Wiring() const { return *this; }
  // The work mode, as the user or the editor switches it. The mode-change
  // callback is not told: it is for switches the model makes.
  void SetMode(config::WorkMode mode) { Mode = mode; }
  void SetEffort(std::string effort) { Effort = std::move(effort); }
  void FollowSettings(FollowedSettings s);

  // Queues a skill for the next turn start.
  void QueueSkill(PendingSkill skill);
  // False when the skill was already active.
  bool MarkSkillActivated(std::string_view name);
  // Session cost so far.
  double SessionCost();
  // Takes in what children spent since the last model call (a run's end
  // does, so the final usage holds every call made in it).
  void CollectChildUsage(const EventSink& on_event) { FoldChildUsage(on_event); }
  // Session saves run beside the turn; this returns once all are on disk
  // (the destructor does the same).
  void FlushSaves();
  // Why the last save failed, once per run of failures (see SessionSaver).
  std::optional<std::string> TakeSaveFailure();
  // How a front end hears of a retry. Held here so that it follows the
  // client each call uses: a routed call's client gets it too, and the
  // one it replaces loses it. Null takes it off.
  void SetRetryNotice(conversation::RetryHook hook);

  // What the next request would carry, for the context view: the system
  // prompt's sections, the model context and the offered tool specs, on
  // the same estimate as the requests (tokens = characters / 4).
  struct ContextSize {
    std::vector<std::pair<std::string, int64_t>> PromptSections;  // name, characters
    int64_t HistoryChars = 0;
    int64_t ToolChars = 0;
    int64_t Tokens = 0;
  };
  ContextSize ContextBreakdown();

 private:
  friend class AgentRuntimeTestPeer;

  // ---- State kept across turns ----
  int64_t LastPromptTokens = 0;
  int64_t LastMessageCount = 0;
  bool TokenWarningShown = false;
  bool UnmeasuredNoticeShown = false;
  int StopHookRounds = 0;
  std::chrono::steady_clock::time_point LastCompaction{};

  // ---- Pieces of the turn ----
  // Decides, approves, runs and records the calls of one reply. Never
  // fails: every failure becomes the text of a tool message.
  base::Status ExecuteToolCalls(const base::Context& ctx, const std::vector<conversation::ToolCall>& calls,
                                const std::map<std::string, std::string>& notes, const EventSink& on_event);
  struct TurnMessages {
    std::vector<conversation::Message> Messages;
    int64_t Chars = 0;
    int64_t Tokens = 0;
  };
  base::Result<TurnMessages> BuildTurnMessages(const conversation::Message& user, const EventSink& on_event);
  std::vector<conversation::ToolSpec> ActiveToolSpecs() const;
  struct ModelReply {
    conversation::Message Message;
    conversation::Usage Usage;
    std::string FinishReason;
  };
  base::Result<ModelReply> CallModelOnce(const base::Context& ctx, const conversation::ChatRequest& req,
                                         const EventSink& on_event);
  // `partial` receives the answer text streamed so far.
  base::Result<ModelReply> StreamModelCall(const base::Context& ctx, const conversation::ChatRequest& req,
                                           const EventSink& on_event, std::string* partial = nullptr);
  // Before a call: prune, then compact, when the estimate is over the
  // threshold. Returns whether anything was made smaller.
  base::Result<bool> CheckCompaction(const base::Context& ctx, int64_t estimate, const EventSink& on_event);
  base::Result<bool> ForceCompaction(const base::Context& ctx, const EventSink& on_event);
  bool ReviewEligible() const;
  bool ReviewAfterFinalAnswer(const base::Context& ctx, std::string_view final_text, const EventSink& on_event);
  bool ReviewAfterTodoCompletion(const base::Context& ctx, const std::vector<conversation::ToolCall>& calls,
                                 const EventSink& on_event);
  bool RunCompletionReview(const base::Context& ctx, const EventSink& on_event);
  void TodoNudge(const EventSink& on_event);
  void NoteTodoToolCalls(const std::vector<conversation::ToolCall>& calls);
  void DrainPendingSkills(const EventSink& on_event);
  void AutoActivateSkills(std::string_view task, const EventSink& on_event);
  bool InjectSkill(std::string_view name, std::string_view body, std::string_view reason);
  std::string TurnDocumentsReport(const base::Context& ctx);
  std::vector<ApprovalAnswer> RequestApprovals(const base::Context& ctx, const std::vector<ApprovalRequest>& requests,
                                               const EventSink& on_event);
  std::vector<size_t> AutoReviewCalls(const base::Context& ctx, std::vector<CallPlan>& plans,
                                      std::vector<size_t> open, const EventSink& on_event);
  std::string RecentUserRequests() const;
  std::string DenialText(const CallPlan& plan) const;
  tools::ToolResult RunToolCall(const base::Context& ctx, const conversation::ToolCall& call,
                                const tools::Caller& caller);
  // The steps of ExecuteToolCalls, in their order.
  CallPlan PlanCall(const conversation::ToolCall& call, const std::map<std::string, std::string>& notes) const;
  void AnswerOpenCalls(const base::Context& ctx, std::vector<CallPlan>& plans, std::vector<size_t> open,
                       const EventSink& on_event);
  tools::Caller CallerFor(const EventSink& on_event);
  std::vector<tools::ToolResult> RunPlannedCalls(const base::Context& ctx, const std::vector<CallPlan>& plans,
                                                 const tools::Caller& caller, const EventSink& on_event);
  void RecordCall(const base::Context& ctx, const CallPlan& plan, tools::ToolResult& result,
                  std::vector<conversation::ContentPart>& images, std::vector<std::string>& labels,
                  const EventSink& on_event);

  // Puts `client` in place of Client, moving the retry notice over.
  void UseClient(std::shared_ptr<conversation::ChatClient> client);
  conversation::RetryHook retry_notice_;
  struct TurnState {
    std::string Prompt;
    size_t StartIndex = 0;
    std::chrono::steady_clock::time_point Start{};
    std::chrono::system_clock::time_point StartWall{};
    std::chrono::steady_clock::time_point LastProgress{};
    int ToolCalls = 0;
    bool StallRetried = false;
    bool OverflowRetried = false;
    std::vector<std::string> Excluded;
    int AutoRefusals = 0;
    bool TodoToolUsed = false;
    int ReviewRounds = 0;
    int ReviewedAtCalls = -1;
    bool LastReviewPassed = false;
    bool MarkedPrompt = false;
    std::string Tier;
  };

  base::Status RunLoop(const base::Context& ctx, const conversation::Message& user, const EventSink& on_event);
  // The steps of one round of RunLoop.
  struct ModelStep {
    conversation::ChatRequest Request;
    int64_t Chars = 0;               // the request's size, for pricing an unmeasured call
    std::string ExcludeOnFailure;    // the routed model to leave out when it fails
  };
  base::Result<ModelStep> PrepareModelCall(const base::Context& ctx, const conversation::Message& user,
                                           const EventSink& on_event);
  // True: try the round again; an error ends the turn.
  base::Result<bool> RecoverFromFailedCall(const base::Context& ctx, base::Error err, const std::string& partial,
                                           const ModelStep& step, const EventSink& on_event);
  // True: the turn goes on (a goal, a Stop hook, a review or new messages).
  base::Result<bool> AfterFinalAnswer(const base::Context& ctx, const conversation::Message& answer,
                                      const EventSink& on_event);
  base::Status DrainFollowUps(const base::Context& ctx, const EventSink& on_event, int* arrived);
  int DrainPeerMessages(const EventSink& on_event);
  bool AppendSubagentNotes(const EventSink& emit);
  // Adds what children spent since the last call to this run's totals.
  void FoldChildUsage(const EventSink& emit);
  base::Result<bool> CheckSessionGoal(const base::Context& ctx, const EventSink& on_event);
  base::Result<bool> RunStopHooks(const base::Context& ctx, std::string_view final_text, const EventSink& on_event);
  // `estimate_chars` and `reply_chars` are the sizes of the request and the
  // reply: they price a call the endpoint reported no usage for.
  void RecordUsage(const std::string& model, const conversation::Usage& usage, const EventSink& on_event,
                   int64_t estimate_chars, int64_t reply_chars);
  std::map<std::string, std::string> NormalizeToolCalls(conversation::Message& reply, bool cut_off,
                                                        const EventSink& on_event);
  // After a compaction: where the turn of `turn_len` messages, the first of
  // them `first`, starts in the context now.
  void FollowTurnStart(size_t turn_len, const std::optional<conversation::Message>& first);
  base::Result<bool> Shrink(const base::Context& ctx, int64_t estimate, int64_t threshold, bool forced,
                            const EventSink& on_event);
  void NoteCompaction(std::string text, const EventSink& on_event);
  // sync false: written now, synced by the next save that syncs (see SessionSaver).
  void Save(bool sync = true);
  void SaveWhole();
  void RecordInterruption(std::string_view partial_answer);
  bool Struggling() const;

  TurnState turn_;
  EventSink current_emit_;
  std::mutex usage_mu_;
  std::mutex skill_mu_;
  std::vector<PendingSkill> pending_skills_;
  std::set<std::string> activated_skills_;
  bool activated_known_ = false;
  std::mutex prompt_mu_;  // one user prompt from tools at a time
  std::unique_ptr<SessionSaver> saver_;
};

}  // namespace pelkaris::agent
