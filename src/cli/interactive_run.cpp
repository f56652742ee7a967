#include <memory>

#include "cli/interactive.h"
#include "integrations/searxng.h"
#include "integrations/service.h"

namespace pelkaris::cli {

base::Status RunInteractive(const CliOptions& opts, const StartupState& state, const ChatRunner& chat) {
  // The chat draws on and reads from a terminal; over pipes it would wait
  // for keys that never come.
  if (!state.Terminal)
    return base::Fail(
        "the interactive session needs a terminal for its input and output; use pelkaris run for a headless "
        "turn (pelkaris run --help)",
        "no_terminal");
  InteractiveDeps deps;
  deps.NewClient = ProgramClientFactory();
  deps.Router = ProgramModelRouter();
  deps.ResumeNotice = !chat;
  const std::string web_search = state.Config.WebSearch;
  PK_ASSIGN(auto session, AssembleInteractive(opts, state, deps));
  // The local search sidecar starts in the background; it is stopped
  // before the log closes, so it never writes to a closed log.
  if (integrations::AutostartWanted(web_search)) {
    auto autostart = std::make_shared<integrations::SidecarAutostart>();
    std::shared_ptr<integrations::ServiceRegistry> services = session->Env()->services;
    if (!services) services = integrations::NewServiceRegistry(session->Paths(), state.Config.WebSearchURL);
    autostart->Start(std::move(services), integrations::ProgramAutostartLog());
    session->OnClose([autostart] { autostart->Stop(); });
  }
  base::Status result = chat ? chat(*session, opts) : base::Status{};
  session->Shutdown();
  return result;
}

}  // namespace pelkaris::cli
