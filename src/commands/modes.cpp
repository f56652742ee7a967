/*
 * Turns the words of a command into a state change, a save and a CommandResult whose follow-ups
 * carry the work left for the chat. SwitchWorkMode edits the configuration and GoalCommand the
 * session; both change the value in memory first and save afterwards, and a failed save only adds
 * a warning to the reply. LoopCommand keeps nothing itself: ParseLoopArgs reads the words, and the
 * interval and prompt leave in follow-ups.
 */
#include "commands/modes.h"

#include <fmt/format.h>

#include <ctime>

#include "base/duration.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "commands/loop_args.h"
#include "commands/settings_save.h"
#include "conversation/session.h"
#include "tools/plan.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace {

// Compares the whole text, so "/goal stop the flaky test" sets a goal while "/goal Stop" clears
// one. The caller trims and lowers it first.
bool IsGoalClearWord(std::string_view w) {
  return w == "off" || w == "none" || w == "stop" || w == "clear" || w == "reset" || w == "cancel";
}

constexpr std::string_view kGoalLeadIn = "Work toward this goal and keep going until it holds: ";

}  // namespace

CommandResult SwitchWorkMode(CommandContext* ctx, config::WorkMode mode, const std::vector<std::string>& task,
                             std::string_view notice) {
  if (!ctx) return Err("The work mode cannot be changed in this chat.");
  if (!ctx->config) return Err("The work mode cannot be changed: this chat has no configuration.");
  ctx->config->WorkMode = mode;
  const std::string warning = SaveChangedSettings(*ctx, {"work_mode"});
  std::string line = fmt::format("Work mode: {} — {}", config::WordOf(mode), notice);
  CommandResult r = Ok(line);
  if (!task.empty()) {
    r.Then(followups::Prompt{base::Join(task, " ")});
  } else if (mode == config::WorkMode::kPlan) {
    // Plan mode without a task has nothing to submit, so the last plan, if there is one, is
    // offered for review instead.
    std::string plan = tools::LastPlanPath(ctx->plan.get());
    if (!plan.empty()) {
      r.text += "\nExisting plan: " + plan;
      r.Then(followups::ReviewPlan{});
    }
  }
  r.text = WithWarning(std::move(r.text), warning);
  return r;
}

CommandResult GoalCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->session) return Err("Goals need a session, and this chat has none.");
  auto& s = *ctx->session;
  if (args.empty()) {
    if (!s.Goal || base::TrimSpace(s.Goal->Condition).empty()) return Ok("No goal is set. Set one with /goal CONDITION.");
    const auto& g = *s.Goal;
    std::string out = fmt::format("Goal: {} · {} turn{}", tui::SanitizeForTerminal(g.Condition), g.Turns,
                                  g.Turns == 1 ? "" : "s");
    if (!g.LastReason.empty()) out += "\nLast check: " + tui::SanitizeForTerminal(g.LastReason);
    if (!g.StartedAt.IsZero()) {
      std::tm tm = conversation::LocalTime(g.StartedAt);
      char buf[32];
      // strftime returns the length without the final zero byte; the format gives 16 characters
      // for a four-digit year, well within buf.
      size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
      out += "\nStarted " + std::string(buf, n);
    }
    return Ok(out);
  }
  const std::string text = base::Join(args, " ");
  if (IsGoalClearWord(base::ToLower(base::TrimSpace(text)))) {
    s.ClearGoal();
    return Ok(WithWarning("Goal cleared.", SaveCurrentSession(*ctx)));
  }
  // Cut by code points, so a multi-byte character is never split. The same shortened text goes
  // into the session and into the prompt, which keeps the stored goal and the submitted one equal.
  std::string condition(base::utf8::TruncateRunes(base::TrimSpace(text), kMaxGoalRunes));
  s.SetGoal(condition);
  CommandResult r = Ok(WithWarning("Goal set. The agent keeps working until it holds; /goal clear ends it.",
                                   SaveCurrentSession(*ctx)));
  r.Then(followups::Prompt{std::string(kGoalLeadIn) + condition});
  return r;
}

CommandResult LoopCommand(CommandContext*, const std::vector<std::string>& args) {
  auto parsed = ParseLoopArgs(args);
  if (!parsed) return Err(parsed.error().message());
  // The bare control words come back in the same field as a prompt, with a zero interval that must
  // not reach StartLoop, so they are sorted out first.
  const std::string word = base::ToLower(parsed->text);
  if (word == "stop") {
    CommandResult r = Ok("Loop stopped.");
    r.Then(followups::StopLoop{});
    return r;
  }
  if (word == "status") return Ok("A running loop shows in the footer as \"loop <interval>\"; /loop stop ends it.");
  std::string every = base::FormatDuration(parsed->interval);
  if (parsed->defaulted) every += " (default interval)";
  CommandResult r = Ok(fmt::format("Loop started: the prompt runs now and every {}. /loop stop ends it.", every));
  // One follow-up hands over the interval and text for the repeats, the other submits the prompt
  // for the run that happens now.
  r.Then(followups::StartLoop{parsed->interval, parsed->text});
  r.Then(followups::Prompt{parsed->text});
  return r;
}

}  // namespace pelkaris::commands
