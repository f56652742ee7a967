/*
 * Starts background subtasks and lists them through what the chat put into the context. Either
 * command answers with an error when its hook or registry is absent, and output holding labels or
 * error messages is sanitized for the terminal.
 */
#include "commands/task_commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "teams/registry.h"
#include "tui/text.h"

namespace pelkaris::commands {

CommandResult SubtaskCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->start_subtask) return Err("Subtasks are not available in this session.");
  // Runs of blanks inside a word list handed over whole become one blank too.
  const std::string task = base::Join(base::Fields(base::Join(args, " ")), " ");
  // Joining and splitting leaves nothing of blank-only arguments, so they get the usage line too;
  // {"fix  the", "tests"} becomes "fix the tests".
  if (task.empty()) return Err("Usage: /subtask TASK (a background copy of this chat works on TASK)");
  auto started = ctx->start_subtask(task);
  if (!started) return Err(tui::SanitizeForTerminal("The subtask could not start: " + started.error().message()));
  return Ok(tui::SanitizeForTerminal(
      fmt::format("Subtask \"{}\" runs in the background; its report comes back here.", started->Label())));
}

CommandResult TasksCommand(CommandContext* ctx) {
  if (!ctx || !ctx->subagents) return Err("This session has no task registry.");
  const auto tasks = ctx->subagents->List();
  if (tasks.empty()) return Ok("No background tasks or subagents.");
  std::string out;
  // The widths are minimums: a status longer than nine characters pushes its row right and is not
  // cut.
  for (const auto& t : tasks)
    out += fmt::format("{:<9} {:<7} {} · {}\n", t.Status, t.Subtask ? "subtask" : "agent", t.Label(), t.Stats());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Labels and activity come from the model and from stored tasks.
  return Ok(tui::SanitizeForTerminal(out));
}

}  // namespace pelkaris::commands
