/*
 * Exercises provider setup from the fixed list of kinds to a filled config and a tried connection.
 * Kinds looked up by id go into NormalizeEndpoint, which trims what the user typed and writes
 * models and credentials into a Config. ListProviderModels and TestEndpoint are run against a
 * local ModelServer that plays back queued replies and records requests. Expected failures are
 * checked by a phrase in the message, not by the whole text.
 */
#include "providers/setup.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/client_util.h"
#include "providers/openai/chat_completions.h"
#include "support/model_server.h"

namespace pelkaris::providers {
namespace {

using testing::ModelReply;
using testing::ModelServer;

// An unknown id records a failure without stopping the test, then falls back to the first kind, so
// the list must hold at least one.
const ProviderKind& Kind(std::string_view id) {
  for (const auto& k : ProviderKinds())
    if (k.ID == id) return k;
  ADD_FAILURE() << "no kind " << id;
  return ProviderKinds().front();
}

TEST(ProviderKinds, FixedList) {
  std::vector<std::string> ids;
  for (const auto& k : ProviderKinds()) ids.push_back(k.ID);
  // Vector equality makes the order part of the contract, not just the set of ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic", "gemini", "openrouter", "groq", "ollama", "other"}));
  EXPECT_EQ(Kind("openai").APIStyle, "responses");
  EXPECT_EQ(Kind("openai").Presets[0].Model, "gpt-4.1");
  EXPECT_EQ(Kind("anthropic").APIStyle, "anthropic");
  EXPECT_TRUE(Kind("ollama").ListsModels);
  EXPECT_FALSE(Kind("ollama").NeedsKey());
  EXPECT_TRUE(Kind("other").NeedsEndpoint());
}

TEST(NormalizeEndpoint, EntersModelsAndCredential) {
  {
    config::Config cfg;
    ASSERT_TRUE(NormalizeEndpoint(cfg, Kind("ollama"), "", "", ""));
    // The count comes before the lookups because operator[] would insert a blank entry and hide a
    // missing one.
    ASSERT_EQ(cfg.Models.count("local"), 1u);
    EXPECT_EQ(cfg.Models["local"].Credential, "");
    EXPECT_EQ(cfg.Models["local"].Endpoint, "http://localhost:11434/v1");
    EXPECT_TRUE(cfg.Credentials.empty());
    EXPECT_EQ(cfg.DefaultModel, "auto");
  }
  {
    config::Config cfg;
    // A key of two spaces is trimmed to nothing and counts as missing. The refusal names the
    // provider and leaves the config untouched, without even a default model.
    auto st = NormalizeEndpoint(cfg, Kind("openai"), "  ", "", "");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("OpenAI"), std::string::npos);
    EXPECT_TRUE(cfg.Models.empty());
    EXPECT_EQ(cfg.DefaultModel, "");
  }
  {
    config::Config cfg;
    cfg.Models["keep"] = config::ModelEntry{};
    // A model typed by the user replaces the presets: one entry named after the kind, with tier
    // "standard", where the presets would give "gpt" and "mini". The earlier "keep" entry must
    // survive, hence two models.
    ASSERT_TRUE(NormalizeEndpoint(cfg, Kind("openai"), " sk-abc ", "", " gpt-5 "));
    ASSERT_EQ(cfg.Models.size(), 2u);
    const auto& e = cfg.Models["openai"];
    EXPECT_EQ(e.Model, "gpt-5");
    EXPECT_EQ(e.Tier, "standard");
    EXPECT_EQ(e.API, "responses");
    EXPECT_EQ(e.Credential, "openai");
    EXPECT_EQ(cfg.Credentials["openai"].Type, "bearer");
    // Parameters holds JSON as text, so it is parsed before comparing and its spacing does not
    // matter.
    EXPECT_EQ(base::Json::parse(cfg.Credentials["openai"].Parameters), (base::Json{{"token", "sk-abc"}}));
  }
  {
    config::Config cfg;
    // With no model given the presets are entered. Outer spaces and both trailing slashes are cut
    // from the endpoint.
    ASSERT_TRUE(NormalizeEndpoint(cfg, Kind("openai"), "sk-abc", "  https://proxy.example/v1// ", ""));
    EXPECT_EQ(cfg.Models["gpt"].Model, "gpt-4.1");
    EXPECT_EQ(cfg.Models["gpt"].Tier, "strong");
    EXPECT_EQ(cfg.Models["mini"].Tier, "light");
    EXPECT_EQ(cfg.Models["gpt"].Endpoint, "https://proxy.example/v1");
  }
  {
    config::Config cfg;
    EXPECT_FALSE(NormalizeEndpoint(cfg, Kind("other"), "", "", "m"));  // no endpoint
    EXPECT_FALSE(NormalizeEndpoint(cfg, Kind("other"), "", "http://h", ""));  // no model
    ASSERT_TRUE(NormalizeEndpoint(cfg, Kind("other"), "", "http://h", "m"));  // the key is optional
    EXPECT_EQ(cfg.Models["other"].Credential, "");
  }
}

// The listing path starts at the server root, so the "/v1/" of the base URL must be dropped first.
// A failure gives an empty list, not an error.
TEST(ListProviderModels, AsksTheServerRootAndNeverFails) {
  ModelServer server;
  server.SetModels({"llama3.2:latest", "qwen2.5-coder"});
  EXPECT_EQ(ListProviderModels(base::Context(), server.URL("/v1/")),
            (std::vector<std::string>{"llama3.2:latest", "qwen2.5-coder"}));
  EXPECT_EQ(server.Request(0).path, "/api/tags");
  EXPECT_EQ(server.Request(0).Header("Authorization"), "");

  ModelServer odd;
  // The status says success but the body is not JSON, so the parser, not the status check, has to
  // cope.
  odd.Push(ModelReply::HttpError(200, "<html>not json</html>"));
  EXPECT_TRUE(ListProviderModels(base::Context(), odd.URL()).empty());
  // The port is read before Stop so the last call can aim at an address where nothing listens any
  // more.
  int port = odd.port();
  odd.Stop();
  EXPECT_TRUE(ListProviderModels(base::Context(), "http://127.0.0.1:" + std::to_string(port)).empty());
}

TEST(TestEndpoint, ClassifiesFailuresForTheUser) {
  ModelServer server;
  openai::ChatCompletionsClient client(server.URL("/v1"), "sk-x");
  testutil::RecordingSleeper sleeper;
  testutil::FastCore(client.core(), sleeper);

  server.Push(ModelReply::Text("ok"));
  EXPECT_TRUE(TestEndpoint(base::Context(), client, "m"));
  EXPECT_EQ(server.Request(0).json["max_tokens"], 16);
  EXPECT_EQ(server.Request(0).json["messages"][0]["role"], "user");

  // Each pair maps a server's refusal to words a user can act on. The last one, a 400 with an
  // unknown text, falls through to the general wording.
  struct Case {
    ModelReply reply;
    std::string_view want;
  } cases[] = {
      {ModelReply::HttpError(401, R"({"error":{"message":"Invalid API key"}})"), "refused the API key"},
      {ModelReply::HttpError(404, R"({"error":{"message":"The model `m` does not exist"}})"), "does not know this model"},
      {ModelReply::HttpError(429, R"({"error":{"message":"You exceeded your current Quota"}})"), "no quota"},
      {ModelReply::HttpError(400, R"({"error":{"message":"weird"}})"), "endpoint test failed"},
  };
  for (const auto& c : cases) {
    server.Push(c.reply);
    auto st = TestEndpoint(base::Context(), client, "m");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }

  ModelReply slow = ModelReply::Text("late");
  slow.stall = true;
  server.Push(slow);
  // The limit of 200 ms replaces the default used above, so the stalled reply ends the call
  // quickly.
  auto st = TestEndpoint(base::Context(), client, "m", std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("did not answer in time"), std::string::npos) << st.error().message();
}

// The message holds both a proxy's 407 and the word "quota". The proxy hint must win, or the user
// would be sent to look at the account. A null error means success and gives no error back.
TEST(ClassifyEndpointError, ProxyHintsComeFirst) {
  EXPECT_FALSE(ClassifyEndpointError(nullptr));
  base::Error proxy_auth("POST https://api.openai.com/v1/responses: CONNECT tunnel failed, response 407 (quota)");
  auto e = ClassifyEndpointError(&proxy_auth);
  ASSERT_TRUE(e);
  EXPECT_NE(e->message().find("proxy asks for a login"), std::string::npos) << e->message();
  EXPECT_TRUE(ContainsAny("abc", {"x", "b"}));
  EXPECT_FALSE(ContainsAny("abc", {}));
}

}  // namespace
}  // namespace pelkaris::providers
