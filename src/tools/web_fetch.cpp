/*
 * Reads web pages as text for a tool call: it normalizes the address, obtains pages breadth first,
 * turns HTML into Markdown and joins the results into one clipped answer. WebFetchTool::Call
 * drives this with a queue of addresses and a set of visit keys, reading each page through
 * Firecrawl or through FetchDirect and PageToText. FetchDirect follows redirects itself so that
 * the host check sees each hop, and it delivers text bodies already converted to UTF-8. Failures
 * of single pages are collected and reported beside the pages that worked.
 */
#include "tools/web_fetch.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "tools/html_markdown.h"
#include "tools/html_markdown_reader.h"
#include "tools/web_search.h"

namespace pelkaris::tools {
namespace {

namespace net = providers::network;

constexpr std::string_view kDefaultScheme = "https://";
constexpr std::string_view kFetchAgent = "Mozilla/5.0 (compatible; pelkaris web_fetch)";
constexpr std::string_view kFetchAccept = "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8";
constexpr size_t kHtmlSniffBytes = 400;
constexpr size_t kBinarySniffBytes = 4096;
constexpr size_t kTitleBytes = 120;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

bool IsWebScheme(const WebURL& u) { return u.scheme == "http" || u.scheme == "https"; }

// Other 3xx statuses, such as 304, are not followed; FetchDirect returns them as ordinary pages.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The hrefs of <a> elements in document order.
class LinkCollector final : public HtmlVisitor {
 public:
  // The first href of an element decides, and an anchor without one adds nothing. Values are
  // stored unresolved; ResolveLinks makes them absolute.
  void Enter(HtmlTag tag, std::string_view, std::span<const HtmlAttribute> attrs) override {
    if (tag != HtmlTag::kA) return;
    for (const auto& a : attrs) {
      if (a.name == "href") {
        hrefs.emplace_back(base::TrimSpace(a.value));
        return;
      }
    }
  }
  void Exit(HtmlTag) override {}
  void Text(std::string_view) override {}
  std::vector<std::string> hrefs;
};

// Keeps the order of the page and the first spelling of each target. Duplicates are found by
// VisitKey, so "/docs" and "/docs/" give one link. Fragment-only, script and mail links are
// dropped before parsing, and references that do not parse are skipped without an error.
std::vector<std::string> ResolveLinks(const std::vector<std::string>& hrefs, const WebURL& page) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : hrefs) {
    std::string_view h = base::TrimSpace(raw);
    if (h.empty() || h.starts_with("#") || StartsWithFold(h, "javascript:") || StartsWithFold(h, "mailto:")) continue;
    auto ref = ParseWebURL(h);
    if (!ref) continue;
    WebURL abs = ResolveReference(page, *ref);
    if (!seen.insert(VisitKey(abs)).second) continue;
    out.push_back(abs.String());
  }
  return out;
}

// The (?s) flag lets a block span lines, and the lazy match ends at the first closing tag, so text
// between two scripts survives. The pattern is compiled once, on first use, as are the others
// below.
const RE2& HiddenBlocks() {
  static const RE2 re(
      R"re((?is)<!--.*?-->|<(?:script|style|noscript|template|svg)\b[^>]*>.*?</(?:script|style|noscript|template|svg)\s*>)re");
  return re;
}
const RE2& LineBreakTags() {
  static const RE2 re(
      R"re((?i)<\s*(?:br|hr)\b[^>]*>|<\s*/\s*(?:p|div|li|tr|h[1-6]|section|article|header|footer|nav|main|aside|blockquote|pre|table|ul|ol|dl|dd|dt|form|figure|figcaption)\s*>)re");
  return re;
}
const RE2& AnyTag() {
  static const RE2 re(R"re(<[^>]*>)re");
  return re;
}
const RE2& Blanks() {
  static const RE2 re(R"re([ \t\r\f\v]+)re");
  return re;
}
// Any three letters of any script, not necessarily adjacent; HTMLToPlainText uses it to tell words
// from stray marks.
const RE2& ThreeLetters() {
  static const RE2 re(R"re(\pL.*\pL.*\pL)re");
  return re;
}
const RE2& ManyNewlines() {
  static const RE2 re(R"re(\n{3,})re");
  return re;
}

}  // namespace

base::Result<WebURL> NormalizeFetchURL(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return base::Fail("web_fetch needs a url", "invalid");
  if (s.find("://") == std::string::npos) s.insert(0, kDefaultScheme);
  auto u = ParseWebURL(s);
  if (!u) return base::Fail(fmt::format("invalid url \"{}\": {}", s, u.error().message()), "invalid");
  if (!IsWebScheme(*u)) return base::Fail(fmt::format("invalid url \"{}\": only http and https can be fetched", s), "invalid");
  if (u->host.empty()) return base::Fail(fmt::format("invalid url \"{}\": no host", s), "invalid");
  return u;
}

// The label is cut at ";" and lowercased, so "Image/PNG; q=1" compares as "image/png". Known
// binary types decide at once; anything else, including an empty label, is settled by looking for
// a NUL in the first 4096 bytes. SVG is the one image type let through, because it is XML text.
bool IsBinaryBody(std::string_view content_type, std::string_view body) {
  std::string type = base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (std::string_view prefix : {"image/", "audio/", "video/", "font/"})
    if (type.starts_with(prefix)) return type != "image/svg+xml";
  for (std::string_view t : {"application/octet-stream", "application/pdf", "application/zip", "application/gzip",
                             "application/x-gzip", "application/x-tar", "application/x-7z-compressed",
                             "application/wasm", "application/x-executable", "application/vnd.rar"})
    if (type == t) return true;
  // Whatever the label says, text has no NUL bytes.
  return body.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos;
}

std::string BinaryPageNote(const FetchedPage& page) {
  std::string digits = std::to_string(page.size), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: for 1234567 that
    // is before index 1 (6 left) and index 4 (3 left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  std::string type(base::TrimSpace(page.content_type.substr(0, page.content_type.find(';'))));
  return fmt::format("binary content, {}, {}{} bytes, not shown", type.empty() ? "no content type" : base::StripTerminalControls(base::utf8::Sanitize(type)),
                     page.truncated ? "more than " : "", grouped);
}

// Fetches one page, following up to kFetchMaxRedirects hops. It checks the hosts of redirect
// targets but not that of url itself, which the caller must have checked; a null host_check allows
// every host. Error statuses such as 404 come back as pages, and the caller decides on them.
base::Result<FetchedPage> FetchDirect(const base::Context& ctx, const WebHttpClient& client, const WebURL& url,
                                      size_t limit, const WebHostCheck* host_check, std::string_view start_host) {
  WebURL current = url;
  for (int redirects = 0;; ++redirects) {
    net::Request req;
    req.url = current.String();
    req.headers.Set("User-Agent", std::string(kFetchAgent));
    req.headers.Set("Accept", std::string(kFetchAccept));
    // The client must not follow redirects by itself, or the scheme and host checks below would
    // not see the addresses in between.
    req.follow_redirects = false;
    PK_ASSIGN(WebReply reply, SendLimited(ctx, client, std::move(req), limit, true));
    std::string location = reply.headers.Get("Location");
    // A redirect status without a Location is treated as the final page. This branch comes before
    // the read_error test, so a redirect is followed even if its body could not be read.
    if (IsRedirect(reply.status) && !location.empty()) {
      if (redirects >= kFetchMaxRedirects) {
        return base::Fail(fmt::format("stopped after {} redirects", kFetchMaxRedirects), "invalid");
      }
      auto ref = ParseWebURL(base::TrimSpace(location));
      if (!ref) return base::Fail("redirect to an invalid address: " + ref.error().message(), "invalid");
      // A relative Location is resolved against the address that sent it, not the first one: after
      // a hop to another host, "/login" belongs to that host.
      WebURL next = ResolveReference(current, *ref);
      if (!IsWebScheme(next) || next.host.empty()) {
        return base::Fail(fmt::format("redirect to \"{}\" refused: only http and https can be fetched", next.String()),
                          "permission");
      }
      if (host_check) {
        if (auto ok = host_check->CheckHost(start_host, next.host); !ok) {
          return base::Fail(fmt::format("redirect to {} refused: {}", next.host, ok.error().message()), "permission");
        }
      }
      current = std::move(next);
      continue;
    }
    if (reply.read_error) return std::unexpected(std::move(*reply.read_error));
    FetchedPage page;
    page.content_type = reply.headers.Get("Content-Type");
    page.size = reply.body.size();
    page.truncated = reply.truncated;
    // Judged on the raw bytes, before any charset conversion. A binary page keeps an empty body;
    // its size, which counts the bytes received, and its type are what BinaryPageNote needs.
    page.binary = IsBinaryBody(page.content_type, reply.body);
    if (!page.binary) page.body = PageBodyToUTF8(reply.body, page.content_type);
    page.status = reply.status;
    page.url = std::move(current);
    return page;
  }
}

namespace {

constexpr size_t kCharsetSniffBytes = 4096;

const RE2& CharsetParam() {
  // Allocated once and not freed, so no destructor runs at exit while another thread may still be
  // matching.
  static const RE2* re = new RE2(R"re((?i)charset\s*=\s*["']?([A-Za-z0-9_.:\-]{1,40}))re");
  return *re;
}
const RE2& MetaCharset() {
  // <meta charset="x"> and <meta http-equiv="Content-Type" content="text/html; charset=x">
  static const RE2* re = new RE2(R"re((?i)<meta\b[^>]*?charset\s*=\s*["']?([A-Za-z0-9_.:\-]{1,40}))re");
  return *re;
}

// The name iconv knows for a page's label. The labels browsers read as a
// wider charset are read the same way here (pages labelled Latin-1 use the
// Windows additions, Shift_JIS pages the Windows one).
std::string IconvName(std::string label) {
  label = base::ToLower(label);
  if (label == "utf8" || label == "utf-8" || label == "unicode-1-1-utf-8") return "UTF-8";
  if (label == "iso-8859-1" || label == "iso8859-1" || label == "latin1" || label == "l1" || label == "ascii" ||
      label == "us-ascii" || label == "cp1252")
    return "WINDOWS-1252";
  if (label == "shift_jis" || label == "shift-jis" || label == "sjis" || label == "x-sjis" || label == "ms_kanji" ||
      label == "windows-31j")
    return "CP932";
  if (label == "gb2312" || label == "gbk" || label == "x-gbk") return "GB18030";
  if (label == "euc-kr" || label == "ks_c_5601-1987") return "CP949";
  return label;
}

std::string ConvertToUTF8(std::string_view body, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  // A charset iconv does not know leaves the bytes as they are; PageToText sanitizes its result to
  // UTF-8 later.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(body);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is looked at, because iconv may have converted part of the input
    // before it stopped.
    out.append(buf, size_t(o - buf));
    if (r != size_t(-1)) continue;
    // The output buffer is full. iconv has already moved in and in_left forward, so the next round
    // goes on from there with an empty buffer.
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // a byte that does not decode, or a cut sequence at the end
    // EINVAL means the input ends inside a character, as happens when a download is cut at the
    // size limit. One replacement character stands for the rest.
    if (errno == EINVAL) break;
    // For an invalid sequence, one byte is skipped and the converter is put back in its initial
    // state, so damage costs a replacement character and not the rest of the page.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// A charset in the Content-Type header wins. Without one, a meta tag in the first 4096 bytes is
// consulted, but only for HTML, so plain text that merely quotes such a tag is not converted by
// it. With no label at all the bytes are returned unchanged.
std::string PageBodyToUTF8(std::string_view body, std::string_view content_type) {
  std::string label;
  if (!RE2::PartialMatch(content_type, CharsetParam(), &label)) {
    std::string_view head = body.substr(0, kCharsetSniffBytes);
    bool html = base::ToLower(content_type).find("html") != std::string::npos || LooksLikeHTML(body);
    if (!html || !RE2::PartialMatch(head, MetaCharset(), &label)) return std::string(body);
  }
  std::string from = IconvName(label);
  if (from == "UTF-8") return std::string(body);
  // A page labelled plain ASCII that is valid UTF-8 is UTF-8 in practice.
  if ((base::EqualFold(label, "us-ascii") || base::EqualFold(label, "ascii")) && base::utf8::IsValid(body))
    return std::string(body);
  return ConvertToUTF8(body, from);
}

// A fallback for missing or wrong content types. Only the first 400 bytes count, so a marker
// further down does not make the text HTML.
bool LooksLikeHTML(std::string_view text) {
  std::string head = base::ToLower(text.substr(0, kHtmlSniffBytes));
  return head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos ||
         head.find("<body") != std::string::npos;
}

std::vector<std::string> ExtractLinks(std::string_view html, const WebURL& page_url) {
  LinkCollector c;
  ReadHtml(html, c);
  return ResolveLinks(c.hrefs, page_url);
}

// Leaves at most one blank line in a row. One pass is not enough: four newlines become three, and
// the second pass makes them two. CRLF is converted first, since otherwise the carriage returns
// would hide the runs.
std::string TidyMarkdown(std::string_view text) {
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  while (s.find("\n\n\n") != std::string::npos) s = base::ReplaceAll(s, "\n\n\n", "\n\n");
  return std::string(base::TrimSpace(s));
}

// The order of the steps matters. Hidden blocks go first, while their tags still mark them;
// line-breaking tags become newlines before the remaining tags become blanks; entities come after
// the tags, so angle brackets they yield are not stripped as markup.
std::string HTMLToPlainText(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, HiddenBlocks(), "\n");
  RE2::GlobalReplace(&s, LineBreakTags(), "\n");
  RE2::GlobalReplace(&s, AnyTag(), " ");
  s = ApplyHTMLEntityTable(s);
  RE2::GlobalReplace(&s, Blanks(), " ");
  std::string out;
  for (const std::string& raw : base::Split(s, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      // Short lines without three letters, such as "|" or "12", are dropped as leftovers of the
      // layout, while "Home" stays.
      out += '\n';
    } else if (line.size() >= 40 || RE2::PartialMatch(line, ThreeLetters())) {
      out.append(line);
      out += '\n';
    }
  }
  RE2::GlobalReplace(&out, ManyNewlines(), "\n\n");
  return std::string(base::TrimSpace(out));
}

// Expects a body already in UTF-8 and the address after redirects, since relative links are
// resolved against it. Text that is not HTML is passed on without links. If the Markdown
// conversion yields just white space, the cruder HTMLToPlainText supplies the text, while the
// links still come from the first conversion.
PageText PageToText(std::string_view body, std::string_view content_type, const WebURL& page_url) {
  PageText p;
  if (base::ToLower(content_type).find("html") == std::string::npos && !LooksLikeHTML(body)) {
    p.text = base::utf8::Sanitize(body);
    return p;
  }
  std::vector<std::string> hrefs;
  std::string md = HtmlToMarkdown(body, &hrefs);
  p.links = ResolveLinks(hrefs, page_url);
  if (base::TrimSpace(md).empty()) {
    p.text = HTMLToPlainText(body);
  } else {
    p.text = TidyMarkdown(md);
  }
  p.text = base::utf8::Sanitize(p.text);
  return p;
}

// Two addresses with equal keys count as the same page. The host is lowercased but the path keeps
// its case, and one trailing slash is removed: "Example.com/Docs/" and "example.com/Docs" match.
// An empty path becomes "/".
std::string VisitKey(const WebURL& u) {
  WebURL k = u;
  if (k.path.ends_with("/")) k.path.pop_back();
  if (k.path.empty()) k.path = "/";
  return base::ToLower(k.HostPort()) + k.RequestURI();
}

bool SameHost(const WebURL& a, const WebURL& b) { return base::EqualFold(a.host, b.host); }

// Takes the first non-empty top-level heading: "# Intro" gives "Intro", while "## Intro" does not
// match. Call passes the current window, so a later window without such a heading is titled with
// the host.
std::string PageTitle(std::string_view text, const WebURL& u) {
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("# ")) continue;
    std::string_view rest = base::TrimSpace(line.substr(2));
    if (!rest.empty()) return ClipText(rest, kTitleBytes);
  }
  return u.host;
}

// The text must already begin at offset, which serves just to compute the next one: a window from
// 30000 that is cut after 30000 bytes names 60000. The cut backs up over UTF-8 continuation bytes
// (0x80 to 0xBF), so a character is not split between windows.
std::string PageWindow(std::string_view text, int64_t offset) {
  if (text.size() <= kFetchWindowBytes) return std::string(text);
  size_t cut = kFetchWindowBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  int64_t next = std::max<int64_t>(offset, 0) + static_cast<int64_t>(cut);
  return fmt::format("{}\n\n[... {} more bytes of this page; call web_fetch again with offset {} to read on]",
                     text.substr(0, cut), text.size() - cut, next);
}

std::string WebFetchTool::Description() const {
  return "Read a web page as text (HTML is turned into Markdown). Long pages come in windows of 30,000 bytes; "
         "call again with the offset named at the end to read on. With max_pages above 1 it also reads pages "
         "linked from the start page (breadth first, at most 5), by default only on the same host.";
}

base::Json WebFetchTool::Parameters() const {
  return ObjectSchema(
      {{"url", StringParam("The page to read (http or https; \"https://\" is assumed when missing).")},
       {"max_pages", IntegerParam("Pages to read, following links from the start page (1 to 5, default 1).")},
       {"same_host", BooleanParam("Follow only links on the start page's host (default true).")},
       {"offset", IntegerParam("Byte offset into the first page's text, to continue a long page.")}},
      {"url"});
}

base::Result<ToolResult> WebFetchTool::Call(const base::Context& ctx, const ToolArgs& args, const Caller&) {
  std::string url_text;
  int max_pages = 0;
  std::optional<bool> same_host_arg;
  int64_t offset = 0;
  PK_TRY(args.Decode({{"url", &url_text}, {"max_pages", &max_pages}, {"same_host", &same_host_arg}, {"offset", &offset}}));
  auto start = NormalizeFetchURL(url_text);
  if (!start) return ToolResult::Error(start.error().message());
  // An omitted max_pages arrives as 0 and becomes 1; larger requests are lowered to
  // kFetchMaxPages.
  max_pages = std::clamp(max_pages, 1, kFetchMaxPages);
  bool same_host = same_host_arg.value_or(true);
  WebHttpClient client = opt_.HTTP ? *opt_.HTTP : DefaultWebHttpClient(kFetchTimeout);
  size_t limit = opt_.MaxBytes > 0 ? static_cast<size_t>(opt_.MaxBytes) : kFetchDefaultMaxBytes;
  const WebHostCheck* check = opt_.HostCheck.get();

  // One deadline for the whole call, whatever its hops and pages: the
  // client's limit would otherwise apply to each request anew.
  // Pages read through Firecrawl keep its own, longer, limit.
  const std::chrono::milliseconds time_limit =
      !opt_.Firecrawl ? client.timeout
      : opt_.Firecrawl->HTTP ? opt_.Firecrawl->HTTP->timeout
                             : std::chrono::milliseconds(kFirecrawlTimeout);
  // A limit of zero or less means no deadline, but the context can still be cancelled.
  base::Context call = time_limit.count() > 0 ? ctx.WithTimeout(time_limit) : ctx.WithCancel();
  // Cancels the derived context on every way out of the function. It must be declared after call,
  // so that it is destroyed first and its reference is still valid.
  struct EndCall {
    base::Context& c;
    ~EndCall() { c.Cancel(); }
  } end_call{call};
  const std::string out_of_time =
      fmt::format("the fetch reached its time limit of {} s for the whole call",
                  std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
  std::deque<std::string> queue{start->String()};
  std::unordered_set<std::string> visited;
  std::vector<std::string> sections;
  std::vector<std::string> errors;
  // The limit counts pages that gave a section, so failed or repeated addresses do not use it up.
  while (!queue.empty() && static_cast<int>(sections.size()) < max_pages) {
    // A cancelled caller gets an error and loses the pages read so far; reaching the call's own
    // deadline merely ends the loop, and those pages are still returned.
    if (ctx.Done()) return ToolResult::Error(ctx.Err().message());
    if (call.Done()) {
      errors.push_back(out_of_time);
      break;
    }
    std::string current_text = std::move(queue.front());
    queue.pop_front();
    auto parsed = ParseWebURL(current_text);
    if (!parsed) continue;
    WebURL current = std::move(*parsed);
    // The queue may hold a page several times, because links are compared with visited pages and
    // not with queued ones. The duplicates end here.
    if (!visited.insert(VisitKey(current)).second) continue;
    if (check) {
      if (auto ok = check->CheckHost(start->host, current.host); !ok) {
        errors.push_back(fmt::format("{}: {}", current_text, ok.error().message()));
        continue;
      }
    }

    std::string text;
    std::vector<std::string> links;
    WebURL page_url = current;
    if (opt_.Firecrawl) {
      auto scraped = opt_.Firecrawl->Scrape(call, current_text, max_pages > 1);
      if (!scraped) {
        errors.push_back(fmt::format("{}: {}", current_text, scraped.error().message()));
        continue;
      }
      text = base::utf8::Sanitize(scraped->Markdown);
      links = std::move(scraped->Links);
    } else {
      auto page = FetchDirect(call, client, current, limit, check, start->host);
      if (!page) {
        if (ctx.Done()) return ToolResult::Error(ctx.Err().message());
        errors.push_back(fmt::format("{}: {}", current_text, call.Done() ? out_of_time : page.error().message()));
        continue;
      }
      if (page->status >= 400) {
        errors.push_back(fmt::format("{}: HTTP status {}", current_text, page->status));
        continue;
      }
      page_url = page->url;
      // Records the redirect target too, so a later link to it is not fetched again. The keys are
      // compared first because current is already in the set; without that test a page that was
      // not redirected would be taken for a repeat.
      if (std::string key = VisitKey(page_url); key != VisitKey(current) && !visited.insert(key).second) {
        continue;  // redirected to a page already read
      }
      if (page->binary) {
        // The note counts as the page's text, so a binary file is a successful read without links.
        text = BinaryPageNote(*page);
      } else {
        PageText pt = PageToText(page->body, page->content_type, page_url);
        text = std::move(pt.text);
        links = std::move(pt.links);
      }
    }
    std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) {
      errors.push_back(current_text + ": the page has no readable text");
      continue;
    }
    int64_t page_offset = 0;
    // The offset applies to the first section alone, which is the start page: links are queued
    // only after a section has been added. If the start page fails, the queue is empty and the
    // loop ends.
    if (sections.empty() && offset > 0) {
      page_offset = offset;
      if (static_cast<size_t>(offset) >= trimmed.size()) {
        trimmed = {};
      } else {
        // An offset inside a multi-byte character moves forward to the next boundary, so the
        // window starts with a whole character.
        size_t at = base::utf8::BoundaryAtOrAfter(trimmed, static_cast<size_t>(offset));
        trimmed.remove_prefix(std::min(at, trimmed.size()));
      }
    }
    std::string window = PageWindow(trimmed, page_offset);
    sections.push_back(fmt::format("## {}\nURL: {}\n\n{}", PageTitle(window, current), current_text, window));

    if (static_cast<int>(sections.size()) < max_pages) {
      for (const std::string& link : links) {
        auto ref = ParseWebURL(link);
        if (!ref) continue;
        WebURL abs = ResolveReference(*start, *ref);
        if (!IsWebScheme(abs) || abs.host.empty()) continue;
        // Compared with the start page's host, not the linking page's, so a chain of links cannot
        // drift away from it.
        if (same_host && !SameHost(*start, abs)) continue;
        if (visited.contains(VisitKey(abs))) continue;
        // Links to refused hosts are dropped silently here and do not fill the error list. The
        // check is repeated when an address is taken from the queue.
        if (check && !check->CheckHost(start->host, abs.host)) continue;
        queue.push_back(abs.String());
      }
    }
  }

  // The call fails only when no page was read; otherwise failures are listed after the sections of
  // a successful result.
  if (sections.empty()) {
    std::string text = "web_fetch could not read any page";
    if (!errors.empty()) text += "\n" + base::Join(errors, "\n");
    return ToolResult::Error(std::move(text));
  }
  std::string text = fmt::format("Read {} page(s) starting at {}\n\n", sections.size(), start->String());
  text += base::Join(sections, "\n\n---\n\n");
  if (!errors.empty()) {
    text += "\n\nPages that could not be read:\n";
    for (const auto& e : errors) text += fmt::format("- {}\n", e);
  }
  ToolResult r = ToolResult::Ok(ClipText(text, kFetchTotalBytes));
  r.Display.Kind = "other";
  r.Display.Summary = fmt::format("Read {} page(s) from {}", sections.size(), start->host);
  r.Display.Body = ClipText(r.Text, kFetchCardBytes);
  return r;
}

}  // namespace pelkaris::tools
