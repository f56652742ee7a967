#pragma once
// The two closed sets of modes a session runs in, one table row per value.
// Text becomes a mode where it enters (the settings decode, the two flag
// parsers, an agent's front matter, the editor's set_mode) and a word again
// only where it leaves (the settings file, the status line, a peer).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::config {

// How tool calls are approved. Rank is strictness: a child never runs
// looser than the session that starts it.
enum class ApprovalMode { kAsk, kAuto, kAllowlist, kYolo };

struct ApprovalModeRow {
  ApprovalMode mode;
  std::string_view word;                       // in settings, flags and commands
  std::span<const std::string_view> synonyms;  // other words taken for it
  int rank;                                    // yolo 0 … allowlist 3
  std::string_view menu_name;                  // the chat's menus and notices
  std::string_view summary;                    // what /approval reports
  std::string_view description;                // the approval menu's line
  std::string_view footer_label;               // beside the input
  ApprovalMode next;                           // the chat's cycle key
};

// The rows in menu order: ask, auto, allowlist, yolo.
std::span<const ApprovalModeRow> ApprovalModes();
const ApprovalModeRow& RowOf(ApprovalMode mode);
std::string_view WordOf(ApprovalMode mode);
// The word or a synonym, in any case and with spaces around it; nothing for
// any other text (empty included), so a caller refuses what it cannot read.
std::optional<ApprovalMode> ParseApprovalMode(std::string_view text);
// ParseApprovalMode with the error a person reads: `what` names the place
// ("approval_mode", "--approval").
base::Result<ApprovalMode> ApprovalModeFrom(std::string_view text, std::string_view what);

// What a turn may do: everything (agent), plan only, or answer only.
enum class WorkMode { kAgent, kPlan, kAsk };

struct WorkModeRow {
  WorkMode mode;
  std::string_view word;   // in settings, the prompt and peers
  std::string_view label;        // the footer, the status line and notices
  std::string_view description;  // what an editor lists beside the mode
  WorkMode next;                 // shift+tab
};

// The rows in cycle order: agent, plan, ask.
std::span<const WorkModeRow> WorkModes();
const WorkModeRow& RowOf(WorkMode mode);
std::string_view WordOf(WorkMode mode);
// The exact word, any case, spaces around it; nothing for any other text.
std::optional<WorkMode> ParseWorkMode(std::string_view text);
base::Result<WorkMode> WorkModeFrom(std::string_view text, std::string_view what);

}  // namespace pelkaris::config
