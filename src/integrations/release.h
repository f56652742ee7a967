#pragma once
// The release index: a JSON document a release server publishes below a
// base URL, listing the versions of the program with their notes and, per
// platform, the build to download and its SHA-256. Versions are dotted
// decimal texts compared part by part (CompareVersions).
//
// Updates are downloaded code, so the addresses are checked before use:
// only https, or http to a loopback host (the local test server). The index
// and the builds come from the same server, so the digest guards against a
// damaged download, not against the server; the transport must be trusted.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "providers/network/http.h"
#include "base/error.h"

namespace pelkaris::integrations {

// Overrides the release server's base URL.
inline constexpr std::string_view kReleaseURLEnv = "PELKARIS_RELEASE_URL";
inline constexpr std::string_view kDefaultReleaseURL = "https://releases.pelkaris.dev";
inline constexpr std::string_view kReleaseIndexPath = "/releases.json";
inline constexpr size_t kMaxReleaseIndex = 16 << 20;
inline constexpr std::chrono::seconds kReleaseIndexTimeout{30};

// The version of the running program (the one `--version` prints).
std::string_view RunningVersion();
// The key of this build's asset in a release's "assets" ("linux-amd64").
std::string_view PlatformKey();

struct Asset {
  std::string URL;     // absolute after FetchReleases
  std::string Mirror;  // tried first when set; never made absolute
  std::string SHA256;  // of the installed file (unpacked when Gzip)
  int64_t Size = 0;    // bytes transferred; 0 when unknown
  bool Gzip = false;
};

struct Release {
  std::string Version;
  std::string Date;
  std::string Notes;
  std::map<std::string, Asset> Assets;
  std::string Warning;
};

struct ReleaseList {
  std::string Latest;
  std::vector<Release> Releases;  // newest first after FetchReleases

  // "" or "latest" means Latest; one leading "v" is dropped; the match is exact.
  const Release* Find(std::string_view version) const;
  std::vector<Release> Newer(std::string_view version) const;
};

// -1, 0 or 1. Missing and non-numeric parts count as 0; one leading "v" is
// ignored ("1.2" == "1.2.0" == "v1.2"; "1.2.3-rc1" == "1.2.0").
int CompareVersions(std::string_view a, std::string_view b);

// The environment override without trailing "/", else the default.
std::string ReleaseBaseURL();

// Whether a release or download address may be used: https, or http to a
// loopback host. Redirects are held to the same rule.
base::Status CheckUpdateURL(std::string_view url);

// GET of an update address with the body streamed to on_data. Redirects are
// followed by hand (at most 5) and each target must pass CheckUpdateURL, so
// a download never leaves https. on_head sees only the final answer.
base::Result<providers::network::Response> GetUpdateURL(const base::Context& ctx, std::string url,
                                                        const providers::network::HeadHandler& on_head,
                                                        const providers::network::DataHandler& on_data);

// Parses an index document and normalises it against base_url: relative
// asset URLs made absolute, releases sorted newest first (stable), Latest
// defaulted to the newest.
base::Result<ReleaseList> ParseReleaseIndex(std::string_view body, std::string_view base_url);
// Downloads the index (30 s, at most 16 MiB) and parses it.
base::Result<ReleaseList> FetchReleases(const base::Context& ctx, std::string_view base_url);

// A notice for releases older than 0.1.47 (they look for their updates
// elsewhere); empty for every other release.
std::string LegacyReleaseNotice(const Release& release, std::string_view base_url);

}  // namespace pelkaris::integrations
