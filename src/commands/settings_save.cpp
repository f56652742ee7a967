#include "commands/settings_save.h"

#include "base/log.h"
#include "base/strings.h"
#include "config/load.h"

namespace pelkaris::commands {

std::string SaveChangedSettings(const CommandContext& ctx, const std::vector<std::string>& keys) {
  if (!ctx.config) return "Warning: there is no configuration to save; the change applies to this chat only.";
  if (ctx.paths.ConfigFile.empty())
    return "Warning: no user configuration file is known; the change applies to this chat only.";
  auto saved = config::SaveSettings(ctx.paths.ConfigFile, *ctx.config, keys);
  if (saved) return {};
  base::LogError("saving {} to {}: {}", base::Join(keys, ", "), ctx.paths.ConfigFile, saved.error().message());
  return "Warning: the change applies to this chat but was not saved: " + saved.error().message();
}

std::string SaveCurrentSession(CommandContext& ctx) {
  if (!ctx.session) return {};
  auto saved = ctx.store.Save(*ctx.session);
  if (saved) return {};
  base::LogError("saving session {}: {}", ctx.session->ID, saved.error().message());
  return "Warning: the change applies to this chat but the session was not saved: " + saved.error().message();
}

std::string WithWarning(std::string text, const std::string& warning) {
  if (warning.empty()) return text;
  if (!text.empty()) text += "\n";
  return text + warning;
}

}  // namespace pelkaris::commands
