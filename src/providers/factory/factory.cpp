/*
 * Turns a resolved model into a chat client: it registers the credential for redaction, builds and
 * configures the client of the API style, then decides from the tool-call mode whether to wrap it
 * in a TextToolClient.
 */
#include "providers/factory/factory.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "config/credentials.h"
#include "providers/anthropic/anthropic.h"
#include "providers/exchange.h"
#include "providers/openai/chat_completions.h"
#include "providers/responses/responses.h"
#include "providers/text_tools.h"

namespace pelkaris::providers::factory {

std::unique_ptr<conversation::ChatClient> NewChatClient(config::ResolvedModel m) {
  // o refers into m, so m must not be moved from before the last test of o below.
  const config::ModelOptions& o = m.Options;
  conversation::ChatOptions defaults;
  defaults.MaxTokens = o.MaxOutputTokens;
  defaults.Temperature = o.Temperature;
  defaults.ReasoningEffort = o.ReasoningEffort;
  if (m.HasCredential) {
    // Error texts carry replies of the server, which may echo the key.
    config::RegisterCredentialSecret(fmt::format("the credential of model \"{}\"", m.Name), m.Credential);
  }

  std::unique_ptr<conversation::ChatClient> client;
  if (o.API == "anthropic") {
    auto c = std::make_unique<anthropic::AnthropicClient>(m.Endpoint, "");
    if (m.HasCredential) {
      // A credential that amounts to a bearer token is handed over as the client's key; any other
      // kind is applied to each request by the hook.
      auto [token, ok] = config::BearerToken(m.Credential);
      if (ok)
        c->core().APIKey = token;
      else
        c->core().Auth = CredentialAuthHook(m.Credential);
    }
    c->core().Defaults = defaults;
    client = std::move(c);
  } else if (o.API == "responses") {
    auto c = std::make_unique<responses::ResponsesClient>(
        m.Endpoint, m.HasCredential ? CredentialAuthHook(m.Credential) : AuthHook());
    c->core().Defaults = defaults;
    client = std::move(c);
  } else {
    auto c = std::make_unique<openai::ChatCompletionsClient>(m.Endpoint, "");
    if (m.HasCredential) c->core().Auth = CredentialAuthHook(m.Credential);
    c->core().Defaults = defaults;
    client = std::move(c);
  }

  if (o.ToolCalls == "text") return std::make_unique<TextToolClient>(std::move(client), true, false);
  if (o.ToolCalls == "native") return client;
  // Without an explicit mode, only "openai" or an empty API gets the wrapper. An unknown API name
  // also receives the chat completions client above, but unwrapped.
  if (o.API == "openai" || o.API.empty()) return std::make_unique<TextToolClient>(std::move(client), false, true);
  return client;
}

}  // namespace pelkaris::providers::factory
