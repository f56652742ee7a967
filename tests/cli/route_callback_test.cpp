// The routing callback a headless runtime gets when its model is "auto".
#include <gtest/gtest.h>

#include "cli/router.h"
#include "headless/setup.h"
#include "providers/factory/factory.h"

namespace pelkaris::cli {
namespace {

// Only "top" gets a context window and a price. "lite" stays without them, so routing to it shows
// what the callback reports for a model that sets neither.
config::Config TwoModels() {
  config::Config c;
  c.DefaultModel = "auto";
  for (auto [name, tier] : {std::pair{"lite", "light"}, std::pair{"top", "strong"}}) {
    config::ModelEntry e;
    e.Endpoint = "http://127.0.0.1:9/v1";
    e.Model = std::string(name) + "-id";
    e.Tier = tier;
    c.Models[name] = e;
  }
  c.Models["top"].ContextWindow = 200000;
  c.Models["top"].Price = config::ModelPrice{3, 15, 0};
  return c;
}

// Adapts RouteAutoModel to the callback's router type. The request's tier arrives as text: an
// empty one parses to standard with TierSet false, which tells the router that the session has no
// earlier tier.
session::ModelRouter Router() {
  return [](const agent::RouteRequest& req, const config::Config& cfg) -> base::Result<session::RoutedModel> {
    RouteSignals s;
    std::tie(s.Tier, s.TierSet) = ParseModelTier(req.Tier);
    s.Exclude = req.Excluded;
    PK_ASSIGN(Route r, RouteAutoModel(req.Prompt, req.Mode, cfg, s));
    return session::RoutedModel{r.Decision.Name, TierName(r.Decision.Tier), r.Decision.Optimize, r.Resolved};
  };
}

TEST(RouteCallback, SwitchesTheClientAndReportsTheChosenModelsLimits) {
  std::vector<std::string> built;
  session::ClientFactory factory =
      [&](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
    // Records the provider's model id, not the configured name, so the list below holds "top-id"
    // and not "top".
    built.push_back(m.Model);
    return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
  };
  // One callback serves a runtime and its subagents: it hands the client
  // back instead of setting it on anyone.
  auto cb = session::MakeRouteCallback(Router(), TwoModels(), factory);
  agent::RouteRequest req;
  req.Mode = config::WorkMode::kPlan;
  // The prompt and the tier are empty here; plan mode alone makes this strong work.
  auto d = cb(req);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Model, "top-id");
  EXPECT_EQ(d->ExcludeOnFailure, "top");
  EXPECT_EQ(d->Tier, "strong");
  EXPECT_EQ(d->Status, "Routed to top (balance)");
  EXPECT_EQ(d->ContextLimit, 200000);
  ASSERT_TRUE(d->Pricing);
  EXPECT_EQ(d->Pricing->Output, 15);
  EXPECT_EQ(built, (std::vector<std::string>{"top-id"}));
  EXPECT_TRUE(d->Client);

  // The same request is used again with its tier still empty, so "hello" is classified on its own
  // and goes to the light model. The limit then falls back to the default and the price is absent,
  // not carried over from "top".
  req.Mode = config::WorkMode::kAgent;
  req.Prompt = "hello";
  d = cb(req);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Model, "lite-id");
  EXPECT_EQ(d->ContextLimit, config::kDefaultContextLimit);
  EXPECT_FALSE(d->Pricing);
}

TEST(RouteCallback, QuietWhenAskedAndNothingSwitchedOnFailure) {
  config::Config c = TwoModels();
  c.Auto.ShowRouted = false;
  int built = 0;
  session::ClientFactory factory =
      [&](const config::ResolvedModel&) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
    ++built;
    // A null client still counts as success for this factory; the test needs only the number of
    // calls.
    return std::shared_ptr<conversation::ChatClient>();
  };
  auto cb = session::MakeRouteCallback(Router(), c, factory);
  agent::RouteRequest req;
  auto d = cb(req);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "");
  EXPECT_EQ(built, 1);
  // With both names excluded the router fails before a client is built, which is why the count
  // stays at 1 below. A failed route therefore gives the caller no new client to switch to.
  req.Excluded = {"lite", "top"};
  auto gone = cb(req);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kAllExcludedText);
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace pelkaris::cli
