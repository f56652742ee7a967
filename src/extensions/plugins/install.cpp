// Fetching, installing, removing and switching plugins.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "extensions/plugins/git.h"
#include "extensions/plugins/market.h"
#include "extensions/plugins/store.h"

namespace pelkaris::extensions::plugins {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The result is local time with microseconds and a colon in the offset. strftime writes an offset
// such as "+0200", and inserting at index 3 of its five characters gives "+02:00". The padding to
// six digits matters: 42 microseconds must read ".000042", not ".42".
std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
  std::string z(zone);
  if (z.size() == 5) z.insert(3, ":");
  return fmt::format("{}.{:06d}{}", date, micros, z);
}

// Copies one regular file without following a link at either end; the copy
// keeps the permission bits but never the set-id or sticky bits.
base::Status CopyRegular(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::FailErrno("open " + from.string(), errno);
  // The type is asked of the open descriptor, not of the path, so the file that was checked is the
  // one that is read even if the path was replaced after CopyTree looked at it.
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Fail(from.string() + ": not a regular file");
  }
  // The umask can take bits away from the mode given here, which is why fchmod sets them again
  // after the data is written.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    // The close below may change errno, so it is saved first.
    int e = errno;
    ::close(in);
    return base::FailErrno("create " + to.string(), e);
  }
  char buf[65536];
  base::Status result;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::FailErrno("read " + from.string(), errno);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. If 4096 of 65536 bytes are taken, the next round
    // starts at buf + 4096 with 61440 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = base::FailErrno("write " + to.string(), errno);
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!result) break;
  }
  (void)::fchmod(out, mode & 0777);
  // Some file systems report a failed write only at close. An earlier error is kept, as it is
  // nearer to the cause.
  if (::close(out) != 0 && result) result = base::FailErrno("write " + to.string(), errno);
  ::close(in);
  return result;
}

// Copies the folder tree below from into to and stops at the first file that cannot be copied.
// What was copied by then stays in place, so the caller has to remove it, as Install does with its
// staging folder.
base::Status CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return base::Fail(fmt::format("create {}: {}", to.string(), ec.message()));
  ::chmod(to.c_str(), 0755);
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return base::Fail(fmt::format("read {}: {}", from.string(), ec.message()));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("read {}: {}", from.string(), ec.message()));
    const fs::path& src = it->path();
    // The status of the entry itself is wanted: with a followed link, a link to a folder would
    // pass for a folder.
    auto st = it->symlink_status(ec);
    if (ec) return base::Fail(fmt::format("read {}: {}", src.string(), ec.message()));
    // With from "/a/src", the entry "/a/src/skills/x.md" lands at "skills/x.md" below to. A folder
    // is visited before its contents, so the parent of each file exists by the time the file is
    // copied.
    fs::path dest = to / src.lexically_relative(from);
    if (fs::is_directory(st)) {
      // Repository data is not part of a plugin. Skipping the entry alone would not do: without
      // disable_recursion_pending the walk would still go down into the folder.
      if (src.filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directories(dest, ec);
      if (ec) return base::Fail(fmt::format("create {}: {}", dest.string(), ec.message()));
      ::chmod(dest.c_str(), 0755);
      continue;
    }
    // Links, devices, pipes and sockets stay behind: only plain files travel.
    if (!fs::is_regular_file(st)) continue;
    PK_TRY(CopyRegular(src, dest, static_cast<mode_t>(st.permissions()) & 0777));
  }
  return {};
}

// True only for a folder that is there and is not itself a link.
bool IsRealDir(const std::string& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// Names become path elements below root_, so callers run this before they build a path from one.
// The refused name is shown without terminal controls because it may come from a fetched manifest
// or catalogue.
base::Status CheckName(std::string_view name) {
  if (!PluginNameOk(name))
    return base::Fail(fmt::format("\"{}\" is not a valid plugin name", base::StripTerminalControls(name)),
                      base::codes::kInvalid);
  return {};
}

}  // namespace

// Turns what the user typed into a plugin or a list of candidates, and changes nothing in the
// store. "tool@main" is looked up as plugin "tool" of marketplace "main"; "git@host:path" is no
// such reference, because ":" is not allowed in a name, and goes to Resolve as a source. A
// non-empty pick also makes the text a source.
base::Result<FetchedPlugin> PluginManager::Fetch(const base::Context& ctx, std::string_view ref_or_source,
                                                 std::string_view pick) const {
  std::string text(base::TrimSpace(ref_or_source));
  if (auto ref = ParsePluginRef(text); ref && pick.empty()) {
    auto source = LookupMarketplaceSource(ref->second);
    if (!source) return base::Fail(fmt::format("no marketplace \"{}\"", ref->second), base::codes::kNotFound);
    PK_ASSIGN(FetchedPlugin f, Resolve(ctx, *source, ref->first));
    // Resolve recorded the marketplace's source; the short reference is what should end up in the
    // plugin's record.
    f.Source = text;
    return f;
  }
  return Resolve(ctx, text, pick);
}

// Without a name, the source may be a plugin itself, or a marketplace whose entries are returned
// as Candidates for a later choice. With a name, the source is read as a marketplace straight
// away.
base::Result<FetchedPlugin> PluginManager::Resolve(const base::Context& ctx, const std::string& source,
                                                   std::string_view name) const {
  PK_ASSIGN(Checkout co, MaterializeSource(ctx, source, ep_.ClonePrefix));
  FetchedPlugin f;
  // Close deletes whatever is listed in TempDirs, so a local folder used in place must not get in
  // there.
  if (!co.TempDir.empty()) f.TempDirs.push_back(co.TempDir);
  f.Source = source;
  if (name.empty()) {
    if (auto p = ReadPluginManifest(co.Folder)) {
      f.Plugin = std::move(*p);
      return f;
    }
  }
  auto cat = ReadCatalogFile(co.Folder);
  if (!cat) return base::Fail(cat.error().Wrap(fmt::format("{}: neither a plugin nor a marketplace", source)));
  std::vector<CatalogEntry> entries;
  // An entry that does not decode is left out and does not spoil the rest of the catalogue.
  for (const auto& raw : cat->Plugins)
    if (auto e = DecodeCatalogEntry(raw)) entries.push_back(std::move(*e));
  if (name.empty()) {
    f.Candidates = std::move(entries);
    return f;
  }
  // If a name occurs twice, the first entry in the catalogue wins.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Name == name; });
  if (it == entries.end()) return base::Fail(fmt::format("no plugin \"{}\" in {}", name, source), base::codes::kNotFound);
  auto spec = ParseEntrySource(it->Source, ep_.ClonePrefix);
  if (!spec) return base::Fail(spec.error().Wrap(fmt::format("plugin \"{}\"", name)));
  // A source given as a string is a folder of the marketplace checkout. One with a URL gets its
  // own clone below, and the folder is then looked up in that clone.
  std::string base = co.Folder, sub = spec->Path;
  if (!spec->URL.empty()) {
    auto clone = CloneAtRevision(ctx, spec->URL, spec->Ref, spec->SHA);
    f.Close();  // the marketplace checkout is done with either way
    if (!clone) return base::Fail(clone.error().Wrap(fmt::format("plugin \"{}\"", name)));
    f.TempDirs.push_back(clone->TempDir);
    base = clone->Folder;
    sub = spec->Subdir;
  }
  auto root = ResolveInsideRoot(base, sub);
  // ResolveInsideRoot also accepts a path that does not exist, so the folder is checked
  // separately.
  if (!root || !IsRealDir(*root))
    return base::Fail(fmt::format("plugin \"{}\": its folder \"{}\" is a link, missing or outside its source", name,
                                  base::StripTerminalControls(sub)),
                      base::codes::kInvalid);
  // The plugin's own manifest decides its name, which may differ from the catalogue's. Without a
  // usable manifest the catalogue entry stands in; its name has not been checked yet, which
  // Install does before using it.
  if (auto p = ReadPluginManifest(*root)) {
    f.Plugin = std::move(*p);
  } else {
    f.Plugin.Manifest.Name = it->Name;
    f.Plugin.Manifest.Description = it->Description;
    f.Plugin.Root = *root;
  }
  f.Source = source + " → " + std::string(name);
  return f;
}

// Copies the fetched tree to a staging folder, swaps it in by renaming, and writes the record
// last.
base::Status PluginManager::Install(const FetchedPlugin& fetched) const {
  const std::string& name = fetched.Plugin.Name();
  if (name.empty()) return base::Fail("nothing to install: no plugin was chosen", base::codes::kInvalid);
  PK_TRY(CheckName(name));
  if (!IsRealDir(fetched.Plugin.Root))
    return base::Fail(fmt::format("plugin \"{}\": its folder is a link or missing", name), base::codes::kInvalid);
  // One change to the store at a time, whichever program makes it: the
  // records are read and written under the lock, and each install copies
  // into a folder of its own.
  PK_ASSIGN(StoreLock lock, StoreLock::Take(root_));
  // The state file must be readable before anything changes.
  PK_ASSIGN(PluginState state, LoadPluginState(root_));
  const fs::path plugins = fs::path(root_) / kPluginsDirName;
  const fs::path work = fs::path(root_) / kWorkDirName;
  PK_TRY(base::EnsureDir(plugins.string(), 0755));
  PK_TRY(base::EnsureDir(work.string(), 0700));
  const fs::path legacy = fs::path(root_) / name;
  fs::path dest = plugins / name;
  // mkdtemp replaces the X characters in this very string, so from then on unique holds the real
  // folder name.
  std::string unique = work.string() + "/" + name + "-XXXXXX";
  if (!::mkdtemp(unique.data())) return base::FailErrno("install " + name + ": make a staging folder", errno);
  // The new tree and the old copy sit side by side below root_, like the final folder, so the swap
  // needs renames only and the slow copying is over before the installed plugin is touched.
  fs::path staging = fs::path(unique) / "tree";
  fs::path backup = fs::path(unique) / "previous";
  std::error_code ec;
  auto clean = [&] { fs::remove_all(unique, ec); };
  if (auto st = CopyTree(fetched.Plugin.Root, staging); !st) {
    clean();
    return base::Fail(st.error().Wrap(fmt::format("install {}", name)));
  }
  // The old copy moves aside first and comes back if the new one cannot take
  // its place, so a failure never leaves the plugin without a folder.
  bool had_old = fs::exists(fs::symlink_status(dest, ec));
  if (had_old) {
    fs::rename(dest, backup, ec);
    if (ec) {
      // clean reuses ec, so the message is taken before it runs.
      std::string why = ec.message();
      clean();
      return base::Fail(fmt::format("install {}: move the old copy aside: {}", name, why));
    }
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    std::string why = ec.message();
    if (had_old) fs::rename(backup, dest, ec);
    clean();
    return base::Fail(fmt::format("install {}: {}", name, why));
  }
  clean();
  // A copy from before plugins had their own folder is replaced now.
  if (fs::is_directory(fs::symlink_status(legacy, ec))) fs::remove_all(legacy, ec);
  // List leaves out a folder without a readable manifest, so a plugin known only from its
  // catalogue entry gets one written from that entry.
  if (!ReadPluginManifest(dest.string())) {
    fs::path m = dest / kManifestDir / kManifestFile;
    PK_TRY(base::EnsureDir(m.parent_path(), 0755));
    PK_TRY(WriteStoreJson(m.string(), fetched.Plugin.Manifest.ToJson(), false));
  }
  // The whole record is replaced, so reinstalling a disabled plugin enables it again.
  state[name] = PluginRecord{fetched.Source, true, NowRfc3339()};
  return SavePluginState(root_, state);
}

base::Status PluginManager::Remove(std::string_view name) const {
  PK_TRY(CheckName(name));
  PK_ASSIGN(StoreLock lock, StoreLock::Take(root_));
  PK_ASSIGN(PluginState state, LoadPluginState(root_));
  auto it = state.find(std::string(name));
  if (it == state.end()) return base::Fail(fmt::format("plugin \"{}\" is not installed", name), base::codes::kNotFound);
  // This changes only the copy in memory. The file is saved after the folders are gone, so if
  // deleting fails the record remains and the removal can be repeated.
  state.erase(it);
  std::error_code ec;
  // remove_all does not count a missing folder as an error, so a record whose folder has vanished
  // can still be removed.
  fs::remove_all(fs::path(root_) / kPluginsDirName / std::string(name), ec);
  if (ec) return base::Fail(fmt::format("remove plugin {}: {}", name, ec.message()));
  std::error_code seen;
  // PluginFolder falls back to this older place, so a copy left here would still be found.
  if (fs::path legacy = fs::path(root_) / std::string(name); fs::is_directory(fs::symlink_status(legacy, seen))) {
    fs::remove_all(legacy, ec);
    if (ec) return base::Fail(fmt::format("remove plugin {}: {}", name, ec.message()));
  }
  return SavePluginState(root_, state);
}

// Only the record changes; the plugin's files stay where they are. Loading and saving happen under
// one lock, so a change made by another program in between is not lost.
base::Status PluginManager::SetEnabled(std::string_view name, bool enabled) const {
  PK_TRY(CheckName(name));
  PK_ASSIGN(StoreLock lock, StoreLock::Take(root_));
  PK_ASSIGN(PluginState state, LoadPluginState(root_));
  auto it = state.find(std::string(name));
  if (it == state.end()) return base::Fail(fmt::format("plugin \"{}\" is not installed", name), base::codes::kNotFound);
  it->second.Enabled = enabled;
  return SavePluginState(root_, state);
}

}  // namespace pelkaris::extensions::plugins
