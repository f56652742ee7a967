/*
 * Saves what a command changed and turns the outcome into text: an empty string for success, a
 * warning line for anything else. Both configuration savers check for a configuration and a file
 * path first, then hand the save's status to one reporter that logs and words a failure. The
 * session savers use the chat's own hook when it is set, else the store.
 */
#include "commands/settings_save.h"

#include "base/log.h"
#include "base/strings.h"
#include "config/load.h"

namespace pelkaris::commands {

namespace {

constexpr std::string_view kNotSaved = "Warning: the change applies to this chat but was not saved: ";

// An empty result also tells the caller that ctx.config may be dereferenced.
std::string MissingTarget(const CommandContext& ctx) {
  if (!ctx.config) return "Warning: there is no configuration to save; the change applies to this chat only.";
  if (ctx.paths.ConfigFile.empty())
    return "Warning: no user configuration file is known; the change applies to this chat only.";
  return {};
}

std::string Report(const base::Status& saved, std::string_view what, const CommandContext& ctx) {
  if (saved) return {};
  base::LogError("saving {} to {}: {}", what, ctx.paths.ConfigFile, saved.error().message());
  return std::string(kNotSaved) + saved.error().message();
}

}  // namespace

std::string SaveChangedSettings(const CommandContext& ctx, const std::vector<std::string>& keys) {
  if (auto missing = MissingTarget(ctx); !missing.empty()) return missing;
  return Report(config::SaveSettings(ctx.paths.ConfigFile, *ctx.config, keys), base::Join(keys, ", "), ctx);
}

std::string SaveConfigChange(const CommandContext& ctx, std::string_view what,
                             const std::function<void(config::Config&)>& change) {
  // The running configuration must exist here too, although change is handed only to the file
  // update; the caller applies it to the running one.
  if (auto missing = MissingTarget(ctx); !missing.empty()) return missing;
  return Report(config::UpdateConfig(ctx.paths.ConfigFile, change), what, ctx);
}

base::Status SaveSessionNow(CommandContext& ctx) {
  // No open session counts as success, so callers need no check of their own.
  if (!ctx.session) return {};
  if (ctx.save_session) return ctx.save_session();
  return ctx.store.Save(*ctx.session);
}

std::string SaveCurrentSession(CommandContext& ctx) {
  if (!ctx.session) return {};
  auto saved = SaveSessionNow(ctx);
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
