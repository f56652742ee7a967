#pragma once
// Accessors over single settings that apply synonyms, defaults and the
// environment: approval modes and their strictness, environment switches,
// cross-session message handling, attribution lines and web back ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace pelkaris::config {

namespace approval_modes {
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAllowlist = "allowlist";
inline constexpr std::string_view kAuto = "auto";
inline constexpr std::string_view kYolo = "yolo";
}  // namespace approval_modes

// Turns automatic memory off when "1", "true" or "yes".
inline constexpr std::string_view kDisableAutoMemoryEnv = "PELKARIS_DISABLE_AUTO_MEMORY";
// Depth of nested subagents (default 2).
inline constexpr std::string_view kMaxSubagentDepthEnv = "PELKARIS_MAX_SUBAGENT_SPAWN_DEPTH";
inline constexpr std::string_view kFirecrawlKeyEnv = "FIRECRAWL_API_KEY";

inline constexpr std::string_view kDefaultCommitAttribution =
    "Co-authored-by: Pelkaris <pelkaris@users.noreply.github.com>";
inline constexpr std::string_view kDefaultPRAttribution = "Made with Pelkaris";

// Synonyms map onto "ask", "allowlist", "auto", "yolo"; empty gives "ask";
// an unknown word comes back lower-cased (so callers can refuse it).
ApprovalMode NormalizeApprovalMode(std::string_view mode);
// Strictness: yolo 0, auto 1, ask 2, allowlist 3. A mode that is not one of
// these counts as the strictest, so an unknown word never loosens approval.
int ApprovalModeRank(std::string_view mode);
// The subagent depth from the environment; 2 unless a whole number > 0.
int64_t EnvCountSetting();
// "hold" or "refuse" when the text says so, else "accept".
std::string NormalizeCrossSessionInbound(std::string_view value);
// Both members present: the built-in lines replaced by the ones given.
AttributionSettings CollectAttributionLines(const std::optional<AttributionSettings>& settings);
// Variables that may hold a web back end's key, in the order tried.
const std::vector<std::string_view>& BackendEnvVars(std::string_view backend);

}  // namespace pelkaris::config
