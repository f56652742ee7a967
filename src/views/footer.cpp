/*
 * Turns a FooterInput into the footer's text, and turns status texts and session titles into words
 * for the waiting line and the terminal title. RenderFooter stacks the status line, a line on
 * where the agent works and a line on usage, leaving out those with nothing to show. For the last
 * two it collects styled segments, chains them with Joined and sets them against a right-hand text
 * with JoinLeftRight. Nothing is kept between calls. ActivityVerb and WindowTitleText stand apart
 * from that path.
 */
#include "views/footer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/context_breakdown.h"
#include "views/tool_cards.h"

namespace pelkaris::views {

namespace {

constexpr std::string_view kSecondPressHint = "press again to confirm";
constexpr std::string_view kDefaultWindowTitle = "Pelkaris";

std::string Joined(const std::vector<std::string>& parts) {
  const std::string sep = tui::Styles().dim.Render(" · ");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Styling is stripped first because a segment without text can still carry escape codes, and a
// line made of those alone would otherwise be kept.
bool Blank(std::string_view s) { return base::TrimSpace(tui::StripAnsi(s)).empty(); }

}  // namespace

// An unknown window (0) gives 0, which also avoids a division by zero. There is no cap at 100: of
// a 200,000 window, 50,000 tokens give 25 and 300,000 give 150.
double ContextPercent(int64_t tokens, int64_t window) {
  if (tokens <= 0 || window <= 0) return 0;
  return static_cast<double>(tokens) * 100.0 / static_cast<double>(window);
}

// Two decimals would hide small amounts: 0.0042 gives $0.0042, not $0.00. Exactly 0 takes the
// second form.
std::string FormatCost(double dollars) {
  if (dollars > 0 && dollars < 0.01) return fmt::format("${:.4f}", dollars);
  return fmt::format("${:.2f}", dollars);
}

// Negative durations count as zero. Once a larger unit is shown the smaller ones stay, even at 0:
// 3725 seconds give 1h2m5s, 3600 give 1h0m0s.
std::string FormatLoopInterval(std::chrono::seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// The sandbox marker shows for kAuto, after the label, and for kAsk, where it replaces the label.
// kYolo and kAllowlist read the same with or without a sandbox.
std::string ApprovalLabel(config::ApprovalMode mode, bool sandbox) {
  const auto& st = tui::Styles();
  const std::string marker = st.accent.Render("sandboxed");
  const std::string_view label = config::RowOf(mode).footer_label;
  switch (mode) {
    case config::ApprovalMode::kYolo: return st.warn.Render(label);
    case config::ApprovalMode::kAuto:
      return st.muted.Render(label) + (sandbox ? st.dim.Render(" · ") + marker : std::string());
    case config::ApprovalMode::kAllowlist: return st.muted.Render(label);
    case config::ApprovalMode::kAsk: break;
  }
  if (sandbox) return marker + st.muted.Render(", ask outside");
  return st.muted.Render(label);
}

std::string WorkspaceLabel(std::string_view folder, std::string_view branch) {
  // Home is shortened on the raw path, before cleaning can alter it.
  std::string label = tui::SanitizeForTerminal(tui::ShortenHome(folder));
  if (!branch.empty()) label += " (" + tui::SanitizeForTerminal(tui::FlattenNewlines(branch, 0)) + ")";
  return label;
}

std::vector<std::string> FooterBadges(const FooterInput& in) {
  const auto& st = tui::Styles();
  std::vector<std::string> out;
  if (in.goal_set) out.push_back(st.accent.Render("goal"));
  if (in.loop_armed) out.push_back(st.accent.Render("loop " + FormatLoopInterval(in.loop_interval)));
  if (!in.worktree_name.empty())
    out.push_back(st.accent.Render("worktree " + tui::SanitizeForTerminal(in.worktree_name)));
  if (in.running_subagents > 0)
    out.push_back(st.accent.Render(
        fmt::format("{} background task{}", in.running_subagents, in.running_subagents == 1 ? "" : "s")));
  return out;
}

// The order of the checks is the precedence: an approval overlay silences every hint, and busy
// wins over a pending second press. show_idle_hint affects the idle hint alone.
std::string KeysHint(const FooterInput& in, bool show_idle_hint) {
  if (in.approval_overlay) return "";
  if (in.busy) return in.busy_hint;
  if (in.second_press_pending) return std::string(kSecondPressHint);
  if (!show_idle_hint) return "";
  return in.idle_hint;
}

// Both sides may hold escape codes and multi-byte characters, so tui::StringWidth measures them,
// not size(). With width 76, a left of 30 and a right of 20 cells get 26 blanks between them; a
// right of 45 would leave a gap of 1 and is dropped.
std::string JoinLeftRight(std::string_view left, std::string_view right, int width) {
  int gap = width - tui::StringWidth(left) - tui::StringWidth(right);
  if (right.empty() || gap < 2) return std::string(left);
  return std::string(left) + std::string(static_cast<size_t>(gap), ' ') + std::string(right);
}

std::string RenderFooter(const FooterInput& in) {
  const auto& st = tui::Styles();
  const auto& f = in.footer;
  // 80 columns give 76; anything under 24 columns still gets 20.
  const int width = std::max(20, in.columns - 4);
  std::vector<std::string> lines;
  std::string status = RenderStatusLine(f.Command, in.status_line);
  if (!status.empty()) lines.push_back(status);

  std::vector<std::string> left;
  if (f.Shows("mode")) left.push_back(st.muted.Render(config::RowOf(in.work_mode).label));
  if (f.Shows("model"))
    left.push_back(st.muted.Render(in.model.empty() ? std::string("—") : tui::SanitizeForTerminal(in.model)));
  if (f.Shows("approval")) left.push_back(ApprovalLabel(in.approval_mode, in.sandbox));
  std::string right = f.Shows("location") ? st.dim.Render(WorkspaceLabel(in.folder, in.branch)) : "";
  std::string first = JoinLeftRight(Joined(left), right, width);
  if (!Blank(first)) lines.push_back(first);

  left.clear();
  if (f.Shows("context")) {
    const int64_t window = ResolveContextLimit(in.context_window, in.context_limit_tokens);
    const double percent = ContextPercent(in.context_tokens, window);
    // A threshold of 0 counts as not set. The default is a fraction, while percent is on a scale
    // of 100.
    const double threshold = in.auto_compact_at > 0 ? in.auto_compact_at : kDefaultCompactAt;
    left.push_back(UsageBar(10, percent, threshold) + st.dim.Render(fmt::format(" {:.0f}% context", percent)));
  }
  if (f.Shows("files"))
    left.push_back(
        st.dim.Render(fmt::format("{} {} changed", in.files_changed, in.files_changed == 1 ? "file" : "files")));
  if (f.Shows("badges"))
    for (auto& b : FooterBadges(in)) left.push_back(std::move(b));
  // An unknown cost is left out, so it cannot be mistaken for a real $0.00.
  if (f.Shows("cost") && in.cost_known) left.push_back(st.dim.Render(FormatCost(in.cost)));
  // Hiding "keys" removes just the idle hint; the busy and second-press texts still come back.
  std::string hint = KeysHint(in, f.Shows("keys"));
  std::string second = JoinLeftRight(Joined(left), hint.empty() ? "" : st.dim.Render(hint), width);
  if (!Blank(second)) lines.push_back(second);
  return base::Join(lines, "\n");
}

// Known words are matched on a trimmed, lower-cased copy, mostly by prefix, so "compacted" gives
// Compacting. The last three must match whole: "reading a.txt" falls through to the end, where the
// original status is used so its case survives.
std::string ActivityVerb(std::string_view status) {
  std::string t = base::ToLower(base::TrimSpace(status));
  if (t.empty() || t == "ready") return "Working";
  if (t.starts_with("thinking")) return "Thinking";
  if (t.starts_with("compact")) return "Compacting";
  if (t.starts_with("calling")) return "Calling";
  if (t.starts_with("running")) return "Running";
  if (t.starts_with("waiting") || t.starts_with("awaiting")) return "Waiting";
  if (t.starts_with("retry")) return "Retrying";
  if (t == "reading") return "Reading";
  if (t == "editing") return "Editing";
  if (t == "working") return "Working";
  std::string s = tui::SanitizeForTerminal(tui::FlattenNewlines(status, 0));
  // Sizes are bytes here: 45 plus the three UTF-8 bytes of the ellipsis make 48, the largest size
  // left uncut.
  if (s.size() > 48) return std::string(base::utf8::CutAt(s, 45)) + "…";
  return s;
}

std::string CollapseWhitespace(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\x1b' || c == '\x07') continue;
    s += (c == '\n' || c == '\r') ? ' ' : c;
  }
  // Other controls as well: the text ends up inside a title sequence.
  s = tui::SanitizeForTerminal(s);
  std::string out = base::Join(base::Fields(s), " ");
  // Counted in characters, not bytes: 80 stay whole, 81 become the first 77 and the ellipsis.
  if (base::utf8::RuneCount(out) > 80) out = std::string(base::utf8::TruncateRunes(out, 77)) + "…";
  return out;
}

std::string WindowTitleText(std::string_view session_title) {
  std::string t = CollapseWhitespace(base::TrimSpace(session_title));
  // Tested after collapsing, because a title of nothing but ESC or BEL becomes empty only there.
  if (t.empty()) return std::string(kDefaultWindowTitle);
  return std::string(kDefaultWindowTitle) + " · " + t;
}

}  // namespace pelkaris::views
