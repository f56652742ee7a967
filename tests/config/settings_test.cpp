/*
 * Checks the settings whose final value depends on several sources: an environment variable, a
 * config field, a stored credential or a built-in default. Each test fills a Config from
 * DefaultConfig, sets the sources it cares about, and asks the accessor for the effective value.
 * Tests that read the environment pin the variables with ScopedEnv first, so the machine's own
 * values cannot decide the outcome. The MCP tests also check that resolving leaves the stored
 * entries as they were.
 */
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;

TEST(EnvSettingsTest, AutoMemorySwitch) {
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<bool> setting;
    bool want;
  } cases[] = {{"YES", true, false},      {" 1 ", std::nullopt, false}, {"True", false, false},
               {"0", std::nullopt, true}, {"no", false, false},         {nullptr, std::nullopt, true},
               {"off", true, true}};
  // A truthy variable turns memory off whatever the setting says: "YES" with true gives false. Any
  // other value here leaves the setting to decide, so "off" with true gives true, and with neither
  // set memory is on.
  for (const auto& c : cases) {
    ScopedEnv env(std::string(kDisableAutoMemoryEnv), c.env);
    Config cfg = DefaultConfig();
    cfg.AutoMemoryEnabled = c.setting;
    EXPECT_EQ(cfg.AutoMemoryOn(), c.want) << (c.env ? c.env : "(unset)");
  }
  Config cfg = DefaultConfig();
  EXPECT_TRUE(cfg.CompletionReviewOn());
  cfg.CompletionReview = false;
  EXPECT_FALSE(cfg.CompletionReviewOn());
}

TEST(EnvSettingsTest, SubagentDepth) {
  struct Case {
    const char* env;
    int64_t want;
  } cases[] = {{nullptr, 2}, {"0", 2}, {"-3", 2}, {"many", 2}, {"5", 5}, {" 7 ", 7}, {"3x", 2}};
  // Only a whole positive number counts, after trimming; the rest falls back to 2. "3x" gives 2,
  // not 3, so a parser that stops at the first bad character would fail.
  for (const auto& c : cases) {
    ScopedEnv env(std::string(kMaxSubagentDepthEnv), c.env);
    EXPECT_EQ(EnvCountSetting(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(SmallSettingsTest, CrossSessionAndFooter) {
  EXPECT_EQ(NormalizeCrossSessionInbound(" HOLD "), "hold");
  EXPECT_EQ(NormalizeCrossSessionInbound("refuse"), "refuse");
  EXPECT_EQ(NormalizeCrossSessionInbound(""), "accept");
  // An unknown word is not an error: it gets the same default as an empty one.
  EXPECT_EQ(NormalizeCrossSessionInbound("maybe"), "accept");

  ToggleSet t{{"model"}, "git status"};
  // Toggle returns a changed copy with the name added at the end, or removed if present. Names
  // match by exact case, so hiding "cost" still shows "Cost".
  ToggleSet once = t.Toggle("cost");
  EXPECT_EQ(once.Hide, (std::vector<std::string>{"model", "cost"}));
  EXPECT_FALSE(once.Shows("cost"));
  EXPECT_TRUE(once.Shows("Cost"));
  EXPECT_EQ(once.Command, "git status");
  EXPECT_EQ(once.Toggle("cost").Hide, (std::vector<std::string>{"model"}));
  EXPECT_EQ(t.Hide, (std::vector<std::string>{"model"}));  // the receiver is unchanged
  // Removing takes out every copy of the name; dropping only the first would leave "cost" hidden
  // after the toggle.
  ToggleSet twice{{"cost", "x", "cost"}, ""};
  EXPECT_EQ(twice.Toggle("cost").Hide, (std::vector<std::string>{"x"}));
}

TEST(SmallSettingsTest, AttributionLines) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.AttributionLines(), std::make_pair(std::string(kDefaultCommitAttribution),
                                                 std::string(kDefaultPRAttribution)));
  // An empty string and nullopt differ: the first blanks the line, the second keeps the default.
  c.Attribution = AttributionSettings{std::string(""), std::nullopt};
  EXPECT_EQ(c.AttributionLines(), std::make_pair(std::string(), std::string(kDefaultPRAttribution)));
  c.Attribution = AttributionSettings{std::nullopt, std::string("Built by robots")};
  EXPECT_EQ(c.AttributionLines().second, "Built by robots");
}

TEST(WebBackendTest, SearchAndFetchBackends) {
  struct Case {
    const char* search;
    const char* fetch;
    const char* want_search;
    const char* want_fetch;
  } cases[] = {{"", "", "auto", "direct"},
               {" Firecrawl ", "", "firecrawl", "firecrawl"},
               {"brave", "", "brave", "direct"},
               {"firecrawl", "auto", "firecrawl", "firecrawl"},
               {"firecrawl", "DIRECT", "firecrawl", "direct"},
               {"brave", "firecrawl", "brave", "firecrawl"},
               {"brave", "other", "brave", "direct"}};
  // An empty or "auto" fetch follows the search backend only when that is firecrawl; with brave it
  // becomes direct. An explicit fetch choice wins, and the unknown "other" ends as direct.
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.WebSearch = c.search;
    cfg.WebFetch = c.fetch;
    EXPECT_EQ(cfg.SearchBackend(), c.want_search) << c.search << "/" << c.fetch;
    EXPECT_EQ(cfg.FetchBackend(), c.want_fetch) << c.search << "/" << c.fetch;
  }
}

TEST(WebBackendTest, BackendKeySources) {
  // A variable holding only spaces counts as unset, so the lookup moves on to the second name and
  // trims what it finds.
  ScopedEnv a("BRAVE_API_KEY", "  ");
  ScopedEnv b("BRAVE_SEARCH_API_KEY", " from-env ");
  Config c = DefaultConfig();
  EXPECT_EQ(c.CredentialFor("brave"), "brave");
  EXPECT_EQ(c.BackendKey("brave"), std::make_pair(std::string("from-env"), std::string("BRAVE_SEARCH_API_KEY")));

  // A stored credential now outranks the environment, and the returned source mentions it instead
  // of the variable.
  c.Credentials["brave"] = Credential{"bearer", R"({"token":"tok"})"};
  auto [key, source] = c.BackendKey("brave");
  EXPECT_EQ(key, "tok");
  EXPECT_THAT(source, HasSubstr("brave"));

  // The Brave setting redirects the lookup from the default credential name "brave" to
  // "search-key".
  c.Brave = BraveSettings{"search-key"};
  EXPECT_EQ(c.CredentialFor("brave"), "search-key");
  // In an api_key credential "key" is the header name and only "value" is the secret, so it still
  // counts as one value.
  c.Credentials["search-key"] = Credential{"api_key", R"({"key":"X-Subscription-Token","value":"val"})"};
  EXPECT_EQ(c.BackendKey("brave").first, "val");  // exactly one secret value
  c.Credentials["search-key"] = Credential{"basic", R"({"username":"u","password":"p"})"};
  EXPECT_EQ(c.BackendKey("brave").first, "from-env");  // two values: fall back to the environment
  EXPECT_EQ(c.BackendKey("unknown"), std::make_pair(std::string(), std::string()));
}

TEST(WebBackendTest, FirecrawlClient) {
  ScopedEnv env(std::string(kFirecrawlKeyEnv), nullptr);
  Config c = DefaultConfig();
  EXPECT_FALSE(c.FirecrawlClient().has_value());
  c.Firecrawl = FirecrawlSettings{"", " https://fc.local "};
  // A URL alone is enough for a client; the key stays empty.
  EXPECT_EQ(c.FirecrawlClient(), (WebClient{"https://fc.local", ""}));
  // Having a client does not select it: the search backend is still "auto". Choosing firecrawl for
  // search also brings fetch along, until fetch is set to "direct".
  EXPECT_FALSE(c.FirecrawlForSearch().has_value());
  c.WebSearch = "firecrawl";
  EXPECT_TRUE(c.FirecrawlForSearch().has_value());
  EXPECT_TRUE(c.FirecrawlForFetch().has_value());
  c.WebFetch = "direct";
  EXPECT_FALSE(c.FirecrawlForFetch().has_value());

  Config k = DefaultConfig();
  k.Firecrawl = FirecrawlSettings{"fc", ""};
  k.Credentials["fc"] = Credential{"bearer", R"({"token":"fc-key"})"};
  EXPECT_EQ(k.FirecrawlClient(), (WebClient{"", "fc-key"}));
}

TEST(McpServersTest, AddsCredentialHeadersWithoutOverridingEntry) {
  Config c = DefaultConfig();
  c.Credentials["gh"] = Credential{"custom", R"({"header:Authorization":"Bearer x","header:X-Extra":"1"})"};
  McpServerConfig s;
  s.Type = "http";
  s.URL = "https://mcp";
  s.Credential = "gh";
  // The credential also supplies Authorization; the entry's own value must win, while X-Extra is
  // added.
  s.Headers = {{"Authorization", "Bearer mine"}};
  c.McpServerEntries["github"] = s;
  c.McpServerEntries["local"] = McpServerConfig{"stdio", "srv", {"--x"}, {}, "", {}, "", 0, McpToolFilter{{"a"}, {}}};
  auto servers = c.McpServers();
  ASSERT_TRUE(servers.has_value()) << servers.error().message();
  EXPECT_EQ(servers->at("github").Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer mine"}, {"X-Extra", "1"}}));
  // An entry that names no credential passes through unchanged.
  EXPECT_EQ(servers->at("local"), c.McpServerEntries.at("local"));
  EXPECT_EQ(c.McpServerEntries.at("github").Headers.size(), 1u);  // the record is untouched
}

TEST(McpServersTest, FailsWholeOnBadCredential) {
  Config c = DefaultConfig();
  McpServerConfig s;
  s.Credential = "missing";
  c.McpServerEntries["a"] = s;
  // One unresolvable entry fails the whole call, and the message names both the server and the
  // credential.
  auto r = c.McpServers();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("\"a\""));
  EXPECT_THAT(r.error().message(), HasSubstr("\"missing\""));

  // The credential now exists, but it places its value in the query, and the call still fails,
  // with a message that speaks of a header.
  c.Credentials["missing"] = Credential{"api_key", R"({"key":"k","value":"v","located_in":"query"})"};
  r = c.McpServers();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("header"));
}

}  // namespace
}  // namespace pelkaris::config
