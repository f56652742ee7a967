/*
 * Reads, compares, copies and rewrites the files an import touches, and keeps no state between
 * calls. A configuration change goes through a strict read, an edit of the object in memory and an
 * atomic write of the whole file; scans use the lenient readers, which turn a failure into an
 * empty object. Instructions travel as a block between two marker lines: appending returns a
 * digest of the block, and removal looks for the same markers and compares that digest before it
 * cuts. Copied trees have a digest of their own, fed with relative names and contents, so that
 * equal trees in different places give equal digests.
 */
#include "integrations/import_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/codec.h"
#include "config/merge.h"

namespace pelkaris::integrations {

using base::Json;

namespace {

// Folders deeper than this below a root are not walked: a loop of bind
// mounts or a hostile tree must not recurse without end.
constexpr int kMaxWalkDepth = 64;
// Files of a skill or agent bigger than this are not copied.
constexpr size_t kMaxCopiedFile = 64u << 20;

// Text of a file the user's configuration lives in: a missing file is
// nullopt, anything else that goes wrong is an error naming the file.
base::Result<std::optional<std::string>> ReadOwnFile(const std::string& path, std::string_view what) {
  // Only a regular file: a FIFO planted in a project would hang the read.
  bool truncated = false;
  auto text = base::ReadRegularFileLimited(path, kMaxImportFile, &truncated);
  if (!text) {
    // Not-found alone becomes nullopt. A permission error, for instance, stays an error, or a
    // caller would start a fresh file in place of one that exists.
    if (text.error().Is(base::codes::kNotFound)) return std::optional<std::string>();
    return std::unexpected(std::move(text.error()).Wrap(fmt::format("read {} {}", what, path)));
  }
  // A cut-off text must not pass for the whole file: callers write back what they were given, and
  // the tail would be lost.
  if (truncated)
    return base::Fail(fmt::format("read {} {}: larger than {} bytes", what, path, kMaxImportFile), base::codes::kInvalid);
  return std::optional<std::string>(std::move(*text));
}

// Permission bits of an existing file, else def.
mode_t ModeOr(const std::string& path, mode_t def) {
  struct stat st {};
  // stat follows links, so a link reports the mode of the file it leads to. The mask drops the
  // file type and the set-uid, set-gid and sticky bits.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
  return def;
}

// Rebuilds a value in the plain json type, which sorts the keys of an object, so that
// {"a":1,"b":2} and {"b":2,"a":1} come out equal. Arrays keep their order: [1,2] and [2,1] stay
// different.
nlohmann::json Canonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json o = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Canonical(it.value());
      return o;
    }
    case Json::value_t::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v) a.push_back(Canonical(e));
      return a;
    }
    // Numbers keep their kind; the plain json type compares integers and
    // floats by value.
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    // Null lands here, and so do the binary and discarded kinds, which therefore compare equal to
    // null.
    default:
      return nullptr;
  }
}

// A null pointer and a value that is no array both give an empty list, so the merge and the
// subtraction need no checks of their own.
std::vector<Json> ArrayElements(const Json* v) {
  std::vector<Json> out;
  if (v && v->is_array())
    for (const auto& e : *v) out.push_back(e);
  return out;
}

// Collects on a best-effort basis: a folder that cannot be listed or an entry that cannot be
// looked up adds nothing and does not stop the walk.
void CollectFiles(const std::string& dir, int depth, std::vector<std::string>& out) {
  if (depth > kMaxWalkDepth) return;
  auto names = base::ListFolderNames(dir);
  if (!names) return;
  for (const auto& n : *names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    // lstat reports a link as a link, so one that points to a folder matches neither branch below
    // and the walk cannot circle through it.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectFiles(p, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(p);
    }
  }
}

// Any failure here ends the copy, unlike in CollectFiles, and what was copied before it stays in
// place. The root has depth 0, so 64 levels of folders below it are copied and a 65th is an error.
base::Status CopyTree(const std::string& from, const std::string& to, int depth) {
  if (depth > kMaxWalkDepth) return base::Fail("folder nesting too deep: " + from, base::codes::kInvalid);
  PK_TRY(base::EnsureDir(to, 0755));
  auto names = base::ListFolderNames(from);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& n : *names) {
    std::string src = from + "/" + n;
    std::string dst = to + "/" + n;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return base::FailErrno("look up " + src, errno);
    if (S_ISDIR(st.st_mode)) {
      if (n == ".git") continue;  // another tool's history is not part of a skill
      PK_TRY(CopyTree(src, dst, depth + 1));
    } else if (S_ISREG(st.st_mode)) {
      // The source's permission bits go along, so a script in a skill stays executable. A link,
      // socket or FIFO matches neither test and is passed over without an error.
      PK_TRY(CopyFile(src, dst, st.st_mode & 0777));
    }
  }
  return {};
}

// Marker lines must stay single lines whatever the file is called.
std::string MarkerName(std::string_view source, std::string_view from) {
  std::string name = std::string(source) + "/" + base::BaseName(from);
  // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
  // there, compare below 0x20 and be replaced.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  // A name with the closing sequence in it would end the marker's comment early; a-->b.md becomes
  // a--_b.md.
  return base::ReplaceAll(name, "-->", "--_");
}

}  // namespace

std::string ImportConfigPath(bool project, const ImportOptions& opts) {
  return project ? config::ProjectConfigPath(opts.Project) : opts.Config;
}

base::Json ParseJSONObject(std::string_view text) {
  auto v = base::ParseJson(text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

base::Json ReadJSONObjectFile(const std::string& path) {
  auto text = base::ReadRegularFileLimited(path, kMaxImportFile);
  if (!text) return Json::object();
  return ParseJSONObject(*text);
}

// Returns a copy, which lets callers pass the result of a reader directly: a pointer into that
// temporary would dangle.
base::Json ObjectMember(const base::Json& object, std::string_view key) {
  const Json* m = base::Find(object, key);
  if (m == nullptr || !m->is_object()) return Json::object();
  return *m;
}

base::Result<base::Json> ReadConfigObjectStrict(const std::string& path) {
  PK_ASSIGN(auto text, ReadOwnFile(path, "config"));
  if (!text) return Json::object();
  auto v = base::ParseJson(*text);
  if (!v) return std::unexpected(std::move(v.error()).Wrap("parse config " + path));
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return base::Fail("config " + path + " holds no JSON object", base::codes::kInvalid);
  return std::move(*v);
}

// A list under "hooks", say, is refused here instead of being taken as empty and then overwritten
// by the caller's new object.
base::Result<base::Json> ObjectMemberStrict(const base::Json& object, std::string_view key, std::string_view path) {
  const Json* m = base::Find(object, key);
  if (m == nullptr || m->is_null()) return Json::object();
  if (!m->is_object())
    return base::Fail(fmt::format("config {}: \"{}\" is no JSON object", path, key), base::codes::kInvalid);
  return *m;
}

// The object is taken by value, so dropping the empty keys below does not change the caller's
// copy.
base::Status WriteConfigObject(const std::string& path, base::Json object) {
  if (!object.is_object()) return base::Fail("config " + path + ": no JSON object to write", base::codes::kInvalid);
  for (std::string_view key : {"mcpServers", "hooks"}) {
    auto it = object.find(std::string(key));
    if (it != object.end() && (it->is_null() || (it->is_object() && it->empty()))) object.erase(it);
  }
  std::string text = config::EncodeConfigFile(object);
  if (auto st = base::WriteFileAtomic(path, text, ModeOr(path, 0600), 0755); !st)
    return std::unexpected(std::move(st.error()).Wrap("write config " + path));
  return {};
}

bool JSONEqual(const base::Json& a, const base::Json& b) { return Canonical(a) == Canonical(b); }

bool JSONEqualText(std::string_view a, std::string_view b) {
  auto x = base::ParseJson(a);
  auto y = base::ParseJson(b);
  // Both parse results are tested first, so two texts that are broken in the same way still count
  // as different.
  return x && y && JSONEqual(*x, *y);
}

// Elements of current go in unchecked, so duplicates already there stay, while each added one is
// compared with everything collected so far. Current [1,1] with added [1.0,2,2] gives [1,1,2].
base::Json MergeJSONArrays(const base::Json* current, const base::Json* added) {
  Json out = Json::array();
  for (auto& e : ArrayElements(current)) out.push_back(std::move(e));
  for (auto& e : ArrayElements(added)) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const Json& x) { return JSONEqual(x, e); });
    if (!seen) out.push_back(std::move(e));
  }
  return out;
}

// Drops every equal element, not one per match: [1,2,2,3] less [2] gives [1,3]. ScanImports relies
// on nullopt to see that no hook group is left to import.
std::optional<base::Json> SubtractJSONArrays(const base::Json* first, const base::Json* second) {
  auto drop = ArrayElements(second);
  Json out = Json::array();
  for (auto& e : ArrayElements(first)) {
    bool found = std::any_of(drop.begin(), drop.end(), [&](const Json& x) { return JSONEqual(x, e); });
    if (!found) out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string TreeDigest(const std::string& root_in) {
  std::string root = base::CleanPath(root_in);
  std::vector<std::string> files;
  struct stat st {};
  bool single = false;
  // A root that is missing or is itself a link leaves the list empty, and the result is then the
  // digest of no input, not an error.
  if (::lstat(root.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      files.push_back(root);
      single = true;
    } else if (S_ISDIR(st.st_mode)) {
      CollectFiles(root, 0, files);
    }
  }
  // Folder listings have no fixed order across file systems; without the sort the same tree could
  // give different digests.
  std::sort(files.begin(), files.end());
  base::Sha256 h;
  for (const auto& f : files) {
    // For root /a/b and file /a/b/c/d.md the cut is at 4 + 1, which leaves c/d.md. The root's own
    // path must stay out of the hash, or a copy could not match its source.
    std::string rel = single ? "." : f.substr(root.size() + (root == "/" ? 0 : 1));
    auto data = base::ReadRegularFileLimited(f, kMaxCopiedFile);
    // A file that cannot be read is hashed as an empty one, since this function has no way to
    // report an error.
    std::string bytes = data ? std::move(*data) : std::string();
    // The NULs and the length keep the fields apart: file "a" holding "bc" must not feed the same
    // bytes as file "ab" holding "c".
    h.Update(rel);
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(bytes.size()));
    h.Update(std::string_view("\0", 1));
    h.Update(bytes);
  }
  return base::HexDigest(h.Finish()).substr(0, 16);
}

base::Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  bool truncated = false;
  auto data = base::ReadRegularFileLimited(from, kMaxCopiedFile, &truncated);
  if (!data) return std::unexpected(std::move(data.error()).Wrap("copy " + from));
  // Over the limit is an error here because a shortened copy would look complete at the target.
  if (truncated) return base::Fail("copy " + from + ": larger than 64 MiB", base::codes::kInvalid);
  if (auto st = base::WriteFileAtomic(to, *data, mode & 0777, 0755); !st)
    return std::unexpected(std::move(st.error()).Wrap("copy " + from));
  return {};
}

base::Status CopyPath(const std::string& from, const std::string& to) {
  struct stat st {};
  // stat follows a link at the top, so a skill folder that is itself a link is copied with its
  // contents; links further down are left out by CopyTree.
  if (::stat(from.c_str(), &st) != 0) return base::FailErrno("copy " + from, errno);
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, st.st_mode & 0777);
  if (!S_ISDIR(st.st_mode)) return base::Fail("copy " + from + ": neither a file nor a folder", base::codes::kInvalid);
  return CopyTree(from, to, 0);
}

// The name part for claude and /home/u/.claude/CLAUDE.md is claude/CLAUDE.md. The folder is not in
// it, so two files of one base name and source share their markers. Blocks are found again by this
// exact text, so a change of wording would orphan those already written.
std::string InstructionsBeginMarker(std::string_view source, std::string_view from) {
  return "<!-- pelkaris import begin: " + MarkerName(source, from) + " -->";
}

std::string InstructionsEndMarker(std::string_view source, std::string_view from) {
  return "<!-- pelkaris import end: " + MarkerName(source, from) + " -->";
}

// Appending and cutting must hash the same range, from the begin marker to the end marker without
// the newline after it; otherwise every block would look changed.
std::string BlockDigest(std::string_view block) { return base::Sha256Hex(block).substr(0, 16); }

// Does not look for an earlier block, so a second call appends a second one; ScanImports is what
// marks a file as already present. The source is read before the target is touched.
base::Result<std::string> AppendInstructionsBlock(const std::string& target, std::string_view source,
                                                  const std::string& from) {
  bool truncated = false;
  auto src = base::ReadRegularFileLimited(from, kMaxImportFile, &truncated);
  if (!src) return std::unexpected(std::move(src.error()).Wrap("read instructions " + from));
  if (truncated) return base::Fail("read instructions " + from + ": too large", base::codes::kInvalid);
  PK_ASSIGN(auto existing, ReadOwnFile(target, "instructions"));
  std::string text = existing.value_or("");
  bool had_text = !text.empty();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Text that ended in three newlines was trimmed to none and now gets two, which makes one blank
  // line. An empty or missing target starts with the marker itself.
  if (had_text) text += "\n\n";
  std::string block = InstructionsBeginMarker(source, from) + "\n" + std::string(base::TrimSpace(*src)) + "\n" +
                      InstructionsEndMarker(source, from);
  text += block + "\n";
  if (auto st = base::WriteFileAtomic(target, text, ModeOr(target, 0644), 0755); !st)
    return std::unexpected(std::move(st.error()).Wrap("write instructions " + target));
  return BlockDigest(block);
}

BlockCut CutInstructionsBlock(std::string_view text, std::string_view source, std::string_view from,
                              std::string_view want_digest) {
  std::string begin = InstructionsBeginMarker(source, from);
  std::string end = InstructionsEndMarker(source, from);
  size_t b = text.find(begin);
  size_t e = text.find(end);
  // One marker alone, or an end marker ahead of the begin marker, counts as no block, so a
  // half-deleted block is left as it stands.
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  std::string_view block = text.substr(b, e + end.size() - b);
  // A block the user edited comes back without a text, which leaves the caller nothing to write.
  if (!want_digest.empty() && BlockDigest(block) != want_digest) return {BlockState::kChanged, {}};
  std::string before(text.substr(0, b));
  while (!before.empty() && before.back() == '\n') before.pop_back();
  // The newlines before the block are gone and the one after its end marker stays. "A", a blank
  // line, the block and then "B" becomes "A" and "B" on two adjacent lines.
  std::string joined = before + std::string(text.substr(e + end.size()));
  // When nothing stood before the block, the text now begins with the newline after the end
  // marker; leading newlines go, and a text of newlines alone becomes empty.
  size_t lead = joined.find_first_not_of('\n');
  joined.erase(0, lead == std::string::npos ? joined.size() : lead);
  return {BlockState::kRemoved, std::move(joined)};
}

base::Result<BlockState> RemoveInstructionsBlock(const std::string& target, std::string_view source,
                                                 std::string_view from, std::string_view want_digest, bool dry_run) {
  PK_ASSIGN(auto existing, ReadOwnFile(target, "instructions"));
  if (!existing) return BlockState::kAbsent;
  BlockCut cut = CutInstructionsBlock(*existing, source, from, want_digest);
  // The preview stops only after the digest was compared, so it reports the state a real run would
  // find.
  if (cut.State != BlockState::kRemoved || dry_run) return cut.State;
  if (base::TrimSpace(cut.Text).empty()) {
    // A file that vanished since the read is already in the wanted state, so ENOENT is no error.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return base::FailErrno("remove " + target, errno);
    return BlockState::kRemoved;
  }
  while (!cut.Text.empty() && cut.Text.back() == '\n') cut.Text.pop_back();
  cut.Text += "\n";
  if (auto st = base::WriteFileAtomic(target, cut.Text, ModeOr(target, 0644), 0755); !st)
    return std::unexpected(std::move(st.error()).Wrap("write instructions " + target));
  return BlockState::kRemoved;
}

}  // namespace pelkaris::integrations
