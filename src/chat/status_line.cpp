/*
 * Describes the session as JSON, feeds it to the user's command and keeps the outcome in a
 * StatusLineState. RunStatusLineCommand decides on the loop whether a run is due and marks the
 * state in flight; RunStatusLine does the blocking work and never touches the state. Each result
 * has to come back through ApplyStatusLineResult, which clears the mark; until then ticks only
 * schedule the next tick.
 */
#include "chat/status_line.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "config/load.h"
#include "platform/process.h"
#include "shell/shell_select.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

constexpr size_t kMaxStatusOutput = 64 * 1024;

// nlohmann's std::map objects sort their keys byte-wise, which is the order
// the payload promises.
using SortedJson = nlohmann::json;

std::string FirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(base::TrimSpace(s.substr(0, nl)));
}


}  // namespace

std::pair<std::string, std::string> BuildStatusPayload(const StatusPayloadInput& in) {
  SortedJson j = SortedJson::object();
  j["hook_event_name"] = "Status";
  j["session_id"] = in.session_id;
  j["cwd"] = in.cwd;
  j["model"] = {{"id", in.model_id}, {"display_name", in.model_name}};
  j["workspace"] = {{"current_dir", in.cwd}, {"project_dir", in.project_dir}};
  j["version"] = in.version;
  j["cost"] = {{"total_cost_usd", in.cost}};
  j["context"] = {{"used_percent", in.context_percent}, {"window_tokens", in.context_window}};
  j["state"] = {{"mode", config::RowOf(in.work_mode).label},
                {"approval", config::WordOf(in.approval_mode)},
                {"sandbox", in.sandbox},
                {"branch", in.branch},
                {"files_changed", in.files_changed},
                {"busy", in.busy}};
  // Text such as a path or branch may hold invalid UTF-8, on which dump throws by default; the
  // replace handler puts U+FFFD there instead.
  std::string text = base::EscapeForEmbedding(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {text, text};
}

tui::Cmd RunStatusLineCommand(views::StatusLineState& state, std::string_view command, const StatusPayloadInput& in,
                              std::chrono::steady_clock::time_point now) {
  std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return {};
  tui::Cmd tick = tui::Tick(kStatusLineTick, [](tui::TimePoint) { return tui::Msg(StatusLineTick{}); });
  auto [payload, key] = BuildStatusPayload(in);
  // A default time point means no run was started yet, so the first tick skips both waiting rules.
  const bool started = state.started_at != std::chrono::steady_clock::time_point{};
  const auto since = now - state.started_at;
  // Every early return still hands back the tick, because the loop lives only by each tick
  // scheduling the next.
  if (state.in_flight) return tick;
  if (started && since < kStatusLineMinGap) return tick;
  // With an unchanged payload a tick 3 s after the last start does nothing and one at 15 s runs; a
  // changed payload runs at either.
  if (started && key == state.payload_key && since < kStatusLineRefresh) return tick;
  state.in_flight = true;
  state.started_at = now;
  state.payload_key = key;
  // The closure owns its copies, since it runs after this call has returned and its references may
  // be gone.
  tui::Cmd run([cmd, payload = std::move(payload)]() -> tui::Msg { return RunStatusLine(cmd, payload); });
  return tui::Batch({std::move(tick), std::move(run)});
}

StatusLineResult RunStatusLine(const std::string& command, const std::string& payload,
                               std::chrono::milliseconds limit) {
  platform::ProcessSpec spec = shell::ShellCommand(command);
  spec.env = base::ChildEnvironment();
  spec.stdin_data = payload;
  spec.timeout = limit;
  spec.max_output = kMaxStatusOutput;
  // Whatever the command left behind ends with it, and a time-out ends the
  // whole group at once: nothing may keep the pipe (and the next run) open.
  spec.end_group_at_exit = true;
  spec.kill_grace = std::chrono::milliseconds(100);
  auto res = platform::RunProcess(spec);
  StatusLineResult out;
  if (res && !res->timed_out && res->exit_code == 0) {
    out.text = views::StatusLineOutput(res->out, views::kStatusLineMaxLines);
    return out;
  }
  // The reason is chosen in order: the process error, the time-out, the command's error output,
  // then its signal or exit status.
  std::string message;
  if (!res) {
    message = res.error().message();
  } else if (res->timed_out) {
    // Dividing by 1000.0 keeps fractions: a limit of 1500 ms reads "1.5s".
    message = fmt::format("timed out after {}s", limit.count() / 1000.0);
  } else {
    message = std::string(base::TrimSpace(res->err));
    if (message.empty())
      message = res->term_signal ? fmt::format("ended by signal {}", res->term_signal)
                                 : fmt::format("exit status {}", res->exit_code);
  }
  out.error = tui::SanitizeForTerminal(FirstLine(message));
  return out;
}

// Replaces both texts, so a success clears an old error and a failure clears the old output.
void ApplyStatusLineResult(views::StatusLineState& state, const StatusLineResult& result) {
  state.in_flight = false;
  state.text = result.text;
  state.error = result.error;
}

// An empty result reaches RunStatusLineCommand as a blank command, which ends the ticking.
std::string StatusLineCommandFromUserFile(const config::HomePaths& paths) {
  if (paths.ConfigFile.empty()) return "";
  auto cfg = config::LoadConfigFile(paths.ConfigFile, false);
  if (!cfg) return "";
  return std::string(base::TrimSpace(cfg->Footer.Command));
}

}  // namespace pelkaris::chat
