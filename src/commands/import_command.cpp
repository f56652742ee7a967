/*
 * Runs the program's import command on behalf of the chat and turns its report or error into a
 * command result.
 */
#include "commands/import_command.h"

#include "base/strings.h"
#include "integrations/import_command.h"

namespace pelkaris::commands {

CommandResult ImportSlashCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx) return Err("Importing is not available in this session.");
  std::string project = ctx->work_dir;
  // The working folder comes first and the workspace is only a fallback; with neither, project
  // stays empty.
  if (project.empty() && ctx->workspace) project = ctx->workspace->Path();
  auto text = integrations::RunImportCommand(integrations::DefaultImportOptions(ctx->paths, project),
                                             integrations::ImportStatePath(ctx->paths), args);
  // Names and paths in the report come from other programs' files.
  if (!text) return Err(base::StripTerminalControls(text.error().message()));
  // The trailing line breaks go too, so the notice does not end in blank lines.
  std::string shown = base::StripTerminalControls(*text);
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return Ok(std::move(shown));
}

}  // namespace pelkaris::commands
