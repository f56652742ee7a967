#pragma once
// Hooks: shell commands the user attaches to moments of the agent's work.
// The runner builds the JSON description of an event, runs every matching
// command in the user's shell with that JSON on standard input, and folds
// the exit codes and outputs into one HookResult. It decides nothing: the
// callers refuse a call, block a prompt or continue a turn from the result.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "config/config.h"

namespace pelkaris::permissions {

// Event names (compared exactly).
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kStopFailure = "StopFailure";
inline constexpr std::string_view kSubagentStart = "SubagentStart";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kPreCompact = "PreCompact";
inline constexpr std::string_view kNotification = "Notification";

// Both hold the project folder in a hook's environment.
inline constexpr std::string_view kHookProjectDirEnv = "PELKARIS_PROJECT_DIR";
inline constexpr std::string_view kHookProjectRootEnv = "PELKARIS_PROJECT_ROOT";
// A line of hook output starting with this goes to the log, not to the agent.
inline constexpr std::string_view kHookLogMarker = "[log]";
inline constexpr int kDefaultHookTimeoutSeconds = 30;
inline constexpr size_t kHookToolTextLimit = 8000;
inline constexpr size_t kHookTurnTextLimit = 4000;
// Most bytes of one hook's standard output or error that are read; a hook
// that prints more has failed (its last bytes are still read for a refusal).
inline constexpr size_t kMaxHookOutput = 4u << 20;
// Most bytes of each text of a result (feedback, added context, reason)
// that reach the model.
inline constexpr size_t kHookFeedbackLimit = 8u << 10;

// The normalised reading of one hook's JSON output.
struct HookOutputFields {
  std::string decision;
  std::string updated_input;  // raw JSON
  std::string additional_context;
  std::string permission_decision;
  std::string permission_decision_reason;
};

// Nothing when the output holds no recognised JSON: then it is plain text.
std::optional<HookOutputFields> ParseHookOutput(std::string_view text);

struct HookResult {
  bool blocked = false;
  std::string messages;       // plain feedback, trimmed
  int ran = 0;                // commands started (or tried)
  std::string updated_input;  // last non-empty replacement arguments (raw JSON)
  std::string additional_context;
  std::string permission_decision;
  std::string permission_decision_reason;

  // Additional context, or the plain feedback when there is none.
  std::string ContextText() const;
};

// A text longer than n bytes becomes its first n bytes (backed off to a
// character boundary) and "…".
std::string CutHookText(std::string_view text, size_t n);

struct HookCommandOutcome {
  std::string out;  // when out_cut: only the last bytes
  std::string err;
  int exit_code = 0;
  std::optional<std::string> run_error;  // the command could not run to its end
  bool out_cut = false;                  // standard output went past kMaxHookOutput
};

class HookRunner {
 public:
  using LogSink = std::function<void(std::string_view line)>;

  HookRunner(std::string project_dir, config::HookMap events, LogSink log = nullptr);

  HookResult RunPreToolUse(const base::Context& ctx, std::string_view tool, std::string_view args) const;
  HookResult RunPostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                            std::string_view output, bool is_error) const;
  HookResult RunPostToolUseFailure(const base::Context& ctx, std::string_view tool, std::string_view args,
                                   std::string_view error) const;
  HookResult RunStop(const base::Context& ctx, std::string_view final_text, bool continuing) const;
  HookResult RunStopFailure(const base::Context& ctx, std::string_view kind, std::string_view message) const;
  HookResult RunSubagentStart(const base::Context& ctx, std::string_view agent_type,
                              std::string_view description) const;
  HookResult RunSubagentStop(const base::Context& ctx, std::string_view agent_type, std::string_view description,
                             std::string_view result, bool failed) const;
  HookResult RunUserPromptSubmit(const base::Context& ctx, std::string_view session_id,
                                 std::string_view prompt) const;
  HookResult RunSessionStart(const base::Context& ctx, std::string_view session_id, std::string_view source) const;
  HookResult RunSessionEnd(const base::Context& ctx, std::string_view session_id, std::string_view reason) const;
  HookResult RunPreCompact(const base::Context& ctx, std::string_view session_id, std::string_view trigger) const;
  HookResult RunNotification(const base::Context& ctx, std::string_view session_id, std::string_view message,
                             std::string_view type) const;

  // Runs the groups of one event whose matcher fits the subject. extra is
  // an object of the event's own payload members.
  HookResult RunHookEvent(const base::Context& ctx, std::string_view event, std::string_view subject,
                          const nlohmann::json& extra) const;

  // The text of the hooks view.
  std::string Summarize() const;

  const std::string& ProjectDir() const { return project_dir_; }
  const config::HookMap& Events() const { return events_; }

 private:
  HookCommandOutcome RunHookCommand(const base::Context& ctx, const config::HookCommand& hook,
                                    const std::string& payload) const;
  std::string FilterHookText(std::string_view text) const;

  std::string project_dir_;
  config::HookMap events_;
  LogSink log_;
};

using HookRunnerPtr = std::shared_ptr<const HookRunner>;

// The operations that also accept a missing runner (no hooks configured).
std::string SummarizeHooks(const HookRunner* runner);

}  // namespace pelkaris::permissions
