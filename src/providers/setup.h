#pragma once
// Setting up a model provider: the fixed list of provider kinds, applying
// what the user typed to a configuration record, the test request with its
// error classes, and the model list of a local model server.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "conversation/chat.h"

namespace pelkaris::providers {

struct ModelPreset {
  std::string Name;   // entry name under `models`
  std::string Model;  // model id sent to the provider
  std::string Tier;   // "light", "standard" or "strong"
};

struct ProviderKind {
  std::string ID;
  std::string DisplayName;
  std::string Description;
  std::string DefaultEndpoint;  // empty: the user must give one
  std::string KeyHint;          // empty: the kind takes no key
  std::vector<ModelPreset> Presets;
  bool ListsModels = false;
  std::string APIStyle;  // "responses", "anthropic", or empty for chat completions

  bool NeedsKey() const { return !KeyHint.empty(); }
  bool NeedsEndpoint() const { return DefaultEndpoint.empty(); }
};

struct ProviderSetup {
  ProviderKind Kind;
  std::string Key;
  std::string Endpoint;
  std::string Model;
};

// A key hint that marks the key as optional: no key, no credential.
inline constexpr std::string_view kOptionalKeyHint = "an API key, if the server needs one (optional)";
inline constexpr std::chrono::seconds kEndpointTestTimeout{45};
inline constexpr std::chrono::seconds kModelListTimeout{2};
inline constexpr std::string_view kModelListPath = "/api/tags";
inline constexpr std::string_view kTestPrompt = "Reply with the single word: ok";

// The seven kinds, in the order the set-up list shows them.
const std::vector<ProviderKind>& ProviderKinds();

// Enters the kind's models (or the one typed) with the endpoint and, when a
// key was typed, a bearer credential named after the kind; sets
// default_model to "auto". Nothing is saved.
base::Status NormalizeEndpoint(config::Config& cfg, const ProviderKind& kind, std::string_view key,
                               std::string_view endpoint, std::string_view model);

// One short non-streaming request; the error comes classified for the user.
base::Status TestEndpoint(const base::Context& ctx, conversation::ChatClient& client, std::string_view model,
                          std::chrono::milliseconds timeout = kEndpointTestTimeout);
// An error for the user, or none.
std::optional<base::Error> ClassifyEndpointError(const base::Error* err);

// Names of the models a local server offers; empty when anything fails.
std::vector<std::string> ListProviderModels(const base::Context& ctx, std::string_view endpoint,
                                            std::chrono::milliseconds timeout = kModelListTimeout);

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& subs);

}  // namespace pelkaris::providers
