/*
 * Scores a prompt against fixed regular expressions and looks up a pool model of the resulting
 * tier. RouteAutoModel drops excluded names from its configuration copy, has EffectiveTaskTier
 * work out how strong a model the work needs, and hands both to PickPoolModel, which applies the
 * optimize shift and picks a name; that name is resolved last. Two tiers travel side by side: the
 * task tier, kept in the decision, and the shifted one, which steers the lookup.
 */
#include "cli/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/models.h"

namespace pelkaris::cli {
namespace {

// Words that mark work needing the strongest models: redesigns, hard
// debugging, security and performance work, changes across a whole project.
constexpr const char* kDemanding[] = {
    R"(\b(refactor\w*|architect\w*|redesign\w*|migrat\w*|debug\w*|race conditions?|deadlocks?|memory leaks?|securit\w*|vulnerab\w*|concurren\w*|optimi[sz]\w*|performance)\b)",
    R"(\b(implement|build|design|rewrite|overhaul|port)\b.{0,40}\b(system|feature|service|module|engine|pipeline|framework|protocol|compiler|parser|database)\b)",
    R"(\b(across|entire|whole|every|all)\b.{0,20}\b(codebase|code base|repo|repository|project|files|modules|services)\b|\bstep[- ]by[- ]step\b|\bthink (hard|deeply|carefully)\b)",
};
// Ordinary programming work.
constexpr const char* kModerate[] = {
    R"(\b(fix\w*|add\w*|updat\w*|chang\w*|modif\w*|writ\w*|creat\w*|implement\w*|tests?|bugs?|errors?|functions?|class\w*|methods?)\b)",
    R"(\b(explain\w*|review\w*|compar\w*|analy[sz]\w*|investigat\w*|why|how does)\b)",
};
// Chat and trivial edits.
constexpr const char* kLight[] = {
    R"(^(hi|hello|hey|thanks|thank you|ok|okay|yes|no|sure|cool|great)\b)",
    R"(\b(typos?|renam\w*|format\w*|list|show|print|what is|where is|quick|simple|small)\b)",
};
// Lets a short prompt leave the stronger tier the session was using.
constexpr const char* kDropDown =
    R"(\b(quick(ly)?|simple|small|tiny|trivial|just|only|typos?|renam\w*|thanks|thank you)\b|^(ok|okay|yes|no|sure|done|great)\b)";
// Besides the first demanding pattern, these make a short ask-mode prompt
// worth scoring: pasted code and pasted failures.
constexpr std::string_view kAskCodeBlock = "```";
constexpr std::string_view kAskTraceback = "traceback";

// Compiled forms of the pattern tables, in table order. The pointers are there because RE2 objects
// cannot be copied into a vector.
struct Patterns {
  std::vector<std::unique_ptr<RE2>> demanding, moderate, light;
  std::unique_ptr<RE2> drop_down;

  static std::unique_ptr<RE2> Compile(const char* text) {
    auto re = std::make_unique<RE2>(text, RE2::Quiet);
    // RE2 reports a bad pattern through ok() and does not throw; Quiet turns off its own logging,
    // so the message below is the one printed.
    if (!re->ok()) {
      // A pattern of the program that does not compile is a build fault.
      std::fprintf(stderr, "pelkaris: router pattern does not compile: %s\n", re->error().c_str());
      std::abort();
    }
    return re;
  }
  Patterns() {
    for (auto* p : kDemanding) demanding.push_back(Compile(p));
    for (auto* p : kModerate) moderate.push_back(Compile(p));
    for (auto* p : kLight) light.push_back(Compile(p));
    drop_down = Compile(kDropDown);
  }
};

// Built once, by the first route (concurrent first calls wait for one
// another); read-only after that. Not at program load: every command would
// pay for the compile, and `--version` has a start-up budget.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Finds the pattern anywhere in the text. The patterns are lower case and case-sensitive, so
// callers must pass lower-cased text.
bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

bool IsDemandingAskPrompt(std::string_view lower) {
  // Relies on the single-word pattern staying first in kDemanding; reordering that table changes
  // which ask-mode prompts get scored.
  return Matches(*P().demanding.front(), lower) || lower.find(kAskCodeBlock) != std::string_view::npos ||
         lower.find(kAskTraceback) != std::string_view::npos;
}

// Moves one step down for cost or one step up for intelligence, stopping at the ends: under cost,
// strong becomes standard, and both standard and light give light. Any other mode leaves the tier
// alone.
ModelTier ShiftTier(ModelTier t, std::string_view mode) {
  if (mode == config::optimize_modes::kCost) return t == ModelTier::kStrong ? ModelTier::kStandard : ModelTier::kLight;
  if (mode == config::optimize_modes::kIntelligence)
    return t == ModelTier::kLight ? ModelTier::kStandard : ModelTier::kStrong;
  return t;
}

ModelTier Clamp(ModelTier t) {
  int v = static_cast<int>(t);
  return v < 0 || v > 2 ? ModelTier::kStandard : t;
}

// Returns the first name in the nearest non-empty tier, or an empty string when every group is
// empty. The rows are indexed by the tier's number, so they must follow the enum's order, and
// Clamp keeps the index inside the table. Standard tries light before strong: with only light and
// strong models in the pool, a standard request gets a light one.
std::string NearestTierModel(const std::map<std::string, std::vector<std::string>>& groups, ModelTier tier) {
  static const std::array<std::array<ModelTier, 3>, 3> kOrder = {{
      {ModelTier::kLight, ModelTier::kStandard, ModelTier::kStrong},
      {ModelTier::kStandard, ModelTier::kLight, ModelTier::kStrong},
      {ModelTier::kStrong, ModelTier::kStandard, ModelTier::kLight},
  }};
  for (ModelTier t : kOrder[static_cast<int>(Clamp(tier))]) {
    auto it = groups.find(TierName(t));
    if (it != groups.end() && !it->second.empty()) return it->second.front();
  }
  return {};
}

// The tier shown is the one asked for, not necessarily that of the chosen model: a strong task
// under cost reads tier=standard even when the pool holds only strong models.
std::string DescribeRoute(ModelTier task, ModelTier shifted, std::string_view mode, std::string_view name) {
  return fmt::format("auto route: optimize={} task={} tier={} → {}", mode, TierName(task), TierName(shifted), name);
}

base::Result<RouteDecision> PickPoolModel(const config::Config& cfg, ModelTier t) {
  std::string mode = cfg.Auto.OptimizeFor.empty() ? std::string(config::optimize_modes::kBalance) : cfg.Auto.OptimizeFor;
  // ShiftTier compares the mode exactly, so it has to be normalised first.
  mode = config::NormalizeOptimizeMode(mode);
  ModelTier shifted = ShiftTier(t, mode);
  std::vector<std::string> pool = cfg.AutoPoolNames();
  if (pool.empty()) return base::Fail(std::string(kEmptyPoolText), kRouterErrorCode);
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& name : pool) {
    auto it = cfg.Models.find(name);
    // A pool name without a model entry has no tier to go by, so it is left out of the groups.
    if (it == cfg.Models.end()) continue;
    groups[config::ModelTierFor(name, it->second)].push_back(name);
  }
  // Sorting makes the choice independent of pool order: of two strong models "b" and "a", "a" is
  // picked.
  for (auto& [tier, names] : groups) std::sort(names.begin(), names.end());
  std::string chosen = NearestTierModel(groups, shifted);
  // Reached when no pool name has a model entry; Model then stays empty and the later resolve step
  // decides the outcome.
  if (chosen.empty()) chosen = pool.front();
  RouteDecision d;
  d.Name = chosen;
  if (auto it = cfg.Models.find(chosen); it != cfg.Models.end()) d.Model = it->second.Model;
  // Keeps the tier from before the shift, so a caller passing it back as the session's tier does
  // not compound the shift turn after turn.
  d.Tier = t;
  d.Optimize = mode;
  d.Reason = DescribeRoute(t, shifted, mode, chosen);
  return d;
}

}  // namespace

std::string TierName(ModelTier tier) {
  switch (tier) {
    case ModelTier::kLight: return std::string(config::tiers::kLight);
    case ModelTier::kStrong: return std::string(config::tiers::kStrong);
    default: return std::string(config::tiers::kStandard);
  }
}

std::pair<ModelTier, bool> ParseModelTier(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == config::tiers::kLight) return {ModelTier::kLight, true};
  if (t == config::tiers::kStandard) return {ModelTier::kStandard, true};
  if (t == config::tiers::kStrong) return {ModelTier::kStrong, true};
  return {ModelTier::kStandard, false};
}

ModelTier ClassifyTaskTier(std::string_view prompt, config::WorkMode work_mode) {
  // Trimming lets patterns anchored with ^ match a greeting that follows blank space.
  std::string_view trimmed = base::TrimSpace(prompt);
  std::string lower = base::ToLower(trimmed);
  // Counts code points, not bytes, so the length limits treat accented and non-Latin text alike.
  const size_t n = base::utf8::RuneCount(trimmed);
  if (work_mode == config::WorkMode::kPlan) return ModelTier::kStrong;
  if (work_mode == config::WorkMode::kAsk && n < 280 && !IsDemandingAskPrompt(lower)) return ModelTier::kLight;
  // Length alone can decide: over 1200 characters gives 2, already strong; 401 to 1200 gives 1,
  // standard unless the patterns change it.
  int score = n > 1200 ? 2 : n > 400 ? 1 : 0;
  // A pattern counts once however many of its words occur. "fix the typo" scores +1 for fix and -1
  // for typo, so 0 and light; "fix a deadlock" scores 2 + 1 = 3 and is strong.
  for (const auto& re : P().demanding)
    if (Matches(*re, lower)) score += 2;
  for (const auto& re : P().moderate)
    if (Matches(*re, lower)) score += 1;
  for (const auto& re : P().light)
    if (Matches(*re, lower)) score -= 1;
  if (score >= 2) return ModelTier::kStrong;
  if (score == 1) return ModelTier::kStandard;
  // With a score of zero or less, a prompt of 200 characters or more still gets standard.
  return n < 200 ? ModelTier::kLight : ModelTier::kStandard;
}

ModelTier EffectiveTaskTier(std::string_view prompt, config::WorkMode work_mode, const RouteSignals& signals) {
  ModelTier t = ClassifyTaskTier(prompt, work_mode);
  // The session's tier can only hold a short follow-up up, not pull a prompt down. After a strong
  // turn, "continue" classifies as light but stays strong, while "thanks" matches drop_down and
  // goes to light.
  if (signals.TierSet && static_cast<int>(signals.Tier) > static_cast<int>(t)) {
    std::string_view trimmed = base::TrimSpace(prompt);
    if (base::utf8::RuneCount(trimmed) < 200 && !Matches(*P().drop_down, base::ToLower(trimmed)))
      t = Clamp(signals.Tier);
  }
  // Runs after the hold, so it raises the held tier by one; the check on strong keeps the sum
  // inside the enum.
  if (signals.Escalate && t != ModelTier::kStrong) t = static_cast<ModelTier>(static_cast<int>(t) + 1);
  return t;
}

base::Result<Route> RouteAutoModel(std::string_view prompt, config::WorkMode work_mode, const config::Config& in,
                                   const RouteSignals& signals) {
  config::Config cfg = in;
  if (!signals.Exclude.empty()) {
    std::vector<std::string> left;
    for (const auto& name : cfg.AutoPoolNames())
      if (std::find(signals.Exclude.begin(), signals.Exclude.end(), name) == signals.Exclude.end())
        left.push_back(name);
    if (left.empty()) return base::Fail(std::string(kAllExcludedText), kRouterErrorCode);
    // PickPoolModel reads the pool from this copy, so excluded models are gone before any tier is
    // matched.
    cfg.Auto.Pool = std::move(left);
  }
  ModelTier t = EffectiveTaskTier(prompt, work_mode, signals);
  auto decision = PickPoolModel(cfg, t);
  if (!decision) {
    // Adds the path to the message but keeps the code, by which router failures are recognised.
    if (!cfg.Path.empty())
      return base::Fail(base::Error(fmt::format("{} (in {})", decision.error().message(), cfg.Path),
                                    decision.error().code()));
    return base::Fail(std::move(decision.error()));
  }
  // Must come before the return, which moves the decision and its Name away.
  PK_ASSIGN(config::ResolvedModel resolved, cfg.ResolveModel(decision->Name));
  return Route{std::move(*decision), std::move(resolved)};
}

}  // namespace pelkaris::cli
