// Tool-call execution: planning each call against the work mode and the
// permission rules, asking for approvals (or the automatic reviewer),
// remembering the rules the answers create, running the calls in ordered
// batches with their hooks, and recording one tool message per call in
// reply order.
#include <fmt/format.h>

#include <exception>
#include <thread>

#include "agent/runtime.h"
#include "agent/summary.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/file_tools.h"
#include "tools/mcp_names.h"

namespace pelkaris::agent {

namespace conv = conversation;

namespace {

// Limits the summary of an end event; the event's full result is not cut.
constexpr size_t kToolEndBytes = 500;
// Counted over the turn, not per reply. Once reached, open calls go to whoever answers approvals
// instead of the reviewer.
constexpr int kMaxAutoRefusals = 3;
constexpr size_t kRecentRequestBytes = 1500;
constexpr std::string_view kActivateSkillName = "activate_skill";

// Runs fn, turning an escaping exception into an error result: one bad tool
// must not take the turn down.
tools::ToolResult Guarded(const std::function<tools::ToolResult()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return tools::ToolResult::Error(std::string("the tool failed: ") + e.what());
  } catch (...) {
    return tools::ToolResult::Error("the tool failed");
  }
}

}  // namespace

// Neighbouring parallel calls share a batch and any other call gets one of its own: {true, true,
// false, true} gives {0, 1}, {2}, {3}. Calls are never reordered, so one that must run alone sees
// the effects of those before it.
std::vector<std::vector<size_t>> PlanCallBatches(const std::vector<bool>& parallel) {
  std::vector<std::vector<size_t>> batches;
  // True while the last batch may still take parallel calls; a call that runs alone closes it.
  bool open = false;
  for (size_t i = 0; i < parallel.size(); ++i) {
    if (parallel[i]) {
      if (!open) batches.emplace_back();
      batches.back().push_back(i);
      open = true;
    } else {
      batches.push_back({i});
      open = false;
    }
  }
  return batches;
}

void RunCallBatches(const std::vector<std::vector<size_t>>& batches, const std::function<void(size_t)>& run) {
  for (const auto& batch : batches) {
    // A batch of one runs on the calling thread, without the cost of starting another.
    if (batch.size() == 1) {
      run(batch[0]);
      continue;
    }
    std::vector<std::thread> workers;
    workers.reserve(batch.size());
    // The position is captured by value because the loop variable changes. The function can be
    // captured by reference since all workers are joined before this call returns. It must not
    // throw: an exception leaving a thread ends the process.
    for (size_t pos : batch) workers.emplace_back([&run, pos] { run(pos); });
    // The next batch starts only when the whole of this one has finished.
    for (auto& w : workers) w.join();
  }
}

// Gives hooks the name of the remote tool behind a generic "mcp" call, so they can match on it.
// Other actions, and arguments that are not a JSON object, keep the plain name.
std::string HookToolName(std::string_view tool, std::string_view arguments) {
  if (!base::EqualFold(tool, "mcp")) return std::string(tool);
  auto parsed = tools::ParseArgs(arguments);
  if (!parsed || !parsed->is_object()) return std::string(tool);
  std::string action = base::GetString(*parsed, "action");
  if (!base::EqualFold(base::TrimSpace(action), "call")) return std::string(tool);
  std::string server(base::TrimSpace(base::GetString(*parsed, "server")));
  std::string name(base::TrimSpace(base::GetString(*parsed, "tool")));
  // The server name is split off the tool name before the two are joined, so a tool given in
  // already qualified form can be handled too.
  return tools::QualifyMcpToolName(server, tools::SplitMcpToolName(server, name));
}

// ---- Approvals ----

std::vector<ApprovalAnswer> AgentRuntime::RequestApprovals(const base::Context& ctx,
                                                           const std::vector<ApprovalRequest>& requests,
                                                           const EventSink& emit) {
  // The answer used wherever none arrives: deny, for this call only, so silence neither permits a
  // call nor creates a rule.
  const ApprovalAnswer refuse{std::string(kDeny), std::string(kScopeOnce)};
  if (requests.empty()) return {};
  std::vector<ApprovalAnswer> answers;
  // A set callback answers directly, and no permission event is sent.
  if (Approver) {
    answers = Approver(requests);
  } else {
    // Room for one list lets the receiver send its answers without waiting for this thread to
    // reach the receive below.
    auto reply = std::make_shared<ApprovalReplyChannel>(1);
    AgentEvent ev;
    ev.Kind = kinds::kPermission;
    ev.Approvals = requests;
    ev.ApprovalReply = reply;
    ev.ToolName = requests[0].Name;
    ev.Summary = requests[0].Summary;
    ev.Detail = requests[0].SuggestedRule;
    emit(std::move(ev));
    auto got = reply->Recv(ctx);
    // No answers arrived, for example because the turn was cancelled: each request is refused.
    if (!got) return std::vector<ApprovalAnswer>(requests.size(), refuse);
    answers = std::move(*got);
  }
  // One answer to several requests counts for all of them.
  if (answers.size() == 1 && requests.size() > 1) return std::vector<ApprovalAnswer>(requests.size(), answers[0]);
  // Brings the list to one answer per request, which callers rely on when they index it. With
  // three requests and two answers, the third is refused; surplus answers are dropped.
  answers.resize(requests.size(), refuse);
  return answers;
}

std::string AgentRuntime::RecentUserRequests() const {
  std::vector<std::string> picked;
  if (Session) {
    // Walks back from the newest message until three requests are found, then restores their
    // order, so the reviewer reads them oldest first.
    for (auto it = Session->Messages.rbegin(); it != Session->Messages.rend() && picked.size() < 3; ++it) {
      // Tool results and user-role texts that the program put in itself are passed over, as they
      // do not show what the user asked for.
      if (it->Role != conv::roles::kUser || !it->ToolCallID.empty()) continue;
      std::string text = it->DisplayText();
      if (base::TrimSpace(text).empty() || conv::IsInjectedUserText(text)) continue;
      picked.push_back(ShortenSummary(text, kRecentRequestBytes));
    }
  }
  if (picked.empty()) return {};
  std::reverse(picked.begin(), picked.end());
  return "- " + base::Join(picked, "\n- ");
}

// Returns the calls still without a decision. Those the reviewer settles have it written into
// their plan and drop out of the list, so the user is not asked about them and no rule is
// remembered for them.
std::vector<size_t> AgentRuntime::AutoReviewCalls(const base::Context& ctx, std::vector<CallPlan>& plans,
                                                  std::vector<size_t> open, const EventSink& emit) {
  if (!AutoReviewer || !Policy || open.empty() || Policy->CurrentMode() != config::ApprovalMode::kAuto) return open;
  std::vector<size_t> still_open;
  std::string recent = RecentUserRequests();
  for (size_t idx : open) {
    CallPlan& plan = plans[idx];
    if (turn_.AutoRefusals >= kMaxAutoRefusals) {
      still_open.push_back(idx);
      continue;
    }
    ReviewerRequest rq{recent, plan.Call.Function.Name, plan.Call.Function.Arguments, Prompt.Setting};
    auto verdict = AutoReviewer(ctx, rq);
    // A reviewer that gives no verdict decides nothing; the call stays open for the user.
    if (!verdict) {
      still_open.push_back(idx);
      continue;
    }
    if (verdict->Allow) {
      plan.Decision = std::string(kAllow);
      continue;
    }
    std::string reason(base::TrimSpace(verdict->Reason));
    if (reason.empty()) reason = "it does not fit what the user asked for";
    plan.Decision = std::string(kDeny);
    // A non-empty reason matters beyond display: the denial text uses it to tell a reviewer's
    // refusal from the user's.
    plan.ReviewReason = base::utf8::Sanitize(reason);
    ++turn_.AutoRefusals;
    emit(StatusEvent("Automatic review refused " + plan.Summary + ": " + plan.ReviewReason));
  }
  return still_open;
}

// The checks run from the most specific cause to the most general, and the first that fits words
// the reply. The text goes to the model as the call's result, so each version also says how to go
// on.
std::string AgentRuntime::DenialText(const CallPlan& plan) const {
  const std::string& name = plan.Call.Function.Name;
  if (plan.Note == kTruncatedCallNote) {
    return "The " + name + " call was cut off by the output limit and did not run. Send the " + name +
           " call again with shorter arguments, splitting large content over several calls.";
  }
  if (!plan.Note.empty()) return "The " + name + " call did not run: " + ShortenSummary(plan.Note, 500);
  if (!plan.ReviewReason.empty()) {
    return "The automatic reviewer refused the " + name + " call: " + plan.ReviewReason +
           ". Choose another way or ask the user.";
  }
  // Planning stores no note for a call the work mode forbids, so the check is repeated here to
  // find that cause.
  if (Policy && !Policy->AllowedInMode(Mode, name, plan.Call.Function.Arguments)) {
    switch (Mode) {
      case config::WorkMode::kAsk:
        return "The " + name + " tool is not available in ask mode; answer without changing anything.";
      case config::WorkMode::kPlan:
        return "The " + name + " tool is not available in plan mode; finish the plan and ask the user to approve it.";
      case config::WorkMode::kAgent: break;
    }
  }
  if (NobodyToAsk) {
    const std::string mode(config::WordOf(Policy ? Policy->CurrentMode() : config::ApprovalMode::kAsk));
    return "The run's approval mode (" + mode + ") refused this call (rule " + plan.SuggestedRule +
           ") and no one can be asked here. Do not repeat it; do what you can without it and say what is left.";
  }
  return "The user denied this call (rule " + plan.SuggestedRule + "). Do not repeat it; ask the user how to go on.";
}

// ---- Running one call ----

tools::ToolResult AgentRuntime::RunToolCall(const base::Context& ctx, const conv::ToolCall& call,
                                            const tools::Caller& caller_in) {
  // A call whose turn was cancelled while it waited for an earlier batch ends here, before its
  // hooks and the tool.
  if (ctx.Done()) return tools::ToolResult::Error(ctx.Err().message());
  tools::Caller caller = caller_in.WithCallId(call.ID);
  const std::string& name = call.Function.Name;
  // A copy, because a hook may replace the arguments; the call held by the plan stays as it was.
  std::string arguments = call.Function.Arguments;
  auto tool = Tools ? Tools->Get(name) : nullptr;
  if (!tool) return tools::ToolResult::Error("Unknown tool: " + name);

  std::string pre_context;
  if (Hooks) {
    HookOutcome pre = Hooks->PreToolUse(ctx, HookToolName(name, arguments), arguments);
    // Either sign is enough to refuse: the block flag or a decision of "deny" in any case. The
    // tool is then not run.
    if (pre.Block || base::EqualFold(pre.PermissionDecision, kDeny)) {
      std::string text = "A PreToolUse hook refused this call";
      // The stated reason is preferred, and the general message is used only when that is blank.
      if (!base::TrimSpace(pre.DecisionReason).empty()) {
        text += ":\n" + pre.DecisionReason;
      } else if (!base::TrimSpace(pre.Message).empty()) {
        text += ":\n" + pre.Message;
      }
      return tools::ToolResult::Error(base::utf8::Sanitize(text));
    }
    if (!pre.UpdatedInput.empty()) {
      // Arguments supplied by a hook have not been through planning, so they are brought to
      // canonical form here. Ones that do not fit the tool's parameters end the call before the
      // tool runs.
      auto canon = tools::CanonicalArgs(pre.UpdatedInput, tool->Parameters());
      if (!canon) {
        return tools::ToolResult::Error(
            base::utf8::Sanitize("A PreToolUse hook replaced the arguments of this call with unusable ones: " +
                                 canon.error().message()));
      }
      arguments = std::move(*canon);
    }
    pre_context = base::utf8::Sanitize(pre.AdditionalContext);
  }

  // Two kinds of failure become error results here: an error returned by the call, and an
  // exception thrown out of it.
  tools::ToolResult result = Guarded([&] {
    auto r = tools::CallTool(*tool, ctx, arguments, caller);
    return r ? std::move(*r) : tools::ToolResult::Error(r.error().message());
  });
  // Added to failed results as well, so the model still gets the hook's context.
  if (!base::TrimSpace(pre_context).empty()) result.Text += "\n\n" + pre_context;
  // Marking waits for a successful run, so a failed activation can be tried again. When the skill
  // was already marked, the short notice replaces the text, which saves repeating long
  // instructions in the conversation.
  if (name == kActivateSkillName && !result.IsError) {
    auto parsed = tools::ParseArgs(arguments);
    std::string skill(base::TrimSpace(parsed ? base::GetString(*parsed, "name") : std::string()));
    if (!skill.empty() && !MarkSkillActivated(skill)) {
      result.Text = "The " + skill + " skill is already active: its instructions (skill \"" + skill +
                    "\") are in the conversation above.";
    }
  }
  base::LogInfo("agent: tool {} call {} error={}", name, call.ID, result.IsError);
  return result;
}

// ---- The executor ----

base::Status AgentRuntime::ExecuteToolCalls(const base::Context& ctx, const std::vector<conv::ToolCall>& calls,
                                            const std::map<std::string, std::string>& notes, const EventSink& emit) {
  if (calls.empty()) return {};
  current_emit_ = emit;

  std::vector<CallPlan> plans;
  // Holds positions in the plan list, not pointers, because the list still grows while it is
  // filled.
  std::vector<size_t> open;
  for (const auto& call : calls) {
    plans.push_back(PlanCall(call, notes));
    if (plans.back().Decision == kAsk) open.push_back(plans.size() - 1);
  }
  AnswerOpenCalls(ctx, plans, std::move(open), emit);

  // Announcements.
  for (const CallPlan& p : plans) {
    // Refused calls are not announced as started; their end event carries the arguments instead.
    if (p.Decision == kDeny) continue;
    AgentEvent ev;
    ev.Kind = kinds::kToolStart;
    ev.ToolName = p.Call.Function.Name;
    ev.Summary = p.Summary;
    ev.ToolCallID = p.Call.ID;
    ev.Arguments = p.Call.Function.Arguments;
    emit(std::move(ev));
  }

  // Results share their index with the plans, whatever order the calls finish in.
  std::vector<tools::ToolResult> results = RunPlannedCalls(ctx, plans, CallerFor(emit), emit);

  // Recording, in reply order.
  std::vector<conv::ContentPart> images;
  std::vector<std::string> labels;
  // Runs on this thread after all calls have ended, so messages and end events follow the order of
  // the reply even when parallel calls finished in another.
  for (size_t i = 0; i < plans.size(); ++i) RecordCall(ctx, plans[i], results[i], images, labels, emit);

  // Images of all calls in one user message after the last result.
  if (!images.empty()) {
    // Held back until all tool messages are stored, because a user message between them would
    // split the results of one reply.
    std::string joined = base::Join(labels, ", ");
    conv::Message m;
    m.Role = std::string(conv::roles::kUser);
    m.Content = "Images from the tool results: " + joined;
    m.Parts.push_back(conv::ContentPart::MakeText(m.Content));
    for (auto& part : images) m.Parts.push_back(std::move(part));
    Session->AppendUserMessage(std::move(m));
    emit(StatusEvent("Attached images: " + joined));
  }
  return {};
}

// The decision for one call before anyone is asked: a note the turn left
// for it, arguments that do not fit the tool, the work mode, the rules.
CallPlan AgentRuntime::PlanCall(const conv::ToolCall& call, const std::map<std::string, std::string>& notes) const {
  CallPlan p;
  p.Call = call;
  // Looked up by call id before the name is replaced. The arguments of a noted call are left as
  // they came, since a call cut off in mid-stream may hold incomplete JSON.
  auto note = notes.find(p.Call.ID);
  // A tool reached through an older name is judged under the name the
  // rules know it by.
  if (auto tool = Tools ? Tools->Get(p.Call.Function.Name) : nullptr) p.Call.Function.Name = tool->Name();
  const std::string& name = p.Call.Function.Name;
  // From here on every reader (rules, card, reviewer, hooks, the tool)
  // sees the same canonical text, so no reader can be shown one value
  // while the tool acts on another.
  std::string refusal;
  if (note == notes.end()) {
    if (auto tool = Tools ? Tools->Get(name) : nullptr) {
      auto canon = tools::CanonicalArgs(p.Call.Function.Arguments, tool->Parameters());
      if (canon) {
        p.Call.Function.Arguments = std::move(*canon);
      } else {
        refusal = canon.error().message();
      }
    }
  }
  const std::string& args = p.Call.Function.Arguments;
  if (Policy) {
    p.RuleKeys = Policy->RuleKeysForCall(name, args);
    p.SuggestedRule = Policy->SuggestRule(name, args);
  }
  p.Summary = ToolCallSummary(name, args);
  // The order of these branches is the order of precedence: a note, then unusable arguments, the
  // work mode, calls that may run unasked, and last the rules.
  if (note != notes.end()) {
    p.Decision = std::string(kDeny);
    p.Note = note->second;
  } else if (!refusal.empty()) {
    p.Decision = std::string(kDeny);
    p.Note = refusal;
  } else if (Policy && !Policy->AllowedInMode(Mode, name, args)) {
    // No note is set here; the denial text works out the mode from the same check.
    p.Decision = std::string(kDeny);
  } else if (Policy && (Policy->Classify(name, args) & kMayRunUnasked)) {
    // An explicit deny rule still wins over "safe to run".
    p.Decision = Policy->Decide(name, args) == kDeny ? std::string(kDeny) : std::string(kAllow);
  } else if (Policy) {
    p.Decision = Policy->Decide(name, args);
  }
  return p;
}

// The calls the rules leave open: the reviewer of auto mode first, then
// whoever answers approvals; what they say is remembered as they scoped it.
void AgentRuntime::AnswerOpenCalls(const base::Context& ctx, std::vector<CallPlan>& plans, std::vector<size_t> open,
                                   const EventSink& emit) {
  // The reviewer may settle some calls or all of them; with none left, nobody is asked.
  open = AutoReviewCalls(ctx, plans, std::move(open), emit);
  if (open.empty()) return;
  std::vector<ApprovalRequest> requests;
  for (size_t idx : open) {
    const CallPlan& p = plans[idx];
    // The request carries the same canonical name and arguments that will be run, so the user
    // decides on the real call.
    requests.push_back(
        {p.Call.ID, p.SuggestedRule, p.RuleKeys, p.Call.Function.Name, p.Summary, p.Call.Function.Arguments});
  }
  auto answers = RequestApprovals(ctx, requests, emit);
  for (size_t k = 0; k < open.size(); ++k) {
    CallPlan& p = plans[open[k]];
    const ApprovalAnswer& a = answers[k];
    // Only the exact word "allow" permits the call; any other decision, including an empty one, is
    // a denial.
    p.Decision = a.Decision == kAllow ? std::string(kAllow) : std::string(kDeny);
    if (!Policy) continue;
    std::vector<std::string> keys = p.RuleKeys;
    // A call without rule keys is remembered under the suggested rule, the one shown with the
    // request.
    if (keys.empty() && !p.SuggestedRule.empty()) keys.push_back(p.SuggestedRule);
    if (a.Scope == kScopeAlways && a.Decision == kAllow) {
      for (const auto& key : keys) {
        // Some keys may not be allowed for good. They are skipped, while the current call still
        // runs as answered.
        if (!Policy->MayPersistAllow(key)) continue;
        // A failed save is only logged: the answer holds for this call, but it is not certain to
        // be remembered.
        if (auto st = Policy->RememberAllow(key); !st) base::LogError("agent: remember {}: {}", key, st.error().message());
      }
    } else if (a.Scope == kScopeAlways) {
      for (const auto& key : keys) {
        if (auto st = Policy->RememberDeny(key); !st) base::LogError("agent: remember {}: {}", key, st.error().message());
      }
    } else if (a.Scope == kScopeSession) {
      // Only the rules the user was shown: a session answer for one call
      // never widens to other kinds of call.
      for (const auto& key : keys) Policy->RememberSession(key, p.Decision);
    }
  }
}

// What every call is handed: its depth and name, and the way to ask the
// user for a password or an answer.
tools::Caller AgentRuntime::CallerFor(const EventSink& emit) {
  tools::Caller caller;
  caller.depth = SpawnDepth;
  caller = caller.WithName(TeamMember);
  // The sink is copied into the callback, since the caller may be used after the reference passed
  // in is gone. The runtime is captured by pointer and must outlive the callback.
  caller.prompt_secret = [this, emit](const base::Context& c, std::string_view prompt,
                                      bool flag) -> std::optional<std::string> {
    // Both prompts take this lock and keep it while waiting for the answer, so tools running side
    // by side ask one after the other. A tool must not raise a second prompt from inside one, or
    // it would wait for itself.
    std::lock_guard lk(prompt_mu_);
    auto reply = std::make_shared<TextReplyChannel>(1);
    AgentEvent ev;
    ev.Kind = kinds::kPassword;
    ev.Text = std::string(prompt);
    ev.Flag1 = flag;
    ev.Reply = reply;
    emit(std::move(ev));
    auto got = reply->Recv(c);
    // An empty password counts as no answer, the same as a cancelled wait.
    if (!got || got->empty()) return std::nullopt;
    // Never shown back: redacted from every output from now on.
    base::RegisterSecretValues(*got, "the password entered");
    return got;
  };
  caller.ask_question = [this, emit](const base::Context& c, std::string_view question,
                                     const std::vector<std::string>& options,
                                     bool allow_freeform) -> std::optional<std::string> {
    std::lock_guard lk(prompt_mu_);
    auto reply = std::make_shared<TextReplyChannel>(1);
    AgentEvent ev;
    ev.Kind = kinds::kAskUser;
    ev.Text = std::string(question);
    ev.Options = options;
    ev.Flag2 = allow_freeform;
    ev.Reply2 = reply;
    emit(std::move(ev));
    auto got = reply->Recv(c);
    // An empty reply is treated as none, so a tool never receives an empty answer.
    if (!got || got->empty()) return std::nullopt;
    return got;
  };
  return caller;
}

// A refused call's result is its denial text; the others run, those that
// may side by side, in batches.
std::vector<tools::ToolResult> AgentRuntime::RunPlannedCalls(const base::Context& ctx,
                                                             const std::vector<CallPlan>& plans,
                                                             const tools::Caller& caller, const EventSink& emit) {
  base::Context call_ctx = WithCallBinding(ctx, CallBinding{this, emit});
  // Full size from the start: each worker writes its own element, and the vector never moves while
  // threads run.
  std::vector<tools::ToolResult> results(plans.size());
  // The flags in the parallel list line up with this list, not with the plans. With four plans of
  // which the second is refused, it holds {0, 2, 3}, so position 1 means plan 2.
  std::vector<size_t> to_run;
  std::vector<bool> parallel;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].Decision == kDeny) {
      results[i] = tools::ToolResult::Error(DenialText(plans[i]));
      // A refused call takes no place among the batches, so parallel calls on both sides of it can
      // still run together.
      continue;
    }
    to_run.push_back(i);
    const auto& f = plans[i].Call.Function;
    // Without a policy no call counts as parallel, and all run one by one.
    parallel.push_back(Policy && (Policy->Classify(f.Name, f.Arguments) & kMayRunInParallel));
  }
  RunCallBatches(PlanCallBatches(parallel), [&](size_t pos) {
    size_t i = to_run[pos];
    // The inner guard covers the tool; this one also covers the hooks around it, whose exceptions
    // would otherwise leave a worker thread.
    results[i] = Guarded([&] { return RunToolCall(call_ctx, plans[i].Call, caller); });
  });
  return results;
}

// One call's tool message and end event; the hooks after a run have their
// say first, and the images it returned are collected for after the last.
void AgentRuntime::RecordCall(const base::Context& ctx, const CallPlan& p, tools::ToolResult& r,
                              std::vector<conv::ContentPart>& images, std::vector<std::string>& labels,
                              const EventSink& emit) {
  const std::string& name = p.Call.Function.Name;
  AgentEvent end;
  end.Kind = kinds::kToolEnd;
  end.ToolName = name;
  end.ToolCallID = p.Call.ID;
  // A refused call never ran, so the hooks for finished calls are skipped and its text is stored
  // without the failure wording.
  if (p.Decision == kDeny) {
    conv::Message m = conv::NewTextMessage(conv::roles::kTool, base::utf8::Sanitize(r.Text));
    m.ToolCallID = p.Call.ID;
    Session->AppendTool(std::move(m));
    end.Summary = "denied";
    end.Outcome = ToolOutcome::kDenied;
    // A refused call had no start event: a host learns from its end
    // what was refused.
    end.Arguments = p.Call.Function.Arguments;
    emit(std::move(end));
    return;
  }
  std::string content = base::utf8::Sanitize(r.Text);
  if (r.IsError) {
    // Wrapped before the hooks run, so they read the failure in the wording the model will get.
    content = conv::ToolFailureText(content);
    end.Outcome = ToolOutcome::kFailed;
  }
  if (Hooks) {
    std::string hook_name = HookToolName(name, p.Call.Function.Arguments);
    HookOutcome post = r.IsError ? Hooks->PostToolUseFailure(ctx, hook_name, p.Call.Function.Arguments, content)
                                 : Hooks->PostToolUse(ctx, hook_name, p.Call.Function.Arguments, content);
    if (post.Ran > 0) {
      emit(StatusEvent(fmt::format("{} {} hook{} ran for {}.", post.Ran, r.IsError ? "PostToolUseFailure" : "PostToolUse",
                                   post.Ran == 1 ? "" : "s", hook_name)));
    }
    // What the hooks said reaches the model: their additional context,
    // else their plain words (output, a time-out line); then the notice
    // when one blocked, with the words not shown yet.
    std::string said(base::TrimSpace(post.AdditionalContext));
    // Remembers that the message has already been added, so the notice below does not repeat it.
    const bool words_said = said.empty() && !base::TrimSpace(post.Message).empty();
    if (words_said) said = std::string(base::TrimSpace(post.Message));
    if (!said.empty()) content += "\n\n" + base::utf8::Sanitize(said);
    // With context "see lint", message "unused variable" and a block, the result gains "see lint"
    // and then "[A PostToolUse hook flagged this result: unused variable]". With the message
    // alone, it is added as plain words and the notice closes without it.
    if (!r.IsError && post.Block) {
      content += "\n\n[A PostToolUse hook flagged this result" +
                 (words_said || base::TrimSpace(post.Message).empty() ? std::string()
                                                                       : ": " + base::utf8::Sanitize(post.Message)) +
                 "]";
    }
  }
  conv::Message m = conv::NewTextMessage(conv::roles::kTool, content);
  m.ToolCallID = p.Call.ID;
  // Stored before the end event goes out, so a receiver of that event finds the result already in
  // the session.
  Session->AppendTool(std::move(m));
  // These entries are file paths and the next list holds image data. Each image adds one label, so
  // both lists keep the same length and order.
  for (const auto& path : r.ExtraA) {
    if (base::TrimSpace(path).empty()) continue;
    images.push_back(conv::ContentPart::MakeImage("", "high", path));
    labels.push_back(tools::BaseName(path));
  }
  for (size_t k = 0; k < r.ExtraB.size(); ++k) {
    std::string data(base::TrimSpace(r.ExtraB[k]));
    if (data.empty()) continue;
    images.push_back(conv::ContentPart::MakeImage(data, "high"));
    // Labels may be fewer than images; a missing or blank one becomes "image".
    std::string label = k < r.ExtraC.size() ? std::string(base::TrimSpace(r.ExtraC[k])) : std::string();
    labels.push_back(label.empty() ? "image" : label);
  }
  // Taken from the text with the hooks' words included, so summary and full result describe what
  // the model received.
  end.Summary = ShortenSummary(content, kToolEndBytes);
  end.Result = content;
  end.Display = std::move(r.Display);
  emit(std::move(end));
}

}  // namespace pelkaris::agent
