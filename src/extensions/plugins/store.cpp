/*
 * Keeps the plugin store on disk: the records of installed plugins, the user's marketplaces, the
 * manifests and the lock that puts changes in order. Names and relative paths from outside are
 * checked here before they are used as paths. Loading and saving handle a whole file at a time, so
 * a change means taking the StoreLock, loading, editing the map and saving it while the lock is
 * still held. Listing starts from the records and then reads each plugin's folder, without taking
 * the lock.
 */
#include "extensions/plugins/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace pelkaris::extensions::plugins {

namespace fs = std::filesystem;
using base::Json;

namespace {

// ASCII only and independent of the locale. Since "/" is not among the characters, a checked name
// is a single path element.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string StatePath(const std::string& root) { return (fs::path(root) / kStateFileName).string(); }

// Compares the text of the paths only, so both must be normalized. Against "/a/b", the path
// "/a/b/c" gives "c" and is inside, "/a/x" gives "../x" and is not. The root itself gives "." and
// counts as inside. The first element is compared whole, so a file called "..x" is inside too.
bool Inside(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

}  // namespace

// A name may have up to 64 characters. Ruling out a leading "." excludes "." and "..", and ruling
// out a leading "-" keeps a name from reading as an option.
bool PluginNameOk(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '_' || name[0] == '-') return false;
  if (!std::all_of(name.begin(), name.end(), NameChar)) return false;
  // The comparison ignores case, because on some file systems names that differ only in case are
  // the same file. The reserved names matter since older plugin folders lie directly in the root,
  // next to the store's own files.
  const std::string lower = base::ToLower(name);
  for (std::string_view reserved : {kStateFileName, kMarketplacesFileName, kCacheDirName, kPluginsDirName})
    if (lower == reserved) return false;
  return !lower.ends_with(kStagingSuffix) && !lower.ends_with(kBackupSuffix);
}

// Anything at the current place wins, even a link; the older place counts only if it is a real
// folder. If neither exists the current path is returned, so the caller has to check what is
// there, as List does.
std::string PluginFolder(const std::string& root, std::string_view name) {
  fs::path current = fs::path(root) / kPluginsDirName / std::string(name);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) return current.string();
  fs::path legacy = fs::path(root) / std::string(name);
  if (fs::is_directory(fs::symlink_status(legacy, ec))) return legacy.string();
  return current.string();
}

// Waits until no one else holds the lock. flock belongs to the open file, and each call opens it
// anew, so a second Take in the same process waits for the first as well: a method that holds the
// lock must not call another one that takes it.
base::Result<StoreLock> StoreLock::Take(const std::string& root) {
  PK_TRY(base::EnsureDir(root, 0755));
  const std::string path = (fs::path(root) / kLockFileName).string();
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock beyond the life of this object.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailErrno("lock the plugin store " + path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait; that is no failure.
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::FailErrno("lock the plugin store " + path, err);
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// Empty texts and unset parts are left out, so a manifest written from a catalogue entry holds
// little more than its name and description. "author" is written even when it is empty, as {}.
Json PluginManifest::ToJson() const {
  Json j = Json::object();
  j["name"] = Name;
  if (!Version.empty()) j["version"] = Version;
  if (!Description.empty()) j["description"] = Description;
  Json author = Json::object();
  if (!AuthorName.empty()) author["name"] = AuthorName;
  j["author"] = author;
  if (!Homepage.empty()) j["homepage"] = Homepage;
  if (Skills) j["skills"] = *Skills;
  if (Agents) j["agents"] = *Agents;
  if (Commands) j["commands"] = *Commands;
  if (Hooks) j["hooks"] = *Hooks;
  if (McpServers) j["mcpServers"] = *McpServers;
  return j;
}

// Checks types only. The name may still be missing or unusable after this; ReadPluginManifest
// tests it.
base::Result<PluginManifest> DecodeManifest(const Json& j) {
  if (!j.is_object()) return base::Fail("the manifest is not a JSON object", base::codes::kInvalid);
  PluginManifest m;
  auto str = [&](std::string_view key, std::string& out) -> base::Status {
    const Json* v = base::Find(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return base::Fail(fmt::format("\"{}\" is not a string", key), base::codes::kInvalid);
    out = v->get<std::string>();
    return {};
  };
  PK_TRY(str("name", m.Name));
  PK_TRY(str("version", m.Version));
  PK_TRY(str("description", m.Description));
  PK_TRY(str("homepage", m.Homepage));
  // Unlike the texts above, an author of another type is ignored and does not reject the manifest.
  if (const Json* a = base::Find(j, "author"); a && a->is_object()) m.AuthorName = base::GetString(*a, "name");
  // These parts are kept as they are, whatever their JSON type, so whoever uses them has to check
  // their shape.
  auto raw = [&](std::string_view key, std::optional<Json>& out) {
    if (const Json* v = base::Find(j, key); v && !v->is_null()) out = *v;
  };
  raw("skills", m.Skills);
  raw("agents", m.Agents);
  raw("commands", m.Commands);
  raw("hooks", m.Hooks);
  raw("mcpServers", m.McpServers);
  return m;
}

// The first candidate that exists decides. If it is broken the result is an error, and the
// alternative folder is not tried, so a faulty manifest is not hidden by another one.
base::Result<InstalledPlugin> ReadPluginManifest(const std::string& folder) {
  const std::string candidates[] = {std::string(kManifestDir) + "/" + std::string(kManifestFile),
                                    std::string(kAltManifestDir) + "/" + std::string(kManifestFile)};
  for (const auto& rel : candidates) {
    fs::path path = fs::path(folder) / rel;
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) continue;
    // A manifest reached through a link could be any file of the machine.
    if (fs::is_symlink(st) || !ResolveInsideRoot(folder, rel))
      return base::Fail(fmt::format("{}: the manifest is a link or leads outside the plugin", rel),
                        base::codes::kInvalid);
    auto text = base::ReadRegularFileLimited(path, kMaxManifestBytes);
    if (!text) return base::Fail(text.error().Wrap(rel));
    auto j = base::ParseJson(*text);
    if (!j) return base::Fail(j.error().Wrap(rel));
    auto m = DecodeManifest(*j);
    if (!m) return base::Fail(m.error().Wrap(rel));
    // The name later serves as a folder name and as the key of the plugin's record, so a bad one
    // is refused at the source.
    if (!PluginNameOk(m->Name))
      return base::Fail(fmt::format("{}: plugin name \"{}\" is not a valid name (letters, digits, \".\", \"_\", \"-\")",
                                    rel, base::StripTerminalControls(m->Name)),
                        base::codes::kInvalid);
    return InstalledPlugin{std::move(*m), folder};
  }
  return base::Fail(fmt::format("no plugin manifest ({}/{}) in {}", kManifestDir, kManifestFile, folder),
                    base::codes::kNotFound);
}

base::Result<PluginState> LoadPluginState(const std::string& root) {
  auto text = base::ReadRegularFileLimited(StatePath(root), kMaxCatalogBytes);
  if (!text) {
    // No file yet means that nothing is installed. Other read errors are passed on: taken for an
    // empty store, they would let the next save wipe the existing records.
    if (text.error().Is(base::codes::kNotFound)) return PluginState{};
    return base::Fail(text.error().Wrap("read the installed-plugins file"));
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(j.error().Wrap("installed-plugins file " + StatePath(root)));
  if (!j->is_object())
    return base::Fail(fmt::format("installed-plugins file {}: not a JSON object", StatePath(root)),
                      base::codes::kInvalid);
  PluginState state;
  for (const auto& [name, rec] : j->items()) {
    // One bad record fails the whole load. If it were skipped, the next save would drop it for
    // good.
    if (!rec.is_object())
      return base::Fail(fmt::format("installed-plugins file {}: \"{}\" is not an object", StatePath(root), name),
                        base::codes::kInvalid);
    state[name] = PluginRecord{base::GetString(rec, "source"), base::GetBool(rec, "enabled"),
                               base::GetString(rec, "installed")};
  }
  return state;
}

base::Status WriteStoreJson(const std::string& path, const Json& j, bool final_newline) {
  std::string text = base::DumpJson(j, 2);
  if (final_newline) text += "\n";
  return base::WriteFileAtomic(path, text, 0644, 0755);
}

// Replaces the whole file, so state must hold each record that is to survive, not just the changed
// one.
base::Status SavePluginState(const std::string& root, const PluginState& state) {
  Json j = Json::object();
  for (const auto& [name, rec] : state)
    j[name] = Json{{"source", rec.Source}, {"enabled", rec.Enabled}, {"installed", rec.Installed}};
  PK_TRY(base::EnsureDir(root, 0755));
  return WriteStoreJson(StatePath(root), j);
}

// Whatever keeps the file from being read as a JSON object gives an empty map, and lookups then
// find the built-in marketplaces only.
std::map<std::string, std::string> LoadUserMarketplaces(const std::string& root) {
  std::map<std::string, std::string> out;
  auto text = base::ReadRegularFileLimited(fs::path(root) / kMarketplacesFileName, kMaxManifestBytes);
  if (!text) return out;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& [name, src] : j->items())
    if (src.is_string()) out[name] = src.get<std::string>();
  return out;
}

// The map replaces the stored list and is not merged with it.
base::Status SaveUserMarketplaces(const std::string& root, const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [name, src] : m) j[name] = src;
  PK_TRY(base::EnsureDir(root, 0755));
  return WriteStoreJson((fs::path(root) / kMarketplacesFileName).string(), j);
}

// Exactly one "@" is needed, with a valid name on both sides. "tool@main" gives "tool" and "main";
// "@main" and "a@b@c" give nothing.
std::optional<std::pair<std::string, std::string>> ParsePluginRef(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t at = t.find('@');
  if (at == std::string_view::npos || t.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view name = t.substr(0, at), market = t.substr(at + 1);
  if (!PluginNameOk(name) || !PluginNameOk(market)) return std::nullopt;
  return std::make_pair(std::string(name), std::string(market));
}

// With root "/r", "a/../b" gives "/r/b", while "../x" becomes "/x" and is refused, as is an
// absolute rel. An empty rel means the root itself.
std::optional<std::string> ResolveInsideRoot(const std::string& root, std::string_view rel) {
  std::string r(rel);
  if (r.empty()) r = ".";
  fs::path relp(r);
  if (relp.is_absolute()) return std::nullopt;
  fs::path base = fs::path(root).lexically_normal();
  fs::path joined = (base / relp).lexically_normal();
  if (!Inside(joined, base)) return std::nullopt;
  // A link anywhere on the way could lead the path out of the folder, and
  // one that points inside today can be changed later: no element below the
  // root may be a link. Without links, the lexical check is the real one.
  fs::path step = base;
  for (const auto& part : joined.lexically_relative(base)) {
    if (part == ".") continue;
    step /= part;
    struct stat st{};
    // A path that does not exist is accepted, so a caller that needs the file or folder must still
    // check for it.
    if (::lstat(step.c_str(), &st) != 0) break;  // the rest does not exist (yet)
    if (S_ISLNK(st.st_mode)) return std::nullopt;
  }
  // Trailing slashes are cut because a path ending in "/" makes lstat follow a link in its last
  // element. A lone "/" is kept.
  std::string out = joined.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Errors while deleting are ignored, and the list is emptied, so a second call does nothing.
void FetchedPlugin::Close() {
  for (const auto& d : TempDirs) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
  TempDirs.clear();
}

FetchedPlugin::FetchedPlugin(FetchedPlugin&& o) noexcept
    : Plugin(std::move(o.Plugin)), Source(std::move(o.Source)), Candidates(std::move(o.Candidates)),
      TempDirs(std::move(o.TempDirs)) {
  // The folders must have one owner. If the source object still listed them, closing it would
  // delete the files this one needs.
  o.TempDirs.clear();
}

FetchedPlugin& FetchedPlugin::operator=(FetchedPlugin&& o) noexcept {
  // Without this test, assigning an object to itself would delete its own folders. Close comes
  // before the moves because the old paths are lost once TempDirs is overwritten.
  if (this != &o) {
    Close();
    Plugin = std::move(o.Plugin);
    Source = std::move(o.Source);
    Candidates = std::move(o.Candidates);
    TempDirs = std::move(o.TempDirs);
    o.TempDirs.clear();
  }
  return *this;
}

// Nothing on disk is touched here; the root folder is created when it is first needed.
PluginManager::PluginManager(std::string root, MarketplaceEndpoints endpoints)
    : root_(std::move(root)), ep_(std::move(endpoints)) {}

// Fails only if the records cannot be read. A plugin that is broken on its own is left out, so the
// others still show.
base::Result<std::vector<InstalledPluginEntry>> PluginManager::List() const {
  PK_ASSIGN(PluginState state, LoadPluginState(root_));
  std::vector<InstalledPluginEntry> out;
  for (const auto& [name, rec] : state) {
    if (!PluginNameOk(name)) continue;
    std::string folder = PluginFolder(root_, name);
    std::error_code ec;
    auto st = fs::symlink_status(folder, ec);
    // A link in place of the plugin's folder is not followed.
    if (ec || !fs::is_directory(st)) continue;
    auto p = ReadPluginManifest(folder);
    // Changes go by the record's key, so a folder whose manifest gives another name is not listed;
    // Remove or SetEnabled would not find it under that name.
    if (!p || p->Name() != name) continue;
    out.push_back({std::move(*p), rec});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Plugin.Name() < b.Plugin.Name(); });
  return out;
}

// If the records cannot be read, no plugin counts as enabled and no error is reported; a caller
// that needs the reason has to use List.
std::vector<InstalledPlugin> PluginManager::Enabled() const {
  std::vector<InstalledPlugin> out;
  auto all = List();
  if (!all) return out;
  for (auto& e : *all)
    if (e.Record.Enabled) out.push_back(std::move(e.Plugin));
  return out;
}

}  // namespace pelkaris::extensions::plugins
