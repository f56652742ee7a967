#include "providers/setup.h"

#include "base/json.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "providers/exchange.h"
#include "providers/network/http.h"
#include "providers/network/report.h"

namespace pelkaris::providers {

namespace {

struct ErrorClass {
  std::vector<std::string_view> markers;
  std::string_view text;
};

// Status markers name the status as refused replies write it, so a port
// number in the URL cannot pass for one.
const std::vector<ErrorClass>& EndpointErrorClasses() {
  static const std::vector<ErrorClass> classes = {
      {{"status 401", "unauthorized", "invalid api key", "invalid_api_key", "authentication"},
       "The endpoint refused the API key: check that the key is right and belongs to this provider."},
      {{"status 404", "model_not_found", "does not exist", "unknown model"},
       "The endpoint does not know this model: check the model name."},
      {{"quota", "billing", "insufficient", "status 402"},
       "The account has no quota or credit left: check its billing with the provider."},
      {{"status 429", "rate limit", "too many requests"}, "The endpoint is limiting requests: wait a moment and try again."},
  };
  return classes;
}

}  // namespace

const std::vector<ProviderKind>& ProviderKinds() {
  static const std::vector<ProviderKind> kinds = {
      {"openai", "OpenAI", "GPT models through the OpenAI Responses API", "https://api.openai.com/v1",
       "an OpenAI API key (sk-...)", {{"gpt", "gpt-4.1", "strong"}, {"mini", "gpt-4.1-mini", "light"}}, false,
       "responses"},
      {"anthropic", "Anthropic", "Claude models through the Anthropic Messages API", "https://api.anthropic.com",
       "an Anthropic API key (sk-ant-...)",
       {{"sonnet", "claude-sonnet-4-5", "strong"}, {"haiku", "claude-haiku-4-5", "light"}}, false, "anthropic"},
      {"gemini", "Google Gemini", "Gemini models through Google's OpenAI-compatible endpoint",
       "https://generativelanguage.googleapis.com/v1beta/openai", "a Gemini API key from Google AI Studio",
       {{"gemini", "gemini-2.5-pro", "strong"}, {"flash", "gemini-2.5-flash", "light"}}, false, ""},
      {"openrouter", "OpenRouter", "Many providers' models through one OpenRouter key", "https://openrouter.ai/api/v1",
       "an OpenRouter API key (sk-or-...)",
       {{"sonnet", "anthropic/claude-sonnet-4.5", "strong"}, {"fast", "google/gemini-2.5-flash", "light"}}, false,
       ""},
      {"groq", "Groq", "Open models on Groq's fast inference", "https://api.groq.com/openai/v1",
       "a Groq API key (gsk_...)", {{"llama", "llama-3.3-70b-versatile", "standard"}}, false, ""},
      {"ollama", "Ollama", "Models served by a local Ollama server", "http://localhost:11434/v1", "",
       {{"local", "llama3.2", "standard"}}, true, ""},
      {"other", "Other (OpenAI-compatible)", "Any server that speaks the OpenAI chat completions API", "",
       std::string(kOptionalKeyHint), {}, false, ""},
  };
  return kinds;
}

base::Status NormalizeEndpoint(config::Config& cfg, const ProviderKind& kind, std::string_view key_in,
                               std::string_view endpoint_in, std::string_view model_in) {
  std::string endpoint(base::TrimSpace(endpoint_in));
  if (endpoint.empty()) endpoint = std::string(base::TrimSpace(kind.DefaultEndpoint));
  endpoint = TrimTrailingSlashes(endpoint);
  if (endpoint.empty())
    return base::Fail(kind.DisplayName + ": an endpoint URL is needed for this provider", base::codes::kInvalid);

  std::vector<ModelPreset> models;
  std::string model(base::TrimSpace(model_in));
  if (!model.empty()) {
    models.push_back({kind.ID.empty() ? "model" : kind.ID, model, "standard"});
  } else {
    models = kind.Presets;
    if (models.empty())
      return base::Fail(kind.DisplayName + ": a model name is needed for this provider", base::codes::kInvalid);
  }

  std::string key(base::TrimSpace(key_in));
  std::string credential;
  if (key.empty()) {
    if (!kind.KeyHint.empty() && kind.KeyHint != kOptionalKeyHint)
      return base::Fail(kind.DisplayName + " needs " + kind.KeyHint, base::codes::kInvalid);
  } else {
    config::Credential c;
    c.Type = "bearer";
    c.Parameters = config::MustMarshalJSON(base::Json{{"token", key}});
    cfg.Credentials[kind.ID] = c;
    credential = kind.ID;
  }
  for (const auto& p : models) {
    config::ModelEntry e;
    e.Endpoint = endpoint;
    e.Model = p.Model;
    e.Credential = credential;
    e.Tier = p.Tier;
    e.API = kind.APIStyle;
    cfg.Models[p.Name] = e;
  }
  cfg.DefaultModel = "auto";
  return {};
}

std::optional<base::Error> ClassifyEndpointError(const base::Error* err) {
  if (!err) return std::nullopt;
  std::string hint = network::MatchProxyError(err);
  if (!hint.empty()) return base::Error(hint, err->code());
  std::string lower = base::ToLower(err->message());
  for (const auto& c : EndpointErrorClasses())
    if (ContainsAny(lower, c.markers)) return base::Error(std::string(c.text), err->code());
  if (err->Is(base::codes::kTimeout))
    return base::Error("The endpoint did not answer in time.", std::string(base::codes::kTimeout));
  return err->Wrap("endpoint test failed");
}

base::Status TestEndpoint(const base::Context& parent, conversation::ChatClient& client, std::string_view model,
                          std::chrono::milliseconds timeout) {
  base::Context ctx = parent.WithTimeout(timeout);
  conversation::ChatRequest req;
  req.Model = std::string(model);
  req.Messages.push_back(conversation::NewTextMessage(conversation::roles::kUser, base::TrimSpace(kTestPrompt)));
  req.Options.MaxTokens = 16;
  auto r = client.Chat(ctx, req);
  ctx.Cancel();
  if (r) return {};
  auto classified = ClassifyEndpointError(&r.error());
  return base::Fail(std::move(*classified));
}

std::vector<std::string> ListProviderModels(const base::Context& parent, std::string_view endpoint,
                                            std::chrono::milliseconds timeout) {
  std::string base = TrimTrailingSlashes(endpoint);
  if (base.size() >= 3 && base.substr(base.size() - 3) == "/v1") base.resize(base.size() - 3);
  base::Context ctx = parent.WithTimeout(timeout);
  network::Request req;
  req.url = base + std::string(kModelListPath);
  req.max_body = 8u << 20;
  auto res = network::Do(ctx, req);
  ctx.Cancel();
  std::vector<std::string> names;
  if (!res) return names;
  base::Json j = ParseLenient(res->body);
  if (j.is_discarded()) return names;
  const base::Json* models = Member(j, "models");
  if (!models || !models->is_array()) return names;
  for (const auto& m : *models) {
    const base::Json* name = Member(m, "name");
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& subs) {
  for (auto s : subs)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace pelkaris::providers
