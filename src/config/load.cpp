/*
 * Loads the configuration file into a normalised record and writes changes back without disturbing
 * the rest of the file. Reads go through ReadState, which decodes over the defaults, migrates
 * single-model settings and normalises. Writes go through SaveChanges, which reads the file again,
 * compares two records key by key and replaces just the keys that differ. UpdateConfig and the
 * creating path of LoadConfigFile hold the file's lock across reading and writing; SaveConfig and
 * SaveConfigChanges take no lock themselves.
 */
#include "config/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <set>

#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/decode_util.h"
#include "config/models.h"
#include "config/settings.h"

namespace pelkaris::config {

using base::Json;

namespace {

// The file keys in the order a saved file lists them.
constexpr std::string_view kFileKeys[] = {
    "default_model", "models", "credentials", "auto", "provider", "base_url", "api_key_env", "model", "stream",
    "approval_mode", "work_mode", "max_turns", "web_search", "web_search_url", "web_fetch", "web_crawl",
    "auto_compact", "context_limit_tokens", "auto_compact_at", "auto_memory_enabled", "completion_review",
    "firecrawl", "brave", "effort", "network", "attribution", "mcpServers", "hooks", "cross_session_inbound",
    "notifications", "sandbox", "footer", "env"};

// Ignores case, as decoding does, so a member spelled "Max_Turns" counts as known and is not
// copied a second time as an unknown one when saving.
bool IsFileKey(std::string_view k) {
  for (auto known : kFileKeys)
    if (base::EqualFold(known, k)) return true;
  return false;
}

// The state of one file on disk.
struct FileState {
  // False means the record holds defaults alone, which SaveChanges and the loaders use to tell
  // creating a file from changing one.
  bool exists = false;
  Json raw;  // the parsed top-level object (empty object for "null")
  Config record;
  bool migrated = false;
};

base::Error LoadError(std::string_view path, base::Error cause) {
  return std::move(cause).Wrap(fmt::format("load config {}", path));
}

// Reads, decodes, migrates and normalises one file. A missing file is not
// an error (exists stays false and record holds the defaults).
base::Result<FileState> ReadState(std::string_view path) {
  FileState st;
  // Defaults go in first and decoding overlays them, so a key the file leaves out keeps its
  // default.
  st.record = DefaultConfig();
  st.record.Path = std::string(path);
  auto text = base::ReadFile(std::string(path));
  if (!text) {
    if (text.error().Is(base::codes::kNotFound)) {
      st.record = NormalizeConfig(std::move(st.record));
      st.raw = Json::object();
      return st;
    }
    return std::unexpected(LoadError(path, text.error()));
  }
  st.exists = true;
  auto parsed = base::ParseJson(*text);
  // The parser's quoted input is stripped because this file may hold credentials.
  if (!parsed) return std::unexpected(LoadError(path, detail::ParseErrorWithoutText(parsed.error())));
  if (parsed->is_null()) *parsed = Json::object();
  if (!parsed->is_object())
    return std::unexpected(LoadError(path, base::Error("expected a JSON object", std::string(base::codes::kInvalid))));
  if (auto d = DecodeConfig(*parsed, st.record); !d) return std::unexpected(LoadError(path, d.error()));
  st.record.Path = std::string(path);
  // Only a file without "models" that names a model or an endpoint is migrated. The change stays
  // in memory; the file is rewritten when a later save finds "models" changed.
  if (!parsed->contains("models") && (parsed->contains("model") || parsed->contains("base_url"))) {
    st.record = MigrateLegacyModel(std::move(st.record));
    st.record.Path = std::string(path);
    st.migrated = true;
  }
  // Normalising comes after migration so that the active model is resolved against the entry
  // migration has just made.
  st.record = NormalizeConfig(std::move(st.record));
  st.raw = std::move(*parsed);
  return st;
}

// Writes the keys whose value differs between before and after into the
// file as it is now; every other member of the file stays as written.
base::Status SaveChanges(std::string_view path, const Config* before, const Config& after) {
  // The file is read afresh, not taken from the caller, so keys another writer changed since
  // before was loaded survive. If before and after differ in "effort" alone, a "max_turns" changed
  // on disk meanwhile is kept. With before null, the file's own record is the baseline.
  PK_ASSIGN(FileState now, ReadState(path));
  // With named models, the top-level "model" and "base_url" are worked out
  // from the default model when loading: never stored on their own (once
  // that model is deleted they would come back as a model nobody made).
  // What the file itself says stays as it is.
  auto has_models = [](const Json& enc) {
    const Json* models = base::Find(enc, "models");
    return models && models->is_object() && !models->empty();
  };
  // Both sides are normalised before comparing, so a value that normalising fills in does not look
  // like a change: a MaxTurns of 0 equals the default.
  Json enc_after = ConfigToJson(NormalizeConfig(after));
  Json enc_before = now.exists ? ConfigToJson(before ? NormalizeConfig(*before) : now.record) : Json::object();
  if (has_models(enc_after) || has_models(enc_before)) {
    for (Json* enc : {&enc_after, &enc_before})
      for (const char* k : {"model", "base_url"}) {
        // Both encodings get the same raw value, or both lose the key, so the comparison below
        // finds no difference in it.
        const Json* raw = now.exists ? FindFold(now.raw, k) : nullptr;
        if (raw) {
          (*enc)[k] = *raw;
        } else {
          enc->erase(k);
        }
      }
  }
  Json out = Json::object();
  if (!now.exists && !before) {
    out = std::move(enc_after);
  } else if (!now.exists) {
    // A new file holds what the caller changed and nothing else: defaults
    // written into it would win over the user's own settings.
    Json enc_was = ConfigToJson(NormalizeConfig(*before));
    for (auto k : kFileKeys) {
      std::string key(k);
      const Json* a = base::Find(enc_was, key);
      const Json* b = base::Find(enc_after, key);
      if (b && (!a || *a != *b)) out[key] = *b;
    }
    // Nothing differs from the baseline, so no file is created.
    if (out.empty()) return {};
  } else {
    std::set<std::string> changed;
    for (auto k : kFileKeys) {
      std::string key(k);
      const Json* a = base::Find(enc_before, key);
      const Json* b = base::Find(enc_after, key);
      // A key counts as changed when one side lacks it or the values differ. The second test can
      // dereference b because the first has already ruled out one side being null.
      if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) changed.insert(key);
    }
    // A file of the single-model era gets its migrated credential together
    // with the models that name it.
    bool file_has_models = FindFold(now.raw, "models") != nullptr;
    if (changed.count("models") && !file_has_models) {
      changed.insert("credentials");
      changed.insert("default_model");
      if (enc_after.contains("credentials"))
        base::LogInfo("config {}: storing the migrated model settings and their credential", path);
    }
    // Returning here leaves an unchanged file unwritten.
    if (changed.empty()) return {};
    for (auto k : kFileKeys) {
      std::string key(k);
      if (changed.count(key)) {
        // A changed key that the new record no longer has is left out, which removes it from the
        // file.
        if (const Json* v = base::Find(enc_after, key)) out[key] = *v;
        continue;
      }
      // Unchanged keys are copied from the raw text under the spelling the file uses, so defaults
      // and normalised forms do not leak into it.
      for (auto it = now.raw.begin(); it != now.raw.end(); ++it)
        if (base::EqualFold(it.key(), key)) out[it.key()] = it.value();
    }
    // Members this program does not know are carried over; without this loop a save would delete
    // them.
    for (auto it = now.raw.begin(); it != now.raw.end(); ++it)
      if (!IsFileKey(it.key())) out[it.key()] = it.value();
  }

  mode_t mode = 0644;
  if (now.exists) {
    struct stat sb {};
    // An existing file keeps its permission bits; 0777 masks off the file type. If stat fails,
    // 0644 remains.
    if (::stat(std::string(path).c_str(), &sb) == 0) mode = sb.st_mode & 0777;
  }
  const Json* creds = base::Find(out, "credentials");
  // Any stored credential overrides the mode above, even one the user had widened, so the file is
  // readable by its owner alone.
  if (creds && creds->is_object() && !creds->empty()) mode = 0600;
  if (auto st = base::WriteFileAtomic(std::string(path), EncodeConfigFile(out), mode, 0755); !st)
    return std::unexpected(std::move(st.error()).Wrap(fmt::format("save config {}", path)));
  return {};
}

}  // namespace

// Builds one named model entry from the old top-level settings. It does nothing when models exist
// or when neither endpoint nor model is set; if just one is set, the other gets its legacy
// default.
Config MigrateLegacyModel(Config cfg) {
  if (!cfg.Models.empty()) return cfg;
  std::string endpoint = TrimTrailingSlashes(cfg.BaseURL);
  if (endpoint.empty() && cfg.Model.empty()) return cfg;
  if (endpoint.empty()) endpoint = std::string(kDefaultEndpoint);
  std::string id = cfg.Model.empty() ? std::string(kLegacyDefaultModelId) : cfg.Model;
  std::string var = cfg.APIKeyEnv.empty() ? std::string(kLegacyKeyEnv) : cfg.APIKeyEnv;
  std::string key = base::Getenv(var);
  // The fallback variable is consulted when the configured or default one is unset or empty. With
  // no key at all, the entry is still made, with an empty credential name.
  if (key.empty()) key = base::Getenv(kLegacyKeyEnvFallback);
  std::string cred_name;
  if (!key.empty()) {
    cred_name = std::string(kMigratedName);
    cfg.Credentials[cred_name] = Credential{std::string(auth_types::kBearer), MustMarshalJSON(Json{{"token", key}})};
  }
  ModelEntry e;
  e.Endpoint = endpoint;
  e.Model = id;
  e.Credential = cred_name;
  cfg.Models[std::string(kMigratedName)] = std::move(e);
  if (cfg.DefaultModel.empty()) cfg.DefaultModel = "auto";
  cfg.Model = id;
  return cfg;
}

// Fills gaps and brings values to one spelling and range. It runs after each load and on both
// sides of a save comparison, so a new rule here also affects what counts as changed.
Config NormalizeConfig(Config c) {
  if (c.WebFetch.empty()) c.WebFetch = c.WebCrawl;
  if (c.Provider.empty()) c.Provider = std::string(kDefaultProvider);
  c.BaseURL = TrimTrailingSlashes(c.BaseURL);
  if (c.MaxTurns <= 0) c.MaxTurns = kDefaultMaxTurns;
  if (c.WebSearch.empty()) c.WebSearch = "auto";
  if (c.WebSearchURL.empty()) {
    c.WebSearchURL = std::string(kDefaultWebSearchURL);
  } else {
    c.WebSearchURL = TrimTrailingSlashes(c.WebSearchURL);
  }
  if (c.ContextLimitTokens <= 0) c.ContextLimitTokens = kDefaultContextLimit;
  // The accepted range is above 0 up to and including 1: 0.8 is kept, while 80 falls back to the
  // default.
  if (c.AutoCompactAt <= 0 || c.AutoCompactAt > 1) c.AutoCompactAt = kDefaultAutoCompactAt;
  c.CrossSessionInbound = NormalizeCrossSessionInbound(c.CrossSessionInbound);
  // Must precede the resolution below, so that a configuration with models but no chosen default
  // is resolved as "auto".
  if (c.DefaultModel.empty() && !c.Models.empty()) c.DefaultModel = "auto";
  if (auto rm = c.ResolveModel(c.ActiveDisplayName())) {
    // The resolved model replaces Model outright, while its endpoint only fills an empty BaseURL.
    c.Model = rm->Model;
    if (c.BaseURL.empty()) c.BaseURL = rm->Endpoint;
  }
  c.Auto.OptimizeFor = c.Auto.OptimizeFor.empty() ? std::string(optimize_modes::kBalance)
                                                  : NormalizeOptimizeMode(c.Auto.OptimizeFor);
  for (auto& [name, entry] : c.Models)
    if (!entry.Tier.empty()) entry.Tier = NormalizeModelTier(entry.Tier);
  // Brings spellings such as "api-key" to "api_key", so later comparisons with the auth_types
  // constants match.
  for (auto& [name, cred] : c.Credentials) cred.Type = NormalizeAuthType(cred.Type);
  return c;
}

namespace {

// The file, made from the defaults when missing; the caller holds its lock.
base::Result<Config> LoadOrCreateLocked(std::string_view path) {
  // Reads again even if the caller has just done so, because the file may have appeared before the
  // lock was obtained.
  PK_ASSIGN(FileState st, ReadState(path));
  if (!st.exists) {
    if (auto w = SaveChanges(path, nullptr, st.record); !w)
      return std::unexpected(std::move(w.error()).Wrap(fmt::format("create config {}", path)));
  }
  return std::move(st.record);
}

}  // namespace

base::Result<Config> LoadConfigFile(std::string_view path, bool create_if_missing) {
  // The first read takes no lock, so loading an existing file never waits for a writer.
  PK_ASSIGN(FileState st, ReadState(path));
  if (st.exists || !create_if_missing) return std::move(st.record);
  // Made under the lock and only if still missing then: a writer that got
  // there first keeps what it wrote.
  PK_TRY(base::EnsureDir(std::filesystem::path(std::string(path)).parent_path().string(), 0755));
  PK_ASSIGN(base::FileLock lock, base::LockFileFor(std::string(path)));
  return LoadOrCreateLocked(path);
}

base::Result<Config> LoadUserConfig(const HomePaths& paths) {
  std::string path = ConfigFilePath(paths.Home);
  // ConfigFilePath picks the nested file only when it exists, so that one is never created here;
  // the standard file is made when missing.
  return LoadConfigFile(path, path != NestedConfigCandidate(paths.Home));
}

// With no baseline, cfg is compared with the file itself, so every key where they differ takes the
// value from cfg.
base::Status SaveConfig(std::string_view path, const Config& cfg) { return SaveChanges(path, nullptr, cfg); }

base::Status SaveConfigChanges(std::string_view path, const Config& before, const Config& after) {
  return SaveChanges(path, &before, after);
}

base::Status UpdateConfig(std::string_view path, const std::function<void(Config&)>& modify) {
  // Load, change and save under the file's lock: another writer's change
  // is never read over.
  PK_TRY(base::EnsureDir(std::filesystem::path(std::string(path)).parent_path().string(), 0755));
  PK_ASSIGN(base::FileLock lock, base::LockFileFor(std::string(path)));
  PK_ASSIGN(Config before, LoadOrCreateLocked(path));
  // The untouched copy is the baseline, so exactly what modify changed is written. An empty
  // function is allowed and changes nothing.
  Config after = before;
  if (modify) modify(after);
  return SaveChanges(path, &before, after);
}

// Each name here needs a branch in SaveSettings; one without would be accepted there and then
// silently not saved.
const std::vector<std::string_view>& SessionSettingKeys() {
  static const std::vector<std::string_view> keys = {
      "default_model", "model",          "base_url",     "auto",
      "stream",        "approval_mode",  "work_mode",    "max_turns",
      "web_search",    "web_search_url", "web_fetch",    "auto_compact",
      "context_limit_tokens", "auto_compact_at", "auto_memory_enabled", "effort"};
  return keys;
}

base::Status SaveSettings(std::string_view path, const Config& running, const std::vector<std::string>& keys) {
  const auto& known = SessionSettingKeys();
  // All keys are checked before the file is touched, so one unknown name means none of them is
  // saved.
  for (const auto& k : keys)
    if (std::find(known.begin(), known.end(), k) == known.end())
      return base::Fail(fmt::format("\"{}\" is not a session setting", k), base::codes::kInvalid);
  if (keys.empty()) return {};
  // Starts from the file's current record and copies in just the named settings, so other
  // differences in the running session are not stored.
  return UpdateConfig(path, [&](Config& c) {
    for (const auto& k : keys) {
      if (k == "default_model") c.DefaultModel = running.DefaultModel;
      else if (k == "model") c.Model = running.Model;
      else if (k == "base_url") c.BaseURL = running.BaseURL;
      else if (k == "auto") c.Auto = running.Auto;
      else if (k == "stream") c.Stream = running.Stream;
      else if (k == "approval_mode") c.ApprovalMode = running.ApprovalMode;
      else if (k == "work_mode") c.WorkMode = running.WorkMode;
      else if (k == "max_turns") c.MaxTurns = running.MaxTurns;
      else if (k == "web_search") c.WebSearch = running.WebSearch;
      else if (k == "web_search_url") c.WebSearchURL = running.WebSearchURL;
      else if (k == "web_fetch") c.WebFetch = running.WebFetch;
      else if (k == "auto_compact") c.AutoCompact = running.AutoCompact;
      else if (k == "context_limit_tokens") c.ContextLimitTokens = running.ContextLimitTokens;
      else if (k == "auto_compact_at") c.AutoCompactAt = running.AutoCompactAt;
      else if (k == "auto_memory_enabled") c.AutoMemoryEnabled = running.AutoMemoryEnabled;
      else if (k == "effort") c.Effort = running.Effort;
    }
  });
}

}  // namespace pelkaris::config
