/*
 * Runs the search tool against a local HTTP server that plays the search services, then tests the
 * parsing helpers directly on recorded replies and short literals. A set of canned replies becomes
 * routes on the server, options are built that point the tool at those routes, and one call gives
 * a result. Tests check that result from two sides: its text and error flag, and the requests the
 * server recorded, which show which back ends were asked and how often. The routes must be
 * registered before the server starts, and the addresses can be read only afterwards, because the
 * port is chosen at start.
 */
#include "tools/web_search.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir.h"
#include "tools/web_fixture.h"

namespace pelkaris::tools {
namespace {

using pelkaris::testing::ScopedEnv;
using testing::FixtureServer;
using testing::LocalClient;
using testing::ReadFixture;

// A canned reply; nullopt status means the route is not served at all.
struct Canned {
  // The cases fill these members by position, so their order matters. A Canned left as {} still
  // answers, with status 200 and an empty body; it does not act like a service that is down.
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// SearXNG, Brave and both DuckDuckGo addresses on one local server.
struct Services {
  std::optional<Canned> searxng;  // absent: SearXNG is unreachable
  // Cases list the four services by position: searxng, brave, ddg, ddg_get. The text/html defaults
  // below apply only when a case leaves the member out; an explicit {} gives a plain Canned, typed
  // application/json.
  Canned brave;
  Canned ddg{200, "", "text/html"};
  Canned ddg_get{200, "", "text/html"};
};

// Brave and DuckDuckGo keep their defaults here, 200 with an empty body, so a stray request to
// them would still be answered and recorded.
Services SearxngOnly() {
  Services sv;
  sv.searxng = Canned{200, ReadFixture("searxng_results.json")};
  return sv;
}

// Owns one server and the addresses on it. The request record lasts as long as the rig, so a test
// that counts requests per case builds a new rig for each.
class SearchRig {
 public:
  explicit SearchRig(const Services& sv) {
    // Without a searxng reply no route is added and the address below points at a closed port, so
    // the tool meets a failed connection and not a 404 from this server.
    if (sv.searxng) server_.Reply("GET", "/search", sv.searxng->status, sv.searxng->body, sv.searxng->type);
    server_.Reply("GET", "/brave", sv.brave.status, sv.brave.body, sv.brave.type);
    server_.Reply("POST", "/html/", sv.ddg.status, sv.ddg.body, sv.ddg.type);
    server_.Reply("GET", "/html-get", sv.ddg_get.status, sv.ddg_get.body, sv.ddg_get.type);
    server_.Start();
    // Read after Start, since the port is 0 until then. The trailing "/" is deliberate:
    // SearxngRequestAndResultShape checks that the request still goes to "/search".
    searxng_url_ = sv.searxng ? server_.URL() + "/" : testing::UnreachableURL();
  }

  // The services share one host and port and are told apart by path alone, which is what Count
  // relies on. An empty key, with the environment cleared by WebSearchTest, means no Brave key at
  // all.
  WebSearchOptions Options(std::string backend, std::string key = "") {
    WebSearchOptions o;
    o.Backend = std::move(backend);
    o.BraveKey = std::move(key);
    o.SearxngURL = searxng_url_;
    o.HTTP = LocalClient();
    o.Endpoints.Brave = server_.URL() + "/brave";
    o.Endpoints.DuckDuckGo = server_.URL() + "/html/";
    // The address already ends in the start of its query. The server matches and records the path
    // without the query, so these requests count under "/html-get".
    o.Endpoints.DuckDuckGoGet = server_.URL() + "/html-get?q=";
    return o;
  }

  // A failed search comes back as a ToolResult with IsError set; a failed call, such as arguments
  // of the wrong type, makes r itself an error and fails the test here. The empty result returned
  // then lets the caller's checks go on without reading a missing value. Options are taken by
  // value, so a test can change its copy and run again.
  ToolResult Run(WebSearchOptions o, const std::string& args) {
    WebSearchTool tool(std::move(o));
    auto r = CallTool(tool, base::Context(), args, Caller());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult();
  }

  FixtureServer& server() { return server_; }

 private:
  FixtureServer server_;
  std::string searxng_url_;
};

class WebSearchTest : public ::testing::Test {
 protected:
  // The machine's own keys must not leak into the cases.
  ScopedEnv brave1_{"BRAVE_API_KEY", nullptr};
  // Fixture members are built before the test body, so a test can set one of these names again
  // inside its body, as BraveKeyFromTheEnvironment does.
  ScopedEnv brave2_{"BRAVE_SEARCH_API_KEY", nullptr};
};

// Covers both the order of back ends and whose error is reported when none gives hits. With "auto"
// and no key, a dead searxng and a 403 from DuckDuckGo show the 403; with "brave", Brave's own
// error is shown even if DuckDuckGo fails after it. An empty back end name acts like "auto".
TEST_F(WebSearchTest, BackendOrderAndWhichFailureIsShown) {
  const Canned searx_ok{200, ReadFixture("searxng_results.json")};
  // A valid reply with no results. Under "auto" the search moves on to the next back end, while
  // "searxng" alone reports no hits without an error.
  const Canned searx_none{200, R"({"query":"q","results":[]})"};
  const Canned searx_500{500, ReadFixture("server_error.html"), "text/html"};
  const Canned brave_ok{200, ReadFixture("brave_results.json")};
  const Canned brave_500{500, R"({"type":"ErrorResponse","error":{"code":"SERVER_ERROR"}})"};
  const Canned brave_429{429, R"({"type":"ErrorResponse","error":{"code":"RATE_LIMITED"}})"};
  const Canned ddg_ok{200, ReadFixture("duckduckgo_results.html"), "text/html"};
  const Canned ddg_empty{200, ReadFixture("duckduckgo_empty.html"), "text/html"};
  const Canned ddg_403{403, "<html><body>blocked</body></html>", "text/html"};
  struct {
    const char* name;
    std::string backend;
    std::string key;
    Services sv;
    bool is_error;
    std::string contains;  // in the result text
    // Only the listed paths are checked. A count of 0 is as telling as a 1: it proves that a back
    // end was skipped.
    std::vector<std::pair<std::string, size_t>> hits_per_path;
  } cases[] = {
      {"auto uses searxng first", "auto", "", {searx_ok, brave_ok, ddg_ok, ddg_ok}, false, "from searxng",
       {{"/search", 1}, {"/brave", 0}, {"/html/", 0}}},
      {"auto without key skips brave", "", "", {std::nullopt, brave_ok, ddg_ok, ddg_empty}, false,
       "from duckduckgo", {{"/brave", 0}, {"/html/", 1}, {"/html-get", 0}}},
      {"auto, everything failing, shows duckduckgo", "auto", "", {std::nullopt, brave_ok, ddg_403, ddg_empty}, true,
       "HTTP 403", {{"/html/", 1}}},
      {"auto searxng with no hits goes on", "auto", "", {searx_none, brave_ok, ddg_ok, ddg_empty}, false,
       "from duckduckgo", {{"/search", 1}, {"/html/", 1}}},
      {"auto with key: searxng fails, brave answers", "auto", "k", {searx_500, brave_ok, ddg_ok, ddg_ok}, false,
       "from brave", {{"/search", 1}, {"/brave", 1}, {"/html/", 0}}},
      {"auto with key: brave fails, duckduckgo answers", "auto", "k", {searx_500, brave_429, ddg_ok, ddg_ok}, false,
       "from duckduckgo", {{"/brave", 1}, {"/html/", 1}}},
      {"brave failing and duckduckgo empty shows brave", "brave", "k", {searx_ok, brave_500, ddg_empty, ddg_empty},
       true, "HTTP 500", {{"/search", 0}, {"/brave", 1}, {"/html/", 1}, {"/html-get", 1}}},
      {"brave failing and duckduckgo failing shows brave", "brave", "k", {searx_ok, brave_500, ddg_403, ddg_empty},
       true, "brave", {{"/brave", 1}, {"/html/", 1}}},
      {"searxng alone: unreachable is the result", "searxng", "k", {std::nullopt, brave_ok, ddg_ok, ddg_ok}, true,
       "searxng request failed", {{"/brave", 0}, {"/html/", 0}}},
      {"searxng alone: no hits", "searxng", "", {searx_none, brave_ok, ddg_ok, ddg_ok}, false, "No web results for: rust",
       {{"/html/", 0}}},
      {"duckduckgo falls back to the GET address", "duckduckgo", "", {searx_ok, brave_ok, ddg_empty, ddg_ok}, false,
       "from duckduckgo", {{"/search", 0}, {"/html/", 1}, {"/html-get", 1}}},
      {"name is trimmed and folded", " BRAVE ", "k", {searx_ok, brave_ok, ddg_ok, ddg_ok}, false, "from brave",
       {{"/search", 0}, {"/brave", 1}}},
      {"unknown back end runs nothing", "bing", "k", {searx_ok, brave_ok, ddg_ok, ddg_ok}, false,
       "No web results for: rust", {{"/search", 0}, {"/brave", 0}, {"/html/", 0}}},
  };
  for (const auto& c : cases) {
    SearchRig rig(c.sv);
    // The padded query also tests trimming: the cases without hits expect "No web results for:
    // rust", with no extra spaces.
    ToolResult r = rig.Run(rig.Options(c.backend, c.key), R"({"query":"  rust  "})");
    EXPECT_EQ(r.IsError, c.is_error) << c.name << ": " << r.Text;
    EXPECT_NE(r.Text.find(c.contains), std::string::npos) << c.name << ": " << r.Text;
    for (const auto& [path, n] : c.hits_per_path) EXPECT_EQ(rig.server().Count(path), n) << c.name << " " << path;
  }
}

// In the brave cases DuckDuckGo answers with empty pages, so the fallback finds nothing and
// Brave's error remains the result.
TEST_F(WebSearchTest, ErrorStatusesOfEachBackend) {
  // Longer than the 300 bytes an excerpt may hold, so the cut shows: 300 of the 400 letters are
  // kept and kClipMarker follows.
  const std::string long_body = std::string(400, 'e');
  struct {
    std::string backend;
    Services sv;
    std::string starts;
    bool excerpt;  // the reply body follows, cut to 300 bytes
  } cases[] = {
      {"searxng", {Canned{502, long_body, "text/html"}, {}, {}, {}}, "searxng returned HTTP 502: ", true},
      {"brave", {std::nullopt, {401, long_body}, {200, "", "text/html"}, {200, "", "text/html"}},
       "brave search returned HTTP 401: ", true},
      {"duckduckgo", {std::nullopt, {}, {429, long_body, "text/html"}, {}}, "duckduckgo returned HTTP 429", false},
      {"searxng", {Canned{200, "<html>not json</html>", "text/html"}, {}, {}, {}}, "searxng reply could not be decoded: ", false},
      {"brave", {std::nullopt, {200, R"({"web":{"results":"none"}})"}, {200, "", "text/html"}, {200, "", "text/html"}},
       "brave search reply could not be decoded: ", false},
  };
  for (const auto& c : cases) {
    SearchRig rig(c.sv);
    ToolResult r = rig.Run(rig.Options(c.backend, "k"), R"({"query":"q"})");
    EXPECT_TRUE(r.IsError) << c.starts;
    EXPECT_TRUE(r.Text.starts_with(c.starts)) << r.Text;
    if (c.excerpt) {
      EXPECT_EQ(r.Text, c.starts + std::string(300, 'e') + std::string(kClipMarker));
    } else if (c.backend == "duckduckgo") {
      // Compared whole, not just by its start, to prove that no part of the reply body follows the
      // status.
      EXPECT_EQ(r.Text, c.starts);
    }
  }
}

// A missing, zero or negative limit becomes 8, and 100 is lowered to 15. "LIMIT" is accepted as
// well, so the field name matches regardless of case.
TEST_F(WebSearchTest, LimitIsDefaultedAndCappedAndBraveResultsAreShownAsReturned) {
  struct {
    std::string args;
    std::string count;
  } cases[] = {
      {R"({"query":"q"})", "8"}, {R"({"query":"q","limit":0})", "8"}, {R"({"query":"q","limit":-3})", "8"},
      {R"({"query":"q","limit":100})", "15"}, {R"({"query":"q","LIMIT":1})", "1"},
  };
  for (const auto& c : cases) {
    SearchRig rig({std::nullopt, {200, ReadFixture("brave_results.json")}});
    ToolResult r = rig.Run(rig.Options("brave", "secret-key"), c.args);
    auto reqs = rig.server().Requests();
    // Exactly one request also shows that DuckDuckGo is not asked once Brave has given hits. It
    // must be an ASSERT, because reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u) << c.args;
    EXPECT_EQ(reqs[0].Param("count"), c.count) << c.args;
    EXPECT_EQ(reqs[0].Header("X-Subscription-Token"), "secret-key");
    // The recorded reply has three hits, and the third is expected even in the case with limit 1:
    // the limit is sent to Brave as count but does not shorten what comes back.
    EXPECT_NE(r.Text.find("3. Borrow checker errors explained"), std::string::npos) << r.Text;
  }
}

TEST_F(WebSearchTest, SearxngRequestAndResultShape) {
  SearchRig rig(SearxngOnly());
  ToolResult r = rig.Run(rig.Options("searxng"), R"({"query":"rust & c++"})");
  ASSERT_FALSE(r.IsError) << r.Text;
  auto reqs = rig.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The trailing "/" of the address is dropped; the query is escaped as a
  // form component.
  EXPECT_EQ(reqs[0].target, "/search?q=rust+%26+c%2B%2B&format=json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  EXPECT_TRUE(r.Text.starts_with("Web search results from searxng for \"rust & c++\" (8 hits):\n")) << r.Text;
  EXPECT_NE(r.Text.find("8. Example page 8 — https://example.org/page-8\n   Result 8 of"), std::string::npos);
  // No limit is given, so the default of 8 applies. The recorded reply holds at least 20 results,
  // so here the tool itself has to cut the list.
  EXPECT_EQ(r.Text.find("Example page 9"), std::string::npos);
  EXPECT_EQ(r.Display.Kind, "other");
  EXPECT_EQ(r.Display.Body, r.Text);
  EXPECT_NE(r.Display.Summary.find("rust & c++"), std::string::npos);
}

TEST_F(WebSearchTest, ConfigurationErrorsSendNothing) {
  // One rig serves all the cases, so the single check after the loop covers every one of them.
  SearchRig rig(SearxngOnly());
  struct {
    std::string backend;
    std::string args;
    std::string contains;
  } cases[] = {
      {"brave", R"({"query":"q"})", "API key"},
      {"firecrawl", R"({"query":"q"})", "not configured"},
      {"auto", R"({"query":" \t "})", "query"},
      {"auto", "", "query"},
  };
  for (const auto& c : cases) {
    ToolResult r = rig.Run(rig.Options(c.backend), c.args);
    EXPECT_TRUE(r.IsError) << c.backend << c.args;
    EXPECT_NE(r.Text.find(c.contains), std::string::npos) << r.Text;
  }
  EXPECT_TRUE(rig.server().Requests().empty());

  // Calls the tool directly because Run expects the call to succeed, and here the call itself must
  // fail instead of giving a result with IsError.
  WebSearchTool tool(rig.Options("auto"));
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"query": 5})", Caller())) << "wrong type is a decoding error";
}

TEST_F(WebSearchTest, BraveKeyFromTheEnvironment) {
  ScopedEnv key{"BRAVE_SEARCH_API_KEY", "from-env"};
  SearchRig rig({std::nullopt, {200, ReadFixture("brave_results.json")}});
  ToolResult r = rig.Run(rig.Options("brave"), R"({"query":"q"})");
  EXPECT_FALSE(r.IsError) << r.Text;
  auto reqs = rig.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Subscription-Token"), "from-env");
}

TEST_F(WebSearchTest, FirecrawlBackend) {
  FixtureServer fc;
  fc.Reply("POST", "/v2/search", 200, ReadFixture("firecrawl_search_web.json"));
  fc.Reply("POST", "/v2/fail", 200, "");
  fc.Start();
  // A second server stands in for the other back ends; its empty record below proves that
  // firecrawl hits are not mixed with a searxng search.
  SearchRig rig(SearxngOnly());
  WebSearchOptions o = rig.Options("firecrawl");
  o.Firecrawl = WebClient{fc.URL(), "k", LocalClient()};
  ToolResult r = rig.Run(o, R"({"query":"docs","limit":3})");
  EXPECT_FALSE(r.IsError) << r.Text;
  EXPECT_NE(r.Text.find("from firecrawl"), std::string::npos) << r.Text;
  EXPECT_NE(r.Text.find("1. Firecrawl Docs — https://firecrawl.dev/docs\n   Turn websites"), std::string::npos);
  EXPECT_EQ(rig.server().Requests().size(), 0u);

  o.Firecrawl = WebClient{testing::UnreachableURL(), "k", LocalClient()};
  ToolResult failed = rig.Run(o, R"({"query":"docs"})");
  EXPECT_TRUE(failed.IsError);
  EXPECT_TRUE(failed.Text.starts_with("firecrawl search failed: ")) << failed.Text;
}

// The parser returns a plain list, so a page without hits gives an empty one and not an error. The
// second argument caps the number of hits.
TEST(ParseDuckDuckGoResults, UnwrapsLinksSkipsAdsAndKeepsSnippetPositions) {
  auto hits = ParseDuckDuckGoResults(ReadFixture("duckduckgo_results.html"), 10);
  ASSERT_EQ(hits.size(), 3u);
  // The "+" inside the decoded target stays a "+": decoded once, not twice.
  EXPECT_EQ(hits[0].URL, "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html?q=a+b");
  // One entity pass: "&amp;lt;" becomes "&lt;", not "<".
  EXPECT_EQ(hits[0].Title, "References and Borrowing &lt;Rust&gt;");
  EXPECT_EQ(hits[0].Snippet, "A reference is like a pointer & it's checked by the borrow checker.");
  EXPECT_EQ(hits[1].URL, "https://blog.example.com/borrowck");
  EXPECT_EQ(hits[1].Snippet, "Lifetimes, loans and regions.");
  EXPECT_EQ(hits[2].URL, "https://errors.example.net/E0502");
  EXPECT_EQ(ParseDuckDuckGoResults(ReadFixture("duckduckgo_results.html"), 1).size(), 1u);
  EXPECT_TRUE(ParseDuckDuckGoResults(ReadFixture("duckduckgo_empty.html"), 10).empty());
}

// The uddg value ends at the next "&" and is percent-decoded, while broken escapes such as "%zz"
// or "%2" stay as written. An empty uddg gives back the wrapper link itself. Links starting with
// "//" gain "https:", and other forms pass unchanged.
TEST(ResolveDuckDuckGoLink, Forms) {
  struct {
    const char* href;
    const char* target;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%20b&rut=x", "https://example.com/a b"},
      {"https://duckduckgo.com/l/?kh=-1&uddg=http%3A%2F%2Fx.org", "http://x.org"},
      {"//duckduckgo.com/l/?uddg=%zz", "%zz"},
      {"//duckduckgo.com/l/?uddg=%2", "%2"},
      {"//duckduckgo.com/l/?uddg=&x=1", "https://duckduckgo.com/l/?uddg=&x=1"},
      {"//example.com/path", "https://example.com/path"},
      {"https://example.com/plain", "https://example.com/plain"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDuckDuckGoLink(c.href), c.target) << c.href;
}

// Unknown entities, a lone "&" and an "&amp" without its semicolon must survive untouched.
// CleanHTMLText also removes tags and trims the ends, yet still decodes once: "&amp;amp;" ends as
// "&amp;".
TEST(HTMLEntityTable, OnePassInTableOrder) {
  EXPECT_EQ(ApplyHTMLEntityTable("&amp;lt; &lt;b&gt; &quot;q&quot; &#x27;a&#39; x&nbsp;y &copy; & &amp"),
            "&lt; <b> \"q\" 'a' x y &copy; & &amp");
  EXPECT_EQ(CleanHTMLText("  <b>Bold</b> &amp;amp; <i class=\"x\">it</i>\n "), "Bold &amp; it");
}

TEST(ParseSearxngResults, SnippetCutAtACharacterBoundaryAndBadReplies) {
  auto hits = ParseSearxngResults(ReadFixture("searxng_results.json"), 20);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 20u);
  const std::string& s = (*hits)[0].Snippet;
  ASSERT_TRUE(s.ends_with(kClipMarker)) << s;
  std::string kept = s.substr(0, s.size() - kClipMarker.size());
  EXPECT_EQ(kept.size(), 278u + 2u);  // 278 ASCII bytes and one two-byte character
  // Both bytes of the last character must be there; a cut between them would leave invalid UTF-8
  // before the marker.
  EXPECT_TRUE(kept.ends_with("\xC3\xA9"));

  EXPECT_FALSE(ParseSearxngResults("<html>not json</html>", 5));
  EXPECT_FALSE(ParseSearxngResults(R"({"results":{"a":1}})", 5));
  // A null results field counts as no hits, whereas text that is not JSON or an object in place of
  // the list is an error.
  auto none = ParseSearxngResults(R"({"results":null})", 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto brave = ParseBraveResults(ReadFixture("brave_results.json"));
  ASSERT_TRUE(brave);
  ASSERT_EQ(brave->size(), 3u);
  // Brave snippets keep their tags and entities, unlike DuckDuckGo's, which come out as decoded
  // text.
  EXPECT_EQ((*brave)[0].Snippet, "A <strong>reference</strong> is like a pointer in that it&#x27;s an address we can follow.");
}

}  // namespace
}  // namespace pelkaris::tools
