#pragma once
// web_fetch: reads a web page as text, and optionally a few pages linked
// from it (breadth first, at most five, by default on the start host). Pages
// come directly over HTTP, HTML turned into Markdown, or through the
// Firecrawl service when the configuration chooses it. Each page is cut
// into a 30,000-byte window with a note on how to read on.
//
// The permission rules judge the start URL before the call runs; a redirect
// or a followed link could lead anywhere else, so every host the call
// contacts is put to a WebHostCheck first, redirects are capped and only
// http and https are fetched.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/web_client.h"
#include "tools/web_http.h"
#include "tools/web_url.h"

namespace pelkaris::tools {

// Whether web_fetch may contact a host while serving one call. The
// permission layer implements it with its WebFetch(host) rules; web_fetch
// asks it for the start URL, every redirect target and every link before
// following it.
class WebHostCheck {
 public:
  virtual ~WebHostCheck() = default;
  // start_host is the host of the call's start URL (the one the user or the
  // rules approved), host the one about to be contacted; both lower case,
  // without port. An error (its text shown to the model) refuses the host.
  virtual base::Status CheckHost(std::string_view start_host, std::string_view host) const = 0;
};

inline constexpr size_t kFetchDefaultMaxBytes = 1u << 20;
inline constexpr size_t kFetchWindowBytes = 30000;
inline constexpr size_t kFetchTotalBytes = 120000;
inline constexpr size_t kFetchCardBytes = 600;
inline constexpr int kFetchMaxPages = 5;
inline constexpr int kFetchMaxRedirects = 10;
inline constexpr std::chrono::seconds kFetchTimeout{45};

struct WebFetchOptions {
  // Client of direct fetches; absent: the default transport with a
  // 45-second time-out per call.
  std::optional<WebHttpClient> HTTP;
  // Most bytes read of one page on a direct fetch; 0 or less: 1 MiB.
  int64_t MaxBytes = 0;
  // Present only when the configured fetch back end is the Firecrawl
  // service; every page is then read through it.
  std::optional<WebClient> Firecrawl;
  // Consulted for every host contacted; absent: only the built-in rules
  // (http and https only, at most 10 redirects).
  std::shared_ptr<const WebHostCheck> HostCheck;
};

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions options) : opt_(std::move(options)) {}

  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "web_fetch"; }
  base::Json Parameters() const override;

 private:
  WebFetchOptions opt_;
};

// Trimmed; "https://" put in front of text without "://"; only http and
// https with a host are accepted.
base::Result<WebURL> NormalizeFetchURL(std::string_view text);

struct FetchedPage {
  std::string body;          // cut at the byte limit without notice; empty when binary
  std::string content_type;  // the reply's Content-Type
  // Not text (an image, a PDF, an archive, or bytes with NUL in them): the
  // page is told as a one-line note of its type and size.
  bool binary = false;
  size_t size = 0;         // bytes received
  bool truncated = false;  // more bytes followed the limit
  int status = 0;
  WebURL url;                // after redirects
};

// Whether a reply of this Content-Type and body is not text.
bool IsBinaryBody(std::string_view content_type, std::string_view body);
// "binary content, image/png, 3,157 bytes, not shown".
std::string BinaryPageNote(const FetchedPage& page);

// GET of url; redirects are followed by hand so that each target is
// checked (scheme, host check against start_host) and counted.
base::Result<FetchedPage> FetchDirect(const base::Context& ctx, const WebHttpClient& client, const WebURL& url,
                                      size_t limit, const WebHostCheck* host_check, std::string_view start_host);

struct PageText {
  std::string text;
  std::vector<std::string> links;  // absolute, each visit key once
};
PageText PageToText(std::string_view body, std::string_view content_type, const WebURL& page_url);

// The page body as UTF-8: converted from the charset its Content-Type
// names, or else a <meta charset> (or http-equiv) near the top of an HTML
// page. A body without a charset, in UTF-8 already, or in a charset the
// system cannot convert is returned as it is. Bytes that do not decode
// become U+FFFD.
std::string PageBodyToUTF8(std::string_view body, std::string_view content_type);

bool LooksLikeHTML(std::string_view text);
// Absolute targets of the page's <a href> links, in document order.
std::vector<std::string> ExtractLinks(std::string_view html, const WebURL& page_url);
std::string TidyMarkdown(std::string_view text);
std::string HTMLToPlainText(std::string_view html);
// Lower-case host[:port] and the escaped request URI, one trailing "/"
// dropped; scheme and fragment do not count.
std::string VisitKey(const WebURL& u);
bool SameHost(const WebURL& a, const WebURL& b);
// The first "# " heading (at most 120 bytes), else the host name.
std::string PageTitle(std::string_view text, const WebURL& u);
// At most 30,000 bytes of text, with a note naming the bytes left and the
// offset to continue from when cut.
std::string PageWindow(std::string_view text, int64_t offset);

}  // namespace pelkaris::tools
