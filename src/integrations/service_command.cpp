// `pelkaris service`: the registry of this run over the home folder and the
// user's web_search_url, driven by RunServiceCommand.
#include <fmt/format.h>

#include "config/home_paths.h"
#include "config/load.h"
#include "base/fs.h"
#include "base/secrets.h"
#include "platform/signals.h"
#include "integrations/searxng.h"
#include "integrations/service.h"

namespace pelkaris::integrations {

int ServiceCommand(const std::vector<std::string>& args, int out_fd, int err_fd) {
  auto fail = [&](const base::Error& e) {
    (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris service: {}\n", e.message()));
    return 1;
  };
  auto home = config::HomeDir();
  if (!home) return fail(home.error());
  config::HomePaths paths = config::NewHomePaths(*home);
  // Read only: a status listing must not create a configuration file.
  auto cfg = config::LoadConfigFile(paths.ConfigFile, false);
  if (!cfg) return fail(cfg.error());
  auto registry = NewServiceRegistry(paths, cfg->WebSearchURL);

  base::Context ctx = base::Context().WithCancel();
  platform::SignalCancel signals(ctx);
  auto st = RunServiceCommand(ctx, *registry, args, [&](std::string_view text) {
    (void)base::WriteAll(out_fd, text);
  });
  if (!st) return fail(st.error());
  return 0;
}

}  // namespace pelkaris::integrations
