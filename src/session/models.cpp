/*
 * Turns a router and a client factory into the callbacks that pick a model for a runtime and its
 * subagents. Building a callback settles nothing: settings are read, the router is asked and the
 * client is made at each call, and the first error ends that call. ChildModels hands automatic
 * names to MakeRouteCallback and resolves other names itself. UnpricedModels stands apart as a
 * plain look-up in the configuration.
 */
#include "session/models.h"

#include <fmt/format.h>

#include "config/models.h"

namespace pelkaris::session {

RouteCallback MakeRouteCallback(ModelRouter router, SettingsSource settings, ClientFactory new_client) {
  return [router = std::move(router), settings = std::move(settings),
          new_client = std::move(new_client)](const agent::RouteRequest& req) -> base::Result<agent::RouteDecision> {
    // One snapshot per call: the routing, the status line and the context limit then agree even if
    // the source's settings change meanwhile.
    config::Config cfg = settings();
    PK_ASSIGN(RoutedModel routed, router(req, cfg));
    std::shared_ptr<conversation::ChatClient> client;
    if (new_client) {
      PK_ASSIGN(client, new_client(routed.Resolved));
    }
    agent::RouteDecision d;
    d.Client = std::move(client);
    d.Model = routed.Resolved.Model;
    d.ExcludeOnFailure = routed.Name;
    if (cfg.ShowRoutedModel()) d.Status = fmt::format("Routed to {} ({})", routed.Name, routed.Optimize);
    d.Tier = routed.Tier;
    d.ContextLimit = cfg.ContextWindowFor(routed.Name);
    d.Pricing = routed.Resolved.Price;
    return d;
  };
}

RouteCallback MakeRouteCallback(ModelRouter router, config::Config cfg, ClientFactory new_client) {
  // Copies of the callback share this one const record instead of each carrying a configuration.
  auto fixed = std::make_shared<const config::Config>(std::move(cfg));
  return MakeRouteCallback(std::move(router), [fixed] { return *fixed; }, std::move(new_client));
}

std::shared_ptr<teams::ModelFactory> ChildModels(SettingsSource settings, std::shared_ptr<conversation::ChatClient> fixed,
                                                 ClientFactory make, ModelRouter router) {
  return std::make_shared<teams::FunctionModelFactory>(
      [settings, fixed, make, router](std::string_view name) -> base::Result<teams::ModelChoice> {
        if (config::IsAutoModel(name)) {
          // Without a router c stays at its defaults, with neither a client nor a route set.
          teams::ModelChoice c;
          // A fixed client serves every model: the routed choice only names it.
          if (router) c.Route = MakeRouteCallback(router, settings, fixed ? ClientFactory() : make);
          return c;
        }
        PK_ASSIGN(config::ResolvedModel m, settings().ResolveModel(name));
        teams::ModelChoice c{fixed, m.Model, m.Price, m.ContextWindow, nullptr};
        if (!c.Client) {
          if (!make) return base::Fail("no chat client available");
          PK_ASSIGN(c.Client, make(m));
        }
        return c;
      });
}

std::vector<std::string> UnpricedModels(std::string_view name, const config::Config& cfg) {
  std::vector<std::string> names;
  if (config::IsAutoModel(name)) {
    names = cfg.AutoPoolNames();
  } else {
    names.emplace_back(name);
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto it = cfg.Models.find(n);
    // A name missing from Models counts as unpriced, like a zero price. If only the first of two
    // pool names has a price, the result holds just the second.
    if (it == cfg.Models.end() || config::PriceIsZero(it->second.Price)) out.push_back(n);
  }
  return out;
}

}  // namespace pelkaris::session
