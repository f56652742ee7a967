/*
 * Fetches and reads the release index, and decides which addresses updates may come from.
 * FetchReleases downloads the JSON through GetUpdateURL, which passes every address in a redirect
 * chain through CheckUpdateURL, and hands the body to ParseReleaseIndex. CompareVersions supplies
 * the one ordering that the sort, Newer and the legacy notice rely on, while Find matches text
 * exactly. Nothing is kept between calls.
 */
#include "integrations/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/version.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/network/url.h"


namespace pelkaris::integrations {

namespace net = providers::network;

namespace {

// Bounds the requests in one chain: hop counts from 0, so a redirect in the answer to the fifth
// request (hop 4) ends it with an error.
constexpr int kMaxRedirects = 5;

// One part of a version as a number: "54" gives 54, while "", "-" and "3-rc1" give 0. A number too
// large for 64 bits is held at the nearest limit, so it still sorts above or below normal ones.
int64_t VersionPart(std::string_view p) {
  std::string_view digits = p;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int64_t v = 0;
  // The sign is put back by hand because from_chars takes a leading "-" but not a "+".
  std::string signed_text = (neg ? "-" : "") + std::string(digits);
  auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  (void)ptr;
  return v;
}

std::string_view DropV(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // The character test keeps out host names that merely begin with "127.", which could resolve to
  // any machine.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The address a Location header points at, from the address that sent it.
base::Result<std::string> ResolveLocation(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  // A target starting with "//" names another host, and one without a leading "/" would have to be
  // merged with the old path; both are refused.
  if (!location.starts_with("/") || location.starts_with("//"))
    return base::Fail(fmt::format("unsupported redirect target \"{}\"", location), base::codes::kInvalid);
  PK_ASSIGN(auto u, net::ParseURL(from));
  // An IPv6 host needs brackets, or its colons would run into the port: host ::1 with port 8080
  // becomes [::1]:8080.
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.scheme + "://" + host + (u.port.empty() ? "" : ":" + u.port) + std::string(location);
}

}  // namespace

std::string_view RunningVersion() { return base::ProgramVersion(); }

std::string_view PlatformKey() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-unknown";
#endif
}

// Parts are compared as numbers from the left and the first difference decides: "0.1.9" against
// "0.1.54" compares 9 with 54 and gives -1, where a text comparison would say the opposite.
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = base::Split(DropV(a), ".");
  auto pb = base::Split(DropV(b), ".");
  if (pa.empty()) pa.emplace_back();
  if (pb.empty()) pb.emplace_back();
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? VersionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? VersionPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Unlike CompareVersions, "1.2" does not find "1.2.0" here. Of duplicates the first in the list is
// returned. The pointer is into Releases and becomes invalid when that vector changes or goes
// away.
const Release* ReleaseList::Find(std::string_view version) const {
  std::string v(DropV(base::TrimSpace(version)));
  if (v.empty() || v == "latest") v = Latest;
  for (const auto& r : Releases)
    if (r.Version == v) return &r;
  return nullptr;
}

// Returns copies in the order of the list; releases that compare equal to version are left out.
std::vector<Release> ReleaseList::Newer(std::string_view version) const {
  std::vector<Release> out;
  for (const auto& r : Releases)
    if (CompareVersions(r.Version, version) == 1) out.push_back(r);
  return out;
}

std::string ReleaseBaseURL() {
  const char* env = std::getenv(std::string(kReleaseURLEnv).c_str());
  std::string v(base::TrimSpace(env ? env : ""));
  // Blank text counts as unset. Trailing slashes go because the index path and relative asset
  // addresses are appended with their own "/".
  if (v.empty()) return std::string(kDefaultReleaseURL);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

base::Status CheckUpdateURL(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u) return base::Fail(fmt::format("update address \"{}\" is not a URL", net::DisplayURL(url)),
                            base::codes::kInvalid);
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && IsLoopbackHost(u->host)) return {};
  return base::Fail(fmt::format("update address \"{}\" refused: updates are downloaded only over https",
                                net::DisplayURL(url)),
                    "insecure_url");
}

// Each round of the loop is one request. The caller's handlers are called only for an answer that
// is not a redirect, so a status they record is the final one.
base::Result<net::Response> GetUpdateURL(const base::Context& ctx, std::string url, const net::HeadHandler& on_head,
                                         const net::DataHandler& on_data) {
  for (int hop = 0;; ++hop) {
    PK_TRY(CheckUpdateURL(url));
    net::Request req;
    req.url = url;
    // Redirects followed inside the HTTP layer would skip the address check at the top of this
    // loop.
    req.follow_redirects = false;
    std::string location;
    bool redirect = false;
    auto head = [&](const net::Response& h) {
      // A 3xx answer without a Location has nowhere to lead and goes to on_head as the final
      // answer.
      if (h.status >= 300 && h.status < 400 && h.headers.Has("Location")) {
        redirect = true;
        location = h.headers.Get("Location");
        return false;
      }
      return on_head(h);
    };
    auto data = [&](std::string_view d) { return redirect ? false : on_data(d); };
    PK_ASSIGN(auto resp, net::Stream(ctx, req, head, data));
    if (!redirect) return resp;
    if (hop + 1 >= kMaxRedirects)
      return base::Fail(fmt::format("{}: too many redirects", net::DisplayURL(url)), base::codes::kInvalid);
    // Resolved against the address that sent it, then checked at the start of the next round like
    // the first one.
    PK_ASSIGN(url, ResolveLocation(url, location));
  }
}

// Only a body that is not JSON or not an object is an error. Releases or assets of the wrong type
// are skipped, and an index without a "releases" array gives an empty list.
base::Result<ReleaseList> ParseReleaseIndex(std::string_view body, std::string_view base_url) {
  PK_ASSIGN(auto j, base::ParseJson(body));
  if (!j.is_object()) return base::Fail("release index: not a JSON object", base::codes::kInvalid);
  ReleaseList list;
  list.Latest = base::GetString(j, "latest");
  if (const base::Json* rels = base::Find(j, "releases"); rels && rels->is_array()) {
    for (const auto& rj : *rels) {
      if (!rj.is_object()) continue;
      Release r;
      r.Version = base::GetString(rj, "version");
      r.Date = base::GetString(rj, "date");
      r.Notes = base::GetString(rj, "notes");
      r.Warning = base::GetString(rj, "warning");
      if (const base::Json* assets = base::Find(rj, "assets"); assets && assets->is_object()) {
        for (const auto& [key, aj] : assets->items()) {
          if (!aj.is_object()) continue;
          Asset a;
          a.URL = base::GetString(aj, "url");
          a.Mirror = base::GetString(aj, "mirror");
          a.SHA256 = base::GetString(aj, "sha256");
          a.Size = base::GetInt(aj, "size");
          a.Gzip = base::GetBool(aj, "gzip");
          // With or without leading slashes, a relative address ends up below base_url with a
          // single "/" between them. Mirror is left as it is.
          if (a.URL.find("://") == std::string::npos) {
            std::string_view rel = a.URL;
            while (rel.starts_with("/")) rel.remove_prefix(1);
            a.URL = std::string(base_url) + "/" + std::string(rel);
          }
          r.Assets[key] = std::move(a);
        }
      }
      list.Releases.push_back(std::move(r));
    }
  }
  // The test for exactly 1 gives a strict order, newest first; versions that compare equal, such
  // as "1.2" and "1.2.0", keep their order in the index. The Latest default below takes the front
  // entry, so it has to come after the sort.
  std::stable_sort(list.Releases.begin(), list.Releases.end(),
                   [](const Release& x, const Release& y) { return CompareVersions(x.Version, y.Version) == 1; });
  if (list.Latest.empty() && !list.Releases.empty()) list.Latest = list.Releases.front().Version;
  return list;
}

base::Result<ReleaseList> FetchReleases(const base::Context& parent, std::string_view base_url) {
  std::string base(base_url);
  auto fail = [&](const base::Error& e) {
    return base::Fail(e.Wrap(fmt::format("release index at {}", net::DisplayURL(base))));
  };
  if (auto st = CheckUpdateURL(base); !st) return fail(st.error());
  // One time limit covers the whole fetch, redirects included.
  base::Context ctx = parent.WithTimeout(kReleaseIndexTimeout);
  int status = 0;
  std::string body;
  bool too_large = false;
  auto r = GetUpdateURL(
      ctx, base + std::string(kReleaseIndexPath),
      [&](const net::Response& h) {
        status = h.status;
        return h.status == 200;
      },
      [&](std::string_view d) {
        // Tested before appending, so body never grows past the limit whatever the size of a
        // piece.
        if (body.size() + d.size() > kMaxReleaseIndex) {
          too_large = true;
          return false;
        }
        body.append(d);
        return true;
      });
  ctx.Cancel();
  if (!r) return fail(r.error());
  // The handlers can only say stop, so the reason is read from status and too_large afterwards.
  // Both tests come before parsing, which would otherwise get an empty or cut-off body.
  if (status != 200) return fail(base::Error(fmt::format("server answered HTTP {}", status), "http_status"));
  if (too_large)
    return fail(base::Error(fmt::format("index larger than {} bytes", kMaxReleaseIndex), std::string(base::codes::kInvalid)));
  auto list = ParseReleaseIndex(body, base);
  if (!list) return fail(list.error());
  return list;
}

std::string LegacyReleaseNotice(const Release& release, std::string_view base_url) {
  // "0.1.46" gets the notice and "0.1.47" does not. "0.1.47-rc1" gets it too, since its last part
  // counts as 0.
  if (CompareVersions(release.Version, "0.1.47") >= 0) return {};
  return release.Version +
         " predates the current update service: after installing it, later updates are not found "
         "automatically; run `pelkaris install` of a newer build or fetch one from " +
         std::string(base_url) + " by hand.";
}

}  // namespace pelkaris::integrations
