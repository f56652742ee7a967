#pragma once
// Accessors over single settings that apply defaults and the environment:
// environment switches,
// cross-session message handling, attribution lines and web back ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace pelkaris::config {

// Turns automatic memory off when "1", "true" or "yes".
inline constexpr std::string_view kDisableAutoMemoryEnv = "PELKARIS_DISABLE_AUTO_MEMORY";
// Depth of nested subagents (default 2).
inline constexpr std::string_view kMaxSubagentDepthEnv = "PELKARIS_MAX_SUBAGENT_SPAWN_DEPTH";
inline constexpr std::string_view kFirecrawlKeyEnv = "FIRECRAWL_API_KEY";

inline constexpr std::string_view kDefaultCommitAttribution =
    "Co-authored-by: Pelkaris <pelkaris@users.noreply.github.com>";
inline constexpr std::string_view kDefaultPRAttribution = "Made with Pelkaris";

// The subagent depth from the environment; 2 unless a whole number > 0.
int64_t EnvCountSetting();
// "hold" or "refuse" when the text says so, else "accept".
std::string NormalizeCrossSessionInbound(std::string_view value);
// Both members present: the built-in lines replaced by the ones given.
AttributionSettings CollectAttributionLines(const std::optional<AttributionSettings>& settings);
// Variables that may hold a web back end's key, in the order tried.
const std::vector<std::string_view>& BackendEnvVars(std::string_view backend);

}  // namespace pelkaris::config
