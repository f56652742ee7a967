/*
 * Covers turning a model name into a concrete endpoint, id, options and credential, along with the
 * helpers for tiers, prices, context windows and command-style model settings. The resolution
 * tests build a Config in memory and call ResolveModel, which uses the router, a named entry, or
 * the single legacy model when there are no entries. The remaining tests feed tables of inputs to
 * the normalisers and parsers. No files or environment variables are involved.
 */
#include "config/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace pelkaris::config {
namespace {

using ::testing::HasSubstr;

// Sets just the four members the tests vary; the rest of the entry keeps its defaults.
ModelEntry Entry(std::string endpoint, std::string model, std::string tier = "", std::string credential = "") {
  ModelEntry e;
  e.Endpoint = std::move(endpoint);
  e.Model = std::move(model);
  e.Tier = std::move(tier);
  e.Credential = std::move(credential);
  return e;
}

// Clears the default model so that tests begin without one and must name a model or rely on the
// fallback.
Config WithModels(ModelMap models) {
  Config c = DefaultConfig();
  c.DefaultModel.clear();
  c.Models = std::move(models);
  return c;
}

// With entries present, a blank name means the router. It takes the first key in sorted order, so
// "alpha" wins although "zeta" is listed first.
TEST(ResolveModelTest, EmptyNameWithoutDefaultRoutesToFirstKey) {
  Config c = WithModels({{"zeta", Entry("https://z.example/v1", "z-1")}, {"alpha", Entry("https://a.example/v1", "a-1")}});
  EXPECT_EQ(c.ActiveDisplayName(), "auto");
  auto rm = c.ResolveModel("  ");
  ASSERT_TRUE(rm.has_value()) << rm.error().message();
  EXPECT_EQ(rm->Name, "auto");
  EXPECT_EQ(rm->Model, "a-1");
  EXPECT_EQ(rm->Endpoint, "https://a.example/v1");
}

TEST(ResolveModelTest, AutoSkipsLightModelsUnlessAllAreLight) {
  Config c = WithModels({{"small", Entry("https://e/v1", "x", "light")}, {"big", Entry("https://e/v1", "y", "strong")}});
  // The light entry comes first in the pool, so choosing "big" shows that it was passed over
  // because of its tier.
  c.Auto.Pool = {"small", "big"};
  auto rm = c.ResolveModel("AUTO");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Model, "y");
  EXPECT_EQ(rm->Name, "auto");

  // "fast" counts as light. With no stronger entry left, the router takes the first in the pool,
  // "small", instead of failing.
  c.Models["big"].Tier = "fast";
  rm = c.ResolveModel("auto");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Model, "x");
}

TEST(ResolveModelTest, AutoPoolNames) {
  Config c = WithModels({{"b", Entry("", "b")}, {"a", Entry("", "a")}, {"Auto", Entry("", "x")}});
  // An entry whose key matches the router's name in any letter case is kept out, because routing
  // to it would lead back to the router.
  EXPECT_EQ(c.AutoPoolNames(), (std::vector<std::string>{"a", "b"}));
  // Names are trimmed, then blank, router, unknown and repeated ones are dropped while the order
  // is kept. " b " becomes "b", the later "b" is a duplicate, and the result is b, a.
  c.Auto.Pool = {" b ", "", "auto", "missing", "b", "a"};
  EXPECT_EQ(c.AutoPoolNames(), (std::vector<std::string>{"b", "a"}));
  // A key spelled like the router is never resolved directly.
  c.Auto.Pool.clear();
  auto rm = c.ResolveModel("Auto");
  ASSERT_TRUE(rm.has_value());
  EXPECT_NE(rm->Model, "x");
}

// A key is tried first, then a provider id that exactly one entry uses. "shared" belongs to two
// entries, so it is an error and not an arbitrary pick.
TEST(ResolveModelTest, LooksUpByKeyThenUniqueProviderId) {
  Config c = WithModels({{"one", Entry("https://e/v1", "shared")}, {"two", Entry("https://e/v1", "shared")},
                         {"three", Entry("https://e/v1", "unique")}});
  auto rm = c.ResolveModel("unique");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Name, "three");
  auto dup = c.ResolveModel("shared");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().message(), HasSubstr("\"shared\""));
  EXPECT_FALSE(c.ResolveModel("One").has_value());  // keys are case-sensitive
}

// The endpoint comes from the entry, then from BaseURL, then from the built-in default. Without an
// explicit API, the style depends on the host of the entry's own endpoint, where letter case, an
// explicit port and surrounding blanks make no difference.
TEST(ResolveModelTest, EndpointAndStyle) {
  struct Case {
    std::string endpoint;
    std::string api;
    std::string base_url;
    std::string want_endpoint;
    std::string want_api;
  } cases[] = {
      {"https://api.example.com/v1//", "", "", "https://api.example.com/v1", "openai"},
      {"https://API.OpenAI.com:443/v1", "", "", "https://API.OpenAI.com:443/v1", "responses"},
      {" https://api.openai.com/v1 ", "", "", " https://api.openai.com/v1 ", "responses"},
      {"https://x/v1", "Anthropic", "", "https://x/v1", "anthropic"},  // case aside, that style
      {"", "", "https://legacy/v1/", "https://legacy/v1", "openai"},  // style from the entry's own endpoint
      {"", "", "", std::string(kDefaultEndpoint), "openai"},
      {"api.openai.com/v1", "", "", "api.openai.com/v1", "openai"},  // no scheme: not a URL
  };
  for (const auto& c : cases) {
    Config cfg = WithModels({{"m", Entry(c.endpoint, "id")}});
    cfg.Models["m"].API = c.api;
    // Needed for the cases without an endpoint of their own; in the others the entry's endpoint
    // takes precedence.
    cfg.BaseURL = c.base_url;
    auto rm = cfg.ResolveModel("m");
    ASSERT_TRUE(rm.has_value()) << c.endpoint;
    EXPECT_EQ(rm->Endpoint, c.want_endpoint) << c.endpoint;
    EXPECT_EQ(rm->Options.API, c.want_api) << c.endpoint;
  }
}

TEST(ResolveModelTest, CarriesOptionsAndCredential) {
  Config c = WithModels({{"m", Entry("https://e/v1", "", "", "key")}});
  auto& e = c.Models["m"];
  e.ToolCalls = "text";
  e.MaxOutputTokens = 4096;
  e.Temperature = 0.2;
  e.ReasoningEffort = "high";
  e.ContextWindow = 200000;
  e.Price = ModelPrice{1, 2, 0};
  c.Effort = "low";  // the configuration-wide effort is not applied here
  c.Credentials["key"] = Credential{"bearer", R"({"token":"t"})"};
  auto rm = c.ResolveModel("m");
  ASSERT_TRUE(rm.has_value()) << rm.error().message();
  EXPECT_EQ(rm->Model, "m");  // id falls back to the key
  EXPECT_TRUE(rm->HasCredential);
  EXPECT_EQ(rm->Credential.Parameters, R"({"token":"t"})");
  // Positional order is API, tool calls, output limit, temperature, effort. The API was not set,
  // so "openai" comes from the host.
  EXPECT_EQ(rm->Options, (ModelOptions{"openai", "text", 4096, 0.2, "high"}));
  EXPECT_EQ(rm->ContextWindow, 200000);
  EXPECT_EQ(rm->Price, (ModelPrice{1, 2, 0}));
}

TEST(ResolveModelTest, Failures) {
  Config missing_cred = WithModels({{"m", Entry("https://e", "id", "", "nope")}});
  // Copied so that both configurations refer to the same credential name: one lacks it altogether,
  // the other holds it with a blank token.
  Config bad_cred = missing_cred;
  bad_cred.Credentials["nope"] = Credential{"bearer", R"({"token":" "})"};
  Config empty_pool = WithModels({});
  Config nothing = WithModels({});
  // With no entries an empty name falls back to Model, so that must be empty too for the "no model
  // is configured" error.
  nothing.Model.clear();
  struct Case {
    const Config* cfg;
    const char* name;
    const char* want;
  } cases[] = {
      {&missing_cred, "m", "\"nope\""},
      {&bad_cred, "m", "credential \"nope\": bearer credential needs a token"},
      {&missing_cred, "other", "\"other\" is not configured"},
      {&nothing, "", "no model is configured"},
      {&empty_pool, "auto", "\"auto\" has no models"},
  };
  for (const auto& c : cases) {
    auto rm = c.cfg->ResolveModel(c.name);
    ASSERT_FALSE(rm.has_value()) << c.name;
    EXPECT_THAT(rm.error().message(), HasSubstr(c.want)) << c.name;
  }
}

// Without any entries the requested name is passed on as the model id, with no credential and no
// API style chosen.
TEST(ResolveModelTest, LegacySingleModel) {
  Config c = WithModels({});
  c.BaseURL = "https://legacy.example/v1/";
  auto rm = c.ResolveModel("anything");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Name, "anything");
  EXPECT_EQ(rm->Model, "anything");
  EXPECT_EQ(rm->Endpoint, "https://legacy.example/v1");
  EXPECT_FALSE(rm->HasCredential);
  EXPECT_TRUE(rm->Options.API.empty());

  // With nothing requested the id comes from Model, and with BaseURL empty the endpoint falls back
  // to the default.
  c.BaseURL.clear();
  c.Model = "gpt-x";
  EXPECT_EQ(c.ActiveDisplayName(), "gpt-x");
  rm = c.ResolveModel("");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Model, "gpt-x");
  EXPECT_EQ(rm->Endpoint, kDefaultEndpoint);
}

// Copies the id and the cleaned endpoint of the default model into the older top-level fields, so
// code reading those sees the active model.
TEST(ResolveModelTest, SyncLegacyModel) {
  Config c = WithModels({{"m", Entry("https://e/v1/", "id-1")}});
  c.DefaultModel = "m";
  c.SyncLegacyModel();
  EXPECT_EQ(c.DefaultModel, "m");
  EXPECT_EQ(c.Model, "id-1");
  EXPECT_EQ(c.BaseURL, "https://e/v1");
  c.DefaultModel = "gone";
  c.SyncLegacyModel();
  EXPECT_EQ(c.DefaultModel, "gone");  // failure changes nothing
  EXPECT_EQ(c.Model, "id-1");
}

TEST(ModelRecordTest, ContextWindowAndPrice) {
  Config c = WithModels({{"m", Entry("", "")}, {"priced", Entry("", "")}, {"free", Entry("", "")}});
  c.Models["m"].ContextWindow = 50000;
  c.Models["priced"].Price = ModelPrice{1, 0, 0};
  c.Models["free"].Price = ModelPrice{};
  c.ContextLimitTokens = 64000;
  // The entry's own window comes first, then the configured limit of 64000, then 128000 once that
  // limit is zero.
  EXPECT_EQ(c.ContextWindowFor("m"), 50000);
  EXPECT_EQ(c.ContextWindowFor("priced"), 64000);
  c.ContextLimitTokens = 0;
  EXPECT_EQ(c.ContextWindowFor("unknown"), 128000);
  EXPECT_EQ(c.ContextWindowFor("auto"), 128000);
  EXPECT_TRUE(c.PriceFor("priced").has_value());
  // A price whose members are all zero is treated as no price, the same as an entry that never had
  // one.
  EXPECT_FALSE(c.PriceFor("free").has_value());
  EXPECT_FALSE(c.PriceFor("m").has_value());
  EXPECT_TRUE(c.ShowRoutedModel());
  c.Auto.ShowRouted = false;
  EXPECT_FALSE(c.ShowRoutedModel());
}

TEST(ModelPriceTest, Cost) {
  ModelPrice p{3, 15, 0};
  // Prices are per million tokens and the arguments are input, cached input and output. With no
  // cached price, cached tokens cost the input rate: 1 million at 3 plus 0.1 million at 15 gives
  // 4.5.
  EXPECT_DOUBLE_EQ(p.Cost(1000000, 200000, 100000), 4.5);
  p.CachedInput = 0.3;
  // Now 0.8 million at 3 is 2.4, 0.2 million cached at 0.3 is 0.06, and the output is 1.5,
  // together 3.96. Cached tokens are part of the input and must not be counted twice.
  EXPECT_DOUBLE_EQ(p.Cost(1000000, 200000, 100000), 3.96);
  EXPECT_DOUBLE_EQ(p.Cost(1000, 5000, 0), p.Cost(1000, 1000, 0));  // cached clamped to the input
  EXPECT_DOUBLE_EQ(p.Cost(1000, -5, 0), p.Cost(1000, 0, 0));
  EXPECT_DOUBLE_EQ(ModelPrice{}.Cost(1000000, 0, 1000000), 0);
}

// Both trim and lower-case, map synonyms to one word and give an empty input the default. An
// unknown word is passed through in lower case, not rejected.
TEST(TierTest, Normalizers) {
  struct Case {
    const char* in;
    const char* want;
  } tiers[] = {{"  HEAVY ", "strong"}, {"mini", "light"}, {"", "standard"}, {"Medium", "standard"},
               {"standard", "standard"}, {"Weird", "weird"}},
    modes[] = {{" Cheap", "cost"}, {"quality", "intelligence"}, {"", "balance"}, {"DEFAULT", "balance"},
               {"intelligence", "intelligence"}, {"Other", "other"}};
  for (const auto& c : tiers) EXPECT_EQ(NormalizeModelTier(c.in), c.want) << c.in;
  for (const auto& c : modes) EXPECT_EQ(NormalizeOptimizeMode(c.in), c.want) << c.in;
}

// The guess reads the model id alone, and light hints are checked before strong ones, so an id
// holding both is light.
TEST(TierTest, GuessFromNames) {
  struct Case {
    const char* name;
    const char* id;
    const char* want;
  } cases[] = {{"fast", "claude-opus-4", "strong"},  // tier words in the name do not count
               {"main", "gpt-5-mini", "light"},       // light hints win
               {"x", "model-pro", "strong"},
               {"x", "gemini-2.5-pro", "light"},  // "gemini" holds "mini"
               {"x", "claude-haiku", "light"},
               {"plain", "model-7", "standard"}};
  for (const auto& c : cases) EXPECT_EQ(GuessModelTier(c.name, c.id), c.want) << c.id;
  ModelEntry e = Entry("", "gpt-5");
  EXPECT_EQ(ModelTierFor("n", e), "strong");
  // A tier set on the entry overrides the guess and is normalised on the way, so "cheap" becomes
  // light.
  e.Tier = "cheap";
  EXPECT_EQ(ModelTierFor("n", e), "light");
}

// Suffixes are decimal, so k is 1000 and not 1024, and underscores are ignored. Empty input gives
// 0 without an error, whereas an explicit 0, a negative, a fraction, a bare suffix or a number too
// large for 64 bits is refused.
TEST(ModelSpecTest, ParseTokenCount) {
  struct Case {
    const char* in;
    int64_t want;  // -1: error
  } cases[] = {{"200k", 200000}, {"1_000", 1000}, {"1M", 1000000}, {" 32K ", 32000}, {"", 0},
               {"1.5m", -1},     {"0", -1},       {"-5", -1},      {"k", -1},         {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    auto n = ParseTokenCount("context window", c.in);
    if (c.want < 0) {
      ASSERT_FALSE(n.has_value()) << c.in;
      EXPECT_THAT(n.error().message(), HasSubstr("context window")) << c.in;
    } else {
      ASSERT_TRUE(n.has_value()) << c.in;
      EXPECT_EQ(*n, c.want) << c.in;
    }
  }
}

TEST(ModelSpecTest, AppliesFieldsInOrder) {
  ModelEntry e;
  ModelSettings s;
  s.Endpoint = " https://e/v1/// ";
  s.Model = " id ";
  s.ToolCalls = " Native";
  s.API = "RESPONSES";
  // Present but empty, which is different from not given: it sets the default tier.
  s.Tier = "";
  s.ContextWindow = "128k";
  s.MaxOutputTokens = "8_000";
  s.Temperature = "0.7";
  s.ReasoningEffort = "High";
  s.InputPrice = "3";
  s.OutputPrice = "15";
  s.CachedInputPrice = "0.3";
  ASSERT_TRUE(ParseModelSpec(e, s).has_value());
  EXPECT_EQ(e.Endpoint, "https://e/v1");
  EXPECT_EQ(e.Model, "id");
  EXPECT_EQ(e.ToolCalls, "native");
  EXPECT_EQ(e.API, "responses");
  EXPECT_EQ(e.Tier, "standard");
  EXPECT_EQ(e.ContextWindow, 128000);
  EXPECT_EQ(e.MaxOutputTokens, 8000);
  EXPECT_EQ(e.Temperature, 0.7);
  EXPECT_EQ(e.ReasoningEffort, "high");
  EXPECT_EQ(e.Price, (ModelPrice{3, 15, 0.3}));

  // Starts from the filled entry above. A blank temperature clears the value, since 0 is itself a
  // usable temperature.
  ModelSettings clear;
  clear.Temperature = " ";
  clear.InputPrice = "0";
  clear.OutputPrice = "0";
  clear.CachedInputPrice = "0";
  ASSERT_TRUE(ParseModelSpec(e, clear).has_value());
  EXPECT_FALSE(e.Temperature.has_value());
  EXPECT_FALSE(e.Price.has_value());  // an all-zero price is removed
}

TEST(ModelSpecTest, StopsAtFirstInvalidValue) {
  struct Case {
    ModelSettings spec;
    const char* want;
  } cases[3];
  // The message must quote the word as it was typed, not its lower-case form.
  cases[0].spec.ToolCalls = "Sometimes";
  cases[0].want = "\"Sometimes\"";
  cases[1].spec.Temperature = "2.5";
  cases[1].want = "\"2.5\"";
  // An empty price is an error, unlike the blank temperature that clears the field.
  cases[2].spec.OutputPrice = "";
  cases[2].want = "output price";
  for (auto& c : cases) {
    c.spec.Endpoint = "https://kept";
    // The price case leaves the effort unset so that the price is its only bad value.
    if (!c.spec.OutputPrice) c.spec.ReasoningEffort = "extreme";  // would fail too, but later
    ModelEntry e;
    auto st = ParseModelSpec(e, c.spec);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_EQ(e.Endpoint, "https://kept");  // applied before the failure
  }
  ModelEntry e;
  ModelSettings bad_tier;
  // Stricter than NormalizeModelTier, which lets unknown words through.
  bad_tier.Tier = "huge";
  EXPECT_FALSE(ParseModelSpec(e, bad_tier).has_value());
  ModelSettings bad_temp;
  // Comparisons with NaN are false, so a plain test for below or above the range would let it
  // pass; it has to be refused separately.
  bad_temp.Temperature = "nan";
  EXPECT_FALSE(ParseModelSpec(e, bad_temp).has_value());
}

}  // namespace
}  // namespace pelkaris::config
