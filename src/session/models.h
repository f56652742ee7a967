#pragma once
// How a session reaches its models: the client factory, the automatic
// router's choice per turn, the routing callback a runtime asks, and the
// model factory its subagents use.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime.h"
#include "base/error.h"
#include "config/config.h"
#include "conversation/chat.h"
#include "teams/subagents.h"

namespace pelkaris::session {

using ClientFactory =
    std::function<base::Result<std::shared_ptr<conversation::ChatClient>>(const config::ResolvedModel&)>;

// The automatic router's choice for one turn when the model is "auto".
struct RoutedModel {
  std::string Name;      // the configured model chosen
  std::string Tier;      // the task's tier name, stored back into the session
  std::string Optimize;  // the optimize mode in effect
  config::ResolvedModel Resolved;
};
using ModelRouter = std::function<base::Result<RoutedModel>(const agent::RouteRequest&, const config::Config&)>;
// The settings a callback reads at each call: a run's fixed record, the
// chat's live one.
using SettingsSource = std::function<config::Config()>;

using RouteCallback = std::function<base::Result<agent::RouteDecision>(const agent::RouteRequest&)>;

// The routing callback of a runtime: each turn asks the router and hands
// back a client for the chosen model (none when the client is fixed) with
// the model's limits. Subagents share their parent's callback, so it holds
// no runtime of its own.
RouteCallback MakeRouteCallback(ModelRouter router, SettingsSource settings, ClientFactory new_client);
RouteCallback MakeRouteCallback(ModelRouter router, config::Config cfg, ClientFactory new_client);

// The models subagents may name: "auto" routes each of the child's turns
// (without a router it is the parent's own model); any other name is
// resolved in the settings and gets a client of its own, or the fixed
// client when one is given.
std::shared_ptr<teams::ModelFactory> ChildModels(SettingsSource settings, std::shared_ptr<conversation::ChatClient> fixed,
                                                 ClientFactory make, ModelRouter router);

// Model names that could run (the name, or the auto pool) without a price.
std::vector<std::string> UnpricedModels(std::string_view name, const config::Config& cfg);

}  // namespace pelkaris::session
