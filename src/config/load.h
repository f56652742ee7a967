#pragma once
// Reading one config.json into a record (with the migration of the
// single-model keys of older versions and normalisation), and writing
// settings back. Saves write only the top-level keys whose value changed,
// into the file given, and keep every other key of that file as it was
// (unknown ones included), so a running record that holds project values or
// one-off command-line choices never leaks them into the user's file.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"

namespace pelkaris::config {

// Older single-model configurations.
inline constexpr std::string_view kLegacyKeyEnv = "OPENAI_API_KEY";
inline constexpr std::string_view kLegacyKeyEnvFallback = "PELKARIS_API_KEY";
inline constexpr std::string_view kMigratedName = "default";  // model and credential
inline constexpr std::string_view kLegacyDefaultModelId = "gpt-4.1";

// A missing file gives the normalised defaults (written first when
// create_if_missing). A file that cannot be read or parsed is an error naming
// the path (with line and column for bad JSON); such a file is never written.
base::Result<Config> LoadConfigFile(std::string_view path, bool create_if_missing);
// The user's file; created with defaults at the standard location only.
base::Result<Config> LoadUserConfig(const HomePaths& paths);
Config MigrateLegacyModel(Config cfg);
Config NormalizeConfig(Config cfg);

// Writes the normalised record to path. A new file gets every key; an
// existing file gets only the keys whose value differs from what the file
// holds now. Mode 0600 when credentials are present (from the first byte),
// else the existing file's mode, else 0644.
base::Status SaveConfig(std::string_view path, const Config& cfg);
// Writes only the keys whose value differs between before (the record as
// the caller loaded it) and after, into the file as it is now; a file that
// does not exist yet is made with those keys alone. What settings commands
// save with: a command writes exactly what it set.
base::Status SaveConfigChanges(std::string_view path, const Config& before, const Config& after);
// Load (creating a missing file), modify, save the keys the callback changed.
base::Status UpdateConfig(std::string_view path, const std::function<void(Config&)>& modify);
// The session settings a running record may carry into the user's file.
const std::vector<std::string_view>& SessionSettingKeys();
// Copies the named session settings (JSON keys from SessionSettingKeys, e.g.
// "approval_mode", "auto") from the running record into the file. Only the
// settings the caller names are written; an unknown name is an error.
base::Status SaveSettings(std::string_view path, const Config& running,
                          const std::vector<std::string>& keys);

}  // namespace pelkaris::config
