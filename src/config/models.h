#pragma once
// Vocabulary of model resolution and the auto router: the "auto" name, model
// tiers, optimize modes, the API style guess, and the parsers for the values
// the model commands accept for a model entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace pelkaris::config {

namespace tiers {
inline constexpr std::string_view kLight = "light";
inline constexpr std::string_view kStandard = "standard";
inline constexpr std::string_view kStrong = "strong";
}  // namespace tiers
namespace optimize_modes {
inline constexpr std::string_view kCost = "cost";
inline constexpr std::string_view kBalance = "balance";
inline constexpr std::string_view kIntelligence = "intelligence";
}  // namespace optimize_modes

// "auto" in any letter case, surrounding white space ignored.
bool IsAutoModel(std::string_view name);
TierName NormalizeModelTier(std::string_view tier);
TierName GuessModelTier(std::string_view name, std::string_view model_id);
TierName ModelTierFor(std::string_view name, const ModelEntry& entry);
OptimizeMode NormalizeOptimizeMode(std::string_view mode);
// `api` as written when set, else "responses" for the Responses host, else "openai".
APIStyle EffectiveAPIStyle(std::string_view api, std::string_view endpoint);
// The endpoint without any trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

// Texts given to the model commands for one entry; absent ones leave the
// member alone.
struct ModelSettings {
  std::optional<std::string> Endpoint;
  std::optional<std::string> Model;
  std::optional<std::string> Credential;
  std::optional<std::string> Tier;
  std::optional<std::string> API;
  std::optional<std::string> ToolCalls;
  std::optional<std::string> ContextWindow;
  std::optional<std::string> MaxOutputTokens;
  std::optional<std::string> Temperature;
  std::optional<std::string> ReasoningEffort;
  std::optional<std::string> InputPrice;
  std::optional<std::string> OutputPrice;
  std::optional<std::string> CachedInputPrice;
};

// Applies the texts in a fixed order; stops at the first invalid one (those
// applied before stay applied).
base::Status ParseModelSpec(ModelEntry& entry, const ModelSettings& spec);

// Field parsers: trimmed and lower-cased; a refused value quotes the raw text.
base::Result<std::string> ParseToolCallsMode(std::string_view text);
base::Result<std::string> ParseAPIStyle(std::string_view text);
base::Result<std::string> ValidateModelTier(std::string_view text);
base::Result<std::string> NormalizeModelField(std::string_view text);
// "200k" -> 200000, "1_000" -> 1000, "1M" -> 1000000, "" -> 0.
base::Result<int64_t> ParseTokenCount(std::string_view field, std::string_view text);

}  // namespace pelkaris::config
