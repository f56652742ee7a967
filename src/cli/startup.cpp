#include "cli/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/context.h"
#include "base/secrets.h"
#include "cli/first_run.h"
#include "cli/manage.h"
#include "cli/trust_gate.h"
#include "config/bootstrap.h"
#include "config/credentials.h"
#include "config/merge.h"
#include "conversation/store.h"
#include "extensions/plugins/contents.h"
#include "providers/network/report.h"
#include "providers/network/settings.h"
#include "screens/session_browser.h"
#include "views/session_list.h"

namespace pelkaris::cli {
namespace {

void WriteFd(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

base::Status Missing(std::string_view command) {
  return base::Fail(fmt::format("pelkaris {} is not part of this build", command), "missing");
}

base::Result<int> RunBranch(const BranchCommand& cmd, std::string_view name, const std::vector<std::string>& args,
                            const StartupIO& io) {
  if (!cmd) return base::Fail(Missing(name).error());
  return cmd(args, io.out_fd, io.err_fd);
}

}  // namespace

void RegisterCredentialSecrets(const config::Config& cfg) { config::RegisterCredentialSecrets(cfg.Credentials); }

base::Status NetworkCommand(const config::HomePaths& paths, const std::string& cwd, int out_fd) {
  // A report only: no trust question, so the project file stays out.
  PK_ASSIGN(config::Config cfg, config::LoadMergedConfig(paths, cwd, config::ProjectTrust::kRestricted));
  std::map<std::string, std::string> endpoints;
  for (const auto& [name, e] : cfg.Models) {
    auto rm = cfg.ResolveModel(name);
    if (rm && !rm->Endpoint.empty()) endpoints[name] = rm->Endpoint;
  }
  auto results = providers::network::ProbeEndpoints(base::Context(), endpoints);
  WriteFd(out_fd, providers::network::PrintNetworkReport(providers::network::CurrentNetworkInfo(), results) + "\n");
  return {};
}

base::Result<int> RunStartup(const CliOptions& opts, const StartupIO& io, const Branches& branches) {
  // The importer reads and writes the configuration file as JSON and must
  // be able to take back an import that left a file nothing else can load:
  // it runs before the start-up loads that file.
  if (opts.ImportArgs) return RunBranch(branches.Import, "import", *opts.ImportArgs, io);
  // Home folders, the network transport and the working folder.
  PK_ASSIGN(config::BootstrapResult boot, config::Bootstrap(providers::network::ConfigureHTTPTransport));
  const config::HomePaths& paths = boot.Paths;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return base::Fail("working folder: " + ec.message(), base::codes::kIo);

  // Settings commands and the other branches.
  if (opts.ManagementCommandLine) {
    ManageIO mio(io.in_fd, io.out_fd, io.err_fd);
    auto st = CredentialCommand(*opts.ManagementCommandLine, cwd, mio, paths);
    if (!st && st.error().Is(kHelpCode)) {
      WriteFd(io.out_fd, st.error().message());
      return 0;
    }
    // An option no sub-command reads is refused as pelkaris run refuses
    // one.
    if (!st && st.error().Is(kUnknownOptionCode)) {
      WriteFd(io.err_fd, "pelkaris: " + st.error().message() + "\n");
      return 2;
    }
    PK_TRY(std::move(st));
    return 0;
  }
  if (opts.PluginArgs) return RunBranch(branches.Plugin, "plugin", *opts.PluginArgs, io);
  if (opts.Network) {
    PK_TRY(NetworkCommand(paths, cwd, io.out_fd));
    return 0;
  }
  if (opts.InstallArgs) return RunBranch(branches.Install, "install", *opts.InstallArgs, io);
  // The service command asks no trust question and runs no setup.
  if (opts.ServiceArgs) return RunBranch(branches.Service, "service", *opts.ServiceArgs, io);

  // Folder trust, before the project file is read.
  PK_ASSIGN(config::ProjectTrust trust, FolderTrustGate(cwd, io.interactive, RunFolderTrustPrompt, io.err_fd, paths));

  // Merged configuration, with the enabled plugins' hooks and MCP servers.
  const auto plugins = extensions::plugins::ConfigPluginCollector();
  PK_ASSIGN(config::Config cfg, config::LoadMergedConfig(paths, cwd, trust, plugins));

  // First-run setup, on a terminal only.
  if (cfg.Models.empty() && cfg.BaseURL.empty() && cfg.Model.empty() && io.interactive) {
    PK_TRY(RunFirstRunSetup(RunSetupProgram, paths, io.out_fd));
    PK_ASSIGN(cfg, config::LoadMergedConfig(paths, cwd, trust, plugins));
  }

  // Secrets never shown, and what loading warned about.
  RegisterCredentialSecrets(cfg);
  for (const auto& w : cfg.LoadErrors) WriteFd(io.err_fd, "pelkaris: warning: " + w.message() + "\n");
  for (const auto& note : base::TakeUnregisteredSecretNotes()) WriteFd(io.err_fd, "pelkaris: warning: " + note + "\n");

  // The session list: a table when piped, else the browser, whose
  // choice is resumed.
  CliOptions run_opts = opts;
  if (opts.List) {
    conversation::SessionStore store;
    store.Dir = paths.SessionsDir;
    if (!io.interactive) {
      PK_ASSIGN(auto sessions, store.List());
      WriteFd(io.out_fd, views::FormatSessionList(sessions, 50));
      return 0;
    }
    PK_ASSIGN(screens::ResumeResult chosen, screens::RunResumeProgram(store, cwd));
    if (chosen.cancelled || chosen.id.empty()) return 0;
    run_opts.ResumeID = chosen.id;
  }

  // The interactive session.
  if (!branches.Interactive)
    return base::Fail(
        "the interactive session is not part of this build; use pelkaris run for a headless turn "
        "(pelkaris run --help)",
        "missing");
  StartupState state{paths, cwd, std::move(cfg), trust, io.interactive};
  PK_TRY(branches.Interactive(run_opts, state));
  return 0;
}

}  // namespace pelkaris::cli
