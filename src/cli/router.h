#pragma once
// The automatic model router: when the configured model is "auto", each
// user turn is classified into a strength tier from its prompt and the
// session's work mode, adjusted by the tier the session used before and by
// recent tool failures, shifted by the configured optimize mode, and given
// to the pool model of that tier (or of the nearest tier).
//
// Pure computation: no state between calls, no input or output. The
// patterns are compiled once, on the first route, and only read after
// that, so RouteAutoModel may run on any thread, several at once.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelkaris::cli {

// Ordered strength classes; higher means stronger.
enum class ModelTier : int { kLight = 0, kStandard = 1, kStrong = 2 };

// "light", "standard" or "strong"; any value outside the three reads as
// the middle tier.
std::string TierName(ModelTier tier);
// Trimmed and lower-cased; (standard, false) for anything but the three names.
std::pair<ModelTier, bool> ParseModelTier(std::string_view text);

struct RouteSignals {
  ModelTier Tier = ModelTier::kStandard;  // the tier the session used last
  bool TierSet = false;                   // Tier came from a known name
  bool Escalate = false;                  // recent tool calls kept failing
  std::vector<std::string> Exclude;       // models that failed in this turn
};

struct RouteDecision {
  std::string Name;      // key of the configuration's models
  std::string Model;     // the provider's model id
  ModelTier Tier = ModelTier::kStandard;  // before the optimize shift
  std::string Optimize;  // normalised optimize mode
  std::string Reason;    // one line
};

// The two fixed router failures; the error code marks them.
inline constexpr std::string_view kRouterErrorCode = "router";
inline constexpr std::string_view kEmptyPoolText = "auto router: no models in pool — configure models first";
inline constexpr std::string_view kAllExcludedText = "auto router: every model in the pool is unavailable right now";

struct Route {
  RouteDecision Decision;
  config::ResolvedModel Resolved;
};

// Works on its own copy of cfg. Errors: the empty-pool error (with the
// configuration file's path when known), the every-model-excluded error,
// or the resolution error of the chosen model.
base::Result<Route> RouteAutoModel(std::string_view prompt, config::WorkMode work_mode, const config::Config& cfg,
                                   const RouteSignals& signals);

// Steps of the router, public for tests.
ModelTier ClassifyTaskTier(std::string_view prompt, config::WorkMode work_mode);
ModelTier EffectiveTaskTier(std::string_view prompt, config::WorkMode work_mode, const RouteSignals& signals);

}  // namespace pelkaris::cli
