/*
 * Turns an event of the agent's work into a JSON payload, runs the configured commands that match
 * it and folds what they print and return into one result. The public methods named after events
 * only build their own payload members and choose the subject; RunHookEvent does the rest, one
 * command after another in configuration order. Each command goes through RunHookCommand, its
 * output through ParseHookOutput and, if that finds no decision fields, through FilterHookText as
 * plain feedback. The methods are const and keep no state between events, so a result depends on
 * the configuration, the payload and the commands.
 */
#include "permissions/hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "permissions/hook_match.h"
#include "platform/process.h"
#include "shell/shell_select.h"

// POSIX leaves it to the program to declare this variable; HookEnvironment copies it.
extern char** environ;

namespace pelkaris::permissions {

namespace {

using nlohmann::json;

// What is kept of the end of an output that went past the cap: room for the
// final JSON object that carries a hook's decision.
constexpr size_t kHookOutputTail = 64u << 10;

// Events whose hooks can refuse: a hook that fails there refuses (its
// refusal may be what was lost).
bool RefusingEvent(std::string_view event) { return event == kPreToolUse || event == kUserPromptSubmit; }

// An exact key wins; otherwise the first key that differs only in case is taken, so "Decision" is
// found when "decision" is asked for. The pointer leads into obj and is good only while obj lives
// unchanged.
const json* FindFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

// A text member: absent or null is "", another type makes the output invalid.
bool TextMember(const json& obj, std::string_view key, std::string& out) {
  const json* v = FindFold(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(base::TrimSpace(v->get<std::string>()));
  return true;
}

// Gives the member back as compact JSON text. Empty text means absent or null only: an empty
// object comes back as "{}", which callers count as a value.
std::string RawMember(const json& obj, std::string_view key) {
  const json* v = FindFold(obj, key);
  if (!v || v->is_null()) return {};
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Outside JSON (a model's tool arguments, a hook's output) goes through the
// shared parser and its depth limit, then takes the sorted form the
// payloads are written in.
std::optional<json> ParseOutside(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::nullopt;
  return json(*parsed);
}

// Blank arguments become an empty object, and arguments that do not parse are passed on as a JSON
// string, so a hook finds a tool_input member in either case.
json ToolInput(std::string_view args) {
  if (base::TrimSpace(args).empty()) return json::object();
  auto parsed = ParseOutside(args);
  if (!parsed) return json(base::utf8::Sanitize(args));
  return std::move(*parsed);
}

// JSON strings have to be UTF-8, while tool output, errors and prompts may hold other bytes, so
// texts are cleaned before they enter a payload.
json Text(std::string_view s) { return json(base::utf8::Sanitize(s)); }

// Ends each piece with exactly one added newline if it has none, so "a" followed by "b\n" gives
// "a\nb\n" and messages of several hooks stay on separate lines.
void AppendLine(std::string& to, std::string_view text) {
  to.append(text);
  if (!text.ends_with('\n')) to += '\n';
}

std::vector<std::string> HookEnvironment(const std::string& project_dir) {
  std::vector<std::string> env;
  std::string dir_prefix = std::string(kHookProjectDirEnv) + "=";
  std::string root_prefix = std::string(kHookProjectRootEnv) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Inherited entries of these two names are dropped first; otherwise the command would get the
    // name twice, and which value it saw would depend on its lookup. This matters when the program
    // itself was started from a hook.
    if (entry.starts_with(dir_prefix) || entry.starts_with(root_prefix)) continue;
    env.emplace_back(entry);
  }
  env.push_back(dir_prefix + project_dir);
  env.push_back(root_prefix + project_dir);
  return env;
}

}  // namespace

std::string CutHookText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The mark is added on top of the n bytes, so a cut text can be slightly longer than n; a limit
  // used here is not a strict buffer size.
  return std::string(base::utf8::CutAt(text, n)) + "…";
}

std::optional<HookOutputFields> ParseHookOutput(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() != '{') {
    size_t brace = t.rfind('{');
    if (brace == std::string_view::npos) return std::nullopt;
    t = t.substr(brace);
  }
  auto parsed = ParseOutside(t);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  HookOutputFields f;
  // One member of the wrong type rejects the whole object, not just that member; RunHookEvent then
  // treats an uncut output as plain text.
  if (!TextMember(j, "decision", f.decision) || !TextMember(j, "additionalContext", f.additional_context))
    return std::nullopt;
  f.updated_input = RawMember(j, "updatedInput");
  // The nested object is read after the top level and overrides it, but only where it holds
  // something: with updatedInput at both levels the nested one wins, while an empty nested
  // additionalContext leaves the outer one in place.
  if (const json* specific = FindFold(j, "hookSpecificOutput"); specific && !specific->is_null()) {
    if (!specific->is_object()) return std::nullopt;
    std::string event, decision, reason, context;
    // The event name is checked for its type only; its value is not compared with the event being
    // run.
    if (!TextMember(*specific, "hookEventName", event) || !TextMember(*specific, "permissionDecision", decision) ||
        !TextMember(*specific, "permissionDecisionReason", reason) ||
        !TextMember(*specific, "additionalContext", context))
      return std::nullopt;
    std::string updated = RawMember(*specific, "updatedInput");
    if (!updated.empty()) f.updated_input = std::move(updated);
    if (!context.empty()) f.additional_context = std::move(context);
    // The reason travels with the decision: a permissionDecisionReason without a
    // permissionDecision is dropped.
    if (!decision.empty()) {
      f.permission_decision = std::move(decision);
      f.permission_decision_reason = std::move(reason);
    }
  }
  // An object without any known member, such as {"status":"ok"}, is not a decision; returning
  // nothing lets the caller show it as ordinary text.
  if (f.decision.empty() && f.permission_decision.empty() && f.updated_input.empty() &&
      f.additional_context.empty())
    return std::nullopt;
  return f;
}

std::string HookResult::ContextText() const {
  std::string_view c = base::TrimSpace(additional_context);
  if (!c.empty()) return std::string(c);
  return std::string(base::TrimSpace(messages));
}

HookRunner::HookRunner(std::string project_dir, config::HookMap events, LogSink log)
    : project_dir_(std::move(project_dir)), events_(std::move(events)), log_(std::move(log)) {}

// Drops blank lines, sends marked lines to the log if there is one and keeps the rest with their
// indentation. For example "a", "", "[log] b", "  c" gives "a" and "  c". Marked lines are removed
// even without a log sink.
std::string HookRunner::FilterHookText(std::string_view text) const {
  if (base::TrimSpace(text).empty()) return {};
  std::vector<std::string> kept;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with(kHookLogMarker)) {
      if (log_) log_(trimmed);
      continue;
    }
    kept.push_back(line);
  }
  return std::string(base::TrimSpace(base::Join(kept, "\n")));
}

// Runs one command to its end and reports failure in run_error instead of throwing it at the
// caller. A timeout of zero or less selects the default, so 0 becomes 30 seconds, or 30000
// milliseconds.
HookCommandOutcome HookRunner::RunHookCommand(const base::Context& ctx, const config::HookCommand& hook,
                                              const std::string& payload) const {
  // Capped as when read: seconds in milliseconds, then nanoseconds on the
  // clock, must not overflow into a limit already past.
  int64_t seconds =
      hook.Timeout > 0 ? std::min<int64_t>(hook.Timeout, config::kMaxTimeoutSeconds) : kDefaultHookTimeoutSeconds;
  platform::ProcessSpec spec = shell::ShellCommand(base::TrimSpace(hook.Command));
  spec.cwd = project_dir_;
  spec.env = HookEnvironment(project_dir_);
  spec.stdin_data = payload;
  spec.timeout = std::chrono::milliseconds(seconds * 1000);
  spec.max_output = kMaxHookOutput;
  spec.kill_grace = std::chrono::milliseconds(1000);
  // The decision is the last JSON object, so the end of a long output is
  // what matters; keep it apart from the capped head.
  std::string tail;
  spec.on_stdout = [&tail](std::string_view chunk) {
    tail.append(chunk);
    // Trimming waits until the buffer passes twice the kept size, so bytes are not moved on every
    // chunk. With 131000 bytes held, a chunk of 4096 makes 135096, above 131072, and the last
    // 65536 stay.
    if (tail.size() > 2 * kHookOutputTail) tail.erase(0, tail.size() - kHookOutputTail);
  };
  HookCommandOutcome outcome;
  auto r = platform::RunProcess(spec, ctx);
  // Here there is no process result to read, so the outputs stay empty and exit_code stays 0;
  // run_error has to be looked at before either.
  if (!r) {
    outcome.run_error = r.error().message();
    return outcome;
  }
  // The time-out is tested first so that it gets its own message. A context that is done by now
  // marks the command as stopped even if the process itself was not reported as cancelled.
  if (r->timed_out) {
    outcome.run_error = fmt::format("timed out after {}s", seconds);
  } else if (r->cancelled || ctx.Done()) {
    outcome.run_error = fmt::format("stopped before it finished (time-out {}s)", seconds);
  }
  if (r->out_truncated || r->out_total > kMaxHookOutput) {
    outcome.out_cut = true;
    // Between trims the buffer may hold up to twice the kept size, so it is brought down once more
    // here.
    if (tail.size() > kHookOutputTail) tail.erase(0, tail.size() - kHookOutputTail);
    outcome.out = std::move(tail);
  } else {
    outcome.out = std::move(r->out);
  }
  outcome.err = std::move(r->err);
  outcome.exit_code = r->exit_code;
  return outcome;
}

// Folds all matching hooks into one result. Once set, blocked is not cleared by a later hook, and
// a block does not stop the remaining hooks from running. Replacement arguments and permission
// decisions are taken from the last hook that gave them, while added contexts and messages
// accumulate.
HookResult HookRunner::RunHookEvent(const base::Context& ctx, std::string_view event, std::string_view subject,
                                    const json& extra) const {
  HookResult result;
  auto it = events_.find(std::string(event));
  if (it == events_.end() || it->second.empty()) return result;

  // The common members are written after the event's own, so an extra member called "cwd" or
  // "hook_event_name" would be overwritten.
  json payload = extra.is_object() ? extra : json::object();
  payload["hook_event_name"] = std::string(event);
  payload["cwd"] = project_dir_;
  // The replace handler substitutes invalid UTF-8 where the default one would throw. The text is
  // encoded once, so every hook sees the original arguments, not the replacement an earlier hook
  // returned.
  std::string encoded = payload.dump(-1, ' ', false, json::error_handler_t::replace);

  std::string context;
  for (const auto& group : it->second) {
    if (!MatchHookMatcher(group.Matcher, subject)) continue;
    for (const auto& hook : group.Hooks) {
      std::string_view type = base::TrimSpace(hook.Type);
      // A blank type counts as a command; hooks of other types are skipped without a message.
      if (!type.empty() && !base::EqualFold(type, "command")) continue;
      std::string_view command = base::TrimSpace(hook.Command);
      if (command.empty()) continue;
      // Counted before the run, so a command that fails to start is included.
      ++result.ran;
      HookCommandOutcome o = RunHookCommand(ctx, hook, encoded);
      if (o.run_error) {
        AppendLine(result.messages, fmt::format("hook \"{}\" did not run to its end: {}",
                                                CutHookText(command, 80), *o.run_error));
        continue;
      }
      if (o.out_cut) {
        // Only a refusal is taken from a cut output: what else it said may
        // be missing, and on an event that can refuse the hook counts as
        // refusing.
        AppendLine(result.messages, fmt::format("hook \"{}\" printed more than {} bytes; its output was not used",
                                                CutHookText(command, 80), kMaxHookOutput));
        if (auto fields = ParseHookOutput(o.out)) {
          if (base::EqualFold(fields->permission_decision, "deny")) {
            result.permission_decision = fields->permission_decision;
            result.permission_decision_reason = fields->permission_decision_reason;
          }
          if (base::EqualFold(fields->permission_decision, "deny") || fields->decision == "block")
            result.blocked = true;
        }
        if (RefusingEvent(event)) result.blocked = true;
      } else if (!o.out.empty()) {
        // Either the JSON fields or the plain text of standard output is used, not both.
        if (auto fields = ParseHookOutput(o.out)) {
          if (!fields->updated_input.empty()) result.updated_input = fields->updated_input;
          if (!fields->additional_context.empty()) {
            if (!context.empty()) context += "\n";
            context += fields->additional_context;
          }
          if (!fields->permission_decision.empty()) {
            result.permission_decision = fields->permission_decision;
            result.permission_decision_reason = fields->permission_decision_reason;
            if (base::EqualFold(fields->permission_decision, "deny")) result.blocked = true;
          }
          if (fields->decision == "block") result.blocked = true;
        } else if (std::string text = FilterHookText(o.out); !text.empty()) {
          AppendLine(result.messages, text);
        }
      }
      // Standard error becomes feedback whether or not standard output held JSON.
      if (std::string text = FilterHookText(o.err); !text.empty()) AppendLine(result.messages, text);
      // Exit code 2 blocks on its own, without any JSON; other non-zero codes change nothing by
      // themselves.
      if (o.exit_code == 2) result.blocked = true;
    }
  }
  // What hooks print goes back to the model: keep configured secrets out,
  // and keep it short.
  auto model_text = [](std::string_view text) {
    // Redaction comes before the cut, because a cut through the middle of a secret could leave a
    // piece that is no longer recognised.
    return CutHookText(base::RedactSecrets(base::TrimSpace(text)), kHookFeedbackLimit);
  };
  // updated_input is left out of this step: it is raw JSON, and a cut would make it unparsable.
  result.messages = model_text(result.messages);
  result.additional_context = model_text(context);
  result.permission_decision_reason = model_text(result.permission_decision_reason);
  return result;
}

HookResult HookRunner::RunPreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) const {
  return RunHookEvent(ctx, kPreToolUse, tool, json{{"tool_name", Text(tool)}, {"tool_input", ToolInput(args)}});
}

// The tool output is cut to its limit before it is cleaned and encoded, which keeps the payload
// small; the arguments go in whole.
HookResult HookRunner::RunPostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                                      std::string_view output, bool is_error) const {
  return RunHookEvent(ctx, kPostToolUse, tool,
                      json{{"tool_name", Text(tool)},
                           {"tool_input", ToolInput(args)},
                           {"tool_output", Text(CutHookText(output, kHookToolTextLimit))},
                           {"is_error", is_error}});
}

HookResult HookRunner::RunPostToolUseFailure(const base::Context& ctx, std::string_view tool, std::string_view args,
                                             std::string_view error) const {
  return RunHookEvent(ctx, kPostToolUseFailure, tool,
                      json{{"tool_name", Text(tool)},
                           {"tool_input", ToolInput(args)},
                           {"error", Text(CutHookText(error, kHookToolTextLimit))},
                           {"is_error", true}});
}

// The subject is empty, which MatchHookMatcher accepts for any matcher, so every group of this
// event runs whatever its matcher says.
HookResult HookRunner::RunStop(const base::Context& ctx, std::string_view final_text, bool continuing) const {
  return RunHookEvent(ctx, kStop, "",
                      json{{"stop_hook_active", continuing},
                           {"last_assistant_message", Text(CutHookText(final_text, kHookTurnTextLimit))}});
}

HookResult HookRunner::RunStopFailure(const base::Context& ctx, std::string_view kind, std::string_view message) const {
  // A blank kind gets a name because an empty subject would match every group, including those
  // meant for one particular error.
  std::string k = base::TrimSpace(kind).empty() ? "unknown" : std::string(kind);
  return RunHookEvent(ctx, kStopFailure, k,
                      json{{"error_type", Text(k)}, {"error_message", Text(CutHookText(message, kHookTurnTextLimit))}});
}

HookResult HookRunner::RunSubagentStart(const base::Context& ctx, std::string_view agent_type,
                                        std::string_view description) const {
  return RunHookEvent(ctx, kSubagentStart, agent_type,
                      json{{"agent_type", Text(agent_type)}, {"agent_description", Text(description)}});
}

HookResult HookRunner::RunSubagentStop(const base::Context& ctx, std::string_view agent_type,
                                       std::string_view description, std::string_view result, bool failed) const {
  return RunHookEvent(ctx, kSubagentStop, agent_type,
                      json{{"agent_type", Text(agent_type)},
                           {"agent_description", Text(description)},
                           {"agent_result", Text(CutHookText(result, kHookTurnTextLimit))},
                           {"failed", failed}});
}

// Matchers have no effect here either, the subject being empty. The prompt is passed uncut, so a
// hook that may refuse it sees all of it.
HookResult HookRunner::RunUserPromptSubmit(const base::Context& ctx, std::string_view session_id,
                                           std::string_view prompt) const {
  return RunHookEvent(ctx, kUserPromptSubmit, "", json{{"session_id", Text(session_id)}, {"prompt", Text(prompt)}});
}

HookResult HookRunner::RunSessionStart(const base::Context& ctx, std::string_view session_id,
                                       std::string_view source) const {
  return RunHookEvent(ctx, kSessionStart, source, json{{"session_id", Text(session_id)}, {"source", Text(source)}});
}

HookResult HookRunner::RunSessionEnd(const base::Context& ctx, std::string_view session_id,
                                     std::string_view reason) const {
  return RunHookEvent(ctx, kSessionEnd, reason, json{{"session_id", Text(session_id)}, {"reason", Text(reason)}});
}

HookResult HookRunner::RunPreCompact(const base::Context& ctx, std::string_view session_id,
                                     std::string_view trigger) const {
  return RunHookEvent(ctx, kPreCompact, trigger, json{{"session_id", Text(session_id)}, {"trigger", Text(trigger)}});
}

HookResult HookRunner::RunNotification(const base::Context& ctx, std::string_view session_id,
                                       std::string_view message, std::string_view type) const {
  return RunHookEvent(ctx, kNotification, type,
                      json{{"session_id", Text(session_id)}, {"message", Text(message)}, {"notification_type", Text(type)}});
}

std::string HookRunner::Summarize() const {
  static constexpr std::array<std::string_view, 7> kFirst = {kPreToolUse,        kPostToolUse, kPostToolUseFailure,
                                                             kStop,              kUserPromptSubmit,
                                                             kSessionStart,      kSessionEnd};
  // The listed events come first in this fixed order, and other configured ones follow in the
  // order of the map, so every configured event is shown once.
  std::vector<std::string> order(kFirst.begin(), kFirst.end());
  for (const auto& [event, groups] : events_)
    if (std::find(kFirst.begin(), kFirst.end(), event) == kFirst.end()) order.push_back(event);
  std::string body;
  for (const auto& event : order) {
    auto it = events_.find(event);
    if (it == events_.end() || it->second.empty()) continue;
    size_t count = 0;
    // Hooks are summed over the groups: one group with 1 hook and another with 2 print as "(3
    // hooks)".
    for (const auto& g : it->second) count += g.Hooks.size();
    body += fmt::format("{} ({} {})\n", event, count, count == 1 ? "hook" : "hooks");
    for (const auto& g : it->second) {
      // A blank matcher is shown as "*", since both match everything.
      std::string matcher(base::TrimSpace(g.Matcher));
      for (const auto& h : g.Hooks)
        body += fmt::format("  [{}] {}\n", matcher.empty() ? "*" : matcher,
                            CutHookText(base::TrimSpace(h.Command), 80));
    }
  }
  if (body.empty()) return "No hooks are configured.";
  std::string out = "Configured hooks:\n" + body;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SummarizeHooks(const HookRunner* runner) {
  if (!runner) return "No hooks are configured.";
  return runner->Summarize();
}

}  // namespace pelkaris::permissions
