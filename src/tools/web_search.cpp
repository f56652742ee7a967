/*
 * Answers a search call by querying a search service, parsing its JSON or HTML into hits and
 * printing them as a numbered list. Each request function returns an Outcome, so a failure travels
 * as data and Call can try the next service instead of giving up at once. In automatic mode
 * SearXNG goes first, then Brave if a key is present, with DuckDuckGo as the last resort.
 * Firecrawl runs through its own client and has no fallback. The parsers work on text alone and do
 * no network work.
 */
#include "tools/web_search.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/web_url.h"

namespace pelkaris::tools {
namespace {

namespace net = providers::network;

// Printed above the hits; the Firecrawl name is also compared with the lower-cased back end
// setting, so it must stay lower case.
constexpr std::string_view kLabelSearxng = "searxng";
constexpr std::string_view kLabelBrave = "brave";
constexpr std::string_view kLabelDuckDuckGo = "duckduckgo";
constexpr std::string_view kLabelFirecrawl = "firecrawl";
// Ads on the result page point here instead of at a result.
constexpr std::string_view kDuckDuckGoInternal = "https://duckduckgo.com/y.js";
constexpr std::string_view kBrowserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// Each pattern is a function-local static, compiled once on first use and shared by later calls.
const RE2& TagPattern() {
  static const RE2 re("<[^>]+>");
  return re;
}
// Captures the href and the inner HTML of a result link. The class attribute has to come before
// href, and the lazy group stops at the first closing tag, so two neighbouring results are not
// merged into one.
const RE2& ResultLinkPattern() {
  static const RE2 re(R"re((?is)<a\s[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*\bhref="([^"]*)"[^>]*>(.*?)</a>)re");
  return re;
}
// RE2 has no back references, so whichever of the three closing tags comes first ends the snippet.
const RE2& SnippetPattern() {
  static const RE2 re(
      R"re((?is)<(?:a|div|td)\s[^>]*class="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</(?:a|div|td)>)re");
  return re;
}

// A back end's outcome: hits, and a failure record whose Text is empty
// when nothing went wrong.
struct Outcome {
  std::vector<SearchHit> hits;
  ToolResult failure;
};

Outcome Failed(std::string text) {
  Outcome o;
  o.failure = ToolResult::Error(std::move(text));
  return o;
}

// A request the transport refuses to build says nothing about the service, so its message goes out
// without the service's name.
std::string TransportFailure(std::string_view service, const base::Error& e) {
  if (IsRequestBuildError(e)) return e.message();
  return fmt::format("{} request failed: {}", service, e.message());
}

// The pointer leads into j and is valid only as long as that document lives. Null covers both a
// missing key and a j that is not an object.
const base::Json* Member(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing or null member reads as empty text, so a hit may lack a field. Any other type, such as
// a number, is an error that the parsers pass on for the whole reply.
base::Result<std::string> TextMember(const base::Json& j, std::string_view key) {
  const base::Json* m = Member(j, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return base::Fail(fmt::format("member \"{}\" is not a string", key), "invalid");
  return m->get<std::string>();
}

// The list at body.key1[.key2]; null or absent is an empty list.
base::Result<const base::Json*> ResultList(const base::Json& body, std::string_view key1, std::string_view key2) {
  if (!body.is_object()) return base::Fail("reply is not a JSON object", "invalid");
  const base::Json* list = Member(body, key1);
  // SearXNG keeps its list directly under "results", so key2 is empty there; Brave nests it as
  // "results" inside "web".
  if (list && !key2.empty()) {
    if (list->is_null()) return nullptr;
    if (!list->is_object()) return base::Fail(fmt::format("member \"{}\" is not an object", key1), "invalid");
    list = Member(*list, key2);
  }
  // Null here is a success that means no results, so callers must test the pointer before using
  // it.
  if (!list || list->is_null()) return nullptr;
  if (!list->is_array()) return base::Fail("results are not a list", "invalid");
  return list;
}

// The request does not carry limit; the parser applies it to the reply.
Outcome SearchSearxng(const base::Context& ctx, const WebHttpClient& client, std::string_view base,
                      std::string_view query, int limit) {
  net::Request req;
  req.url = std::string(base) + "/search?q=" + QueryEscape(query) + "&format=json";
  req.headers.Set("Accept", "application/json");
  req.follow_redirects = true;
  auto reply = SendLimited(ctx, client, std::move(req), kSearchMaxReply);
  if (!reply) return Failed(TransportFailure("searxng", reply.error()));
  if (reply->status >= 400) {
    // An error page can hold arbitrary bytes, so it is made valid UTF-8 before an excerpt goes
    // into the message.
    return Failed(fmt::format("searxng returned HTTP {}: {}", reply->status,
                              ClipText(base::utf8::Sanitize(reply->body), kSearchErrorExcerpt)));
  }
  // A reply cut at the byte limit or broken off midway shows up here as a decoding failure,
  // because incomplete JSON does not parse.
  auto hits = ParseSearxngResults(reply->body, limit);
  if (!hits) return Failed("searxng reply could not be decoded: " + hits.error().message());
  return Outcome{std::move(*hits), {}};
}

// The service is told the limit through count, so the parser keeps every hit it sends back. The
// key travels in a header and stays out of the URL.
Outcome SearchBrave(const base::Context& ctx, const WebHttpClient& client, std::string_view endpoint,
                    std::string_view key, std::string_view query, int limit) {
  net::Request req;
  req.url = fmt::format("{}?q={}&count={}", endpoint, QueryEscape(query), limit);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Cache-Control", "no-cache");
  req.headers.Set("X-Subscription-Token", std::string(key));
  req.follow_redirects = true;
  auto reply = SendLimited(ctx, client, std::move(req), kSearchMaxReply);
  if (!reply) return Failed(TransportFailure("brave search", reply.error()));
  if (reply->status >= 400) {
    return Failed(fmt::format("brave search returned HTTP {}: {}", reply->status,
                              ClipText(base::utf8::Sanitize(reply->body), kSearchErrorExcerpt)));
  }
  auto hits = ParseBraveResults(reply->body);
  if (!hits) return Failed("brave search reply could not be decoded: " + hits.error().message());
  return Outcome{std::move(*hits), {}};
}

// Posts the query as a form and, if the page yields no links, asks once more by GET. A failure of
// the first request ends the search; only a page without hits leads to the second. Empty hits
// without a failure mean that nothing was found.
Outcome SearchDuckDuckGo(const base::Context& ctx, const WebHttpClient& client, const WebSearchEndpoints& ep,
                         std::string_view query, int limit) {
  net::Request req;
  req.method = "POST";
  req.url = ep.DuckDuckGo;
  req.body = "b=&q=" + QueryEscape(query);  // form fields in sorted order
  req.headers.Set("Accept", "text/html");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("User-Agent", std::string(kBrowserAgent));
  req.headers.Set("Referer", "https://html.duckduckgo.com/");
  req.follow_redirects = true;
  auto reply = SendLimited(ctx, client, std::move(req), kSearchMaxReply);
  if (!reply) return Failed(TransportFailure("duckduckgo", reply.error()));
  // Incomplete HTML still parses, just with fewer hits, so a broken transfer has to be caught
  // before parsing.
  if (reply->read_error) return Failed(reply->read_error->message());
  if (reply->status >= 400) return Failed(fmt::format("duckduckgo returned HTTP {}", reply->status));
  Outcome o;
  o.hits = ParseDuckDuckGoResults(reply->body, limit);
  if (!o.hits.empty()) return o;

  // The form sometimes answers with an empty page; the plain address may not.
  net::Request get;
  get.url = ep.DuckDuckGoGet + QueryEscape(query);
  get.headers.Set("User-Agent", std::string(kBrowserAgent));
  get.follow_redirects = true;
  auto second = SendLimited(ctx, client, std::move(get), kSearchMaxReply);
  if (!second) return Failed(TransportFailure("duckduckgo", second.error()));
  o.hits = ParseDuckDuckGoResults(second->body, limit);
  return o;
}

std::string FormatHits(std::string_view label, std::string_view query, const std::vector<SearchHit>& hits) {
  std::string out = fmt::format("Web search results from {} for \"{}\" ({} hits):\n", label, query, hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    out += fmt::format("{}. {} — {}\n", i + 1, hits[i].Title, hits[i].URL);
    if (!hits[i].Snippet.empty()) out += fmt::format("   {}\n", hits[i].Snippet);
  }
  return out;
}

}  // namespace

std::string ApplyHTMLEntityTable(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
      {"&#x27;", "'"}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Copies up to the next ampersand, then tries the table there. Going on after the entity instead
  // of rescanning turns "&amp;lt;" into "&lt;" and not into "<".
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    bool replaced = false;
    for (const auto& [from, to] : kTable) {
      if (s.substr(amp, from.size()) == from) {
        out.append(to);
        i = amp + from.size();
        replaced = true;
        break;
      }
    }
    // An ampersand that starts no listed entity is kept, and the one-byte step guarantees that the
    // loop moves on.
    if (!replaced) {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

// Tags go before entities are decoded; the other way round, an escaped "&lt;b&gt;" in a title
// would become a tag and vanish. Trimming comes last so that spaces made from "&nbsp;" at the ends
// go too.
std::string CleanHTMLText(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, TagPattern(), "");
  return std::string(base::TrimSpace(ApplyHTMLEntityTable(s)));
}

std::string ResolveDuckDuckGoLink(std::string_view href) {
  if (href.find("uddg=") != std::string_view::npos) {
    // The value is cut out of the query before decoding, so an escaped "&" inside it cannot split
    // it: "uddg=a%2Fb&x=1" gives "a%2Fb" and then "a/b". A value that does not decode is used raw,
    // and a link that does not parse falls through to the plain handling below.
    if (auto u = ParseWebURL(href)) {
      std::string raw = QueryRawValue(u->query, "uddg");
      if (!raw.empty()) {
        auto decoded = QueryUnescape(raw);
        std::string target = decoded ? *decoded : raw;
        if (!target.empty()) return target;
      }
    }
  }
  if (href.size() >= 2 && href.starts_with("//")) return "https:" + std::string(href);
  return std::string(href);
}

// Makes two passes over the page, first for the snippets and then for the links, and pairs them by
// position.
std::vector<SearchHit> ParseDuckDuckGoResults(std::string_view page, int limit) {
  std::vector<std::string> snippets;
  {
    re2::StringPiece input(page.data(), page.size());
    std::string snippet;
    while (RE2::FindAndConsume(&input, SnippetPattern(), &snippet)) snippets.push_back(snippet);
  }
  std::vector<SearchHit> hits;
  re2::StringPiece input(page.data(), page.size());
  std::string href, title;
  // The index counts every matched link, also the skipped ones, to stay in step with the snippets:
  // if link 0 is an ad, link 1 still gets snippet 1.
  for (size_t i = 0; RE2::FindAndConsume(&input, ResultLinkPattern(), &href, &title); ++i) {
    // An href is an attribute value, so "&amp;" between its parameters must become "&" before the
    // query is split.
    std::string target = ResolveDuckDuckGoLink(ApplyHTMLEntityTable(href));
    if (target.empty() || target.starts_with(kDuckDuckGoInternal)) continue;
    SearchHit h;
    h.Title = CleanHTMLText(title);
    h.URL = std::move(target);
    if (i < snippets.size()) h.Snippet = ClipText(CleanHTMLText(snippets[i]), kSearchSnippetBytes);
    hits.push_back(std::move(h));
    // The test comes after the push, so limit must be at least 1; Call passes 1 to 15.
    if (static_cast<int>(hits.size()) >= limit) break;
  }
  return hits;
}

base::Result<std::vector<SearchHit>> ParseSearxngResults(std::string_view body, int limit) {
  PK_ASSIGN(base::Json j, base::ParseJson(base::utf8::Sanitize(body)));
  PK_ASSIGN(const base::Json* list, ResultList(j, "results", ""));
  std::vector<SearchHit> hits;
  if (!list) return hits;
  for (const auto& item : *list) {
    // Items past the limit are not looked at, so a malformed one there does no harm, while one
    // before it fails the whole reply and discards the hits gathered so far.
    if (static_cast<int>(hits.size()) >= limit) break;
    if (!item.is_object()) return base::Fail("a result is not an object", "invalid");
    SearchHit h;
    PK_ASSIGN(h.Title, TextMember(item, "title"));
    PK_ASSIGN(h.URL, TextMember(item, "url"));
    PK_ASSIGN(std::string content, TextMember(item, "content"));
    h.Snippet = ClipText(content, kSearchSnippetBytes);
    hits.push_back(std::move(h));
  }
  return hits;
}

// Applies no limit of its own and keeps each description at full length.
base::Result<std::vector<SearchHit>> ParseBraveResults(std::string_view body) {
  PK_ASSIGN(base::Json j, base::ParseJson(base::utf8::Sanitize(body)));
  PK_ASSIGN(const base::Json* list, ResultList(j, "web", "results"));
  std::vector<SearchHit> hits;
  if (!list) return hits;
  for (const auto& item : *list) {
    if (!item.is_object()) return base::Fail("a result is not an object", "invalid");
    SearchHit h;
    PK_ASSIGN(h.Title, TextMember(item, "title"));
    PK_ASSIGN(h.URL, TextMember(item, "url"));
    PK_ASSIGN(h.Snippet, TextMember(item, "description"));
    hits.push_back(std::move(h));
  }
  return hits;
}

std::string WebSearchTool::Description() const {
  return "Search the web and get a numbered list of results (title, URL and a short snippet). "
         "Use it to find current information, documentation or pages to read with web_fetch.";
}

base::Json WebSearchTool::Parameters() const {
  return ObjectSchema({{"query", StringParam("What to search for.")},
                       {"limit", IntegerParam("Number of results (default 8, at most 15).")}},
                      {"query"});
}

base::Result<ToolResult> WebSearchTool::Call(const base::Context& ctx, const ToolArgs& args, const Caller&) {
  std::string query;
  int limit = 0;
  PK_TRY(args.Decode({{"query", &query}, {"limit", &limit}}));
  query = std::string(base::TrimSpace(query));
  if (query.empty()) return ToolResult::Error("web_search needs a non-empty query");
  // A limit of 0 or below becomes 8 and 40 becomes 15, so the code below can count on at least 1.
  if (limit <= 0) limit = kSearchDefaultLimit;
  if (limit > kSearchMaxLimit) limit = kSearchMaxLimit;

  // Without a configured client one is made per call, so it picks up the default transport as it
  // stands at that moment.
  WebHttpClient client = opt_.HTTP ? *opt_.HTTP : DefaultWebHttpClient(kSearchTimeout);
  std::string brave_key = opt_.BraveKey;
  // The configured key wins, then the first variable with a non-empty value; one that is set but
  // empty is passed over.
  for (const char* name : {"BRAVE_API_KEY", "BRAVE_SEARCH_API_KEY"}) {
    if (!brave_key.empty()) break;
    if (const char* v = std::getenv(name)) brave_key = v;
  }
  std::string backend = base::ToLower(base::TrimSpace(opt_.Backend));
  if (backend.empty()) backend = "auto";

  std::vector<SearchHit> hits;
  std::string_view label;
  if (backend == kLabelFirecrawl) {
    if (!opt_.Firecrawl) {
      return ToolResult::Error("web search back end \"firecrawl\" is not configured (set its server or credential)");
    }
    auto results = opt_.Firecrawl->Search(ctx, query, limit);
    if (!results) return ToolResult::Error("firecrawl search failed: " + results.error().message());
    for (auto& r : *results) hits.push_back({std::move(r.Title), std::move(r.URL), std::move(r.Description)});
    label = kLabelFirecrawl;
  } else {
    bool searxng_on = backend == "searxng" || backend == "auto";
    bool brave_on = (backend == "brave" || backend == "auto") && !brave_key.empty();
    bool ddg_on = backend == "duckduckgo" || backend == "auto";
    // Only an explicit choice of Brave reports a missing key; automatic mode goes on without it.
    if (backend == "brave" && brave_key.empty()) {
      return ToolResult::Error(
          "web search back end \"brave\" needs an API key (set the brave credential or BRAVE_API_KEY)");
    }
    // last is the failure to report if no service yields hits; done means that SearXNG has settled
    // the call.
    ToolResult last;
    bool done = false;
    if (searxng_on) {
      std::string_view base = opt_.SearxngURL;
      while (base.ends_with("/")) base.remove_suffix(1);
      // SearchSearxng appends "/search", so trailing slashes were dropped first; an address made
      // only of slashes counts as empty.
      if (base.empty()) base = opt_.Endpoints.SearxngDefault;
      Outcome o = SearchSearxng(ctx, client, base, query, limit);
      if (o.failure.Text.empty() && !o.hits.empty()) {
        hits = std::move(o.hits);
        label = kLabelSearxng;
        done = true;
      } else if (backend == "searxng") {
        // When SearXNG was chosen by name, its failure is the answer, and an empty result also
        // stands without asking another service.
        if (o.failure.IsError) return o.failure;
        done = true;
      } else if (o.failure.IsError) {
        // In automatic mode the failure is only remembered while the next service is tried.
        last = std::move(o.failure);
      }
    }
    if (!done && brave_on) {
      Outcome b = SearchBrave(ctx, client, opt_.Endpoints.Brave, brave_key, query, limit);
      // Replaces a SearXNG failure even when Brave has none, so an earlier outage does not hide
      // that a later service answered.
      last = b.failure;
      if (!b.failure.IsError && b.failure.Text.empty() && !b.hits.empty()) {
        hits = std::move(b.hits);
        label = kLabelBrave;
      } else {
        // Brave without hits leads to DuckDuckGo, also when Brave was chosen by name.
        Outcome d = SearchDuckDuckGo(ctx, client, opt_.Endpoints, query, limit);
        if (!d.failure.IsError && d.failure.Text.empty() && !d.hits.empty()) {
          hits = std::move(d.hits);
          label = kLabelDuckDuckGo;
          last = ToolResult();
        } else if (b.failure.Text.empty()) {
          // If neither yields hits, a Brave failure is the one reported; DuckDuckGo's counts only
          // when Brave answered properly but found nothing.
          last = std::move(d.failure);
        }
      }
    } else if (!done && ddg_on) {
      Outcome d = SearchDuckDuckGo(ctx, client, opt_.Endpoints, query, limit);
      // This also clears a SearXNG failure: if DuckDuckGo answers with no hits, the call reports
      // no results and not an error.
      last = std::move(d.failure);
      hits = std::move(d.hits);
      label = kLabelDuckDuckGo;
    }
    if (hits.empty() && last.IsError) return last;
  }
  // Finding nothing is a successful result, so the model is not told that the tool failed.
  if (hits.empty()) return ToolResult::Ok("No web results for: " + query);
  ToolResult r = ToolResult::Ok(FormatHits(label, query, hits));
  r.Display.Kind = "other";
  r.Display.Summary = fmt::format("Searched the web for \"{}\"", query);
  r.Display.Body = r.Text;
  return r;
}

}  // namespace pelkaris::tools
