/*
 * Reads marketplace catalogues, keeps the list of marketplaces, and works out where an entry's
 * plugin is to be fetched from. A catalogue comes from a fresh cache file, a single HTTP request
 * or a checkout, and its raw entries take the same decoding step whichever way they came. The
 * cache holds those raw entries and only saves time: when it cannot be read, the catalogue is
 * fetched again. Built-in marketplaces take precedence over user entries of the same name. Changes
 * to the user's list are made under the store lock, while fetching is done without it.
 */
#include "extensions/plugins/market.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "extensions/plugins/git.h"
#include "providers/network/http.h"

namespace pelkaris::extensions::plugins {

namespace fs = std::filesystem;
namespace net = providers::network;
using base::Json;

namespace {

constexpr auto kCacheLifetime = std::chrono::hours(24);
constexpr auto kHttpTimeout = std::chrono::seconds(20);

// The name goes into the path as it is, so it must have passed PluginNameOk first; WriteCache,
// Catalog and RemoveMarketplace each see to that.
std::string CachePath(const std::string& root, std::string_view name) {
  return (fs::path(root) / kCacheDirName / (std::string(name) + ".json")).string();
}

// Stores the entries as they were received, including those that do not decode, so the reader
// applies its own checks. Both callers ignore a failure, since the catalogue is already in memory.
base::Status WriteCache(const std::string& root, std::string_view name, const std::vector<Json>& plugins) {
  if (!PluginNameOk(name)) return base::Fail("bad marketplace name", base::codes::kInvalid);
  Json arr = Json::array();
  for (const auto& p : plugins) arr.push_back(p);
  return base::WriteFileAtomic(CachePath(root, name), base::DumpJson(arr), 0644, 0755);
}

// Entries that do not decode are dropped. The stable sort keeps entries of the same name in
// catalogue order.
std::vector<CatalogPlugin> ParseCached(const Json& arr, std::string_view market) {
  std::vector<CatalogPlugin> out;
  if (!arr.is_array()) return out;
  for (const auto& raw : arr) {
    auto e = DecodeCatalogEntry(raw);
    if (!e) continue;
    out.push_back(CatalogPlugin{std::move(*e), std::string(market)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Entry.Name < b.Entry.Name; });
  return out;
}

base::Result<std::vector<CatalogPlugin>> LoadCache(const std::string& root, std::string_view name) {
  PK_ASSIGN(std::string text, base::ReadRegularFileLimited(CachePath(root, name), kMaxCatalogBytes));
  PK_ASSIGN(Json arr, base::ParseJson(text));
  // ParseCached would turn a wrong type into an empty list, which looks like a marketplace without
  // plugins. An error here makes Catalog fetch it again.
  if (!arr.is_array()) return base::Fail("catalogue cache is not a list", base::codes::kInvalid);
  return ParseCached(arr, name);
}

// A file written 23 hours ago is fresh, one of exactly 24 hours is not. A missing file, a link or
// an unreadable time counts as stale and leads to a new fetch.
bool CacheFresh(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - mtime;
  return age < kCacheLifetime;
}

// Fetches just the catalogue file. Any status but 200, a body that is not JSON or a missing list
// is an error, on which Catalog falls back to a checkout.
base::Result<std::vector<Json>> FetchRawCatalog(const base::Context& ctx, const std::string& url) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeout);
  // The same limit holds for a catalogue read from disk.
  req.max_body = kMaxCatalogBytes;
  PK_ASSIGN(net::Response resp, net::Do(ctx.WithTimeout(kHttpTimeout), req));
  if (resp.status != 200) return base::Fail(fmt::format("GET {}: status {}", url, resp.status));
  PK_ASSIGN(Json j, base::ParseJson(resp.body));
  const Json* plugins = base::Find(j, "plugins");
  if (!plugins || !plugins->is_array()) return base::Fail(fmt::format("GET {}: no plugin list", url));
  return std::vector<Json>(plugins->begin(), plugins->end());
}

}  // namespace

// Accepts a catalogue without "plugins" as an empty one, but refuses a value that is not a list.
// The name is returned unchecked and may be unusable; AddMarketplace, which stores it, does the
// check.
base::Result<CatalogFile> ReadCatalogFile(const std::string& folder) {
  std::string rel = std::string(kCatalogDir) + "/" + std::string(kCatalogFile);
  // The folder may hold a foreign checkout, where a link could point at some other file of the
  // machine.
  auto path = ResolveInsideRoot(folder, rel);
  if (!path) return base::Fail(fmt::format("{}: the catalogue is a link or leads outside the folder", rel),
                               base::codes::kInvalid);
  PK_ASSIGN(std::string text, base::WrapErr(base::ReadRegularFileLimited(*path, kMaxCatalogBytes), rel));
  PK_ASSIGN(Json j, base::WrapErr(base::ParseJson(text), rel));
  if (!j.is_object()) return base::Fail(fmt::format("{}: not a JSON object", rel), base::codes::kInvalid);
  CatalogFile c;
  c.Name = base::GetString(j, "name");
  if (const Json* p = base::Find(j, "plugins")) {
    if (!p->is_array()) return base::Fail(fmt::format("{}: \"plugins\" is not a list", rel), base::codes::kInvalid);
    c.Plugins.assign(p->begin(), p->end());
  }
  return c;
}

base::Result<CatalogEntry> DecodeCatalogEntry(const Json& raw) {
  if (!raw.is_object()) return base::Fail("catalogue entry is not an object", base::codes::kInvalid);
  CatalogEntry e;
  const Json* name = base::Find(raw, "name");
  if (!name || !name->is_string() || name->get<std::string>().empty())
    return base::Fail("catalogue entry has no name", base::codes::kInvalid);
  e.Name = name->get<std::string>();
  // These three are optional: a missing or null value leaves the field empty, while any other type
  // rejects the entry.
  for (auto [key, out] : {std::pair{"description", &e.Description}, std::pair{"category", &e.Category},
                          std::pair{"homepage", &e.Homepage}}) {
    const Json* v = base::Find(raw, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return base::Fail(fmt::format("catalogue entry: \"{}\" is not a string", key));
    *out = v->get<std::string>();
  }
  // The source is kept raw and is interpreted by ParseEntrySource only for the entry that gets
  // chosen. With no "source" it stays null, which is refused there.
  if (const Json* s = base::Find(raw, "source")) e.Source = *s;
  return e;
}

// Fills either Path, for a folder of the marketplace checkout, or URL with Subdir, Ref and SHA,
// for a repository of its own. Resolve tells the two apart by whether URL is empty.
base::Result<PluginSourceSpec> ParseEntrySource(const Json& raw, std::string_view clone_prefix) {
  PluginSourceSpec spec;
  if (raw.is_string()) {
    spec.Path = raw.get<std::string>();
    return spec;
  }
  if (!raw.is_object()) return base::Fail("source is neither a path nor an object", base::codes::kInvalid);
  // The types are checked up front so that a number given as "sha", for example, is an error and
  // not taken for a missing value. Null is let through.
  for (std::string_view k : {"source", "url", "repo", "path", "ref", "sha"})
    if (const Json* v = base::Find(raw, k); v && !v->is_string() && !v->is_null())
      return base::Fail(fmt::format("source: \"{}\" is not a string", k), base::codes::kInvalid);
  std::string kind = base::GetString(raw, "source");
  if (kind == "git" || kind == "url" || kind == "repo") {
    spec.URL = base::GetString(raw, "url");
  } else if (kind == "github") {
    std::string repo = base::GetString(raw, "repo");
    if (!IsShorthand(repo)) return base::Fail(fmt::format("source: \"{}\" is not owner/repository", repo), base::codes::kInvalid);
    // A "repo" of "owner/tool" becomes the prefix followed by "owner/tool.git". The shape is
    // checked first because the text is joined into the URL unchanged.
    spec.URL = std::string(clone_prefix) + repo + ".git";
  } else {
    return base::Fail(fmt::format("source: unknown kind \"{}\"", kind), base::codes::kInvalid);
  }
  // An empty URL would make Resolve take the entry for a folder of the marketplace checkout.
  if (spec.URL.empty()) return base::Fail("source: no URL given", base::codes::kInvalid);
  spec.Subdir = base::GetString(raw, "path");
  spec.Ref = base::GetString(raw, "ref");
  spec.SHA = base::GetString(raw, "sha");
  return spec;
}

std::vector<Marketplace> PluginManager::Marketplaces() const {
  std::vector<Marketplace> out;
  for (const auto& [name, src] : ep_.Builtin) out.push_back({name, src, false});
  for (const auto& [name, src] : LoadUserMarketplaces(root_)) {
    // A user entry hidden by a built-in name is not listed, which agrees with
    // LookupMarketplaceSource, where the built-in one is found first.
    bool builtin = std::any_of(ep_.Builtin.begin(), ep_.Builtin.end(), [&](const auto& b) { return b.first == name; });
    if (!builtin && PluginNameOk(name)) out.push_back({name, src, true});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::optional<std::string> PluginManager::LookupMarketplaceSource(std::string_view name) const {
  for (const auto& [n, src] : ep_.Builtin)
    if (n == name) return src;
  auto user = LoadUserMarketplaces(root_);
  if (auto it = user.find(std::string(name)); it != user.end()) return it->second;
  return std::nullopt;
}

// The marketplace is stored under the name its catalogue gives, not one derived from the source.
// Adding a catalogue whose name is already in the user's list replaces that entry's source.
base::Result<Marketplace> PluginManager::AddMarketplace(const base::Context& ctx, std::string_view source) const {
  PK_ASSIGN(Checkout co, MaterializeSource(ctx, source, ep_.ClonePrefix));
  // Removes the checkout on each way out below. For a local folder TempDir is empty and nothing is
  // deleted.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveTempDir(dir); }
  } cleanup{co.TempDir};
  auto cat = ReadCatalogFile(co.Folder);
  if (!cat) return base::Fail(cat.error().Wrap(fmt::format("marketplace {}", base::TrimSpace(source))));
  if (!PluginNameOk(cat->Name))
    return base::Fail(fmt::format("marketplace {}: its catalogue names no valid marketplace name", base::TrimSpace(source)),
                      base::codes::kInvalid);
  for (const auto& [n, src] : ep_.Builtin)
    if (n == cat->Name) return base::Fail(fmt::format("marketplace \"{}\" is built in", n), base::codes::kExists);
  std::string stored(base::TrimSpace(source));
  if (co.TempDir.empty()) stored = co.Folder;  // a local folder, made absolute
  // The lock is taken only now, after the checkout, so a slow clone does not keep other programs
  // waiting.
  PK_ASSIGN(StoreLock lock, StoreLock::Take(root_));
  auto user = LoadUserMarketplaces(root_);
  user[cat->Name] = stored;
  // The cache is rewritten right after this, so that Catalog does not go on serving the entries of
  // an earlier source under the same name until they expire.
  PK_TRY(SaveUserMarketplaces(root_, user));
  (void)WriteCache(root_, cat->Name, cat->Plugins);
  return Marketplace{cat->Name, stored, true};
}

// Forgets the marketplace and its cached catalogue; plugins installed from it stay.
base::Status PluginManager::RemoveMarketplace(std::string_view name) const {
  for (const auto& [n, src] : ep_.Builtin)
    if (n == name) return base::Fail(fmt::format("marketplace \"{}\" is built in and cannot be removed", n));
  if (!PluginNameOk(name)) return base::Fail(fmt::format("\"{}\" is not a marketplace name", name), base::codes::kInvalid);
  PK_ASSIGN(StoreLock lock, StoreLock::Take(root_));
  auto user = LoadUserMarketplaces(root_);
  auto it = user.find(std::string(name));
  if (it == user.end()) return base::Fail(fmt::format("no marketplace \"{}\"", name), base::codes::kNotFound);
  // The cache file goes as well, or a marketplace added later under this name could start out with
  // the old entries.
  user.erase(it);
  (void)base::RemoveEntryNoFollow(fs::absolute(CachePath(root_, name)));
  return SaveUserMarketplaces(root_, user);
}

// For a program at "/opt/p/bin/x" this tries "/opt/p/bin/share/pelkaris/marketplace" and then
// returns "/opt/p/share/pelkaris/marketplace" without checking that it exists. The result is empty
// if the program's own path cannot be read.
std::string BuiltinMarketplaceFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path dir = exe.parent_path();
  fs::path built = dir / "share/pelkaris/marketplace";
  if (fs::is_directory(built, ec)) return built.string();
  return (dir.parent_path() / "share/pelkaris/marketplace").lexically_normal().string();
}

base::Result<std::vector<CatalogPlugin>> PluginManager::Catalog(const base::Context& ctx, std::string_view name,
                                                                bool refresh) const {
  auto source = LookupMarketplaceSource(name);
  if (!source) return base::Fail(fmt::format("no marketplace \"{}\"", name), base::codes::kNotFound);
  // A built-in folder missing from this install holds no plugins; it is
  // never looked for elsewhere.
  for (const auto& [n, src] : ep_.Builtin) {
    std::error_code ec;
    // What is neither owner/repository nor a URL with a scheme is taken for a folder path. A
    // missing one yields an empty list, not an error.
    if (n == name && !IsShorthand(src) && src.find("://") == std::string::npos && !fs::is_directory(src, ec))
      return std::vector<CatalogPlugin>{};
  }
  if (!PluginNameOk(name)) return base::Fail(fmt::format("\"{}\" is not a marketplace name", name), base::codes::kInvalid);
  // A cache that is fresh but does not load is passed over, and the fetch below replaces it.
  if (!refresh && CacheFresh(CachePath(root_, name)))
    if (auto cached = LoadCache(root_, name)) return cached;
  std::optional<std::vector<Json>> plugins;
  std::string src(base::TrimSpace(*source));
  std::error_code ec;
  // If a folder exists at that relative path, the text is not taken for a hosted repository here.
  if (IsShorthand(src) && !fs::is_directory(src, ec)) {
    // The raw file is one request; the clone is the fallback for any failure.
    if (auto raw = FetchRawCatalog(ctx, ep_.RawPrefix + src + ep_.RawSuffix)) plugins = std::move(*raw);
  }
  if (!plugins) {
    PK_ASSIGN(Checkout co, MaterializeSource(ctx, src, ep_.ClonePrefix));
    // The catalogue is fully in memory after this call, so the checkout can be removed before the
    // result is looked at, which covers success and failure alike.
    auto cat = ReadCatalogFile(co.Folder);
    RemoveTempDir(co.TempDir);
    if (!cat) return base::Fail(cat.error().Wrap(fmt::format("marketplace {}", name)));
    plugins = std::move(cat->Plugins);
  }
  (void)WriteCache(root_, name, *plugins);
  // The entries are moved out of the list here, so this has to come after the cache is written
  // from it.
  Json arr = Json::array();
  for (auto& p : *plugins) arr.push_back(std::move(p));
  return ParseCached(arr, name);
}

}  // namespace pelkaris::extensions::plugins
