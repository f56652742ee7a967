/*
 * Tests the web fetch tool from URL to text: a start URL is normalised, its host checked, the body
 * read up to a limit and turned into UTF-8 text, and its links followed until enough pages are
 * read. Site serves linked pages from one local server reachable under two host names and counts
 * requests, so a test can prove what was not fetched as well as what was. Fetch() runs the whole
 * tool, while other tests call the URL, link and text helpers directly. Page failures arrive as a
 * result with IsError set, not as a failed call.
 */
#include "tools/web_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tools/web_fixture.h"

namespace pelkaris::tools {
namespace {

using testing::FixtureServer;
using testing::LocalClient;
using testing::ReadFixture;

// Refuses hosts that equal an entry exactly, letter case included, and accepts the rest. The first
// argument is ignored.
class DenyHosts final : public WebHostCheck {
 public:
  explicit DenyHosts(std::set<std::string> denied) : denied_(std::move(denied)) {}
  base::Status CheckHost(std::string_view, std::string_view host) const override {
    if (denied_.contains(std::string(host))) return base::Fail("denied by a WebFetch rule");
    return {};
  }

 private:
  std::set<std::string> denied_;
};

// The title appears twice, as title element and as h1, so it also shows up as a Markdown heading
// in the text.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>" + body +
         "</body></html>";
}

// A small site: pages, a 404, a JSON file, redirects, a page only the
// plain-text fallback can read, and an endless body.
class Site {
 public:
  Site() {
    // Link order matters: with three pages allowed, the crawl reads /a, passes over the other
    // host, fails on /missing and takes /data.json as its last page, so /b stays unread. The links
    // /a/, #top and / repeat pages already known, and mailto and javascript are not web links.
    html("/", Page("Home", "<p>Welcome home.</p><a href=\"/a\">A</a> <a href=\"/a/\">A again</a> "
                           "<a href=\"#top\">top</a> <a href=\"/\">self</a> <a href=\"mailto:x@example.com\">mail</a> "
                           "<a href=\"javascript:void(0)\">js</a> <a href=\"OTHER/other\">elsewhere</a> "
                           "<a href=\"/missing\">gone</a> <a href=\"/data.json\">data</a> <a href=\"/b\">B</a>"));
    html("/a", Page("Page A", "<p>About A.</p><a href=\"/\">home</a><a href=\"/a#x\">self</a><a href=\"/b\">B</a>"));
    html("/b", Page("Page B", "<p>About B.</p>"));
    html("/other", Page("Other host", "<p>Elsewhere.</p>"));
    server_.Reply("GET", "/missing", 404, "<html><body>Not found</body></html>", "text/html");
    server_.Reply("GET", "/data.json", 200, R"({"k": 1, "link": "<a href=\"/b\">x</a>"})", "application/json");
    // The whole text sits in a hidden element, so the Markdown comes out empty. The middle line,
    // ok, is short enough for the plain-text reader to drop.
    server_.Reply("GET", "/hidden-only", 200,
                  "<html><body><div hidden>Loading the application shell\n<br>ok\n<br>A longer line of "
                  "fallback text for the reader</div><script>x()</script></body></html>",
                  "text/html");
    // Each page links to the later ones: /p0 to /p1 through /p7, and /p7 to none. Eight pages are
    // more than the five the tool will read, so its cap and not the site ends the crawl.
    for (int i = 0; i < 8; ++i) {
      std::string next;
      for (int j = i + 1; j < 8; ++j) next += "<a href=\"/p" + std::to_string(j) + "\">p" + std::to_string(j) + "</a> ";
      html("/p" + std::to_string(i), Page("Chain " + std::to_string(i), next));
    }
    redirect("/r-same", [](const Site&) { return std::string("/a"); });
    // This is the same server under its other host name, so a request that gets through is still
    // counted here.
    redirect("/r-other", [](const Site& s) { return s.server_.OtherHostURL() + "/other"; });
    redirect("/r-ftp", [](const Site&) { return std::string("ftp://127.0.0.1/file"); });
    redirect("/loop", [](const Site&) { return std::string("/loop"); });
    // Sends 64 KiB chunks until the reader goes away or a little over 256 MiB is out. The upper
    // bound lets the test end, and fail, even if the client reads on.
    server_.Route("GET", "/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'x');
        if (sent_ > (256u << 20)) {
          sink.done();
          return true;
        }
        // A write fails once the client has closed the connection; returning false ends the
        // transfer, and the chunk is not counted.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent_ += chunk.size();
        return true;
      });
    });
    server_.Start();
  }

  std::string URL(const std::string& path) const { return server_.URL() + path; }
  FixtureServer& server() { return server_; }
  size_t sent() const { return sent_; }

 private:
  void html(const std::string& path, std::string body) {
    server_.Route("GET", path, [this, body](const httplib::Request&, httplib::Response& res) {
      // Works on a copy and swaps OTHER for the second host's URL at request time, because the
      // constructor registers the pages before it starts the server.
      std::string b = body;
      for (size_t at; (at = b.find("OTHER")) != std::string::npos;) b.replace(at, 5, server_.OtherHostURL());
      res.set_content(b, "text/html; charset=utf-8");
    });
  }
  // Takes a plain function pointer, so the lambdas passed in cannot capture; they receive the Site
  // when a request comes in, and can ask the running server for its address.
  void redirect(const std::string& path, std::string (*target)(const Site&)) {
    server_.Route("GET", path, [this, target](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", target(*this));
    });
  }

  FixtureServer server_;
  // Written while the server handles a request and read by the test, hence atomic.
  std::atomic<size_t> sent_{0};
};

// Fills in a local client unless the options bring their own. EXPECT is used because ASSERT needs
// a function returning void; a failed call is recorded and an empty result returned.
ToolResult Fetch(WebFetchOptions o, const std::string& args, const base::Context& ctx = base::Context()) {
  if (!o.HTTP) o.HTTP = LocalClient();
  WebFetchTool tool(std::move(o));
  auto r = CallTool(tool, ctx, args, Caller());
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ToolResult();
}

// Pastes url into the JSON unescaped, so it must hold no quote or backslash. extra brings its own
// leading comma.
std::string Args(const std::string& url, const std::string& extra = "") {
  return "{\"url\":\"" + url + "\"" + extra + "}";
}

TEST(WebFetch, CrawlReadsEachPageOnceStaysOnTheHostAndListsFailures) {
  Site site;
  // The three pages are /, /a and /data.json. /missing is tried on the way and listed as a failure
  // without using up one of the three.
  ToolResult r = Fetch({}, Args(site.URL("/"), ",\"max_pages\":3"));
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("Read 3 page(s) starting at " + site.URL("/"))) << r.Text;
  EXPECT_NE(r.Text.find("## Home\nURL: " + site.URL("/") + "\n\n# Home\n\nWelcome home."), std::string::npos) << r.Text;
  EXPECT_NE(r.Text.find("\n\n---\n\n## Page A\nURL: " + site.URL("/a")), std::string::npos) << r.Text;
  // The JSON reply is the third page, as it came, and no link is read from it.
  EXPECT_NE(r.Text.find(R"({"k": 1, "link": "<a href=\"/b\">x</a>"})"), std::string::npos) << r.Text;
  EXPECT_NE(r.Text.find("Pages that could not be read:\n- " + site.URL("/missing") + ": HTTP status 404\n"),
            std::string::npos)
      << r.Text;
  // One request each, despite the links back to / and the second spelling /a/.
  EXPECT_EQ(site.server().Count("/"), 1u);
  EXPECT_EQ(site.server().Count("/a"), 1u);
  // Links of the home page are taken before those found on /a; going deeper first would have
  // reached /b.
  EXPECT_EQ(site.server().Count("/b"), 0u);
  EXPECT_EQ(site.server().Count("/other"), 0u);
  EXPECT_EQ(r.Display.Kind, "other");
  EXPECT_EQ(r.Display.Summary, "Read 3 page(s) from 127.0.0.1");
  // A clipped body may exceed the limit by the length of the marker.
  EXPECT_LE(r.Display.Body.size(), kFetchCardBytes + kClipMarker.size());
}

TEST(WebFetch, OtherHostsOnlyWithSameHostFalseAndNeverPastTheHostCheck) {
  {
    Site site;
    // With the host rule lifted, the third page is /other, next in link order after /a.
    ToolResult r = Fetch({}, Args(site.URL("/"), ",\"max_pages\":3,\"same_host\":false"));
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(site.server().Count("/other"), 1u) << r.Text;
  }
  {
    Site site;
    WebFetchOptions o;
    o.HostCheck = std::make_shared<DenyHosts>(std::set<std::string>{"localhost"});
    // There is room for five pages: /other is refused and /missing fails, and the crawl still goes
    // on to /b.
    ToolResult r = Fetch(o, Args(site.URL("/"), ",\"max_pages\":5,\"same_host\":false"));
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(site.server().Count("/other"), 0u) << r.Text;
    EXPECT_EQ(site.server().Count("/b"), 1u) << r.Text;
  }
}

TEST(WebFetch, PageCountIsBounded) {
  Site site;
  // 0 and -2 are raised to one page, and 9 is cut to five.
  struct {
    int max_pages;
    size_t pages;
  } cases[] = {{0, 1}, {-2, 1}, {2, 2}, {9, 5}};
  for (const auto& c : cases) {
    ToolResult r = Fetch({}, Args(site.URL("/p0"), ",\"max_pages\":" + std::to_string(c.max_pages)));
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_TRUE(r.Text.starts_with("Read " + std::to_string(c.pages) + " page(s)")) << c.max_pages << "\n" << r.Text;
  }
}

TEST(WebFetch, RedirectsAreCheckedCappedAndFollowedOnlyToTheWeb) {
  Site site;
  // Staying on the start host applies to links, not redirects: /r-other leads to localhost and is
  // followed when no check is set. With this check it is refused, and the message names the
  // redirect.
  auto deny_other = std::make_shared<DenyHosts>(std::set<std::string>{"localhost"});
  struct {
    const char* path;
    std::shared_ptr<const WebHostCheck> check;
    bool is_error;
    std::string contains;
  } cases[] = {
      {"/r-same", nullptr, false, "About A."},
      {"/r-other", nullptr, false, "Elsewhere."},
      {"/r-other", deny_other, true, "redirect to localhost refused: denied by a WebFetch rule"},
      {"/r-ftp", nullptr, true, "only http and https"},
      {"/loop", nullptr, true, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    WebFetchOptions o;
    o.HostCheck = c.check;
    ToolResult r = Fetch(o, Args(site.URL(c.path)));
    EXPECT_EQ(r.IsError, c.is_error) << c.path << ": " << r.Text;
    EXPECT_NE(r.Text.find(c.contains), std::string::npos) << c.path << ": " << r.Text;
  }
  // The first request plus ten followed redirects.
  EXPECT_EQ(site.server().Count("/loop"), 11u);
  // A refused redirect is not fetched at all.
  EXPECT_EQ(site.server().Count("/other"), 1u);
}

TEST(WebFetch, StartHostIsCheckedToo) {
  Site site;
  WebFetchOptions o;
  o.HostCheck = std::make_shared<DenyHosts>(std::set<std::string>{"127.0.0.1"});
  ToolResult r = Fetch(o, Args(site.URL("/")));
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(r.Text.find("denied by a WebFetch rule"), std::string::npos) << r.Text;
  // The refusal comes before anything is sent: the server saw no request.
  EXPECT_TRUE(site.server().Requests().empty());
}

TEST(WebFetch, BodyIsReadOnlyUpToTheLimitAndTheTransferStops) {
  Site site;
  WebFetchOptions o;
  // 100,000 bytes of the endless body are kept and the first 30,000 shown, which leaves 70,000 to
  // be read from offset 30000.
  o.MaxBytes = 100000;
  ToolResult r = Fetch(o, Args(site.URL("/endless")));
  ASSERT_FALSE(r.IsError) << r.Text.substr(0, 200);
  EXPECT_NE(r.Text.find("70000 more bytes of this page; call web_fetch again with offset 30000"), std::string::npos)
      << r.Text.substr(r.Text.size() - 300);
  // Far less than the 256 MiB the server would send to a reader that kept
  // reading (socket buffers hold a few MiB at most).
  EXPECT_LT(site.sent(), 64u << 20);
}

TEST(WebFetch, WindowsAndOffsets) {
  FixtureServer s;
  // 70,000 bytes: ASCII with a two-byte character across the 30,000 mark.
  std::string text = std::string(29999, 'a') + "\xC3\xA9" + std::string(39999, 'b');
  // 29,999 + 2 + 39,999. The remainders expected below are worked out from this size.
  ASSERT_EQ(text.size(), 70000u);
  s.Reply("GET", "/long.txt", 200, text, "text/plain");
  s.Start();
  std::string url = s.URL() + "/long.txt";

  // A cut at 30,000 would split the two-byte character, so the window ends at 29,999 and 70,000 -
  // 29,999 = 40,001 bytes remain.
  ToolResult first = Fetch({}, Args(url));
  ASSERT_FALSE(first.IsError);
  EXPECT_NE(first.Text.find(std::string(29999, 'a') + "\n\n[... 40001 more bytes of this page; call web_fetch again "
                                                       "with offset 29999 to read on]"),
            std::string::npos);

  // Continues at the offset the first reply gave: 2 bytes plus 29,998 letters fill 30,000, ending
  // at 59,999 with 10,001 left. No byte is lost or shown twice between the two windows.
  ToolResult second = Fetch({}, Args(url, ",\"offset\":29999"));
  ASSERT_FALSE(second.IsError);
  EXPECT_NE(second.Text.find("\n\n\xC3\xA9" + std::string(29998, 'b') + "\n\n[... 10001 more bytes"), std::string::npos);
  EXPECT_NE(second.Text.find("offset 59999 to read on]"), std::string::npos);

  // An offset inside a character starts at the next character.
  ToolResult inside = Fetch({}, Args(url, ",\"offset\":30000"));
  EXPECT_NE(inside.Text.find("URL: " + url + "\n\nbbb"), std::string::npos);

  // An offset equal to the length is no error; the page header is simply followed by nothing.
  ToolResult past = Fetch({}, Args(url, ",\"offset\":70000"));
  EXPECT_FALSE(past.IsError) << past.Text;
  EXPECT_TRUE(past.Text.ends_with("URL: " + url + "\n\n")) << past.Text;
}

TEST(WebFetch, FailuresOfTheOnlyPageMakeAnErrorResult) {
  Site site;
  // The first two fail while loading and carry the common heading; the other three are refused for
  // the URL text itself.
  struct {
    std::string args;
    std::string contains;
  } cases[] = {
      {Args(site.URL("/missing")), "web_fetch could not read any page\n" + site.URL("/missing") + ": HTTP status 404"},
      {Args(testing::UnreachableURL() + "/x"), "web_fetch could not read any page\n"},
      {Args("ftp://example.com/file"), "only http and https"},
      {Args("   "), "needs a url"},
      {Args("http:///nohost"), "no host"},
  };
  for (const auto& c : cases) {
    ToolResult r = Fetch({}, c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_NE(r.Text.find(c.contains), std::string::npos) << c.args << "\n" << r.Text;
  }
}

TEST(WebFetch, EmptyMarkdownFallsBackToPlainText) {
  Site site;
  // The script text and the two-letter line must be gone, and a blank line parts the two lines
  // left.
  ToolResult r = Fetch({}, Args(site.URL("/hidden-only")));
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_NE(r.Text.find("Loading the application shell\n\nA longer line of fallback text"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find("ok"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find("x()"), std::string::npos) << r.Text;
}

TEST(WebFetch, FirecrawlReadsEveryPage) {
  FixtureServer fc;
  fc.Reply("POST", "/v2/scrape", 200, ReadFixture("firecrawl_scrape.json"));
  fc.Start();
  WebFetchOptions o;
  o.Firecrawl = WebClient{fc.URL(), "k", LocalClient()};
  // A bare host gets https. The server gives the same reply to both scrapes, so the second page
  // adds no new links and the crawl ends at 2 pages though 3 were allowed.
  ToolResult r = Fetch(o, Args("example.com", ",\"max_pages\":3"));
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_TRUE(r.Text.starts_with("Read 2 page(s) starting at https://example.com")) << r.Text;
  auto reqs = fc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(base::Json::parse(reqs[0].body)["url"], "https://example.com");
  // The other-host link (iana.org) is not followed.
  EXPECT_EQ(base::Json::parse(reqs[1].body)["url"], "https://example.com/about");

  // Same options with a client that cannot connect: the transport error becomes the failure line
  // of that page.
  o.Firecrawl = WebClient{testing::UnreachableURL(), "k", LocalClient()};
  ToolResult failed = Fetch(o, Args("https://example.com"));
  EXPECT_TRUE(failed.IsError);
  EXPECT_NE(failed.Text.find("https://example.com: firecrawl request failed"), std::string::npos) << failed.Text;
}

TEST(WebFetch, CancelledContextEndsTheCall) {
  Site site;
  base::Context ctx = base::Context().WithCancel();
  // Cancelled before the call, so the context decides the result: its own message comes back bare,
  // without the heading used for unread pages.
  ctx.Cancel();
  ToolResult r = Fetch({}, Args(site.URL("/")), ctx);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Text, ctx.Err().message());
}

TEST(NormalizeFetchURL, Forms) {
  struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"example.com", "https://example.com"},
      {"  http://Example.COM/a b?q=1#f ", "http://example.com/a%20b?q=1#f"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"ftp://example.com/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://example.com:port/", nullptr},
  };
  // The host is lower-cased and the blank in the path escaped, while query and fragment are kept.
  // A blank in the host or a port that is not a number is refused.
  for (const auto& c : cases) {
    auto u = NormalizeFetchURL(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in;
    } else {
      ASSERT_TRUE(u) << c.in << ": " << u.error().message();
      EXPECT_EQ(u->String(), c.out);
    }
  }
}

TEST(VisitKey, SchemeFragmentAndOneTrailingSlashDoNotCount) {
  // Dereferences the parse result unchecked, so its inputs must be valid URLs.
  auto key = [](const char* s) { return VisitKey(*ParseWebURL(s)); };
  EXPECT_EQ(key("http://Example.com/a/"), key("https://example.com/a#frag"));
  EXPECT_EQ(key("http://example.com"), key("http://example.com/"));
  EXPECT_EQ(key("http://example.com/a%20b"), key("http://example.com/a b"));
  EXPECT_NE(key("http://example.com/a?x=1"), key("http://example.com/a"));
  EXPECT_NE(key("http://example.com:8080/a"), key("http://example.com/a"));
  // Just one slash is ignored: two at the end still make a different page.
  EXPECT_NE(key("http://example.com/a//"), key("http://example.com/a"));
  // Scheme, port and letter case do not separate hosts, but a www prefix does.
  EXPECT_TRUE(SameHost(*ParseWebURL("http://EXAMPLE.com:1/a"), *ParseWebURL("https://example.com:2/b")));
  EXPECT_FALSE(SameHost(*ParseWebURL("http://example.com/"), *ParseWebURL("http://www.example.com/")));
}

TEST(ExtractLinks, ResolvesSkipsAndDedupes) {
  // Relative links resolve against the folder of index.html, so ../api/ becomes /docs/api/.
  WebURL page = *ParseWebURL("https://example.com/docs/guide/index.html");
  auto links = ExtractLinks(
      "<a href=\" intro.html \">1</a><a href=\"../api/\">2</a><a href=\"/docs/api\">dup</a>"
      "<a href=\"#top\">t</a><a href=\"mailto:a@b\">m</a><a href=\"JavaScript:go()\">j</a><a href=\"\">e</a>"
      "<a href=\"//cdn.example.net/x?y=1&amp;z=2\">cdn</a><a href=\"http://[::1\">bad</a><a>none</a>",
      page);
  // /docs/api differs from an earlier link by its closing slash alone, and the spelling met first
  // is kept. The link starting with // takes the page's scheme, and its escaped ampersand is
  // decoded. The empty href, the unclosed bracket and the anchor without href add nothing.
  EXPECT_EQ(links, (std::vector<std::string>{"https://example.com/docs/guide/intro.html",
                                             "https://example.com/docs/api/", "https://cdn.example.net/x?y=1&z=2"}));
}

TEST(PageText, TitleWindowAndTidy) {
  WebURL u = *ParseWebURL("https://example.com/x");
  // A heading with no words is skipped, and blanks before the # are allowed.
  EXPECT_EQ(PageTitle("intro\n  #   \n  # Real title  \n# Later", u), "Real title");
  // Neither a second-level heading nor a # without a space counts, so the host stands in.
  EXPECT_EQ(PageTitle("## Sub only\n#NoSpace", u), "example.com");
  EXPECT_EQ(PageTitle("# " + std::string(200, 't'), u), std::string(120, 't') + std::string(kClipMarker));
  EXPECT_EQ(PageWindow("short", 5), "short");
  // CRLF becomes LF, a run of blank lines shrinks to one, and both ends are trimmed.
  EXPECT_EQ(TidyMarkdown("\r\n a\r\n\r\n\r\n\r\nb\n\n\n\nc \n"), "a\n\nb\n\nc");
  EXPECT_TRUE(LooksLikeHTML("  <!DOCTYPE HTML><title>x</title>"));
  // Detection looks at a limited stretch from the start: a tag after 300 blanks counts, one after
  // 400 does not.
  EXPECT_TRUE(LooksLikeHTML(std::string(300, ' ') + "<BODY>"));
  EXPECT_FALSE(LooksLikeHTML(std::string(400, ' ') + "<html>"));
  EXPECT_FALSE(LooksLikeHTML("{\"html\": \"<b>\"}"));

  // The declared type wins over the tags inside the JSON string: no conversion and no links.
  PageText json = PageToText(R"({"a":"<b>x</b>"})", "application/json", u);
  EXPECT_EQ(json.text, R"({"a":"<b>x</b>"})");
  EXPECT_TRUE(json.links.empty());
  PageText html = PageToText("<p>Hi <a href=\"/y\">y</a></p>", "text/HTML", u);
  // The text keeps the link as written, while the list holds it resolved against the page.
  EXPECT_EQ(html.text, "Hi [y](/y)");
  EXPECT_EQ(html.links, (std::vector<std::string>{"https://example.com/y"}));
}

TEST(WebFetch, PagesInOtherCharsetsArriveAsUTF8) {
  // Some literals below are split before a plain e, because a hex escape takes in as many hex
  // digits as follow it.
  FixtureServer server;
  // Latin-1 named by the header; Shift_JIS named only inside the page.
  server.Reply("GET", "/latin1", 200, "<html><body><p>Caf\xe9 cr\xe8me br\xfbl\xe9" "e</p></body></html>",
               "text/html; charset=ISO-8859-1");
  server.Reply("GET", "/sjis", 200,
               "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\"></head>"
               "<body><p>\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x79\x81\x5b\x83\x57</p></body></html>",
               "text/html");
  // The label is in quotes here. Byte 0x80 is the euro sign in windows-1252 but a control code in
  // ISO-8859-1.
  server.Reply("GET", "/plain", 200, "na\xefve \x80uro", "text/plain; charset=\"windows-1252\"");
  server.Start();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/latin1", "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e"},
      {"/sjis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8"},  // 日本語のページ
      {"/plain", "na\xC3\xAFve \xE2\x82\xACuro"},
  };
  for (const auto& c : cases) {
    ToolResult r = Fetch({}, Args(server.URL() + c.path));
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_NE(r.Text.find(c.want), std::string::npos) << c.path << ": " << r.Text;
  }
}

// The time limit holds for the whole call: three slow hops that each fit
// the limit do not together.
TEST(WebFetch, OneDeadlineCoversEveryHop) {
  FixtureServer server;
  // Hops 0 to 2 take 400 ms each, 1,200 ms together against a limit of 1,000, so time runs out
  // during the third and /hop3 is not requested.
  for (int i = 0; i < 3; ++i) {
    server.Route("GET", "/hop" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.status = 302;
      res.set_header("Location", "/hop" + std::to_string(i + 1));
    });
  }
  server.Reply("GET", "/hop3", 200, Page("End", "<p>the end</p>"), "text/html");
  server.Start();
  WebFetchOptions o;
  o.HTTP = WebHttpClient{providers::network::Transport(), std::chrono::milliseconds(1000)};
  ToolResult r = Fetch(o, Args(server.URL() + "/hop0"));
  EXPECT_TRUE(r.IsError) << r.Text;
  EXPECT_NE(r.Text.find("time limit of 1 s for the whole call"), std::string::npos) << r.Text;
  EXPECT_EQ(server.Count("/hop3"), 0u);
}

TEST(WebFetch, BinaryBodiesAreAOneLineNote) {
  FixtureServer server;
  // 8 signature bytes + 3,149 = 3,157, the size printed in the note.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(3149, '\x01');
  struct Case {
    std::string path, type, body, want;
  } cases[] = {
      {"/pic", "image/png", png, "binary content, image/png, 3,157 bytes, not shown"},
      {"/doc", "application/pdf", "%PDF-1.4\n" + std::string(90, 'x'), "binary content, application/pdf, 99 bytes"},
      {"/blob", "application/octet-stream", std::string(10, '\0'), "binary content, application/octet-stream, 10"},
      {"/mislabelled", "text/plain", std::string("ab\0cd", 5), "binary content, text/plain, 5 bytes"},
  };
  // Type and content both count: the PDF body is readable text and is held back for its type, the
  // text/plain body for its NUL byte. That body is built with an explicit length, since the string
  // would otherwise end at the NUL.
  for (const auto& c : cases) server.Reply("GET", c.path, 200, c.body, c.type);
  server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolResult r = Fetch({}, Args(server.URL() + c.path));
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_NE(r.Text.find(c.want), std::string::npos) << r.Text;
    // Bytes such as 0x89 would have turned into U+FFFD had the body been decoded as text.
    EXPECT_EQ(r.Text.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement characters";
  }
}

TEST(PageBodyToUTF8, LabelsAndBadBytes) {
  EXPECT_EQ(PageBodyToUTF8("caf\xc3\xa9", "text/html; charset=utf-8"), "caf\xc3\xa9");
  EXPECT_EQ(PageBodyToUTF8("caf\xe9", "text/plain"), "caf\xe9");  // no label: as it is
  // An unknown label leaves the bytes alone, as a missing one does. UTF-8 text labelled us-ascii
  // also comes through unchanged.
  EXPECT_EQ(PageBodyToUTF8("x\xe9", "text/plain; charset=no-such-charset"), "x\xe9");
  EXPECT_EQ(PageBodyToUTF8("caf\xc3\xa9", "text/plain; charset=us-ascii"), "caf\xc3\xa9");
  // A byte Shift_JIS cannot decode, and a lead byte cut off at the end.
  EXPECT_EQ(PageBodyToUTF8("a\xa0" "b\x93", "text/plain; charset=shift_jis"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(HTMLToPlainText, KeepsWordsDropsMarkupAndShortLines) {
  // The three-letter Cyrillic word stays while ok goes, the non-breaking space turns into a plain
  // one, and the run of empty lines shrinks to a single gap.
  EXPECT_EQ(HTMLToPlainText("<html><head><style>p{x:y}</style><script>var a=1;</script></head><body>"
                            "<nav>Go</nav><p>First &amp; foremost</p><!-- c --><div>ok</div><p>\xD0\x94\xD0\xB0"
                            "\xD0\xBD</p>\n\n\n\n<p>Final&nbsp;line</p></body></html>"),
            "First & foremost\n\n\xD0\x94\xD0\xB0\xD0\xBD\n\nFinal line");
}

}  // namespace
}  // namespace pelkaris::tools
