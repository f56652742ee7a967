/*
 * Turns the answers of the setup screen into a model configuration, first as a trial in memory and
 * then in the settings file. RunFirstRunSetup hands TestSetupEndpoint to the screen, and both
 * build their configuration through ApplyAnswers, so the tested and the saved model follow the
 * same rules. The trial starts from an empty configuration, while the save adds the answers to
 * whatever the file already holds.
 */
#include "cli/first_run.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/file_lock.h"
#include "base/strings.h"
#include "cli/entry.h"
#include "config/load.h"
#include "config/models.h"
#include "providers/factory/factory.h"
#include "providers/setup.h"

namespace pelkaris::cli {
namespace {

// A short or failed write is ignored. The "!" is needed because GCC still warns about an unused
// result behind a plain void cast.
void WriteFd(int fd, std::string_view text) { (void)!::write(fd, text.data(), text.size()); }

// The pointer goes into the provider list itself, so that list has to outlive this call. Null
// means an unknown id, which KindOf reports as kInvalid.
const providers::ProviderKind* KindByID(const std::string& id) {
  for (const auto& k : providers::ProviderKinds())
    if (k.ID == id) return &k;
  return nullptr;
}

// "host:port" or a URL, as OLLAMA_HOST is written, as an endpoint.
std::string OllamaEndpoint(std::string host) {
  host = std::string(base::TrimSpace(host));
  if (host.empty()) return {};
  if (host.find("://") == std::string::npos) host = "http://" + host;
  // Slashes go before the suffix test, so "box:11434/v1/" does not end up with "/v1" twice, and
  // "box:11434/" ends in ":11434/v1".
  host = config::TrimTrailingSlashes(host);
  if (!host.ends_with("/v1")) host += "/v1";
  return host;
}

// The kind behind the answers, with the address the screen used.
base::Result<providers::ProviderKind> KindOf(const screens::SetupAnswers& a) {
  const providers::ProviderKind* k = KindByID(a.preset.id);
  if (!k) return base::Fail(fmt::format("unknown provider \"{}\"", a.preset.id), base::codes::kInvalid);
  // A copy, so that the address below changes this one answer and not the shared provider list.
  providers::ProviderKind kind = *k;
  if (!a.preset.base_url.empty()) kind.DefaultEndpoint = a.preset.base_url;
  return kind;
}

base::Status ApplyAnswers(config::Config& cfg, const screens::SetupAnswers& a) {
  PK_ASSIGN(providers::ProviderKind kind, KindOf(a));
  return providers::NormalizeEndpoint(cfg, kind, a.api_key, a.endpoint, a.model);
}

}  // namespace

std::vector<screens::SetupPreset> SetupPresets() {
  std::vector<screens::SetupPreset> out;
  const std::string ollama = OllamaEndpoint(base::Getenv("OLLAMA_HOST"));
  for (const auto& k : providers::ProviderKinds()) {
    screens::SetupPreset p;
    p.id = k.ID;
    p.label = k.DisplayName;
    p.description = k.Description;
    p.base_url = k.ID == "ollama" && !ollama.empty() ? ollama : k.DefaultEndpoint;
    p.key_hint = k.KeyHint;
    // Whether a key may be left out is read from the hint text, so a provider's hint must stay
    // equal to this constant to keep its key optional.
    p.key_optional = k.KeyHint == providers::kOptionalKeyHint;
    for (const auto& m : k.Presets) p.models.push_back({m.Name, m.Model, m.Tier});
    // A server the user names may say which models it has; when it does
    // not, the model is typed.
    p.list_models = k.ListsModels || k.NeedsEndpoint();
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<screens::SetupOutcome> RunSetupProgram(const screens::SetupTestFn& test) {
  auto list = [](const std::string& url) { return providers::ListProviderModels(base::Context(), url); };
  return screens::RunSetupScreen(SetupPresets(), list, test);
}

std::string FormatModelList(const config::Config& cfg) {
  std::vector<std::string> parts;
  for (const auto& [name, e] : cfg.Models) parts.push_back(fmt::format("{} ({})", name, config::ModelTierFor(name, e)));
  return base::Join(parts, ", ");
}

base::Status TestSetupEndpoint(const screens::SetupAnswers& answers) {
  config::Config cfg = config::EmptyConfig();
  PK_TRY(ApplyAnswers(cfg, answers));
  // Must precede the begin() below, which has no element to give when the map is empty.
  if (cfg.Models.empty()) return base::Fail("the answers configure no model", base::codes::kInvalid);
  const std::string& name = cfg.Models.begin()->first;
  PK_ASSIGN(config::ResolvedModel rm, cfg.ResolveModel(name));
  auto client = providers::factory::NewChatClient(rm);
  auto st = providers::TestEndpoint(base::Context(), *client, rm.Model);
  if (st) return {};
  // The failure is shown on the screen: a key a server echoes back never is.
  std::string text = st.error().message();
  // Trimmed, because a key pasted with blanks around it would not match the text in the error. The
  // empty case is skipped, as there is nothing to mask.
  std::string key(base::TrimSpace(answers.api_key));
  if (!key.empty()) text = base::ReplaceAll(text, key, "***");
  return base::Fail(base::Error(text, st.error().code()));
}

base::Status RunFirstRunSetup(const SetupScreenFn& screen, const config::HomePaths& paths, int out_fd) {
  PK_ASSIGN(screens::SetupOutcome outcome, screen(TestSetupEndpoint));
  if (!outcome.completed) {
    WriteFd(out_fd, "Setup cancelled; nothing was saved. Run pelkaris again to set up a model.\n");
    return base::Fail(ErrQuitRequested());
  }
  std::string path = config::ConfigFilePath(paths.Home);
  // Taken after the screen has closed, so no lock is held while the user types. It lasts until the
  // function returns and so covers read, change and save as one step.
  PK_ASSIGN(base::FileLock lock, base::LockFileFor(path));
  // Read under the lock held here; a missing file is made by the save below.
  PK_ASSIGN(config::Config cfg, config::LoadConfigFile(path, false));
  PK_TRY(ApplyAnswers(cfg, outcome.answers));
  if (auto st = config::SaveConfig(path, cfg); !st)
    return base::Fail(std::move(st.error()).Wrap("save the model setup"));
  // Lists the models of the whole file, including those that were there before this setup.
  WriteFd(out_fd, fmt::format("Set up {}; models: {} (saved in {})\n", outcome.answers.preset.label,
                              FormatModelList(cfg), path));
  return {};
}

}  // namespace pelkaris::cli
