/*
 * Runs RouteAutoModel over small made-up configurations and checks which pool model it picks,
 * which tier it gives the task, and which error comes back when no model is left. Pool turns name
 * and tier pairs into a configuration, Neutral and Repeat make prompts of an exact length, and
 * RouteSignals carries the session's earlier tier, the wish to escalate and the excluded names.
 * The task's tier and the chosen model's tier can differ, because the optimize mode and the
 * exclusions act after the prompt is classified, so the table checks the two separately.
 */
#include "cli/router.h"

#include <gtest/gtest.h>

namespace pelkaris::cli {
namespace {

config::ModelEntry Entry(std::string model, std::string tier) {
  config::ModelEntry e;
  e.Endpoint = "http://127.0.0.1:9/v1";
  e.Model = std::move(model);
  e.Tier = std::move(tier);
  return e;
}

// One model per tier unless a case says otherwise.
config::Config Pool(std::vector<std::pair<std::string, std::string>> models, std::string optimize = "") {
  config::Config c;
  c.DefaultModel = "auto";
  c.Auto.OptimizeFor = std::move(optimize);
  // The "-id" suffix keeps the configured name and the provider's model id apart, so a route that
  // mixes them up fails. Names are map keys: a repeated name would replace the earlier entry.
  for (auto& [name, tier] : models) c.Models[name] = Entry(name + "-id", tier);
  return c;
}

// One model for each tier, so the name that comes back also tells the tier that was chosen.
const std::vector<std::pair<std::string, std::string>> kThree = {
    {"lite", "light"}, {"mid", "standard"}, {"top", "strong"}};

// A run of one letter holds no word the router reacts to, so only its length counts. Each letter
// is one byte, which makes n both the byte and the character count.
std::string Neutral(size_t n) { return std::string(n, 'z'); }

// The count is of copies, not bytes. "日" takes three bytes in UTF-8, so 150 copies are 450 bytes
// but 150 characters: counted in bytes the prompt would pass the 400 limit, counted in characters
// it stays under 200 and is light.
std::string Repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// want_tier is the tier of the task, want_name the model that serves it. Under "cost" a plan is
// still kStrong while the model is "mid", so a new row needs both worked out on their own.
TEST(Router, TableOfRoutes) {
  struct Case {
    std::string what;
    std::string prompt;
    config::WorkMode mode;
    RouteSignals signals;
    config::Config cfg;
    std::string want_name;
    ModelTier want_tier;
  };
  RouteSignals none;
  // An earlier tier counts only together with TierSet; the default signals leave the flag unset. A
  // short prompt such as "zz" then keeps strong, while 200 characters are long enough to be judged
  // afresh.
  RouteSignals was_strong;
  was_strong.Tier = ModelTier::kStrong;
  was_strong.TierSet = true;
  // Escalation lifts a light task by one step, so "zz" becomes standard. A task that is strong
  // already stays where it is.
  RouteSignals escalate;
  escalate.Escalate = true;
  RouteSignals exclude_top;
  exclude_top.Exclude = {"top"};
  // The length rows sit on both sides of each limit. "fix " adds four characters, so 396 more make
  // exactly 400 and the prompt stays standard; with 397 it has 401, and the point for length
  // together with the word makes it strong. Without such a word, 1200 characters give one point
  // and stay standard, and 1201 give two and reach strong.
  const Case cases[] = {
      {"plan is strong even for an empty prompt", "", config::WorkMode::kPlan, none, Pool(kThree), "top", ModelTier::kStrong},
      {"ask, 279 plain characters", Neutral(279), config::WorkMode::kAsk, none, Pool(kThree), "lite", ModelTier::kLight},
      {"ask, 280 characters are scored", Neutral(280), config::WorkMode::kAsk, none, Pool(kThree), "mid", ModelTier::kStandard},
      {"ask, short but demanding", "please debug this", config::WorkMode::kAsk, none, Pool(kThree), "top", ModelTier::kStrong},
      {"ask, short and plain", "fix the error", config::WorkMode::kAsk, none, Pool(kThree), "lite", ModelTier::kLight},
      {"ask, short with a traceback is scored", "traceback: fix the error", config::WorkMode::kAsk, none, Pool(kThree), "mid",
       ModelTier::kStandard},
      {"400 characters score nothing from length", "fix " + Neutral(396), config::WorkMode::kAgent, none, Pool(kThree), "mid",
       ModelTier::kStandard},
      {"401 characters score one", "fix " + Neutral(397), config::WorkMode::kAgent, none, Pool(kThree), "top", ModelTier::kStrong},
      {"1200 characters score one", Neutral(1200), config::WorkMode::kAgent, none, Pool(kThree), "mid", ModelTier::kStandard},
      {"1201 characters score two", Neutral(1201), config::WorkMode::kAgent, none, Pool(kThree), "top", ModelTier::kStrong},
      {"199 plain characters are light", Neutral(199), config::WorkMode::kAgent, none, Pool(kThree), "lite", ModelTier::kLight},
      {"200 plain characters are standard", Neutral(200), config::WorkMode::kAgent, none, Pool(kThree), "mid", ModelTier::kStandard},
      {"characters, not bytes", Repeat("日", 150), config::WorkMode::kAgent, none, Pool(kThree), "lite", ModelTier::kLight},
      {"a demanding prompt", "refactor the whole codebase to use the new logger", config::WorkMode::kAgent, none, Pool(kThree), "top",
       ModelTier::kStrong},
      {"a greeting", "hello there", config::WorkMode::kAgent, none, Pool(kThree), "lite", ModelTier::kLight},
      {"a short prompt keeps the session's strong tier", "zz", config::WorkMode::kAgent, was_strong, Pool(kThree), "top",
       ModelTier::kStrong},
      {"unless it says it is small", "just a typo", config::WorkMode::kAgent, was_strong, Pool(kThree), "lite", ModelTier::kLight},
      {"a long prompt is classified afresh", Neutral(200), config::WorkMode::kAgent, was_strong, Pool(kThree), "mid",
       ModelTier::kStandard},
      {"escalation raises light to standard", "zz", config::WorkMode::kAgent, escalate, Pool(kThree), "mid", ModelTier::kStandard},
      {"escalation keeps strong", "", config::WorkMode::kPlan, escalate, Pool(kThree), "top", ModelTier::kStrong},
      {"cost takes strong work to standard", "", config::WorkMode::kPlan, none, Pool(kThree, "cost"), "mid", ModelTier::kStrong},
      {"cost falls to light before strong", "", config::WorkMode::kPlan, none, Pool({{"lite", "light"}, {"top", "strong"}}, "Cheap"),
       "lite", ModelTier::kStrong},
      {"intelligence takes light work to standard", "zz", config::WorkMode::kAgent, none, Pool(kThree, "intelligence"), "mid",
       ModelTier::kLight},
      {"intelligence falls to light before strong", "zz", config::WorkMode::kAgent, none,
       Pool({{"lite", "light"}, {"top", "strong"}}, "intelligence"), "lite", ModelTier::kLight},
      {"same tier: byte order wins", "", config::WorkMode::kPlan, none, Pool({{"zed", "strong"}, {"Zed", "strong"}}), "Zed",
       ModelTier::kStrong},
      {"an unknown mode does not shift", "", config::WorkMode::kPlan, none, Pool(kThree, " Fast "), "top", ModelTier::kStrong},
      {"excluded models are skipped", "", config::WorkMode::kPlan, exclude_top, Pool(kThree), "mid", ModelTier::kStrong},
  };
  // The trace names the failing row. A route that returns an error ends the whole test, as there
  // is no decision to look at, while a wrong name or tier lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = RouteAutoModel(c.prompt, c.mode, c.cfg, c.signals);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Decision.Name, c.want_name);
    EXPECT_EQ(r->Decision.Model, c.want_name + "-id");
    EXPECT_EQ(r->Resolved.Model, c.want_name + "-id");
    EXPECT_EQ(r->Decision.Tier, c.want_tier);
  }
}

TEST(Router, ReasonAndOptimizeMode) {
  auto r = RouteAutoModel("", config::WorkMode::kPlan, Pool(kThree, "cost"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Decision.Optimize, "cost");
  // "task" is the tier the prompt needs and "tier" that of the model taken. Here a strong task
  // goes down to the standard model because of "cost".
  EXPECT_EQ(r->Decision.Reason, "auto route: optimize=cost task=strong tier=standard → mid");
  // The mode is trimmed and put in lower case even when it is unknown, so " Fast " is reported as
  // "fast". It shifts nothing: the strong task still gets "top".
  auto odd = RouteAutoModel("", config::WorkMode::kPlan, Pool(kThree, " Fast "), {});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Decision.Optimize, "fast");
  EXPECT_EQ(odd->Decision.Reason, "auto route: optimize=fast task=strong tier=strong → top");
  auto unset = RouteAutoModel("zz", config::WorkMode::kAgent, Pool(kThree), {});
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->Decision.Optimize, "balance");
}

TEST(Router, TheTwoRouterErrors) {
  // This configuration has no path, so the error is the bare text and can be compared as a whole.
  config::Config empty = Pool({});
  auto e = RouteAutoModel("hi", config::WorkMode::kAgent, empty, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), kEmptyPoolText);
  EXPECT_TRUE(e.error().Is(kRouterErrorCode));

  // Once the configuration knows its file, the message holds both the text and the path. The
  // checks look for the two parts and leave the wording around them open.
  empty.Path = "/home/u/.pelkaris/config.json";
  auto wrapped = RouteAutoModel("hi", config::WorkMode::kAgent, empty, {});
  ASSERT_FALSE(wrapped);
  EXPECT_NE(wrapped.error().message().find(kEmptyPoolText), std::string::npos);
  EXPECT_NE(wrapped.error().message().find(empty.Path), std::string::npos);

  RouteSignals all;
  all.Exclude = {"lite", "mid", "top"};
  config::Config three = Pool(kThree);
  three.Path = "/x/config.json";
  auto gone = RouteAutoModel("hi", config::WorkMode::kAgent, three, all);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kAllExcludedText);  // never wrapped

  // The pool is empty here too, but a name is excluded, and that decides which error is given: the
  // exclusion text comes back, not the one for an empty pool.
  RouteSignals some;
  some.Exclude = {"anything"};
  auto none_left = RouteAutoModel("hi", config::WorkMode::kAgent, Pool({}), some);
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), kAllExcludedText);
}

TEST(Router, ResolutionErrorsPassThrough) {
  config::Config c = Pool({{"top", "strong"}});
  c.Models["top"].Credential = "missing";
  auto r = RouteAutoModel("", config::WorkMode::kPlan, c, {});
  // Whether an unknown credential is an error is up to ResolveModel, so the test asks it directly.
  // If it fails, the router must return the same message unchanged; if it succeeds, the route must
  // succeed as well.
  auto direct = c.ResolveModel("top");
  if (direct) {
    EXPECT_TRUE(r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), direct.error().message());
  }
}

// Parsing ignores case and outer spaces. The second value tells a real "standard" from the
// fallback: "STANDARD" gives true, while "" and "huge" give the same tier with false.
TEST(Router, TierNames) {
  EXPECT_EQ(ParseModelTier(" Strong "), std::make_pair(ModelTier::kStrong, true));
  EXPECT_EQ(ParseModelTier("light"), std::make_pair(ModelTier::kLight, true));
  EXPECT_EQ(ParseModelTier("STANDARD"), std::make_pair(ModelTier::kStandard, true));
  EXPECT_EQ(ParseModelTier(""), std::make_pair(ModelTier::kStandard, false));
  EXPECT_EQ(ParseModelTier("huge"), std::make_pair(ModelTier::kStandard, false));
  // A value outside the named tiers is still printable and reads as standard.
  EXPECT_EQ(TierName(static_cast<ModelTier>(7)), "standard");
  EXPECT_EQ(TierName(ModelTier::kLight), "light");
  EXPECT_EQ(TierName(ModelTier::kStrong), "strong");
}

TEST(Router, CallerConfigurationUntouched) {
  config::Config c = Pool(kThree);
  RouteSignals s;
  s.Exclude = {"top"};
  // The copy has to be taken before the call, since it is what the configuration is compared with
  // afterwards.
  config::Config before = c;
  ASSERT_TRUE(RouteAutoModel("", config::WorkMode::kPlan, c, s));
  EXPECT_TRUE(c.Auto == before.Auto);
}

}  // namespace
}  // namespace pelkaris::cli
