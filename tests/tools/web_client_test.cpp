/*
 * Drives WebClient against a local fixture server and checks both directions: the path, headers
 * and JSON body it sends, and how replies become hits, pages, credits or errors. A test registers
 * its canned replies, starts the server, then builds a client from the server's URL; requests are
 * recorded in arrival order and read back afterwards. Failures come back as an error value, and
 * the tests hold its message to certain words.
 */
#include "tools/web_client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "tools/web_fixture.h"

namespace pelkaris::tools {
namespace {

using testing::FixtureServer;
using testing::LocalClient;
using testing::ReadFixture;

// Callers start the server first, since the client takes its address from it. The suffix is
// appended unchanged, and an empty key stands for no key.
WebClient ClientFor(const FixtureServer& s, std::string base_suffix = "", std::string key = "fc-key") {
  WebClient c;
  c.BaseURL = s.URL() + base_suffix;
  c.APIKey = std::move(key);
  c.HTTP = LocalClient();
  return c;
}

TEST(WebClient, SearchReadsBothReplyShapesAndSendsTheRequestAsDocumented) {
  // One fixture per reply shape; the same two hits must come out of both. A fresh server per round
  // keeps the request count at 1.
  for (const char* fixture : {"firecrawl_search_web.json", "firecrawl_search_list.json"}) {
    FixtureServer s;
    s.Reply("POST", "/v2/search", 200, ReadFixture(fixture));
    s.Start();
    // A base URL with trailing "/" reaches the same endpoint.
    auto hits = ClientFor(s, "//").Search(base::Context(), "llm data", 7);
    ASSERT_TRUE(hits) << fixture << ": " << hits.error().message();
    ASSERT_EQ(hits->size(), 2u) << fixture;
    EXPECT_EQ((*hits)[0].Title, "Firecrawl Docs");
    EXPECT_EQ((*hits)[0].URL, "https://firecrawl.dev/docs");
    EXPECT_EQ((*hits)[0].Description, "Turn websites into LLM-ready data.");
    // The second hit has no description text and is still returned.
    EXPECT_EQ((*hits)[1].Description, "");

    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer fc-key");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    auto body = base::ParseJson(reqs[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, base::Json::parse(R"({"query":"llm data","limit":7})"));
  }
}

TEST(WebClient, SearchWithEmptyWebListFallsBackToDataAndFailsToDecode) {
  FixtureServer s;
  // The empty web list is passed over and data itself is tried as the list of hits. Here data is
  // an object, so a 200 reply without hits in this shape ends as a decode error, not as an empty
  // result.
  s.Reply("POST", "/v2/search", 200, R"({"success":true,"data":{"web":[]}})");
  s.Start();
  auto hits = ClientFor(s).Search(base::Context(), "q", 3);
  ASSERT_FALSE(hits);
  EXPECT_NE(hits.error().message().find("decode"), std::string::npos) << hits.error().message();
}

TEST(WebClient, EmptyKeySendsNoAuthorization) {
  FixtureServer s;
  s.Reply("GET", "/v2/team/credit-usage", 200, ReadFixture("firecrawl_credits.json"));
  s.Start();
  auto credits = ClientFor(s, "", "").Credits(base::Context());
  ASSERT_TRUE(credits) << credits.error().message();
  EXPECT_DOUBLE_EQ(credits->Remaining, 4321.5);
  EXPECT_DOUBLE_EQ(credits->Plan, 100000);
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header is absent altogether, not sent with an empty token.
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
}

TEST(WebClient, ScrapeAsksForLinksOnlyWhenWantedAndFallsBackToTheRequestedURL) {
  FixtureServer s;
  s.Reply("POST", "/v2/scrape", 200, ReadFixture("firecrawl_scrape.json"));
  s.Reply("POST", "/v2/other", 200, "");
  s.Start();
  auto page = ClientFor(s).Scrape(base::Context(), "https://example.com", true);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Title, "Example Domain");
  // The closing slash shows that this comes from the reply, as the request had none.
  EXPECT_EQ(page->URL, "https://example.com/");
  EXPECT_TRUE(page->Markdown.starts_with("# Example Domain"));
  EXPECT_EQ(page->Links.size(), 2u);
  // Same server, second client: this request becomes the second entry of Requests().
  ASSERT_TRUE(ClientFor(s).Scrape(base::Context(), "https://example.com", false));

  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto with_links = base::Json::parse(reqs[0].body);
  auto without = base::Json::parse(reqs[1].body);
  EXPECT_EQ(with_links["url"], "https://example.com");
  EXPECT_EQ(with_links["formats"], base::Json::parse(R"([{"type":"markdown"},{"type":"links"}])"));
  EXPECT_EQ(without["formats"], base::Json::parse(R"([{"type":"markdown"}])"));

  // This fixture names no page URL, so the URL asked for has to fill in.
  FixtureServer s2;
  s2.Reply("POST", "/v2/scrape", 200, ReadFixture("firecrawl_scrape_no_url.json"));
  s2.Start();
  auto no_url = ClientFor(s2).Scrape(base::Context(), "https://example.com/x", false);
  ASSERT_TRUE(no_url);
  EXPECT_EQ(no_url->URL, "https://example.com/x");
}

TEST(WebClient, FailureStatuses) {
  struct {
    int status;
    std::string body;
    std::string content_type;
    std::vector<std::string> contains;
    std::string absent;
  } cases[] = {
      {201, R"({"success":true,"data":[]})", "application/json", {"201"}, ""},
      {401, R"({"error":"Unauthorized: Invalid token"})", "application/json", {"401", "API key"}, "Invalid token"},
      {403, R"({"error":"Forbidden"})", "application/json", {"403", "API key"}, "Forbidden"},
      {402, R"({"error":"Payment required"})", "application/json", {"payment"}, "402"},
      {429, R"({"error":"Rate limit exceeded"})", "application/json", {"rate limit"}, "429"},
      {500, R"({"success":false,"error":"scrape engine crashed"})", "application/json",
       {"scrape engine crashed", "500"}, ""},
      {500, ReadFixture("server_error.html"), "text/html", {"500"}, "Internal Server Error"},
  };
  // 201 fails although its body claims success, so a 2xx status is not enough. For 401 and 403 the
  // message points at the API key and drops the server's words; a JSON error under 500 is quoted,
  // an HTML page is not. The wanted words are matched without regard to case, the absent one
  // exactly.
  for (const auto& c : cases) {
    FixtureServer s;
    s.Reply("POST", "/v2/search", c.status, c.body, c.content_type);
    s.Reply("GET", "/v2/team/credit-usage", c.status, c.body, c.content_type);
    s.Start();
    auto hits = ClientFor(s).Search(base::Context(), "q", 5);
    ASSERT_FALSE(hits) << c.status;
    for (const auto& want : c.contains) {
      EXPECT_NE(base::ToLower(hits.error().message()).find(base::ToLower(want)), std::string::npos)
          << c.status << ": " << hits.error().message();
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(hits.error().message().find(c.absent), std::string::npos) << hits.error().message();
    }
    // The credits call gets the same status and must fail too, though its wording is not checked.
    EXPECT_FALSE(ClientFor(s).Credits(base::Context())) << c.status;
  }
}

TEST(WebClient, TransportFailureKeepsItsCause) {
  WebClient c;
  c.BaseURL = testing::UnreachableURL();
  c.HTTP = LocalClient();
  auto hits = c.Search(base::Context(), "q", 1);
  ASSERT_FALSE(hits);
  // With no server answering there is no status to report; this prefix marks a failure below HTTP.
  EXPECT_NE(hits.error().message().find("firecrawl request failed"), std::string::npos) << hits.error().message();
}

}  // namespace
}  // namespace pelkaris::tools
