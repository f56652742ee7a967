#pragma once
// Client of the Firecrawl web service, the optional back end that web_search
// uses for searching and web_fetch for reading pages; the settings commands
// also ask it for the account's remaining credits. A plain record: the
// configuration fills it, and every caller shares it read-only, from any
// number of tasks at once.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/web_http.h"

namespace pelkaris::tools {

// The hosted service, used when BaseURL is empty.
inline constexpr std::string_view kFirecrawlHostedURL = "https://api.firecrawl.dev";
// Replies are read up to this many bytes; the rest is not downloaded.
inline constexpr size_t kFirecrawlMaxReply = 32u << 20;
// Time-out of a request made without a client of the caller's.
inline constexpr std::chrono::seconds kFirecrawlTimeout{60};

struct WebSearchResult {
  std::string Title;
  std::string URL;
  std::string Description;
};

struct ScrapeResult {
  std::string Title;
  std::string URL;
  std::string Markdown;
  std::vector<std::string> Links;
};

struct CreditBalance {
  double Remaining = 0;
  double Plan = 0;
};

struct WebClient {
  // Service base URL (a self-hosted server); trailing "/" ignored; empty
  // means the hosted service.
  std::string BaseURL;
  // Account key; empty sends no authorization header.
  std::string APIKey;
  // Client for every request; absent: the default transport with a
  // 60-second time-out.
  std::optional<WebHttpClient> HTTP;

  // The caller has trimmed the query and bounded the limit.
  base::Result<std::vector<WebSearchResult>> Search(const base::Context& ctx, std::string_view query,
                                                    int limit) const;
  // One page as Markdown; links asks for the page's links too.
  base::Result<ScrapeResult> Scrape(const base::Context& ctx, std::string_view url, bool links) const;
  base::Result<CreditBalance> Credits(const base::Context& ctx) const;

 private:
  // One exchange: JSON body out (when given), bounded reply in; only status
  // 200 is success, and its body is returned parsed.
  base::Result<base::Json> SendRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                                       const base::Json* body) const;
};

}  // namespace pelkaris::tools
