#pragma once
// The plugin store: one folder (the "plugins" folder of the home) holding an
// installed copy of each plugin, the installed-plugins state file, the
// user's marketplaces file and a cache of marketplace catalogues.
//
// PluginManager holds nothing but locations: every call reads the files
// again and writes them back whole (atomically), so several managers on one
// store see each other's changes at their next call. No locks are taken;
// two processes changing the store at once can lose one change.
//
// Everything a plugin or a catalogue names is outside content. Names that
// become folder or file names match PluginNameOk wherever they are used
// (state files can be edited by hand), and paths named inside plugins are
// resolved against their own folder and refused when they lead outside it,
// symbolic links included.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::extensions::plugins {

inline constexpr std::string_view kStateFileName = "installed.json";
inline constexpr std::string_view kMarketplacesFileName = "marketplaces.json";
inline constexpr std::string_view kCacheDirName = "cache";
// Installed plugins sit in a folder of their own, and copies on their way
// in or out in another no plugin name can reach, so that no name ever
// meets the store's own files.
inline constexpr std::string_view kPluginsDirName = "plugins";
inline constexpr std::string_view kWorkDirName = ".work";
inline constexpr std::string_view kLockFileName = ".lock";
// What stores before the work folder named copies on their way in and
// out, beside the plugins; refused as plugin names, so that such a
// leftover is never read as a plugin.
inline constexpr std::string_view kStagingSuffix = ".staging";
inline constexpr std::string_view kBackupSuffix = ".previous";
// Where a plugin keeps its manifest, in lookup order; Install writes a
// missing one at the first.
inline constexpr std::string_view kManifestDir = ".pelkaris-plugin";
inline constexpr std::string_view kManifestFile = "plugin.json";
inline constexpr std::string_view kAltManifestDir = ".plugin";
// Where a marketplace keeps its catalogue.
inline constexpr std::string_view kCatalogDir = ".pelkaris-plugin";
inline constexpr std::string_view kCatalogFile = "marketplace.json";
// Outside files are read up to these sizes.
inline constexpr size_t kMaxManifestBytes = 1u << 20;
inline constexpr size_t kMaxComponentBytes = 4u << 20;
inline constexpr size_t kMaxCatalogBytes = 16u << 20;

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$: safe as one path element; and none
// of the store's own names (its state and marketplace files, its folders,
// the suffixes of copies on their way), whatever the letter case.
bool PluginNameOk(std::string_view name);

// The folder of an installed plugin under the store `root`. Installs made
// before plugins had a folder of their own sat directly in the root; such
// a folder is still found, until the plugin is installed again.
std::string PluginFolder(const std::string& root, std::string_view name);

// Holds the store's lock (an flock on its lock file) while alive: every
// change to the store reads and writes its records under it, so changes
// made at the same time from several programs keep every record.
class StoreLock {
 public:
  static base::Result<StoreLock> Take(const std::string& root);
  StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct PluginManifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string AuthorName;
  std::string Homepage;
  // Component values as written (absent: nullopt), read when asked for.
  std::optional<base::Json> Skills, Agents, Commands, Hooks, McpServers;

  base::Json ToJson() const;
};

// A manifest and the folder it describes (absolute).
struct InstalledPlugin {
  PluginManifest Manifest;
  std::string Root;
  const std::string& Name() const { return Manifest.Name; }
};

struct PluginRecord {
  std::string Source;   // where it came from (a reference, a source, "source → name")
  bool Enabled = true;
  std::string Installed;  // RFC 3339 with fractional seconds and offset
};
using PluginState = std::map<std::string, PluginRecord>;

struct InstalledPluginEntry {
  InstalledPlugin Plugin;
  PluginRecord Record;
};

// The manifest at the first candidate location that exists. Errors name
// the candidate; no candidate at all is an error with code not_found.
base::Result<InstalledPlugin> ReadPluginManifest(const std::string& folder);
base::Result<PluginManifest> DecodeManifest(const base::Json& j);

base::Result<PluginState> LoadPluginState(const std::string& root);
base::Status SavePluginState(const std::string& root, const PluginState& state);
// Name -> source; a missing or broken file is empty.
std::map<std::string, std::string> LoadUserMarketplaces(const std::string& root);
base::Status SaveUserMarketplaces(const std::string& root, const std::map<std::string, std::string>& m);

// "name@marketplace" split in two; nullopt when the text is no reference.
std::optional<std::pair<std::string, std::string>> ParsePluginRef(std::string_view text);

// root joined with rel when the result stays inside root: lexically, and,
// where the path exists, also once links are followed; the target itself
// must not be a link. nullopt otherwise (absolute paths included).
std::optional<std::string> ResolveInsideRoot(const std::string& root, std::string_view rel);

// Writes JSON the way every store file is written: two-space indentation,
// final newline, atomically, mode 0644.
base::Status WriteStoreJson(const std::string& path, const base::Json& j, bool final_newline = true);

inline constexpr std::string_view kBuiltinMarketplace = "pelkaris";
// share/pelkaris/marketplace beside the executable (the build tree) or one
// folder up from it (an install); the first that exists, else the install's.
std::string BuiltinMarketplaceFolder();

// Addresses of the hosted marketplaces; tests point them at local fixtures.
struct MarketplaceEndpoints {
  // owner/repository -> ClonePrefix + "owner/repository" + ".git"
  std::string ClonePrefix = "https://github.com/";
  // owner/repository -> RawPrefix + "owner/repository" + RawSuffix
  std::string RawPrefix = "https://raw.githubusercontent.com/";
  std::string RawSuffix = "/HEAD/.pelkaris-plugin/marketplace.json";
  // The built-in marketplace is a folder that comes with the program, so
  // nothing is fetched for it from an address others could take over.
  std::vector<std::pair<std::string, std::string>> Builtin = {{std::string(kBuiltinMarketplace),
                                                               BuiltinMarketplaceFolder()}};
};

struct Marketplace {
  std::string Name;
  std::string Source;
  bool UserAdded = false;
};

struct CatalogEntry {
  std::string Name;
  std::string Description;
  base::Json Source;  // string or object, decoded by ParseEntrySource
  std::string Category;
  std::string Homepage;
};

struct CatalogPlugin {
  CatalogEntry Entry;
  std::string Marketplace;
  std::string ID() const { return Entry.Name + "@" + Marketplace; }
};

// A plugin staged for installation. Owns its temporary folders, which go
// when it is closed or destroyed.
class FetchedPlugin {
 public:
  FetchedPlugin() = default;
  FetchedPlugin(FetchedPlugin&& o) noexcept;
  FetchedPlugin& operator=(FetchedPlugin&& o) noexcept;
  FetchedPlugin(const FetchedPlugin&) = delete;
  FetchedPlugin& operator=(const FetchedPlugin&) = delete;
  ~FetchedPlugin() { Close(); }

  InstalledPlugin Plugin;              // Name empty when only Candidates are known
  std::string Source;                  // label Install records
  std::vector<CatalogEntry> Candidates;  // a catalogue fetched without a pick
  std::vector<std::string> TempDirs;   // removed by Close

  void Close();
};

class PluginManager {
 public:
  explicit PluginManager(std::string root, MarketplaceEndpoints endpoints = {});
  const std::string& Root() const { return root_; }
  const MarketplaceEndpoints& Endpoints() const { return ep_; }

  // Installed plugins with readable manifests, by name.
  base::Result<std::vector<InstalledPluginEntry>> List() const;
  // The enabled ones; a broken state file gives none.
  std::vector<InstalledPlugin> Enabled() const;

  // Built-in entries, then the user's (a user entry never shadows a
  // built-in name), by name.
  std::vector<Marketplace> Marketplaces() const;
  std::optional<std::string> LookupMarketplaceSource(std::string_view name) const;
  base::Result<Marketplace> AddMarketplace(const base::Context& ctx, std::string_view source) const;
  base::Status RemoveMarketplace(std::string_view name) const;
  // Cached for a day unless refresh; a fresh fetch is returned even when
  // the cache cannot be written.
  base::Result<std::vector<CatalogPlugin>> Catalog(const base::Context& ctx, std::string_view name,
                                                   bool refresh) const;

  base::Result<FetchedPlugin> Fetch(const base::Context& ctx, std::string_view ref_or_source,
                                    std::string_view pick) const;
  // Copies the staged tree in (no .git, no links, no set-id bits) and
  // records it enabled. The previous install survives any failure.
  base::Status Install(const FetchedPlugin& fetched) const;
  base::Status Remove(std::string_view name) const;
  base::Status SetEnabled(std::string_view name, bool enabled) const;

 private:
  base::Result<FetchedPlugin> Resolve(const base::Context& ctx, const std::string& source,
                                      std::string_view name) const;
  std::string root_;
  MarketplaceEndpoints ep_;
};

}  // namespace pelkaris::extensions::plugins
