#pragma once
// The user's own status line: a shell command named in the user file's
// `footer.command`, handed a JSON description of the session on standard
// input, whose output tops the footer (views/status_line.h draws it).
//
// The chat ticks every second while a command is configured; a run starts
// only when none is in flight, at least 500 ms after the last start, and
// when the payload changed or 15 s passed. A run has 2 s: then its whole
// process group is ended (a grandchild holding the pipe included) and the
// footer shows the time-out.
//
// The command comes from the user's own file, never from a project's: a
// repository must not get to run a command each second on the user's
// machine (StatusLineCommandFromUserFile).
//
// Usage, on the chat's loop:
//   at start:  if (!StatusLineCommandFromUserFile(paths).empty()) return Cmd::Message(StatusLineTick{});
//   on StatusLineTick:   return RunStatusLineCommand(state, command, payload_input, now);
//   on StatusLineResult: ApplyStatusLineResult(state, result);
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "config/home_paths.h"
#include "config/modes.h"
#include "tui/program.h"
#include "views/status_line.h"

namespace pelkaris::chat {

inline constexpr std::chrono::milliseconds kStatusLineLimit{2000};
inline constexpr std::chrono::milliseconds kStatusLineTick{1000};
inline constexpr std::chrono::milliseconds kStatusLineMinGap{500};
inline constexpr std::chrono::milliseconds kStatusLineRefresh{15000};
struct StatusLineTick {};
struct StatusLineResult {
  std::string text;
  std::string error;
};

// What the payload describes; the chat copies it from its state.
struct StatusPayloadInput {
  std::string session_id;
  std::string cwd;          // workspace folder (active workspace, else the current folder)
  std::string project_dir;  // the folder the chat started in
  std::string model_id;     // the configuration's model value
  std::string model_name;   // the active model's display name
  std::string version;
  double cost = 0;
  double context_percent = 0;
  int64_t context_window = 0;
  config::WorkMode work_mode = config::WorkMode::kAgent;  // shown by its label
  config::ApprovalMode approval_mode = config::ApprovalMode::kAsk;
  bool sandbox = false;
  std::string branch;
  int64_t files_changed = 0;
  bool busy = false;
};

// Compact JSON, keys sorted, "<", ">", "&", U+2028 and U+2029 escaped.
// The change key is the text itself.
std::pair<std::string, std::string> BuildStatusPayload(const StatusPayloadInput& in);

// The tick's work: the next tick, plus the run when one is due (then the
// state is marked in flight). No command at all when `command` is blank:
// the loop ends.
tui::Cmd RunStatusLineCommand(views::StatusLineState& state, std::string_view command, const StatusPayloadInput& in,
                              std::chrono::steady_clock::time_point now);
// The run itself, off the loop: the user's shell with the payload on
// standard input, ended as a group at `limit`.
StatusLineResult RunStatusLine(const std::string& command, const std::string& payload,
                               std::chrono::milliseconds limit = kStatusLineLimit);
void ApplyStatusLineResult(views::StatusLineState& state, const StatusLineResult& result);

// `footer.command` of the user's own file, trimmed; "" when it is unset or
// the file cannot be read. A project's file is never consulted.
std::string StatusLineCommandFromUserFile(const config::HomePaths& paths);

}  // namespace pelkaris::chat
