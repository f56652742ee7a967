/*
 * Keeps the list of trusted folders in memory and in a JSON file, and answers whether a given
 * folder is covered by it. Folder text from callers and from the file goes through
 * NormalizeTrustFolder first, so entries and queries can be compared as plain strings.
 * LoadTrustStore builds the store; from then on mu_ guards the list, and Trust still holds it
 * while it saves.
 */
#include "permissions/trust_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelkaris::permissions {

namespace {

// Works on the text alone: "/a/b/../c/" becomes "/a/c", while a lone "/" keeps its slash.
std::string CleanAbsolute(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

const base::Json* FindFold(const base::Json& obj, std::string_view key) {
  // An exact key wins over one that differs only in case. The pointer leads into obj and is good
  // only as long as obj is.
  if (const base::Json* exact = base::Find(obj, key)) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

}  // namespace

base::Result<std::string> NormalizeTrustFolder(std::string_view folder) {
  std::string_view t = base::TrimSpace(folder);
  if (t.empty()) return base::Fail("an empty folder cannot be trusted", base::codes::kInvalid);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(t)), ec);
  if (ec || !abs.is_absolute()) return base::Fail("cannot make \"" + std::string(t) + "\" absolute", base::codes::kInvalid);
  // canonical fails for a path that does not exist; the absolute form is then kept, with its links
  // unresolved.
  auto real = std::filesystem::canonical(abs, ec);
  return CleanAbsolute(ec ? abs : real);
}

TrustStore::TrustStore(std::string path, std::vector<std::string> folders)
    : path_(std::move(path)), folders_(std::move(folders)) {}

namespace {

// Folders so wide that trusting everything inside them would trust every
// project the user ever clones.
bool IsWideFolder(const std::string& f) {
  if (f == "/") return true;
  std::string home = base::HomeDir();
  if (home.empty()) return false;
  // The home goes through the same normalization as stored entries, so a home reached through a
  // link still matches.
  auto norm = NormalizeTrustFolder(home);
  return norm && *norm == f;
}

bool Below(const std::string& folder, const std::string& f) {
  if (f == "/") return folder != "/";
  // The slash test keeps "/a/bc" from counting as below "/a/b", and the size test keeps that index
  // in range. "/" needs its own case because it already ends in the slash.
  return folder.size() > f.size() && folder.starts_with(f) && folder[f.size()] == '/';
}

}  // namespace

bool TrustStore::IsTrusted(std::string_view folder) const {
  auto norm = NormalizeTrustFolder(folder);
  if (!norm) return false;
  std::lock_guard lk(mu_);
  for (const auto& f : folders_) {
    if (*norm == f) return true;
    // A wide entry is passed over, not treated as a refusal: with "/home/u" as the home and
    // "/home/u/x" both stored, "/home/u/x/y" is still trusted through the second.
    if (Below(*norm, f) && !IsWideFolder(f)) return true;
  }
  return false;
}

std::optional<std::string> TrustStore::WideEntryCovering(std::string_view folder) const {
  auto norm = NormalizeTrustFolder(folder);
  if (!norm) return std::nullopt;
  std::lock_guard lk(mu_);
  for (const auto& f : folders_)
    if (Below(*norm, f) && IsWideFolder(f)) return f;
  return std::nullopt;
}

base::Status TrustStore::Trust(std::string_view folder) {
  PK_ASSIGN(std::string norm, NormalizeTrustFolder(folder));
  std::lock_guard lk(mu_);
  // A folder already in the list is not added again, but the save below still runs, so repeating
  // the call retries a write that failed.
  if (std::find(folders_.begin(), folders_.end(), norm) == folders_.end()) {
    folders_.push_back(std::move(norm));
    std::sort(folders_.begin(), folders_.end());
  }
  return SaveLocked();
}

std::vector<std::string> TrustStore::Folders() const {
  std::lock_guard lk(mu_);
  return folders_;
}

// The caller must hold mu_; it is not recursive, so locking it again here would deadlock.
base::Status TrustStore::SaveLocked() const {
  if (path_.empty()) return {};
  auto parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    auto st = base::EnsureDir(parent, 0755);
    if (!st) return base::Fail(st.error().Wrap("save trusted folders"));
  }
  base::Json j = base::Json::object();
  j["folders"] = folders_;
  auto st = base::WriteFileAtomic(path_, base::DumpJson(j, 2) + "\n", 0644);
  if (!st) return base::Fail(st.error().Wrap("save trusted folders"));
  return {};
}

base::Result<std::shared_ptr<TrustStore>> LoadTrustStore(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Just a missing file gives an empty store. Other read errors stop here, because the next
    // Trust on an empty store would write over the existing list.
    if (text.error().Is(base::codes::kNotFound)) return std::make_shared<TrustStore>(path);
    return base::Fail(text.error().Wrap("read trusted folders"));
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(j.error().Wrap("trusted folders file " + path));
  if (!j->is_object()) return base::Fail("trusted folders file " + path + ": not a JSON object", base::codes::kInvalid);
  std::vector<std::string> folders;
  if (const base::Json* list = FindFold(*j, "folders"); list && !list->is_null()) {
    if (!list->is_array())
      return base::Fail("trusted folders file " + path + ": \"folders\" is not a list", base::codes::kInvalid);
    for (const auto& item : *list) {
      if (!item.is_string())
        return base::Fail("trusted folders file " + path + ": a folder is not text", base::codes::kInvalid);
      // Entries are normalized again on each load, so links are resolved as they stand now. One
      // that fails, such as a blank text, is dropped without failing the load.
      if (auto norm = NormalizeTrustFolder(item.get<std::string>())) folders.push_back(std::move(*norm));
    }
  }
  return std::make_shared<TrustStore>(path, std::move(folders));
}

}  // namespace pelkaris::permissions
