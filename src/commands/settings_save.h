#pragma once
// Saving what a command changed in the running configuration. Only the
// keys the command changed go to the user's file, so values a project file
// or a one-off command-line choice put into the running record never become
// the user's defaults. The running record is changed before the save and
// stays changed when the save fails; the failure is logged and shown.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// Saves the named session settings (config JSON keys, e.g. "stream") of
// ctx->config into the user configuration file. Returns "" on success,
// else a warning line to append to the command's notice.
std::string SaveChangedSettings(const CommandContext& ctx, const std::vector<std::string>& keys);
// For a change narrower than a whole key (one member of "auto"): change
// is applied to the user's file as loaded; what names it in the log.
std::string SaveConfigChange(const CommandContext& ctx, std::string_view what,
                             const std::function<void(config::Config&)>& change);
// Saves the current session (through ctx.save_session when the chat gives
// one); "" or a warning line as above.
std::string SaveCurrentSession(CommandContext& ctx);
// The same save, as a status.
base::Status SaveSessionNow(CommandContext& ctx);
// text, followed on its own line by the warning when there is one.
std::string WithWarning(std::string text, const std::string& warning);

}  // namespace pelkaris::commands
