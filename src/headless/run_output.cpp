/*
 * Folds what an agent does during a headless run into one result, and writes that result and the
 * live events as JSON lines. ExecuteRun drives it: it opens the emitter, hands control to the turn
 * callback, turns the outcome into an exit code and writes the result last. A RunEventHandler
 * collects text, usage and tool traces in a RunResult under its own lock, which it releases before
 * it emits, since the emitter has a second lock. Failure also travels backwards: a line that
 * cannot be written cancels the context the turn runs on.
 */
#include "headless/run_output.h"

#include <unistd.h>

#include <cerrno>

#include "base/json_writer.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "tools/tool.h"

namespace pelkaris::headless {

namespace {

using base::Json;

// The returned view points into the argument, so the caller copies it before that text goes away.
// Input made only of these four characters gives an empty view.
std::string_view TrimControl(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Both token totals are written even at 0, while the other counters appear only when they are not
// 0. The cost depends on being known, not on its amount: a known cost of 0 is written, an unknown
// one is left out.
Json UsageJson(const RunUsage& u) {
  Json j = Json::object();
  j["prompt_tokens"] = u.prompt_tokens;
  j["completion_tokens"] = u.completion_tokens;
  if (u.cached_tokens != 0) j["cached_tokens"] = u.cached_tokens;
  if (u.cost_usd) j["cost_usd"] = *u.cost_usd;
  if (u.unpriced_requests != 0) j["unpriced_requests"] = u.unpriced_requests;
  if (u.unmeasured_requests != 0) j["unmeasured_requests"] = u.unmeasured_requests;
  return j;
}

Json TraceJson(const ToolTraceEntry& t) {
  Json j = Json::object();
  j["tool"] = t.tool;
  if (!t.server.empty()) j["server"] = t.server;
  if (!t.name.empty()) j["name"] = t.name;
  if (!t.detail.empty()) j["detail"] = t.detail;
  j["ok"] = t.ok;
  return j;
}

}  // namespace

// The keys tool_trace and error are present in every result, as null when there is nothing to
// tell, so a reader can tell "no call finished" (null) from a list. The external id is left out
// when empty.
Json RunResult::ToJson() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  if (!external_id.empty()) j["external_id"] = external_id;
  j["assistant_text"] = assistant_text;
  if (tool_trace) {
    Json list = Json::array();
    for (const auto& t : *tool_trace) list.push_back(TraceJson(t));
    j["tool_trace"] = std::move(list);
  } else {
    j["tool_trace"] = nullptr;
  }
  j["usage"] = UsageJson(usage);
  if (error) {
    Json e = Json::object();
    if (!error->code.empty()) e["code"] = error->code;
    e["message"] = error->message;
    j["error"] = std::move(e);
  } else {
    j["error"] = nullptr;
  }
  return j;
}

std::string RunResult::MarshalJSONStdout() const { return DumpHtmlSafe(ToJson()); }

// A code with a blank message still makes an error, with an empty message; only when both are
// empty is there none.
std::optional<ResultError> NewResultError(std::string_view code, std::string_view message) {
  auto msg = TrimControl(message);
  if (code.empty() && msg.empty()) return std::nullopt;
  return ResultError{std::string(code), std::string(msg)};
}

std::string DumpHtmlSafe(const Json& j) { return base::EscapeForEmbedding(base::DumpJson(j)); }

std::string RecordedToolResult(const conversation::Session& session, std::string_view call_id) {
  // Without this check an empty id would match a tool message that carries no id.
  if (call_id.empty()) return {};
  // The search runs from the newest message back, so when an id occurs twice the latest result
  // wins.
  for (auto it = session.Messages.rbegin(); it != session.Messages.rend(); ++it) {
    if (it->Role == conversation::roles::kTool && it->ToolCallID == call_id) return it->Content;
  }
  return {};
}

void WithRecordedResult(const conversation::Session& session, agent::AgentEvent& ev) {
  if (ev.Kind != agent::kinds::kToolEnd || ev.Outcome == agent::ToolOutcome::kDenied) return;
  // When the session holds no text for the call, the event keeps the summary it came with.
  if (std::string full = RecordedToolResult(session, ev.ToolCallID); !full.empty()) ev.Summary = std::move(full);
}

base::Status EventEmitter::Emit(const Json& value) {
  if (fd_ < 0) return {};
  std::string line = DumpHtmlSafe(value);
  line.push_back('\n');
  // The line is built before the lock is taken, but written whole under it, so lines from several
  // threads cannot mix.
  std::lock_guard lk(mu_);
  if (failed_) return base::Fail("the event reader is gone");
  base::Status st = base::WriteAll(fd_, line);
  if (!st) {
    // Set before the callback runs and never cleared: later calls fail without touching the
    // descriptor, and the callback runs once. It runs with the lock held, so it must not call Emit
    // on this emitter, which would lock the same mutex twice.
    failed_ = true;
    if (broken_) broken_();
  }
  return st;
}

bool IsCancelled(const base::Context& ctx, const base::Error* err) {
  if (ctx.Done()) return true;
  return err && err->Is(base::codes::kCancelled);
}

int ExitCodeFor(const base::Context& ctx, const RunError* err) {
  // A turn that reports no error exits with 0 even when the context was cancelled meanwhile.
  if (!err) return kExitOK;
  int code = err->exit_code;
  if (code == kExitUsage || code == kExitNotFound || code == kExitCancelled) return code;
  // With a cancelled context a failure code of 3 becomes 5, while a usage mistake (2) has already
  // returned as it is.
  return IsCancelled(ctx, &err->cause) ? kExitCancelled : code;
}

// Arguments that do not parse, or are not an object, leave args unset instead of failing, so the
// event is still written without them.
ToolEventFields DeriveToolEventFields(std::string_view tool_name, std::string_view arguments) {
  ToolEventFields f;
  auto parsed = base::TrimSpace(arguments).empty() ? base::Result<Json>(Json(nullptr)) : tools::ParseArgs(arguments);
  if (base::EqualFold(base::TrimSpace(tool_name), "mcp")) {
    if (!parsed || !parsed->is_object()) return f;
    std::string action(base::TrimSpace(base::GetString(*parsed, "action")));
    f.server = std::string(base::TrimSpace(base::GetString(*parsed, "server")));
    f.tool = std::string(base::TrimSpace(base::GetString(*parsed, "tool")));
    // The object is rebuilt from four known keys, with the three names trimmed: {"server":" db
    // ","tool":"q","x":1} gives server "db", tool "q" and args {"server":"db","tool":"q"}; x is
    // dropped.
    Json args = Json::object();
    if (!action.empty()) args["action"] = action;
    if (!f.server.empty()) args["server"] = f.server;
    if (!f.tool.empty()) args["tool"] = f.tool;
    if (auto* a = base::Find(*parsed, "arguments"); a && !a->is_null()) args["arguments"] = *a;
    if (!args.empty()) f.args = std::move(args);
    return f;
  }
  if (parsed && parsed->is_object() && !parsed->empty()) f.args = std::move(*parsed);
  return f;
}

void RunEventHandler::Emit(const Json& j) {
  if (!emitter_ || !emitter_->active()) return;
  (void)emitter_->Emit(j);  // an event that cannot be written is dropped
}

void AnswerWithNothing(const agent::AgentEvent& ev) {
  if (ev.Kind == agent::kinds::kAskUser && ev.Reply2) (void)ev.Reply2->TrySend(std::string());
  if (ev.Kind == agent::kinds::kPassword && ev.Reply) (void)ev.Reply->TrySend(std::string());
}

namespace {

// What every tool event starts with: the call, the tool, the phase and the
// arguments (left out, and *truncated set, when too large).
Json ToolEventHead(const std::string& call_id, const std::string& name, const ToolEventFields& f,
                   std::string_view phase, bool* truncated) {
  Json j = Json::object();
  j["type"] = "tool";
  if (!call_id.empty()) j["call_id"] = call_id;
  j["name"] = name;
  if (!f.server.empty()) j["server"] = f.server;
  if (!f.tool.empty()) j["tool"] = f.tool;
  j["phase"] = phase;
  if (f.args) {
    // The size is that of the plain JSON text, before the embedding escapes lengthen it. Exactly
    // 8192 bytes still pass; 8193 do not.
    if (base::DumpJson(*f.args).size() > kToolEventCap) {
      *truncated = true;
    } else {
      j["args"] = *f.args;
    }
  }
  return j;
}

}  // namespace

void RunEventHandler::EmitToolStart(const std::string& call_id, const std::string& name,
                                    const std::string& arguments) {
  bool truncated = false;
  Json j = ToolEventHead(call_id, name, DeriveToolEventFields(name, arguments), "start", &truncated);
  // The null ok and result give a start event the same keys as an end event, before either value
  // is known.
  j["ok"] = nullptr;
  j["result"] = nullptr;
  if (truncated) j["truncated"] = true;
  Emit(j);
}

void RunEventHandler::Handle(agent::AgentEvent ev) {
  const bool events = emitter_ && emitter_->active();
  switch (agent::KindOf(ev)) {
    case agent::EventKind::kAssistantDelta: {
      // Only empty deltas are dropped: a blank or a line feed between words is text.
      if (events && !ev.Text.empty()) Emit(Json{{"type", kTextEventType}, {"text", ev.Text}});
      break;
    }
    case agent::EventKind::kAssistantDone: {
      if (!base::TrimSpace(ev.Text).empty()) {
        std::lock_guard lk(mu_);
        // Each finished message replaces the one before, so the result holds the last one that is
        // not blank.
        result_->assistant_text = ev.Text;
      }
      break;
    }
    case agent::EventKind::kStatus: {
      if (events && !base::TrimSpace(ev.Text).empty()) {
        Json j{{"type", "status"}, {"status", "running"}, {"message", ev.Text}};
        // The text events since the last request are void; the new attempt's follow.
        if (ev.DropsText) j["text_dropped"] = true;
        Emit(j);
      }
      break;
    }
    case agent::EventKind::kError: {
      if (!base::TrimSpace(ev.Text).empty()) {
        std::lock_guard lk(mu_);
        result_->error = NewResultError(kCodeFailed, ev.Text);
      }
      break;
    }
    case agent::EventKind::kUsage: {
      // A call the endpoint reported no tokens for counts, with its cost
      // when there is a price (the runtime's estimate); a context figure
      // alone does not.
      if (ev.PromptTokens <= 0 && ev.CompletionTokens <= 0 && !ev.Unmeasured) return;
      std::lock_guard lk(mu_);
      RunUsage& u = result_->usage;
      if (ev.Unmeasured) ++u.unmeasured_requests;
      u.prompt_tokens += ev.PromptTokens;
      u.completion_tokens += ev.CompletionTokens;
      u.cached_tokens += ev.CachedTokens;
      if (ev.CostKnown) {
        // One call without a price voids the total for good, because a partial sum would pass for
        // the whole: calls costing 0.02, unknown and 0.03 end with no cost and one unpriced
        // request.
        if (u.unpriced_requests == 0) u.cost_usd = u.cost_usd.value_or(0) + ev.CallCost;
      } else {
        ++u.unpriced_requests;
        u.cost_usd.reset();
      }
      break;
    }
    case agent::EventKind::kToolStart: {
      {
        std::lock_guard lk(mu_);
        // Kept for the end event, which takes the text out again and removes the entry.
        args_[ev.ToolCallID] = ev.Arguments;
      }
      if (events) EmitToolStart(ev.ToolCallID, ev.ToolName, ev.Arguments);
      break;
    }
    case agent::EventKind::kToolEnd: {
      const std::string& text = ev.Summary;
      bool ok = ev.Outcome == agent::ToolOutcome::kDone;
      std::string arguments;
      {
        std::lock_guard lk(mu_);
        if (auto it = args_.find(ev.ToolCallID); it != args_.end()) {
          arguments = std::move(it->second);
          args_.erase(it);
        }
      }
      if (arguments.empty()) arguments = ev.Arguments;  // a refused call, which never started
      // The arguments are parsed between the two locked blocks, so other events do not wait for
      // it.
      ToolEventFields f = DeriveToolEventFields(ev.ToolName, arguments);
      {
        std::lock_guard lk(mu_);
        // The trace is recorded whether or not events are written, and with the full text: the
        // size cap applies to event lines only.
        if (!result_->tool_trace) result_->tool_trace.emplace();
        result_->tool_trace->push_back(ToolTraceEntry{ev.ToolName, f.server, f.tool, text, ok});
      }
      if (!events) return;
      bool truncated = false;
      Json j = ToolEventHead(ev.ToolCallID, ev.ToolName, f, ok ? "end" : "error", &truncated);
      j["ok"] = ok;
      if (text.size() > kToolEventCap) {
        truncated = true;
        j["result"] = nullptr;
      } else if (!text.empty()) {
        j["result"] = Json{{"detail", text}};
      } else {
        j["result"] = nullptr;
      }
      if (truncated) j["truncated"] = true;
      Emit(j);
      break;
    }
    case agent::EventKind::kPermission: {
      // Nobody can answer: each call asked about is told as a tool event,
      // then refused; its end event follows as an error.
      if (events)
        for (const auto& req : ev.Approvals) EmitToolStart(req.ID, req.Name, req.Arguments);
      if (ev.ApprovalReply) {
        // One answer for each approval, in equal number. The start events sent above store nothing
        // in args_, so the end event of a refused call falls back on its own arguments.
        std::vector<agent::ApprovalAnswer> answers(
            ev.Approvals.size(), agent::ApprovalAnswer{std::string(agent::kDeny), std::string(agent::kScopeOnce)});
        ev.ApprovalReply->TrySend(std::move(answers));
      }
      break;
    }
    case agent::EventKind::kAskUser:
    case agent::EventKind::kPassword:
      AnswerWithNothing(ev);
      break;
    // Nothing of these reaches the run's output.
    case agent::EventKind::kReasoningDelta:
    case agent::EventKind::kToolDraft:
    case agent::EventKind::kDenied:
    case agent::EventKind::kCompacted:
    case agent::EventKind::kSubagent:
    case agent::EventKind::kSubtask:
    case agent::EventKind::kSubagentDone:
    case agent::EventKind::kUnknown:
      break;
  }
}

int ExecuteRun(const base::Context& ctx, std::string_view name, const RunOptions& opts, int out_fd, int err_fd,
               const TurnFunction& turn) {
  const bool events = opts.output_mode == OutputMode::kEvents;
  // Events nobody reads any more (the reading end of the pipe closed) stop
  // the run as SIGTERM does: no tool runs and no token is spent for nobody.
  base::Context run_ctx = ctx.WithCancel();
  // Outside events mode the descriptor is -1, which makes the emitter inactive.
  EventEmitter emitter(events ? out_fd : -1, [run_ctx] { run_ctx.Cancel(); });
  if (events) (void)emitter.Emit(Json{{"type", "status"}, {"status", "running"}});

  TurnOutcome outcome = turn(run_ctx, events ? &emitter : nullptr);
  RunResult& result = outcome.result;
  // Uses the derived context, so a turn that fails after the event reader has gone counts as
  // cancelled.
  int code = ExitCodeFor(run_ctx, outcome.error ? &*outcome.error : nullptr);
  if (outcome.error) {
    if (code == kExitCancelled) {
      // A timeout keeps its own error code in the result although the process exits with 5; any
      // other recorded error gives way to "cancelled".
      if (!result.error || result.error->code != kCodeTimeout)
        result.error = ResultError{std::string(kCodeCancelled), std::string(kCancelledMessage)};
    } else {
      (void)base::WriteDiagnostic(err_fd, std::string(name) + ": " + outcome.error->Text() + "\n");
      // The code tells a caller what the exit code does: a usage mistake and
      // an unknown session are not failures of the run.
      std::string_view kind = code == kExitUsage ? kCodeUsage : code == kExitNotFound ? kCodeNotFound : kCodeFailed;
      // An error the turn has already recorded is more specific and stays.
      if (!result.error) result.error = NewResultError(kind, outcome.error->Text());
    }
  }
  if (opts.output_mode == OutputMode::kJson) {
    std::string line = result.MarshalJSONStdout() + "\n";
    if (auto st = base::WriteAll(out_fd, line); !st) {
      (void)base::WriteDiagnostic(err_fd, std::string(name) + ": " + st.error().message() + "\n");
      // A result that could not be delivered turns success into 3; a code that already tells of a
      // failure is kept.
      if (code == kExitOK) code = kExitFailed;
    }
  } else if (events) {
    Json final = Json::object();
    final["type"] = "final";
    Json fields = result.ToJson();
    // The result's fields are placed beside "type" in the same object, not nested under a key.
    for (auto& [k, v] : fields.items()) final[k] = std::move(v);
    // If an earlier line failed, this one fails at once, so a turn that still succeeded ends with
    // 3.
    if (auto st = emitter.Emit(final); !st) {
      (void)base::WriteDiagnostic(err_fd, std::string(name) + ": " + st.error().message() + "\n");
      if (code == kExitOK) code = kExitFailed;
    }
  }
  return code;
}

}  // namespace pelkaris::headless
