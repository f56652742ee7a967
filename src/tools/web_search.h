#pragma once
// web_search: one tool over four search back ends: a SearXNG service
// (usually the local sidecar), the Brave Search API (needs a key),
// DuckDuckGo's HTML pages (needs nothing) and the Firecrawl service. The
// configured back end decides which run; "auto" falls through the free and
// keyed services until one yields hits.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/web_client.h"
#include "tools/web_http.h"

namespace pelkaris::tools {

struct SearchHit {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

// Addresses of the search services. The defaults are the real services;
// tests point them at local fixture servers.
struct WebSearchEndpoints {
  std::string SearxngDefault = "http://127.0.0.1:8888";
  std::string Brave = "https://api.search.brave.com/res/v1/web/search";
  std::string DuckDuckGo = "https://html.duckduckgo.com/html/";
  // Second attempt, by GET; the escaped query is appended.
  std::string DuckDuckGoGet = "https://duckduckgo.com/html/?q=";
};

inline constexpr size_t kSearchMaxReply = 2u << 20;
inline constexpr size_t kSearchSnippetBytes = 280;
inline constexpr size_t kSearchErrorExcerpt = 300;
inline constexpr int kSearchDefaultLimit = 8;
inline constexpr int kSearchMaxLimit = 15;
inline constexpr std::chrono::seconds kSearchTimeout{30};

struct WebSearchOptions {
  // auto, searxng, brave, firecrawl or duckduckgo (trimmed, any case;
  // empty is auto).
  std::string Backend;
  std::string BraveKey;
  // SearXNG address; empty: Endpoints.SearxngDefault.
  std::string SearxngURL;
  // Client of the SearXNG, Brave and DuckDuckGo requests; absent: the
  // default transport with a 30-second time-out per call.
  std::optional<WebHttpClient> HTTP;
  // Present only when the configured back end is the Firecrawl service.
  std::optional<WebClient> Firecrawl;
  WebSearchEndpoints Endpoints;
};

class WebSearchTool final : public Tool {
 public:
  explicit WebSearchTool(WebSearchOptions options) : opt_(std::move(options)) {}

  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "web_search"; }
  base::Json Parameters() const override;

  const WebSearchOptions& options() const { return opt_; }

 private:
  WebSearchOptions opt_;
};

// The seven replacements shared with web_fetch ("&amp;", "&lt;", "&gt;",
// "&quot;", "&#x27;", "&#39;", "&nbsp;"), applied in one left-to-right pass:
// replaced text is not scanned again.
std::string ApplyHTMLEntityTable(std::string_view s);
// Tags removed, the entity table applied, surrounding white space trimmed.
std::string CleanHTMLText(std::string_view html);
// The target of a DuckDuckGo result link: the "uddg" parameter decoded,
// "https:" put before a scheme-relative link, otherwise the link as is.
std::string ResolveDuckDuckGoLink(std::string_view href);
// Result links and snippets of a DuckDuckGo HTML result page, at most limit.
std::vector<SearchHit> ParseDuckDuckGoResults(std::string_view page, int limit);
// A SearXNG JSON reply: at most limit hits, snippets cut to 280 bytes.
base::Result<std::vector<SearchHit>> ParseSearxngResults(std::string_view body, int limit);
// A Brave Search API reply: every web result, as returned.
base::Result<std::vector<SearchHit>> ParseBraveResults(std::string_view body);

}  // namespace pelkaris::tools
