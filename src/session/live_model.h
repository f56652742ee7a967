#pragma once
// The chat's live settings and the model it talks to: the settings record,
// the client of the model in use and the name the chat shows, behind one
// lock. The turn loop routes and the tools ask the model from agent
// threads, while the chat switches models and reloads its configuration on
// its loop.
//
// Usage:
//   LiveModel live(new_client, router);
//   live.Start(settings, display_name, client, loaded_default);
//   live.Switch("fast");            // then save "default_model" if asked
//   auto d = live.RouteTurn(req);   // each turn of a runtime on "auto"
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "conversation/chat.h"
#include "conversation/session.h"
#include "session/models.h"

namespace pelkaris::session {

// What the chat shows while "auto" has routed a turn: this, then the model.
inline constexpr std::string_view kRoutedPrefix = "auto → ";

// A client for a session whose model could not be resolved: it refuses
// every request, so no prompt leaves for an endpoint the user never chose.
std::shared_ptr<conversation::ChatClient> RefusingClient(std::string why);

// The live settings' active model; when it does not resolve, a warning and
// a stand-in with the configured id and endpoint, whose client refuses
// every request.
struct StartModel {
  config::ResolvedModel Model;
  std::string Unresolved;  // why the name did not resolve; "" when it did
};
StartModel FindActiveModel(const config::Config& cfg, int warn_fd);
// A resumed session keeps the model it was using, when it still exists.
void TakeSessionModel(const config::Config& cfg, const conversation::Session& s, StartModel& active);

// One request of its own to the model in use, outside any turn.
using SideRequest = std::function<base::Result<std::string>(const base::Context&)>;

class LiveModel {
 public:
  LiveModel(ClientFactory new_client, ModelRouter router)
      : new_client_(std::move(new_client)), router_(std::move(router)) {}
  LiveModel(const LiveModel&) = delete;
  LiveModel& operator=(const LiveModel&) = delete;

  // `loaded_default`: default_model of the files as loaded, which a reload
  // compares with to see whether the user changed it.
  void Start(config::Config settings, std::string display, std::shared_ptr<conversation::ChatClient> client,
             std::string loaded_default);

  config::Config Settings();
  // Changes the settings under the lock.
  void Edit(const std::function<void(config::Config&)>& edit);
  // The record itself, for the chat's commands, which change it on the
  // chat's loop while no turn runs.
  config::Config* Unguarded() { return &cfg_; }

  std::string DisplayName();
  // The name a session records: "auto" while routing, else the display name.
  std::string ModelName();
  // The display name and the provider's model id, read together.
  std::pair<std::string, std::string> ActiveModel();
  std::shared_ptr<conversation::ChatClient> Client();

  // A client for `m`, which becomes the one in use; a refusing one when
  // none can be made.
  void Apply(const config::ResolvedModel& m);
  // A configured model by name, or "auto". Nothing changes on an error.
  base::Status Switch(const std::string& name);
  // The models, credentials and auto pool of `fresh` (the files loaded
  // again) in place of the live ones; the model follows a changed default,
  // else stays, else falls back to the new default. The text says what
  // changed ("" for nothing).
  base::Result<std::string> Reload(const config::Config& fresh);

  // A turn's model: the one in use, or on "auto" the router's pick, which
  // becomes the one in use and is shown behind kRoutedPrefix.
  base::Result<agent::RouteDecision> RouteTurn(const agent::RouteRequest& in);
  // RouteTurn as a runtime asks it; the object must outlive the runtime.
  RouteCallback TurnRouter() {
    return [this](const agent::RouteRequest& in) { return RouteTurn(in); };
  }
  // The chat's tool-call judge of approval mode "auto" for a runtime made
  // now: it keeps the client of this moment and reads the model id at each
  // call, in `cwd`.
  std::function<base::Result<agent::ReviewerAnswer>(const base::Context&, const agent::ReviewerRequest&)> Judge(
      std::string cwd);

  // Side requests to the model in use, each with the client and model of
  // the moment it was made.
  base::Result<std::string> Summarize(const base::Context& ctx, std::string_view transcript);
  SideRequest AboutSession(const std::string& first, const std::string& second);
  SideRequest OneLine(const std::string& text);

 private:
  ClientFactory new_client_;
  ModelRouter router_;
  std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<conversation::ChatClient> client_;
  std::string display_;
  std::string loaded_default_;
};

}  // namespace pelkaris::session
