// `pelkaris model …`: list, create, edit, delete, use and optimize.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

#include "base/json_writer.h"
#include "cli/manage.h"
#include "config/codec.h"
#include "config/load.h"
#include "config/merge.h"
#include "config/models.h"

namespace pelkaris::cli {
namespace {

// An empty or blank value counts as not given, so "--tier=" yields nothing. It is used for
// settings that cannot be emptied this way.
std::optional<std::string> OptionalTrimmedValue(const ManageArgs& a, std::string_view key) {
  if (!a.Has(key)) return std::nullopt;
  std::string v(base::TrimSpace(a.Value(key)));
  if (v.empty()) return std::nullopt;
  return v;
}

// Present with its text, or present and empty when written without a value.
std::optional<std::string> ClearableValue(const ManageArgs& a, std::string_view key) {
  // The text is passed on untrimmed. "--reasoning low" gives "low", while "--reasoning=" and a
  // bare "--reasoning" both give an empty string; only an option that was left out gives nothing.
  if (a.Has(key)) return a.Value(key);
  if (a.HasSwitch(key)) return std::string();
  return std::nullopt;
}

// An emptied price is a price of 0.
std::optional<std::string> PriceValue(const ManageArgs& a, std::string_view key) {
  // Keeps the difference between an option left out, which stays nothing, and one given empty or
  // blank, which becomes "0".
  auto v = ClearableValue(a, key);
  if (v && base::TrimSpace(*v).empty()) return std::string("0");
  return v;
}

// Collects the optional settings that create and edit share. Endpoint, model id and credential are
// left out because create fills those in itself. Values are still text here; ParseModelSpec gets
// them next and may refuse them.
config::ModelSettings ModelSettingsFromArgs(const ManageArgs& a) {
  config::ModelSettings s;
  s.Tier = OptionalTrimmedValue(a, "tier");
  s.API = OptionalTrimmedValue(a, "api");
  s.ToolCalls = OptionalTrimmedValue(a, "tool-calls");
  s.ContextWindow = ClearableValue(a, "context-window");
  s.MaxOutputTokens = ClearableValue(a, "max-output");
  s.Temperature = ClearableValue(a, "temperature");
  s.ReasoningEffort = ClearableValue(a, "reasoning");
  s.InputPrice = PriceValue(a, "price-in");
  s.OutputPrice = PriceValue(a, "price-out");
  s.CachedInputPrice = PriceValue(a, "price-cached");
  return s;
}

// The settings for an edit. A blank endpoint or model id counts as not given, but an empty
// credential is passed on as empty, so an edit can take the credential away.
config::ModelSettings ModelPatchFromArgs(const ManageArgs& a) {
  config::ModelSettings s = ModelSettingsFromArgs(a);
  s.Endpoint = OptionalTrimmedValue(a, "endpoint");
  s.Model = OptionalTrimmedValue(a, "model");
  s.Credential = ClearableValue(a, "credential");
  return s;
}

// Gives one line for each setting that has a value; a model with none of them gives an empty list.
std::vector<std::string> ModelDetailLines(const config::ModelEntry& e) {
  std::vector<std::string> out;
  if (e.ContextWindow > 0) out.push_back(fmt::format("context window: {} tokens", e.ContextWindow));
  if (e.MaxOutputTokens > 0) out.push_back(fmt::format("max output: {} tokens", e.MaxOutputTokens));
  // Temperature is tested for being set, not for being above 0, because 0 is a valid temperature
  // and has to be shown.
  if (e.Temperature) out.push_back("temperature: " + base::FormatNumber(*e.Temperature));
  if (!e.ReasoningEffort.empty()) out.push_back("reasoning effort: " + e.ReasoningEffort);
  // A price whose parts are all zero is treated like no price. The cached part is added only above
  // 0.
  if (e.Price && !e.Price->IsZero()) {
    std::string line = fmt::format("price: ${} in, ${} out per million tokens", base::FormatNumber(e.Price->Input),
                                   base::FormatNumber(e.Price->Output));
    if (e.Price->CachedInput > 0) line += fmt::format(", ${} cached", base::FormatNumber(e.Price->CachedInput));
    out.push_back(line);
  }
  return out;
}

base::Status List(std::string_view cwd, ManageIO& io, const config::HomePaths& paths) {
  // Shows the merged settings, so models from the user's file and the project's file appear in one
  // list.
  PK_ASSIGN(config::Config cfg, config::LoadMergedConfig(paths, cwd, config::ProjectTrust::kNotAsked));
  std::string active = cfg.ActiveDisplayName();
  const bool is_auto = config::IsAutoModel(active);
  std::string mode = cfg.Auto.OptimizeFor.empty() ? "not set" : cfg.Auto.OptimizeFor;
  if (is_auto)
    io.Out(fmt::format("Active: Auto (the router picks a model per request; optimize for: {})\n", mode));
  else
    io.Out(fmt::format("Models (* active; Auto would optimize for: {})\n", mode));
  if (cfg.Models.empty()) {
    io.Out("No models configured. Create one: pelkaris model create --name NAME --endpoint URL --model ID\n");
    return {};
  }
  // The map iterates in byte order of the names.
  for (const auto& [name, e] : cfg.Models) {
    // With Auto active no model gets the star, as the router chooses for each request.
    std::string marker = !is_auto && name == active ? "*" : " ";
    std::string cred = e.Credential.empty() ? "-" : e.Credential;
    io.Out(fmt::format("{} {}  {}  model={}  api={}  tier={}  credential={}\n", marker, name, e.Endpoint, e.Model,
                       config::EffectiveAPIStyle(e.API, e.Endpoint), config::ModelTierFor(name, e), cred));
    for (const auto& d : ModelDetailLines(e)) io.Out(fmt::format("    {}\n", d));
  }
  return {};
}

void WarnMissingCredential(std::string_view credential, std::string_view cwd, ManageIO& io,
                           const config::HomePaths& paths) {
  // No credential is a valid choice, so there is nothing to warn about.
  if (credential.empty()) return;
  // Looks into both files, since a model in one may use a credential from the other. The callers
  // still hold the lock on the file they saved, so this uses the load that takes no lock. A file
  // that fails to load is passed over.
  for (auto scope : {kScopeUser, kScopeProject}) {
    auto f = LoadScopeConfig(scope, cwd, paths);
    if (f && f->Config.Credentials.count(std::string(credential))) return;
  }
  io.Err(fmt::format("warning: credential \"{}\" does not exist yet; create it with: pelkaris credential create "
                     "--name {} --type bearer\n",
                     credential, credential));
}

// Lists the known names as a help for typing; the answer is not checked against them.
std::string CredentialQuestion(const config::Config& cfg) {
  auto names = CredentialNames(cfg);
  if (names.empty()) return "Credential name (empty for none): ";
  return "Credential name (" + base::Join(names, ", ") + "; empty for none): ";
}

// Takes each value from its option and asks only for those left out. All questions come before the
// lock is taken, so a user who is slow to answer holds up no other writer.
base::Status Create(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                    const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, DefaultScope(cwd)));
  PK_TRY(CheckOptions(a, "model create", {"name", "endpoint", "model", "credential", "tier", "api", "tool-calls", "context-window", "max-output", "temperature", "reasoning", "price-in", "price-out", "price-cached"}, 1));
  // --name wins over the positional word, and the question is the last resort.
  std::string name(base::TrimSpace(a.Value("name")));
  if (name.empty()) name = base::TrimSpace(a.Name);
  if (name.empty()) {
    PK_ASSIGN(name, io.PromptLine("Model name: "));
  }
  if (name.empty()) return base::Fail("a model needs a name", "usage");
  std::string endpoint = a.Value("endpoint");
  // Has is true for an empty value too, so "--endpoint=" is taken as given and no question
  // follows.
  if (!a.Has("endpoint")) {
    PK_ASSIGN(endpoint, io.PromptLine("Endpoint URL: "));
  }
  std::string model = a.Value("model");
  if (!a.Has("model")) {
    PK_ASSIGN(model, io.PromptLine("Provider model id: "));
  }
  std::string credential;
  // A bare "--credential" also counts as an answer and means none.
  if (a.Has("credential") || a.HasSwitch("credential")) {
    credential = a.Value("credential");
  } else {
    // This early load only supplies names for the question. If it fails, the question simply lists
    // none, and the load under the lock below reports the error.
    auto f = LoadScopeConfig(a.Scope, cwd, paths);
    PK_ASSIGN(credential, io.PromptLine(CredentialQuestion(f ? f->Config : FreshConfig())));
  }

  // The file is read afresh here, so the test for an existing name sees models that were added
  // while the questions were open.
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  if (f.Config.Models.count(name))
    return base::Fail(fmt::format("model \"{}\" already exists in {}", name, f.Path), base::codes::kExists);
  config::ModelEntry e;
  e.Endpoint = config::TrimTrailingSlashes(base::TrimSpace(endpoint));
  e.Model = std::string(base::TrimSpace(model));
  e.Credential = std::string(base::TrimSpace(credential));
  // An invalid setting ends the command here, before anything is saved.
  PK_TRY(config::ParseModelSpec(e, ModelSettingsFromArgs(a)));
  // A new settings file names "auto" before it has any model to route to;
  // the first model of such a file becomes the default as into an empty one.
  const bool auto_without_models = config::IsAutoModel(f.Config.DefaultModel) && f.Config.Models.empty();
  // Adding the model makes Models non-empty, so auto_without_models has to be worked out before
  // this line.
  f.Config.Models[name] = e;
  // In a file with no models and the default "auto", creating "fast" makes "fast" the default.
  // Creating "big" after it leaves "fast" in place.
  if (f.Config.DefaultModel.empty() || auto_without_models) f.Config.DefaultModel = name;
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Model \"{}\" saved in {}\n", name, f.Path));
  WarnMissingCredential(e.Credential, cwd, io, paths);
  return {};
}

// Changes an existing model in the file that holds it. Options left out are passed on as not
// given, and the entry keeps its name.
base::Status Edit(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                  const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, DefaultScope(cwd)));
  PK_TRY(CheckOptions(a, "model edit", {"name", "endpoint", "model", "credential", "interactive", "tier", "api", "tool-calls", "context-window", "max-output", "temperature", "reasoning", "price-in", "price-out", "price-cached"}, 1));
  std::string name(base::TrimSpace(a.Name));
  // Here the positional word comes before --name, the other way round than in create. --name only
  // says which model is meant and does not rename it.
  if (name.empty()) name = base::TrimSpace(a.Value("name"));
  if (name.empty()) return base::Fail("model edit: name the model to edit", "usage");
  // Without a scope flag, the project's file is chosen if it has the model, then the user's. The
  // lookup below is still needed: a given scope may lack the model, and the first look was made
  // without the lock.
  a.Scope = ScopeHolding(a, cwd, paths, [&](const config::Config& c) { return c.Models.count(name) > 0; });
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  auto it = f.Config.Models.find(name);
  if (it == f.Config.Models.end())
    return base::Fail(fmt::format("model \"{}\" is not in {}", name, f.Path), base::codes::kNotFound);
  if (WantsInteractiveForm(io, a)) {
    if (!io.asker()) io.Out(fmt::format("Editing model \"{}\" ({})\n", name, f.Path));
    // The answers are written into a, so ModelPatchFromArgs below reads them just like options
    // from the command line. The file's lock stays held while the form is open.
    PK_TRY(PromptFormFields(io, ModelFormFields(CredentialNames(f.Config), it->second), a));
  }
  // The changes are made on a copy, and the entry is replaced only after ParseModelSpec has
  // accepted all of them.
  config::ModelEntry e = it->second;
  PK_TRY(config::ParseModelSpec(e, ModelPatchFromArgs(a)));
  it->second = e;
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Model \"{}\" updated in {}\n", name, f.Path));
  WarnMissingCredential(e.Credential, cwd, io, paths);
  return {};
}

base::Status Delete(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                    const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, DefaultScope(cwd)));
  PK_TRY(CheckOptions(a, "model delete", {}, 1));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail("model delete: name the model to delete", "usage");
  a.Scope = ScopeHolding(a, cwd, paths, [&](const config::Config& c) { return c.Models.count(name) > 0; });
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  // erase returns the number of entries removed, so 0 means that the name is not in this file.
  if (!f.Config.Models.erase(name))
    return base::Fail(fmt::format("model \"{}\" is not in {}", name, f.Path), base::codes::kNotFound);
  // The default must not name a model that is gone. The first remaining name in byte order takes
  // over: with "a", "b" and "c", deleting the default "b" makes "a" the default. Without any
  // models left it stays empty. Only this file's default is looked at.
  if (f.Config.DefaultModel == name) {
    f.Config.DefaultModel.clear();
    if (!f.Config.Models.empty()) f.Config.DefaultModel = f.Config.Models.begin()->first;
  }
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Model \"{}\" deleted from {}\n", name, f.Path));
  return {};
}

base::Status Use(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                 const config::HomePaths& paths) {
  // Starts from the user's scope, not from DefaultScope: the choice goes into the project's file
  // only when asked for, or when that file defines the model.
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, kScopeUser));
  PK_TRY(CheckOptions(a, "model use", {}, 1));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail("model use: name the model to use (or Auto)", "usage");
  if (config::IsAutoModel(name)) {
    PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
    // Models in this file are enough for Auto. Otherwise the merged settings decide, as the pool
    // may come from the other file.
    if (f.Config.Models.empty()) {
      PK_ASSIGN(config::Config merged, config::LoadMergedConfig(paths, cwd, config::ProjectTrust::kNotAsked));
      if (merged.AutoPoolNames().empty())
        return base::Fail("Auto needs models to choose from: create one with pelkaris model create", "usage");
    }
    f.Config.DefaultModel = "auto";
    // A mode that was chosen earlier is kept; only an empty one becomes balance.
    if (f.Config.Auto.OptimizeFor.empty()) f.Config.Auto.OptimizeFor = std::string(config::optimize_modes::kBalance);
    PK_TRY(SaveScopeFile(f));
    io.Out(fmt::format("Active model: Auto (optimize for {}) in {}\n", f.Config.Auto.OptimizeFor, f.Path));
    return {};
  }
  // The name is checked against the merged settings, so a model from either file can be used.
  PK_ASSIGN(config::Config merged, config::LoadMergedConfig(paths, cwd, config::ProjectTrust::kNotAsked));
  if (!merged.Models.count(name))
    return base::Fail(fmt::format("model \"{}\" is not configured", name), base::codes::kNotFound);
  std::string scope = a.Scope;
  if (!a.ScopeGiven) {
    scope = std::string(kScopeUser);
    auto proj = LoadScopeConfig(kScopeProject, cwd, paths);
    // Keeps the choice beside the model's definition: a model in the project's file becomes that
    // file's default and leaves the user's alone. With a scope flag this search is skipped and the
    // flag decides.
    if (proj && proj->Config.Models.count(name)) scope = std::string(kScopeProject);
  }
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(scope, cwd, paths));
  f.Config.DefaultModel = name;
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Active model: \"{}\" in {}\n", name, f.Path));
  return {};
}

base::Status Optimize(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                      const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, kScopeUser));
  PK_TRY(CheckOptions(a, "model optimize", {"for"}, 1));
  std::string mode(base::TrimSpace(a.Name));
  // The mode may also be written as "--for cost"; the positional word wins if both are given.
  if (mode.empty()) mode = base::TrimSpace(a.Value("for"));
  if (mode.empty()) return base::Fail("model optimize: give cost, balance or intelligence", "usage");
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  f.Config.Auto.OptimizeFor = config::NormalizeOptimizeMode(mode);
  PK_TRY(SaveScopeFile(f));
  // Prints the mode as it was stored after normalizing, which may differ from the word typed.
  io.Out(fmt::format("Auto optimizes for {} ({})\n", f.Config.Auto.OptimizeFor, f.Path));
  return {};
}

}  // namespace

base::Status ManageModels(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                          const config::HomePaths& paths) {
  if (words.empty()) return base::Fail("usage: pelkaris model list|create|edit|delete|use|optimize\n\n" + ManageHelpText(), "usage");
  const std::string& sub = words.front();
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // Handled here because a help flag in place of the sub-command never reaches ParseManageArgs.
  if (sub == "-h" || sub == "--help") return base::Fail(ManageHelpText(), kHelpCode);
  if (sub == "list" || sub == "ls") {
    // List takes no arguments, so the words are parsed only to answer a request for help and to
    // refuse anything extra.
    PK_ASSIGN(ManageArgs a, ParseManageArgs(rest, kScopeUser));
    PK_TRY(CheckOptions(a, "model list", {}, 0));
    return List(cwd, io, paths);
  }
  if (sub == "create") return Create(rest, cwd, io, paths);
  if (sub == "edit") return Edit(rest, cwd, io, paths);
  if (sub == "delete" || sub == "rm") return Delete(rest, cwd, io, paths);
  if (sub == "use") return Use(rest, cwd, io, paths);
  if (sub == "optimize") return Optimize(rest, cwd, io, paths);
  return base::Fail(fmt::format("unknown model command \"{}\"\n\n{}", sub, ManageHelpText()), "usage");
}

}  // namespace pelkaris::cli
