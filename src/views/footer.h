#pragma once
// The footer under the input: the user's status line (when configured),
// where the agent works (mode · model · approval, folder and branch at the
// right) and what it used (context bar, changed files, badges, cost, the
// key hint at the right). Every segment can be hidden with `footer.hide`.
//
// RenderFooter is pure and runs on every redraw: the chat copies what it
// shows into a FooterInput. The chat asks git for the branch and runs the
// status line's command, off its loop; neither runs here.
//
// Also here: the small text helpers the footer's neighbours share (the
// activity word of the waiting line, the window title). Token counts are
// FormatContextTokens of context_breakdown.h.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "views/status_line.h"

namespace pelkaris::views {

inline constexpr double kDefaultCompactAt = 0.85;

struct FooterInput {
  int columns = 80;
  config::ToggleSet footer;  // hide + the status-line command
  config::WorkMode work_mode = config::WorkMode::kAgent;
  config::ApprovalMode approval_mode = config::ApprovalMode::kAsk;
  int64_t context_limit_tokens = 0;
  double auto_compact_at = 0;
  std::string model;  // the active model's name; "—" when empty
  bool sandbox = false;
  std::string folder;  // workspace path, else the current folder
  std::string branch;
  int64_t context_tokens = 0;
  int64_t context_window = 0;  // the active model's; 0 when unknown
  double cost = 0;
  bool cost_known = false;
  int64_t files_changed = 0;
  bool busy = false;
  // The approval card or one of its text prompts is up: no key hint.
  bool approval_overlay = false;
  bool second_press_pending = false;
  // The key hints, as the chat's key table words them.
  std::string idle_hint;
  std::string busy_hint;
  bool goal_set = false;
  bool loop_armed = false;
  std::chrono::seconds loop_interval{0};
  std::string worktree_name;  // non-empty when working in a worktree
  size_t running_subagents = 0;
  StatusLineState status_line;
};

std::string RenderFooter(const FooterInput& in);

std::string ApprovalLabel(config::ApprovalMode mode, bool sandbox);
// ShortenHome(folder), with " (branch)" when there is one. Both are
// outside text and are sanitised.
std::string WorkspaceLabel(std::string_view folder, std::string_view branch);
std::vector<std::string> FooterBadges(const FooterInput& in);
std::string KeysHint(const FooterInput& in, bool show_idle_hint);
// left, blanks, right so right ends at the last column; left alone when
// right is empty or the gap would be below 2.
std::string JoinLeftRight(std::string_view left, std::string_view right, int width);
// The context segment's percent of the window (ResolveContextLimit of
// context_breakdown.h gives the window).
double ContextPercent(int64_t tokens, int64_t window);
// "$%.4f" for amounts between 0 and 0.01, else "$%.2f".
std::string FormatCost(double dollars);
// "5m0s", "1m30s", "2h0m0s", "30s".
std::string FormatLoopInterval(std::chrono::seconds d);

// The waiting line's word for a status text.
std::string ActivityVerb(std::string_view status);
// ESC and BEL removed, white space collapsed, at most 80 characters.
std::string CollapseWhitespace(std::string_view text);
// The terminal title for a session title ("" for none).
std::string WindowTitleText(std::string_view session_title);

}  // namespace pelkaris::views
