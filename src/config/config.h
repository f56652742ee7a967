#pragma once
// The configuration record: one config.json (user or project) or their merge,
// with its sub-records and the accessors that apply defaults, synonyms and
// the environment. Members are listed in the order a saved file lists them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/credentials.h"
#include "config/modes.h"

namespace pelkaris::config {

using EffortLevel = std::string;
using APIStyle = std::string;
using ToolCallMode = std::string;
using TierName = std::string;
using OptimizeMode = std::string;

// Built-in values left open by the file format.
inline constexpr std::string_view kDefaultEndpoint = "https://api.openai.com/v1";
// An endpoint on this host speaks the Responses API unless `api` says otherwise.
inline constexpr std::string_view kResponsesHost = "api.openai.com";
inline constexpr std::string_view kDefaultProvider = "openai";
inline constexpr std::string_view kDefaultWebSearchURL = "http://127.0.0.1:8888";
inline constexpr std::string_view kFirecrawlBackend = "firecrawl";
inline constexpr std::string_view kBraveBackend = "brave";
inline constexpr int64_t kDefaultMaxTurns = 80;
inline constexpr int64_t kDefaultContextLimit = 128000;
inline constexpr double kDefaultAutoCompactAt = 0.85;

// The longest time limit a setting in seconds may ask for (hooks, MCP
// servers); a larger value means "as long as allowed" and is read as this.
inline constexpr int64_t kMaxTimeoutSeconds = 86400;

struct ModelPrice {
  double Input = 0;
  double Output = 0;
  double CachedInput = 0;
  bool IsZero() const { return Input == 0 && Output == 0 && CachedInput == 0; }
  // Dollars for a request; cached tokens are part of the input count.
  double Cost(int64_t input, int64_t cached, int64_t output) const;
  bool operator==(const ModelPrice&) const = default;
};
// An absent price is zero too.
bool PriceIsZero(const std::optional<ModelPrice>& price);

struct ModelEntry {
  std::string Endpoint;
  std::string Model;  // provider's model id
  std::string Credential;
  TierName Tier;
  APIStyle API;
  ToolCallMode ToolCalls;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;
  std::optional<double> Temperature;
  EffortLevel ReasoningEffort;
  std::optional<ModelPrice> Price;
  bool operator==(const ModelEntry&) const = default;
};

struct AutoSettings {
  OptimizeMode OptimizeFor;
  std::optional<bool> ShowRouted;
  std::vector<std::string> Pool;  // empty: every model
  bool operator==(const AutoSettings&) const = default;
};

struct FirecrawlSettings {
  std::string Credential;
  std::string URL;  // self-hosted server
  bool operator==(const FirecrawlSettings&) const = default;
};

struct BraveSettings {
  std::string Credential;
  bool operator==(const BraveSettings&) const = default;
};

// Absent member: the built-in line; present empty text: no line.
struct AttributionSettings {
  std::optional<std::string> Commit;
  std::optional<std::string> PR;
  bool operator==(const AttributionSettings&) const = default;
};

struct SandboxSettings {
  bool Enabled = false;
  bool Network = false;
  std::vector<std::string> AllowWrite;
  bool operator==(const SandboxSettings&) const = default;
};

// Footer segments to hide and an extra status command.
struct ToggleSet {
  std::vector<std::string> Hide;
  std::string Command;
  bool Shows(std::string_view segment) const;
  ToggleSet Toggle(std::string_view segment) const;
  bool operator==(const ToggleSet&) const = default;
};

// Proxy and certificates (`network`); put into effect by the HTTP transport.
struct NetworkSettings {
  std::string Proxy;
  std::string NoProxy;
  std::vector<std::string> CACerts;
  std::string ClientCert;
  std::string ClientKey;
  bool operator==(const NetworkSettings&) const = default;
};

// One hook command of a hook group; only copied by the configuration.
struct HookCommand {
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;  // seconds; omitted when zero
  bool operator==(const HookCommand&) const = default;
};
struct HookGroup {
  std::string Matcher;
  std::vector<HookCommand> Hooks;
  bool operator==(const HookGroup&) const = default;
};

struct McpToolFilter {
  std::vector<std::string> Only;
  std::vector<std::string> Except;
  bool operator==(const McpToolFilter&) const = default;
};
struct McpServerConfig {
  std::string Type;  // "stdio", "http" or "sse"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Credential;
  int64_t Timeout = 0;  // seconds
  std::optional<McpToolFilter> Tools;
  bool operator==(const McpServerConfig&) const = default;
};

using ModelMap = std::map<std::string, ModelEntry>;
using CredentialMap = std::map<std::string, Credential>;
using McpServerMap = std::map<std::string, McpServerConfig>;
using HookMap = std::map<std::string, std::vector<HookGroup>>;
using EnvMap = std::map<std::string, std::string>;

// Request options of a model, as the client factory reads them.
struct ModelOptions {
  APIStyle API;
  ToolCallMode ToolCalls;
  int64_t MaxOutputTokens = 0;
  std::optional<double> Temperature;
  EffortLevel ReasoningEffort;
  bool operator==(const ModelOptions&) const = default;
};

struct ResolvedModel {
  std::string Name;      // key in models, "auto", or the legacy name
  std::string Model;     // provider's model id
  std::string Endpoint;  // no trailing "/"
  config::Credential Credential;
  bool HasCredential = false;
  ModelOptions Options;
  int64_t ContextWindow = 0;
  std::optional<ModelPrice> Price;
};

// What the web service client is built from (the client lives with the tools).
struct WebClient {
  std::string BaseURL;  // empty: the service's public address
  std::string APIKey;
  bool operator==(const WebClient&) const = default;
};

struct Config {
  std::string DefaultModel;
  ModelMap Models;
  CredentialMap Credentials;
  AutoSettings Auto;
  std::string Provider;   // older versions
  std::string BaseURL;    // older versions: endpoint of the single model
  std::string APIKeyEnv;  // older versions: variable holding the key
  std::string Model;      // older versions; kept equal to the active model's id
  bool Stream = true;
  config::ApprovalMode ApprovalMode = config::ApprovalMode::kAsk;
  config::WorkMode WorkMode = config::WorkMode::kAgent;
  int64_t MaxTurns = 0;
  std::string WebSearch;
  std::string WebSearchURL;
  std::string WebFetch;
  std::string WebCrawl;  // older name of web_fetch
  bool AutoCompact = true;
  int64_t ContextLimitTokens = 0;
  double AutoCompactAt = 0;
  std::optional<bool> AutoMemoryEnabled;
  std::optional<bool> CompletionReview;
  std::optional<FirecrawlSettings> Firecrawl;
  std::optional<BraveSettings> Brave;
  EffortLevel Effort;
  std::optional<NetworkSettings> Network;
  std::optional<AttributionSettings> Attribution;
  McpServerMap McpServerEntries;  // key "mcpServers"
  HookMap Hooks;
  std::string CrossSessionInbound;
  std::string Notifications;
  SandboxSettings Sandbox;
  ToggleSet Footer;
  EnvMap Env;

  // Never read from or written to a file.
  std::string Path;                          // source file; "user + project" after a merge
  std::vector<base::Error> LoadErrors;       // plugin problems collected while merging
  std::optional<std::set<std::string>> ProjectKeys;  // top-level keys a project file spelled

  // Model resolution and the auto router.
  base::Result<ResolvedModel> ResolveModel(std::string_view name) const;
  std::string ActiveDisplayName() const;
  std::vector<std::string> AutoPoolNames() const;
  bool ShowRoutedModel() const;
  void SyncLegacyModel();
  int64_t ContextWindowFor(std::string_view name) const;
  std::optional<ModelPrice> PriceFor(std::string_view name) const;

  // Settings accessors.
  bool AutoMemoryOn() const;
  bool CompletionReviewOn() const;
  // Commit line and pull-request line (empty: none).
  std::pair<std::string, std::string> AttributionLines() const;
  std::string SearchBackend() const;
  std::string FetchBackend() const;
  std::string CredentialFor(std::string_view backend) const;
  // Key and where it came from; both empty when there is none.
  std::pair<std::string, std::string> BackendKey(std::string_view backend) const;
  std::pair<std::string, std::string> FirecrawlKey() const;
  std::optional<WebClient> FirecrawlClient() const;
  std::optional<WebClient> FirecrawlForSearch() const;
  std::optional<WebClient> FirecrawlForFetch() const;

  // The configured MCP servers, deep-copied, with credential headers added
  // where the entry does not set a header of that name.
  base::Result<McpServerMap> McpServers() const;
};

Config DefaultConfig();
// A record with nothing set: what a project file is decoded onto.
Config EmptyConfig();

}  // namespace pelkaris::config
