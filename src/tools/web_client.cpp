/*
 * Turns searches, page scrapes and credit queries into HTTP exchanges with the Firecrawl API and
 * maps the JSON replies onto plain result structs. Search, Scrape and Credits hand their path and
 * optional body to SendRequest, which returns a parsed document for status 200 and an error for
 * anything else. The small member readers then pick fields out leniently, so an absent or mistyped
 * text or number becomes an empty value or zero instead of an error. Nothing is kept between
 * calls.
 */
#include "tools/web_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"

namespace pelkaris::tools {
namespace {

namespace net = providers::network;

constexpr std::string_view kSearchPath = "/v2/search";
constexpr std::string_view kScrapePath = "/v2/scrape";
constexpr std::string_view kCreditsPath = "/v2/team/credit-usage";
constexpr std::string_view kUserAgent = "pelkaris";

// A non-object, a missing key and a value of another type all give an empty string, so {"title":
// 5} reads like a reply without a title.
std::string StringMember(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

double NumberMember(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// The pointer leads into j, so j must outlive it and stay unchanged. A key whose value is JSON
// null still gives a non-null pointer; callers that care test is_null themselves.
const base::Json* Member(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

base::Result<base::Json> WebClient::SendRequest(const base::Context& ctx, std::string_view method,
                                                std::string_view path, const base::Json* body) const {
  std::string_view base = BaseURL;
  while (base.ends_with("/")) base.remove_suffix(1);
  if (base.empty()) base = kFirecrawlHostedURL;

  net::Request req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  if (body) req.body = base::DumpJson(*body);
  req.headers.Set("User-Agent", std::string(kUserAgent));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (!APIKey.empty()) req.headers.Set("Authorization", "Bearer " + APIKey);
  req.follow_redirects = true;

  WebHttpClient client = HTTP ? *HTTP : DefaultWebHttpClient(kFirecrawlTimeout);
  auto reply = SendLimited(ctx, client, std::move(req), kFirecrawlMaxReply);
  if (!reply) {
    // A request that could not be built is reported as it is; the prefix about a failed request is
    // kept for the other errors.
    if (IsRequestBuildError(reply.error())) return std::unexpected(std::move(reply.error()));
    return std::unexpected(std::move(reply.error()).Wrap("firecrawl request failed"));
  }
  // Checked before the status, so a body that broke off is not parsed, even under status 200.
  if (reply->read_error) return std::unexpected(reply->read_error->Wrap("firecrawl reply could not be read"));

  std::string text = base::utf8::Sanitize(reply->body);
  if (reply->status == 200) {
    auto parsed = base::ParseJson(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()).Wrap("firecrawl reply is not valid JSON"));
    return std::move(*parsed);
  }
  // The service's own message is optional: a body that is not JSON or has no "error" string leaves
  // this empty, and the last return names just the status.
  std::string service_error;
  if (auto parsed = base::ParseJson(text)) service_error = StringMember(*parsed, "error");
  int status = reply->status;
  // These statuses are matched before the service's message is used, and each carries a kind
  // ("auth", "payment", "rate_limit") that callers can tell apart without reading the text.
  if (status == 401 || status == 403) {
    return base::Fail(fmt::format("firecrawl rejected the API key (HTTP {})", status), "auth");
  }
  if (status == 402) return base::Fail("firecrawl: payment required (out of credits)", "payment");
  if (status == 429) return base::Fail("firecrawl: rate limit reached, try again later", "rate_limit");
  if (!service_error.empty()) return base::Fail(fmt::format("firecrawl error: {} (HTTP {})", service_error, status));
  return base::Fail(fmt::format("firecrawl request failed with HTTP {}", status));
}

base::Result<std::vector<WebSearchResult>> WebClient::Search(const base::Context& ctx, std::string_view query,
                                                             int limit) const {
  base::Json body = {{"query", std::string(query)}, {"limit", limit}};
  PK_ASSIGN(base::Json reply, SendRequest(ctx, "POST", kSearchPath, &body));
  // The list is taken from data.web when that has entries and otherwise from data itself. No data,
  // or a null one, means no results and is not an error.
  const base::Json* data = Member(reply, "data");
  const base::Json* items = data;
  if (data) {
    const base::Json* web = Member(*data, "web");
    if (web && !web->is_null() && !web->empty()) items = web;
  }
  std::vector<WebSearchResult> out;
  if (!items || items->is_null()) return out;
  if (!items->is_array()) return base::Fail("decode firecrawl search results: data is not a list", "invalid");
  for (const auto& item : *items) {
    // A null item passes and becomes a result with three empty fields, while a number, string or
    // list fails the whole search.
    if (!item.is_object() && !item.is_null()) {
      return base::Fail("decode firecrawl search results: an item is not an object", "invalid");
    }
    out.push_back({StringMember(item, "title"), StringMember(item, "url"), StringMember(item, "description")});
  }
  return out;
}

base::Result<ScrapeResult> WebClient::Scrape(const base::Context& ctx, std::string_view url, bool links) const {
  base::Json formats = base::Json::array();
  formats.push_back({{"type", "markdown"}});
  if (links) formats.push_back({{"type", "links"}});
  base::Json body = {{"url", std::string(url)}, {"formats", std::move(formats)}, {"onlyMainContent", true}};
  PK_ASSIGN(base::Json reply, SendRequest(ctx, "POST", kScrapePath, &body));
  ScrapeResult r;
  const base::Json* data = Member(reply, "data");
  // A reply without data still succeeds, with empty Markdown and the requested address, so the
  // caller has to judge whether there is text.
  if (!data) {
    r.URL = std::string(url);
    return r;
  }
  r.Markdown = StringMember(*data, "markdown");
  if (const base::Json* meta = Member(*data, "metadata")) {
    r.Title = StringMember(*meta, "title");
    r.URL = StringMember(*meta, "url");
  }
  // Covers missing metadata as well as metadata without a url, so URL falls back to the address
  // that was asked for.
  if (r.URL.empty()) r.URL = std::string(url);
  if (const base::Json* l = Member(*data, "links"); l && l->is_array()) {
    for (const auto& link : *l) {
      if (link.is_string()) r.Links.push_back(link.get<std::string>());
    }
  }
  return r;
}

base::Result<CreditBalance> WebClient::Credits(const base::Context& ctx) const {
  PK_ASSIGN(base::Json reply, SendRequest(ctx, "GET", kCreditsPath, nullptr));
  CreditBalance b;
  if (const base::Json* data = Member(reply, "data")) {
    b.Remaining = NumberMember(*data, "remainingCredits");
    b.Plan = NumberMember(*data, "planCredits");
  }
  return b;
}

}  // namespace pelkaris::tools
