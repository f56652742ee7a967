/*
 * Keeps a project's notes as plain files in one folder and serves them to the model through four
 * actions. The project path is turned into a folder name once per store, and the paths of the
 * index and the notes are built from it. A tool call decodes its arguments, checks the switch,
 * makes sure the folder and index exist, and only then acts; read, write and append first pass the
 * given name through ResolveRel. Writers hold the store's mutex and then a file lock around the
 * read and the replacement. The index is capped when loaded into a session, not when written.
 */
#include "tools/memory.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/git.h"
#include "tools/workspace.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitialIndex =
    "# Memory\n\n"
    "Lasting notes about this project: preferences, corrections, conventions.\n"
    "Keep this index short (it is loaded into every new session): one line per note,\n"
    "with longer notes in their own files next to it.\n";

// The numbers here repeat kMemoryIndexMaxLines and kMemoryIndexMaxBytes as text, so a change to
// either constant has to be made here too.
constexpr std::string_view kOverLimitWarning =
    "Warning: MEMORY.md is over the limit of 200 lines or 25,600 bytes; only its beginning is loaded into "
    "new sessions. Shorten it and move details into other files.";

// Unicode letters and digits through the C library's UTF-8 character
// classes; ASCII only when that locale is not available.
class RuneClasses {
 public:
  // newlocale gives a null handle when the locale is not installed; from 0x80 up, no character
  // then counts as a letter or digit, and case is left alone.
  RuneClasses() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~RuneClasses() {
    if (loc_) freelocale(loc_);
  }
  bool IsLetterOrDigit(char32_t c) const {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return loc_ && (iswalpha_l(static_cast<wint_t>(c), loc_) || iswdigit_l(static_cast<wint_t>(c), loc_));
  }
  char32_t ToLower(char32_t c) const {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return loc_ ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc_)) : c;
  }

 private:
  locale_t loc_;
};

const RuneClasses& Runes() {
  static const RuneClasses r;
  return r;
}

std::string GitTopLevel(std::string_view path) {
  // No ".git" up the tree: git would say the same, slower.
  if (!platform::FindGitRepository(std::string(path))) return {};
  auto out = platform::GitOutput(path, {"rev-parse", "--show-toplevel"}, std::chrono::seconds(10), 64 * 1024);
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

// Lines as the index loader counts them: a final newline ends the last
// line rather than starting another.
size_t LineCount(std::string_view text) {
  if (text.empty()) return 0;
  // Both "a\nb" and "a\nb\n" give 2: the first has one newline plus one, the second two plus one,
  // less one for its closing newline.
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (text.back() == '\n') --n;
  return n;
}

bool TextOverLimit(std::string_view text) {
  return text.size() > kMemoryIndexMaxBytes || LineCount(text) > kMemoryIndexMaxLines;
}

// symlink_status does not follow links, so a link whose target is gone counts as present and
// Ensure leaves it alone. Errors other than a missing path count as present as well.
bool IsMissing(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

// A folder inside a repository gets the slug of the repository's top, so its subfolders share one
// memory. Outside git, "/home/Ana/My App" becomes "-home-ana-my-app" and, once the ends are
// trimmed, "home-ana-my-app".
std::string ProjectSlug(std::string_view path) {
  std::string root = GitTopLevel(path);
  if (root.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
    root = ec ? std::string(path) : abs.string();
  }
  root = CleanPath(root);
  std::string slug;
  const RuneClasses& runes = Runes();
  for (size_t i = 0; i < root.size();) {
    size_t len = 1;
    char32_t c = base::utf8::Decode(root, i, &len);
    if (runes.IsLetterOrDigit(c)) {
      base::utf8::Append(slug, runes.ToLower(c));
    } else {
      slug += '-';
    }
    i += len;
  }
  while (slug.find("--") != std::string::npos) slug = base::ReplaceAll(slug, "--", "-");
  // Doubled dashes are gone by now, so just the two ends are left to trim. A root such as "/" is
  // nothing but a dash here and gives the fallback name.
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "default";
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

// The byte cut runs before the line cut, so a long text may end partway through a line; a text of
// more than 200 short lines loses whole lines from its end.
std::string CapMemoryIndex(std::string_view text) {
  std::string_view cut = base::utf8::CutAt(text, kMemoryIndexMaxBytes);
  std::vector<std::string> lines = base::Split(cut, "\n");
  if (lines.size() > kMemoryIndexMaxLines) lines.resize(kMemoryIndexMaxLines);
  std::string out = base::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string MemoryStore::Dir() const {
  if (home_.empty()) return {};
  // call_once runs the slug's git lookup at most once per store, even with several threads in
  // const methods, and the folder then stays the same for the store's life.
  std::call_once(slug_once_, [this] { slug_ = ProjectSlug(project_); });
  return JoinPath(JoinPath(JoinPath(home_, kMemoryRootName), slug_), "memory");
}

std::string MemoryStore::IndexPath() const {
  std::string dir = Dir();
  return dir.empty() ? std::string() : JoinPath(dir, kMemoryIndexName);
}

base::Status MemoryStore::Ensure() const {
  if (!enabled_) return {};
  std::string dir = Dir();
  if (dir.empty()) return base::Fail("the memory folder is unknown (no program home folder)", base::codes::kNotFound);
  PK_TRY(base::EnsureDir(dir, 0755));
  std::string index = JoinPath(dir, kMemoryIndexName);
  if (IsMissing(index)) return base::WriteFileAtomic(index, kInitialIndex, 0644);
  return {};
}

std::string MemoryStore::LoadIndex() const {
  if (!enabled_) return {};
  std::string index = IndexPath();
  if (index.empty()) return {};
  // A few bytes over the cap are asked for, so that CapMemoryIndex makes the cut and can place it
  // at a character boundary.
  auto text = base::ReadFileLimited(index, kMemoryIndexMaxBytes + 4);
  return text ? CapMemoryIndex(*text) : std::string();
}

bool MemoryStore::OverLimit() const {
  std::string index = IndexPath();
  if (index.empty()) return false;
  auto text = base::ReadFileLimited(index, kMemoryIndexMaxBytes + 1);
  return text && TextOverLimit(*text);
}

base::Result<std::string> MemoryStore::ResolveRel(std::string_view rel) const {
  std::string dir = Dir();
  if (dir.empty()) return base::Fail("the memory folder is unknown (no program home folder)", base::codes::kNotFound);
  std::string_view name = base::TrimSpace(rel);
  if (name.empty() || name == ".") name = kMemoryIndexName;
  // Cleaned before it is checked, so that a name such as "a/../../x" shows its leading ".." and is
  // refused.
  std::string clean = CleanPath(name);
  if (clean.starts_with("..") || clean.starts_with("/")) {
    return base::Fail(fmt::format("memory path \"{}\" is outside the memory folder", rel), base::codes::kPermission);
  }
  std::string joined = JoinPath(dir, clean);
  // The added slash keeps a sibling such as "memory2" from passing as a path below "memory".
  if (joined != dir && !joined.starts_with(dir + "/")) {
    return base::Fail(fmt::format("memory path \"{}\" is outside the memory folder", rel), base::codes::kPermission);
  }
  // A symlink inside the folder must not lead the tool out of it.
  if (!IsWithinLexically(RealLocation(joined), RealLocation(dir))) {
    return base::Fail(fmt::format("memory path \"{}\" leads outside the memory folder", rel), base::codes::kPermission);
  }
  return joined;
}

std::string ReadMemoryIndex(std::string_view dir) {
  std::string_view d = base::TrimSpace(dir);
  if (d.empty()) return {};
  auto text = base::ReadFileLimited(JoinPath(d, kMemoryIndexName), kMemoryIndexMaxBytes + 4);
  return text ? CapMemoryIndex(*text) : std::string();
}

base::Status EnsureMemoryIndexFile(std::string_view dir) {
  std::string_view d = base::TrimSpace(dir);
  if (d.empty()) return {};
  PK_TRY(base::EnsureDir(std::string(d), 0755));
  std::string index = JoinPath(d, kMemoryIndexName);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(index, ec);
  if (ec || st.type() == fs::file_type::not_found) return base::WriteFileAtomic(index, kInitialIndex, 0644);
  return {};
}

std::string MemoryTool::Description() const {
  return "Keep lasting notes about this project across sessions (user preferences, corrections, conventions "
         "learned). Files live in a per-project memory folder; MEMORY.md is the index loaded into every new "
         "session, so keep it short (under 200 lines) and put details into other files it names. Actions: "
         "list, read, write (replace a file), append.";
}

base::Json MemoryTool::Parameters() const {
  return ObjectSchema(
      {{"action", EnumParam("What to do.", {"list", "read", "write", "append"})},
       {"path", StringParam("File in the memory folder, relative (default: MEMORY.md).")},
       {"content", StringParam("Text to write or append (write and append only).")}},
      {"action"});
}

// Failures of an action come back as a ToolResult error the model can read; only arguments that do
// not decode leave through PK_TRY as a failed Result.
base::Result<ToolResult> MemoryTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  std::string action_arg, path, content;
  PK_TRY(args.Decode({{"action", &action_arg}, {"path", &path}, {"content", &content}}));
  if (!store_ || !store_->Enabled()) return ToolResult::Error("project memory is turned off for this session");
  std::string action = base::ToLower(base::TrimSpace(action_arg));
  if (auto ok = store_->Ensure(); !ok) return ToolResult::Error(ok.error().message());

  if (action == "list") {
    std::string dir = store_->Dir();
    std::error_code ec;
    std::vector<std::pair<std::string, uintmax_t>> entries;
    // A failed open or step sets ec and ends the loop; the error is reported after it, so a
    // partial listing is not returned. The walk does not go into subfolders.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lock") continue;  // the append lock, no note
      std::error_code sec;
      uintmax_t size = it->is_regular_file(sec) ? it->file_size(sec) : 0;
      // file_size returns the largest uintmax_t on failure, so a file that vanished during the
      // walk is listed with 0 bytes instead.
      if (sec) size = 0;
      entries.emplace_back(it->path().filename().string(), size);
    }
    if (ec) return ToolResult::Error(fmt::format("list {}: {}", dir, ec.message()));
    std::sort(entries.begin(), entries.end());
    std::string out = fmt::format("Memory folder {}:\n", dir);
    for (const auto& [name, size] : entries) out += fmt::format("- {} ({} bytes)\n", name, size);
    if (store_->OverLimit()) out += std::string(kOverLimitWarning) + "\n";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return ToolResult::Ok(std::move(out));
  }

  if (action == "read") {
    auto file = store_->ResolveRel(path);
    if (!file) return ToolResult::Error(file.error().message());
    auto text = base::ReadFile(*file);
    if (!text) return ToolResult::Error(text.error().message());
    std::string out = std::move(*text);
    if (fs::path(*file).filename() == kMemoryIndexName && store_->OverLimit()) {
      out += "\n\n" + std::string(kOverLimitWarning);
    }
    return ToolResult::Ok(std::move(out));
  }

  if (action == "write" || action == "append") {
    if (base::TrimSpace(content).empty()) return ToolResult::Error("memory: content is required for " + action);
    auto file = store_->ResolveRel(path);
    if (!file) return ToolResult::Error(file.error().message());
    // The closing newline makes a later append start on its own line: "a" and then "b" are stored
    // as "a\nb\n".
    if (!content.ends_with("\n")) content += '\n';
    {
      // Whole-file replacement either way, so a crash never leaves a torn
      // note; the file lock keeps two appends, from this process or
      // another run on the same project, from losing one another.
      std::lock_guard lock(store_->write_mutex());
      if (auto ok = base::EnsureDir(fs::path(*file).parent_path(), 0755); !ok) {
        return ToolResult::Error(ok.error().message());
      }
      // Taken once the parent folder exists and held to the end of the block, so that the read
      // below and the write that replaces the file form one step.
      auto held = base::LockFileFor(*file);
      if (!held) return ToolResult::Error(held.error().message());
      std::string data;
      if (action == "append") {
        // A missing note counts as empty, so append can start a new one. On another read error the
        // call stops, since going on would replace the old text with the new content alone.
        if (auto old = base::ReadFile(*file)) {
          data = std::move(*old);
        } else if (!old.error().Is(base::codes::kNotFound)) {
          return ToolResult::Error(old.error().message());
        }
      }
      data += content;
      if (auto ok = base::WriteFileAtomic(*file, data, 0644); !ok) return ToolResult::Error(ok.error().message());
    }
    std::string name = fs::path(*file).filename().string();
    ToolResult r = ToolResult::Ok(action == "write" ? fmt::format("Saved memory file {}.", name)
                                                    : fmt::format("Appended to memory file {}.", name));
    // The file is already saved here; the error flag marks an oversized index, not a failed write.
    if (name == kMemoryIndexName && store_->OverLimit()) {
      r.Text += "\n" + std::string(kOverLimitWarning);
      r.IsError = true;
    }
    return r;
  }

  return ToolResult::Error(fmt::format("unknown memory action \"{}\" (use list, read, write or append)", action_arg));
}

}  // namespace pelkaris::tools
