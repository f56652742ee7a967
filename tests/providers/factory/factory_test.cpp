#include "providers/factory/factory.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/anthropic/anthropic.h"
#include "providers/openai/chat_completions.h"
#include "providers/responses/responses.h"
#include "providers/text_tools.h"
#include "support/model_server.h"

namespace pelkaris::providers::factory {
namespace {

using testing::ModelReply;
using testing::ModelServer;

enum class Kind { kChat, kResponses, kAnthropic };

config::ResolvedModel Model(std::string api, std::string tool_calls, std::string endpoint = "http://127.0.0.1:1/v1") {
  config::ResolvedModel m;
  m.Name = "m";
  m.Model = "model-id";
  m.Endpoint = std::move(endpoint);
  m.Options.API = std::move(api);
  m.Options.ToolCalls = std::move(tool_calls);
  return m;
}

TEST(NewChatClient, DecisionTable) {
  struct Case {
    std::string api, tool_calls;
    Kind kind;
    bool wrapped, text_mode;
  } cases[] = {
      {"anthropic", "text", Kind::kAnthropic, true, true},
      {"anthropic", "native", Kind::kAnthropic, false, false},
      {"anthropic", "auto", Kind::kAnthropic, false, false},
      {"anthropic", "", Kind::kAnthropic, false, false},
      {"responses", "text", Kind::kResponses, true, true},
      {"responses", "auto", Kind::kResponses, false, false},
      {"responses", "", Kind::kResponses, false, false},
      {"openai", "text", Kind::kChat, true, true},
      {"", "text", Kind::kChat, true, true},
      {"openai", "native", Kind::kChat, false, false},
      {"openai", "auto", Kind::kChat, true, false},
      {"", "", Kind::kChat, true, false},
      {"openai", "sometimes", Kind::kChat, true, false},
      {"Anthropic", "text", Kind::kChat, true, true},
      {"Anthropic", "auto", Kind::kChat, false, false},
      {"gemini", "", Kind::kChat, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("api=" + c.api + " tool_calls=" + c.tool_calls);
    auto client = NewChatClient(Model(c.api, c.tool_calls));
    conversation::ChatClient* inner = client.get();
    auto* wrapper = dynamic_cast<TextToolClient*>(client.get());
    EXPECT_EQ(wrapper != nullptr, c.wrapped);
    if (wrapper) {
      EXPECT_EQ(wrapper->TextMode(), c.text_mode);
      EXPECT_EQ(wrapper->Automatic(), !c.text_mode);
      inner = &wrapper->Unwrap();
    }
    EXPECT_EQ(dynamic_cast<openai::ChatCompletionsClient*>(inner) != nullptr, c.kind == Kind::kChat);
    EXPECT_EQ(dynamic_cast<responses::ResponsesClient*>(inner) != nullptr, c.kind == Kind::kResponses);
    EXPECT_EQ(dynamic_cast<anthropic::AnthropicClient*>(inner) != nullptr, c.kind == Kind::kAnthropic);
  }
}

config::Credential Bearer(std::string token) {
  return {"bearer", base::DumpJson(base::Json{{"token", std::move(token)}})};
}
config::Credential Basic() { return {"basic", R"({"username":"u","password":"p"})"}; }

TEST(NewChatClient, CredentialsAndDefaultsReachTheRequest) {
  ModelServer server;
  struct Case {
    std::string api;
    std::optional<config::Credential> cred;
    std::string want_auth, want_key;
  } cases[] = {
      {"anthropic", Bearer("ant-token"), "", "ant-token"},  // the provider's own key header only
      {"anthropic", Basic(), "Basic dTpw", ""},
      {"responses", Bearer("resp-token"), "Bearer resp-token", ""},
      {"openai", Bearer("chat-token"), "Bearer chat-token", ""},
      {"openai", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    auto m = Model(c.api, "native", server.URL(c.api == "anthropic" ? "" : "/v1"));
    if (c.cred) {
      m.Credential = *c.cred;
      m.HasCredential = true;
    }
    m.Options.MaxOutputTokens = 777;
    m.Options.Temperature = 0.25;
    server.Push(ModelReply::Text("hi"));
    size_t n = server.RequestCount();
    conversation::ChatRequest req;
    req.Model = m.Model;
    req.Messages = {conversation::NewUserMessage("hello")};
    auto got = NewChatClient(m)->Chat(base::Context(), req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Message.Content, "hi");
    auto sent = server.Request(n);
    EXPECT_EQ(sent.Header("Authorization"), c.want_auth);
    EXPECT_EQ(sent.Header("x-api-key"), c.want_key);
    std::string limit_key = c.api == "responses" ? "max_output_tokens" : "max_tokens";
    EXPECT_EQ(sent.json[limit_key], 777);
    EXPECT_EQ(sent.json["temperature"], 0.25);
  }
}

}  // namespace
}  // namespace pelkaris::providers::factory
