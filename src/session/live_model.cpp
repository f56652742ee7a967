/*
 * Keeps one settings record, the client built for its model and the name shown for it in step,
 * behind a single mutex. Two free functions choose the model before that state exists, and Start
 * then loads the result. Later changes of model go through Apply, which swaps the provider id,
 * endpoint and client together; Switch, Reload and RouteTurn add the naming around it. Requests to
 * the model copy what they need under the lock and run after it is released.
 */
#include "session/live_model.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/load.h"
#include "config/models.h"
#include "conversation/compaction.h"
#include "session/assembly.h"
#include "session/side_requests.h"

namespace pelkaris::session {

namespace conv = conversation;

namespace {

// Both calls return the stored reason as a kInvalid failure, and the stream sink is never called,
// so the reason reaches whoever tries to use the model.
class Refusing final : public conv::ChatClient {
 public:
  explicit Refusing(std::string why) : why_(std::move(why)) {}
  base::Result<conv::ChatResponse> Chat(const base::Context&, const conv::ChatRequest&) override {
    return base::Fail(why_, base::codes::kInvalid);
  }
  base::Status ChatStream(const base::Context&, const conv::ChatRequest&, const conv::StreamSink&) override {
    return base::Fail(why_, base::codes::kInvalid);
  }

 private:
  std::string why_;
};

}  // namespace

std::shared_ptr<conv::ChatClient> RefusingClient(std::string why) { return std::make_shared<Refusing>(std::move(why)); }

StartModel FindActiveModel(const config::Config& cfg, int warn_fd) {
  StartModel a;
  std::string name = cfg.ActiveDisplayName();
  if (config::IsAutoModel(name)) name = "auto";
  auto r = cfg.ResolveModel(name);
  if (r) {
    a.Model = std::move(*r);
    // The router picks a pool model per turn; "auto" itself needs no credential.
    if (!a.Model.HasCredential && !config::IsAutoModel(a.Model.Name))
      WarnLine(warn_fd, fmt::format("model {} has no usable credential", a.Model.Name));
    return a;
  }
  a.Unresolved = r.error().message();
  WarnLine(warn_fd, fmt::format("model \"{}\": {}; no model requests can be made until one is configured "
                            "(pelkaris model create, or /model)",
                            name, a.Unresolved));
  // An empty configured id or endpoint falls back to the built-in default, so neither field is
  // taken over blank from the settings.
  a.Model.Name = name;
  a.Model.Model = cfg.Model.empty() ? std::string(config::kLegacyDefaultModelId) : cfg.Model;
  a.Model.Endpoint = cfg.BaseURL.empty() ? std::string(config::kDefaultEndpoint) : cfg.BaseURL;
  return a;
}

// A blank or no longer resolvable session model leaves `active` untouched, including its
// Unresolved text.
void TakeSessionModel(const config::Config& cfg, const conv::Session& s, StartModel& active) {
  std::string own(base::TrimSpace(s.Model));
  if (own.empty()) return;
  if (auto r = cfg.ResolveModel(config::IsAutoModel(own) ? "auto" : own)) {
    active.Model = std::move(*r);
    if (config::IsAutoModel(own)) active.Model.Name = "auto";
    // The configured default may have failed to resolve; that reason no longer applies once the
    // session's own model has replaced it.
    active.Unresolved.clear();
  }
}


void LiveModel::Start(config::Config settings, std::string display, std::shared_ptr<conv::ChatClient> client,
                      std::string loaded_default) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(settings);
  display_ = std::move(display);
  client_ = std::move(client);
  loaded_default_ = std::move(loaded_default);
}

// Returns a copy, so callers read it without the lock, and changing it does not affect the live
// record.
config::Config LiveModel::Settings() {
  std::lock_guard lk(mu_);
  return cfg_;
}

// The mutex is not recursive: `edit` must not call back into a LiveModel method that locks, or it
// deadlocks.
void LiveModel::Edit(const std::function<void(config::Config&)>& edit) {
  std::lock_guard lk(mu_);
  edit(cfg_);
}

std::string LiveModel::DisplayName() {
  std::lock_guard lk(mu_);
  return display_;
}

std::pair<std::string, std::string> LiveModel::ActiveModel() {
  std::lock_guard lk(mu_);
  return {display_, cfg_.Model};
}

// DefaultModel decides, not display_: after a routed turn display_ may read "auto → fast", which
// is a label and not a model name to record.
std::string LiveModel::ModelName() {
  std::lock_guard lk(mu_);
  return config::IsAutoModel(cfg_.DefaultModel) ? std::string("auto") : display_;
}

std::shared_ptr<conv::ChatClient> LiveModel::Client() {
  std::lock_guard lk(mu_);
  return client_;
}

void LiveModel::Apply(const config::ResolvedModel& m) {
  std::shared_ptr<conv::ChatClient> client;
  // The client is made before the lock is taken, so readers don't wait on its construction.
  if (auto c = new_client_(m)) {
    client = std::move(*c);
  } else {
    client = RefusingClient(c.error().Wrap("chat client for " + m.Name).message());
  }
  std::lock_guard lk(mu_);
  // DefaultModel and display_ are left alone, which is why a routed pick doesn't end "auto";
  // callers set the names themselves.
  cfg_.Model = m.Model;
  cfg_.BaseURL = m.Endpoint;
  client_ = std::move(client);
}

base::Status LiveModel::Switch(const std::string& name) {
  std::string n(base::TrimSpace(name));
  if (config::IsAutoModel(n)) {
    config::Config snapshot;
    {
      std::lock_guard lk(mu_);
      cfg_.DefaultModel = "auto";
      display_ = "auto";
      snapshot = cfg_;
    }
    PK_ASSIGN(config::ResolvedModel m, snapshot.ResolveModel("auto"));
    Apply(m);
    return {};
  }
  PK_ASSIGN(config::ResolvedModel m, Settings().ResolveModel(n));
  Apply(m);
  // Locked only now because Settings and Apply each take the same mutex. The resolved name is
  // recorded, not the text typed.
  std::lock_guard lk(mu_);
  cfg_.DefaultModel = m.Name;
  display_ = m.Name;
  return {};
}

base::Result<std::string> LiveModel::Reload(const config::Config& fresh) {
  std::string previous;
  std::string target;
  {
    std::lock_guard lk(mu_);
    // Only these three are replaced; other live settings, such as the work mode, survive a reload.
    cfg_.Models = fresh.Models;
    cfg_.Credentials = fresh.Credentials;
    cfg_.Auto = fresh.Auto;
    previous = config::IsAutoModel(cfg_.DefaultModel) ? std::string("auto") : display_;
    // The file's default changed when it differs from the one loaded last,
    // not from the model the session runs on now.
    target = !fresh.DefaultModel.empty() && fresh.DefaultModel != loaded_default_ ? fresh.DefaultModel : previous;
    loaded_default_ = fresh.DefaultModel;
  }
  auto first = Switch(target);
  if (first) {
    std::string now = ModelName();
    if (now == previous) return std::string();
    return fmt::format("Model switched to {}.", now);
  }
  // Reached with a different default only when the session's own model was the target, so the same
  // name is not tried twice.
  if (!fresh.DefaultModel.empty() && fresh.DefaultModel != target) {
    if (Switch(fresh.DefaultModel))
      return fmt::format("Model {} is no longer usable ({}); switched to {}.", previous, first.error().message(),
                         ModelName());
  }
  return base::Fail(first.error().Wrap(fmt::format("reload: model {} is no longer usable", previous)));
}

base::Result<agent::RouteDecision> LiveModel::RouteTurn(const agent::RouteRequest& in) {
  config::Config snapshot = Settings();
  agent::RouteDecision out;
  if (!config::IsAutoModel(snapshot.DefaultModel)) {
    std::string name = DisplayName();
    // The client of the model chosen last (/model may have moved to
    // another endpoint since the runtime was made).
    out.Client = Client();
    out.Model = snapshot.Model;
    out.ContextLimit = snapshot.ContextWindowFor(name);
    out.Pricing = snapshot.PriceFor(name);
    return out;
  }
  if (!router_) return base::Fail("automatic model routing is not available in this build");
  PK_ASSIGN(RoutedModel routed, router_(in, snapshot));
  Apply(routed.Resolved);
  {
    std::lock_guard lk(mu_);
    display_ = std::string(kRoutedPrefix) + routed.Name;
    // Taken under the same lock as the label, so the turn gets the client that is in use when the
    // label is set.
    out.Client = client_;
  }
  out.Model = routed.Resolved.Model;
  // The routed name goes here, while Model above carries the provider's id.
  out.ExcludeOnFailure = routed.Name;
  out.Tier = routed.Tier;
  if (snapshot.ShowRoutedModel()) out.Status = fmt::format("Routed to {} ({})", routed.Name, routed.Optimize);
  out.ContextLimit = snapshot.ContextWindowFor(routed.Name);
  out.Pricing = routed.Resolved.Price;
  return out;
}

std::function<base::Result<agent::ReviewerAnswer>(const base::Context&, const agent::ReviewerRequest&)> LiveModel::Judge(
    std::string cwd) {
  return [this, client = Client(), cwd = std::move(cwd)](const base::Context& ctx, const agent::ReviewerRequest& rq) {
    return JudgeToolCall(ctx, *client, Settings().Model, cwd, rq);
  };
}

base::Result<std::string> LiveModel::Summarize(const base::Context& ctx, std::string_view transcript) {
  std::shared_ptr<conv::ChatClient> client;
  std::string model;
  {
    // Client and id are read under one lock so they belong together; the lock is gone before the
    // request, which may be slow.
    std::lock_guard lk(mu_);
    client = client_;
    model = cfg_.Model;
  }
  return AskOnce(ctx, *client, model, conv::kSummarizePrompt, std::string(transcript));
}

SideRequest LiveModel::AboutSession(const std::string& first, const std::string& second) {
  std::shared_ptr<conv::ChatClient> client;
  std::string model, effort;
  {
    std::lock_guard lk(mu_);
    client = client_;
    model = cfg_.Model;
    effort = cfg_.Effort;
  }
  // Everything is captured by value and `this` is not, so a later switch doesn't alter the request
  // and it may outlive this object.
  return [client, model, effort, first, second](const base::Context& ctx) {
    return AskAboutSession(ctx, *client, model, effort, first, second);
  };
}

SideRequest LiveModel::OneLine(const std::string& text) {
  std::shared_ptr<conv::ChatClient> client;
  std::string model;
  {
    std::lock_guard lk(mu_);
    client = client_;
    model = cfg_.Model;
  }
  return [client, model, text](const base::Context& ctx) { return AskOneLine(ctx, *client, model, text); };
}

}  // namespace pelkaris::session
