/*
 * File helpers on top of POSIX calls, reporting failures as Result or Status. Both whole-file
 * writers put the data in a randomly named temporary file beside the target and rename it into
 * place; one resolves links at the target first, the other walks down from the root through folder
 * descriptors and refuses links on the way. The readers share one capped loop that takes over the
 * descriptor and closes it. Folder creation, listing, line appending and path resolution stand on
 * their own.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"

namespace pelkaris::base {

// A write may take only part of the data, so the view is advanced by what was written and the rest
// is tried again. On failure, the part already written stays in the target.
Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + std::string(what), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Gives twelve hex digits, four bits each from the low 48 bits of one draw. Uniqueness is not
// checked here: the callers open with O_EXCL, so a clash fails instead of reusing a file.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  static const char* hex = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(hex[v & 15]);
  return s;
}

// Closes a descriptor when it goes.
struct FdCloser {
  // A negative value means there is nothing to close.
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder of an absolute path element by element, never following
// a link. ENOTDIR/ELOOP: an element is a link or a file.
Result<int> OpenFolderNoFollow(const fs::path& dir, bool create, mode_t dir_mode) {
  // The walk begins at "/", so a relative path has no meaning here. On success the caller owns the
  // returned descriptor.
  if (!dir.is_absolute()) return Fail("not an absolute path: " + dir.string(), codes::kInvalid);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open /", errno);
  fs::path walked = "/";
  // Each element is opened relative to the descriptor of the one before, so renaming or relinking
  // a folder already passed cannot redirect the rest of the walk.
  for (const auto& part : dir.relative_path().lexically_normal()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    // Normalising has already folded "a/../b" into "b", so what is caught here is a leading "..",
    // as in "/../x".
    if (name == "..") {
      ::close(fd);
      return Fail("path with ..: " + dir.string(), codes::kInvalid);
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means someone else created the name in between. The openat below then decides
      // whether it is a real folder.
      if (::mkdirat(fd, name.c_str(), dir_mode) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return FailErrno("create folder " + walked.string(), err);
      }
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved before close, which may overwrite it.
    if (next < 0) {
      int err = errno;
      ::close(fd);
      if (err == ENOTDIR || err == ELOOP)
        return Fail(walked.string() + " is not a folder (a link or a file stands there); not followed", codes::kInvalid);
      return FailErrno("open folder " + walked.string(), err);
    }
    ::close(fd);
    // Only the newest folder stays open; its parent was closed just above, so a deep path does not
    // pile up descriptors.
    fd = next;
  }
  return fd;
}

}  // namespace

Status ReplaceFileNoFollow(const fs::path& path_in, std::string_view data, mode_t mode, bool keep_mode,
                           mode_t dir_mode) {
  std::error_code ec;
  const fs::path path = path_in.is_absolute() ? path_in : fs::absolute(path_in, ec);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return Fail("not a file path: " + path.string(), codes::kInvalid);
  PK_ASSIGN(int dfd, OpenFolderNoFollow(path.parent_path(), true, dir_mode));
  // Closes the folder on every return below. All later calls use dfd with a bare name, so they
  // stay in this folder even if its path changes meanwhile.
  FdCloser dir{dfd};
  struct stat st {};
  // The entry itself is examined, not a link's target. A missing entry is fine and leaves mode as
  // the caller gave it.
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail("write " + path.string() + ": a folder stands there", codes::kExists);
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100640
    // becomes 0640.
    if (keep_mode && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  std::string tmp = "." + name + ".tmp-" + RandomSuffix();
  // The file starts as 0600 and gets its final mode only after the data is in, so a wider mode
  // never shows a half-written file. O_EXCL refuses a name that already exists.
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno("write " + path.string(), errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected<Error>(std::move(e));
  };
  if (auto w = WriteAll(fd, data, path.string()); !w) return fail(w.error());
  // fchmod is not narrowed by the umask, unlike the mode given to open.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + path.string(), errno));
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + path.string(), errno));
  // The fail helper is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return FailErrno("close " + path.string(), err);
  }
  // The rename replaces the entry itself, whatever it is (a link included).
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return FailErrno("rename " + path.string(), err);
  }
  ::fsync(dfd);
  return {};
}

Status RemoveEntryNoFollow(const fs::path& path_in) {
  std::error_code ec;
  const fs::path path = path_in.is_absolute() ? path_in : fs::absolute(path_in, ec);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return Fail("not a file path: " + path.string(), codes::kInvalid);
  // Folders are not created on this path, so the mode of 0 is never used.
  auto dfd = OpenFolderNoFollow(path.parent_path(), false, 0);
  if (!dfd) return {};  // the folder is gone or is no folder: nothing of ours there
  FdCloser dir{*dfd};
  struct stat st {};
  if (::fstatat(*dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return {};
  // ENOENT means the entry vanished after the check, which is the result wanted anyway.
  if (::unlinkat(*dfd, name.c_str(), 0) != 0 && errno != ENOENT) return FailErrno("remove " + path.string(), errno);
  return {};
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FailErrno("list " + dir, errno);
  std::vector<FolderEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      std::string p = dir + "/" + n;
      if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
      // Translates the lstat mode into the same DT_* values that readdir gives, so callers see one
      // kind of type.
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    out.push_back({n, t});
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable. Names compare by their
  // characters, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> ListFolderNames(const std::string& dir) {
  PK_ASSIGN(auto entries, ListFolder(dir));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

// Works from the deepest folder upwards until one exists, then creates the missing ones on the way
// back. The root is its own parent, which is what ends the recursion there.
Status EnsureDir(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) PK_TRY(EnsureDir(path.parent_path(), mode));
  // EEXIST is let through because another process may have created the folder first; the check
  // after it rejects a file of that name. The umask may narrow mode.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("create folder " + path.string(), errno);
  if (!fs::is_directory(path, ec)) return Fail("create folder " + path.string() + ": not a folder", codes::kExists);
  return {};
}

namespace {
// As the kernel's own limit for following links in one lookup.
constexpr int kMaxLinkDepth = 40;
}  // namespace

Status WriteFileAtomic(const fs::path& path_in, std::string_view data, mode_t mode, mode_t dir_mode, bool sync) {
  fs::path path = path_in;
  // Replace the file at the end of a chain of links, never a link on the
  // way: the user chose where each points. The rename lands on the last
  // name, so stopping a level short would turn a link into a file.
  std::error_code ec;
  // Each pass replaces path with what the link points to and ends at the first name that is no
  // link, which may not exist yet.
  for (int depth = 0; fs::is_symlink(path, ec); ++depth) {
    if (depth >= kMaxLinkDepth) return Fail("write " + path_in.string() + ": too many levels of links", codes::kInvalid);
    auto target = fs::read_symlink(path, ec);
    if (ec) return FailErrno("write " + path_in.string() + ": read link " + path.string(), ec.value());
    // A relative target counts from the folder that holds the link: /a/l pointing to ../b gives
    // /a/../b.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent. Using "." gives the folder sync at the end something it
  // can open.
  if (dir.empty()) dir = ".";
  PK_TRY(EnsureDir(dir, dir_mode));
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-" + RandomSuffix())).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return FailErrno("write " + path.string(), errno);
  // The umask may have narrowed the mode; set exactly what was asked.
  ::fchmod(fd, mode);
  // Valid only while fd is open, so the steps after close clean up by themselves.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected<Error>(std::move(e));
  };
  if (auto st = WriteAll(fd, data, path.string()); !st) return fail(st.error());
  if (sync && ::fsync(fd) != 0) return fail(ErrnoError("sync " + path.string(), errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return FailErrno("close " + path.string(), errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the rename's error is kept first.
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno("rename " + path.string(), err);
  }
  if (!sync) return {};
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
// Reads at most max_bytes from an open descriptor and closes it.
Result<std::string> ReadOpenFile(int fd, const fs::path& path, size_t max_bytes, bool* truncated) {
  std::string out;
  struct stat st {};
  // The size is only a hint to avoid regrowing the string, capped so that a huge file does not
  // reserve more than max_bytes. Reading still goes on until end of file or the cap.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes));
  char buf[65536];
  bool more = false;
  for (;;) {
    size_t want = sizeof buf;
    // With max_bytes 10, a file of 10 bytes gets 0 from the probe and is not truncated; one of 11
    // gets 1 and is. The probed byte is not added to the result.
    if (out.size() >= max_bytes) {
      // One byte more tells whether the file goes on.
      char probe;
      ssize_t n = ::read(fd, &probe, 1);
      if (n < 0 && errno == EINTR) continue;
      more = n > 0;
      break;
    }
    // Keeps the total within the cap: with max_bytes 100000 and a full first read of 65536, the
    // next asks for at most 34464.
    want = std::min(want, max_bytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FailErrno("read " + path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (truncated) *truncated = more;
  return out;
}
}  // namespace

Result<std::string> ReadFileLimited(const fs::path& path, size_t max_bytes, bool* truncated) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path.string(), errno);
  return ReadOpenFile(fd, path, max_bytes, truncated);
}

Result<int> OpenRegularFile(const fs::path& path, struct stat* st) {
  // Opening a FIFO for reading waits for a writer, and some devices wait
  // too; without blocking the open returns at once, and the type is then
  // checked on what was opened, not on a name that may since have changed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path.string(), errno);
  struct stat own {};
  // Lets the type check below work the same whether or not the caller wants the details.
  if (!st) st = &own;
  if (::fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return FailErrno("stat " + path.string(), err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return Fail(path.string() + (S_ISDIR(st->st_mode) ? " is a folder" : " is not a regular file"), codes::kInvalid);
  }
  // Reads of a regular file never wait; the flag only matters for the open.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadRegularFileLimited(const fs::path& path, size_t max_bytes, bool* truncated,
                                           struct stat* st) {
  // From here ReadOpenFile owns fd and closes it, on failure too.
  PK_ASSIGN(int fd, OpenRegularFile(path, st));
  return ReadOpenFile(fd, path, max_bytes, truncated);
}

Result<std::string> ReadFile(const fs::path& path) {
  // The cap is so large that it acts as no limit.
  return ReadFileLimited(path, static_cast<size_t>(-1) / 2);
}

Status AppendLine(const fs::path& path, std::string_view line, mode_t mode) {
  // The newline joins the text in one buffer so that both go out in the same write.
  std::string data(line);
  if (data.empty() || data.back() != '\n') data.push_back('\n');
  if (path.has_parent_path()) PK_TRY(EnsureDir(path.parent_path(), 0700));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return FailErrno("open " + path.string(), errno);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return FailErrno("append " + path.string(), err);
  // The rest is not written with a second call, because another process's line could land in
  // between. The part already appended stays in the file.
  if (static_cast<size_t>(n) != data.size()) return Fail("append " + path.string() + ": short write", codes::kIo);
  return {};
}

// A dangling link counts where it points, so a link to a file still to be
// created cannot smuggle a write outside.
std::string RealLocation(std::string_view path) {
  // A stack of the elements still to visit, the next one at the back, so that a link's target can
  // be pushed on top of what remains.
  std::vector<std::string> todo;
  for (const std::string& el : Split(path, "/"))
    if (!el.empty()) todo.push_back(el);
  std::reverse(todo.begin(), todo.end());  // pop from the back
  std::string cur = "/";
  int hops = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == ".") continue;
    if (el == "..") {
      // Steps up from the location resolved so far, not from the spelling: after a link to /x/y,
      // ".." leads to /x.
      cur = CleanPath(cur + "/..");
      continue;
    }
    std::string next = cur == "/" ? "/" + el : cur + "/" + el;
    if (missing) {
      cur = next;
      continue;
    }
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      missing = true;
      cur = next;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) return next;  // a loop: treat as its own spelling
      char buf[PATH_MAX];
      ssize_t n = readlink(next.c_str(), buf, sizeof buf - 1);
      if (n < 0) {
        cur = next;
        continue;
      }
      std::string target(buf, size_t(n));
      std::vector<std::string> els;
      for (const std::string& t : Split(target, "/"))
        if (!t.empty()) els.push_back(t);
      // Pushed in reverse so that the target's first element comes off next. For /a/l/z with l
      // pointing to b/c, the stack becomes z, c, b and the result is /a/b/c/z.
      for (auto it = els.rbegin(); it != els.rend(); ++it) todo.push_back(*it);
      // An absolute target restarts at the root; a relative one goes on from cur, which is still
      // the folder holding the link.
      if (!target.empty() && target.front() == '/') cur = "/";
      continue;
    }
    cur = next;
  }
  return cur;
}

bool PathExists(const fs::path& p) {
  std::error_code ec;
  // The entry itself is looked at, so a dangling link counts as existing. A failed lookup gives
  // false.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string HomeDir() {
  // An empty HOME is treated like an unset one.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp fills in the X's inside the buffer itself, so tmpl holds the real folder name
  // afterwards. The caller has to remove the folder.
  if (!::mkdtemp(tmpl.data())) return FailErrno("create temporary folder", errno);
  return fs::path(tmpl);
}

}  // namespace pelkaris::base
