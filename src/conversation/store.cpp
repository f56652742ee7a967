#include "conversation/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <thread>

#include <fmt/format.h>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/paths.h"
#include "conversation/session_json.h"

namespace pelkaris::conversation {

using base::TrimSpace;
namespace fs = std::filesystem;

namespace {
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kLastFile = "last";
// Serialises find-or-create by outside id; a name no session id can take.
constexpr std::string_view kExternalLockFile = ".external-ids.lock";
constexpr std::string_view kLockExt = ".lock";
constexpr std::string_view kJournalExt = ".journal";

std::unexpected<base::Error> NotFound(std::string_view id) {
  return base::Fail(fmt::format("session {} not found", id), base::codes::kNotFound);
}

// Takes the file name for a new session: creates it exclusively, so two
// writers can never both believe the name is theirs.
// The file of a new session, open for writing; -1 when the name is taken.
base::Result<int> ClaimName(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) return fd;
  if (errno == EEXIST) return -1;
  return base::FailErrno("create " + path, errno);
}

// The mark ids carry the session id; keep them pointing at the session.
void Rename(Session& s, const std::string& id) {
  const std::string old_prefix = s.ID + "#";
  for (auto& m : s.Rewinds) {
    if (m.ID.starts_with(old_prefix)) m.ID = id + "#" + m.ID.substr(old_prefix.size());
  }
  s.ID = id;
}

// Session files are read only when regular: a pipe or device under a
// session name must not stall a listing (the open does not block, fstat
// decides).
base::Result<int> OpenSessionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::FailErrno("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("session file " + path + " is damaged: not a regular file", kDamagedCode);
  }
  return fd;
}

// An input stream over a descriptor it owns, through a 4096-byte buffer.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}
  ~FdBuf() override { ::close(fd_); }
  FdBuf(const FdBuf&) = delete;
  FdBuf& operator=(const FdBuf&) = delete;

 protected:
  int_type underflow() override {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return traits_type::eof();  // a read error ends the text; the parse then fails
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(buf_[0]);
    }
  }

 private:
  int fd_;
  char buf_[4096];
};

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the last byte before trailing white space (within the last page)
// is "}".
bool EndsLikeAnObject(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  char buf[4096];
  off_t n = std::min<off_t>(st.st_size, sizeof buf);
  if (n <= 0 || ::pread(fd, buf, static_cast<size_t>(n), st.st_size - n) != n) return false;
  for (off_t i = n; i-- > 0;) {
    char c = buf[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    return c == '}';
  }
  return false;
}

// Our own temporary name for the atomic write of a store file:
// "." + ("<id>.json" or "last") + ".tmp-" + 12 hex digits.
bool IsStoreTempName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return false;
  std::string_view suffix = name.substr(at + 5), target = name.substr(1, at - 1);
  if (suffix.size() != 12 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return false;
  if (target == kLastFile) return true;
  return target.ends_with(".json") && IsValidSessionID(target.substr(0, target.size() - 5));
}

// Removes leftovers of saves that were interrupted (a crash between
// writing the temporary file and renaming it). Only our own names, only
// regular files, only when older than any save could take.
void SweepStaleTemps(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!IsStoreTempName(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - mtime < std::chrono::seconds(kStaleTempSeconds)) continue;
    if (::unlink(it->path().c_str()) == 0) base::LogInfo("removed the leftover of an interrupted save: {}", name);
  }
}

// The error for a session another run holds, with that run's process id
// when it wrote one.
std::unexpected<base::Error> BusyError(std::string_view id, const std::string& holder) {
  bool digits =
      !holder.empty() && std::all_of(holder.begin(), holder.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Our own lock is no other run's.
  if (digits && holder == std::to_string(::getpid()))
    return base::Fail(fmt::format("session {} is open in this program already", id), kBusyCode);
  return base::Fail(fmt::format("session {} is in use by another pelkaris run{}; wait for it to finish, or start a "
                                "new session",
                                id, digits ? " (process " + holder + ")" : ""),
                    kBusyCode);
}
}  // namespace

namespace {

struct JournalRead {
  int applied = 0;     // records taken into the session
  bool stale = false;  // a journal is there but names an older file
  size_t dropped = 0;  // bytes after the applied records that could not be taken
};

// Takes into `s` (just read from its file, Stored set from it) the journal
// records that continue exactly where it ends. A record names the file it
// extends and the list lengths it starts at, so lines of an older file (a
// crash after a whole write, before its journal went) and any line after a
// gap or a torn one are never applied.
JournalRead ApplyJournal(const SessionStore& store, Session& s, const std::string& id) {
  JournalRead out;
  const std::string path = store.JournalPath(id);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  auto text = ReadAll(fd, path);
  ::close(fd);
  if (!text) {
    base::LogError("read the journal of session {}: {}", id, text.error().message());
    return out;
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // torn: the write never finished
    std::string_view line = rest.substr(0, nl);
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) break;
    if (line.substr(0, t1) != s.Stored.Base) {
      out.stale = true;
      rest.remove_prefix(nl + 1);
      continue;
    }
    int64_t h = -1, m = -1, r = -1;
    if (std::sscanf(std::string(line.substr(t1 + 1, t2 - t1 - 1)).c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64, &h,
                    &m, &r) != 3 ||
        h != s.Stored.History || m != s.Stored.Messages || r != s.Stored.RewindMarks)
      break;
    auto rec = DecodeSession(line.substr(t2 + 1));
    if (!rec) break;
    rest.remove_prefix(nl + 1);
    for (auto& msg : rec->History) s.History.push_back(std::move(msg));
    if (rec->HasModelContext) {
      for (auto& msg : rec->Messages) s.Messages.push_back(std::move(msg));
      s.HasModelContext = true;
    }
    s.ExternalID = std::move(rec->ExternalID);
    s.CreatedAt = rec->CreatedAt;
    s.UpdatedAt = rec->UpdatedAt;
    s.Cwd = std::move(rec->Cwd);
    s.Model = std::move(rec->Model);
    s.Title = std::move(rec->Title);
    s.Goal = std::move(rec->Goal);
    s.RouteTier = std::move(rec->RouteTier);
    s.Usage = rec->Usage;
    for (auto& mark : rec->Rewinds) s.Rewinds.push_back(std::move(mark));
    s.RewindSeq = rec->RewindSeq;
    s.Stored.History = static_cast<int64_t>(s.History.size());
    s.Stored.Messages = static_cast<int64_t>(s.HasModelContext ? s.Messages.size() : 0);
    s.Stored.RewindMarks = static_cast<int64_t>(s.Rewinds.size());
    ++s.Stored.JournalRecords;
    ++out.applied;
  }
  // Whatever is left when the loop stops was not taken in.
  out.dropped = rest.size();
  if (out.applied > 0) s.Stored.Meta = EncodeSessionMeta(s);
  return out;
}

}  // namespace

bool IsValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SessionStore::Path(std::string_view id) const {
  return (fs::path(Dir) / (std::string(id) + ".json")).string();
}

std::string SessionStore::JournalPath(std::string_view id) const {
  return (fs::path(Dir) / (std::string(id) + std::string(kJournalExt))).string();
}

std::string SessionFileBase(const Session& s) {
  return fmt::format("{} {} {}", FormatRFC3339(s.UpdatedAt), s.History.size(),
                     s.HasModelContext ? s.Messages.size() : 0);
}

std::string JournalLine(const Session& s) {
  std::string line = s.Stored.Base;
  line += fmt::format("\t{} {} {}\t", s.Stored.History, s.Stored.Messages, s.Stored.RewindMarks);
  line += EncodeSessionDelta(s, static_cast<size_t>(s.Stored.History), static_cast<size_t>(s.Stored.Messages),
                             static_cast<size_t>(s.Stored.RewindMarks));
  line += '\n';
  return line;
}

void NoteWrittenWhole(Session& s) {
  s.Stored.Base = SessionFileBase(s);
  s.Stored.History = static_cast<int64_t>(s.History.size());
  s.Stored.Messages = static_cast<int64_t>(s.HasModelContext ? s.Messages.size() : 0);
  s.Stored.RewindMarks = static_cast<int64_t>(s.Rewinds.size());
  s.Stored.Rewrites = s.Rewrites;
  s.Stored.Meta = EncodeSessionMeta(s);
  s.Stored.JournalRecords = 0;
}

bool ChangedSinceStored(const Session& s) {
  const auto& st = s.Stored;
  return st.Base.empty() || st.JournalRecords > 0 || st.Rewrites != s.Rewrites ||
         st.History != static_cast<int64_t>(s.History.size()) ||
         st.Messages != static_cast<int64_t>(s.HasModelContext ? s.Messages.size() : 0) ||
         st.RewindMarks != static_cast<int64_t>(s.Rewinds.size()) || st.Meta != EncodeSessionMeta(s);
}

Timestamp NextSaveTime(const Timestamp& last) {
  // Journal lines name the file by its time: two writes never share one.
  Timestamp now = Timestamp::Now();
  if (now > last) return now;
  return Timestamp::FromUnixNanos(last.UnixNanos() + 1);
}

base::Status SessionStore::Save(Session& s, SessionLock* lock) const {
  if (Disabled || TrimSpace(Dir).empty()) return {};
  if (!IsValidSessionID(s.ID)) return base::Fail(fmt::format("save session: invalid id \"{}\"", s.ID), base::codes::kInvalid);
  PK_TRY(base::WrapErr(base::EnsureDir(Dir, kDirMode), "save session"));
  s.EnsureHistory();
  if (s.OnDisk && !ChangedSinceStored(s)) return {};
  s.UpdatedAt = NextSaveTime(s.UpdatedAt);
  for (auto& m : s.History) m.StripInlineImagesForStorage();
  for (auto& m : s.Messages) m.StripInlineImagesForStorage();

  if (s.OnDisk) {
    PK_TRY(WriteSessionText(s.ID, EncodeSession(s)));
    NoteWrittenWhole(s);
    return {};
  }
  SweepStaleTemps(Dir);
  const std::string base_id = s.ID;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    PK_ASSIGN(fd, base::WrapErr(ClaimName(Path(s.ID)), "save session"));
    if (fd >= 0) break;
    if (attempt >= 100) return base::Fail("save session: no free file name for " + base_id, base::codes::kExists);
    std::string next = fmt::format("{}-{}", base_id, attempt + 1);
    base::LogInfo("session id {} is taken; saving as {}", s.ID, next);
    Rename(s, next);
  }
  const std::string path = Path(s.ID);
  auto give_up = [&](base::Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(std::move(e).Wrap("save session"));
  };
  if (lock && lock->Held() && lock->ID() != s.ID) {
    auto moved = Lock(s.ID);
    if (!moved) return give_up(std::move(moved.error()));
    *lock = std::move(*moved);
  }
  // The claimed name is written in place: nothing was there to keep whole.
  // The journal is made beside it now, so one sync of the folder makes both
  // names durable and the steps that follow sync only their data.
  if (auto st = base::WriteAll(fd, EncodeSession(s), path); !st) return give_up(std::move(st.error()));
  if (::fdatasync(fd) != 0) return give_up(base::Error("sync " + path + ": " + std::strerror(errno), std::string(base::codes::kIo)));
  ::close(fd);
  int jfd = ::open(JournalPath(s.ID).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (jfd >= 0) ::close(jfd);
  if (int dfd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  s.OnDisk = true;
  NoteWrittenWhole(s);
  return {};
}

base::Status SessionStore::WriteSessionText(std::string_view id, const std::string& text) const {
  if (Disabled || TrimSpace(Dir).empty()) return {};
  if (!IsValidSessionID(id)) return base::Fail(fmt::format("save session: invalid id \"{}\"", id), base::codes::kInvalid);
  auto st = base::WriteFileAtomic(Path(id), text, kFileMode, kDirMode);
  if (!st) return base::Fail(std::move(st.error()).Wrap("save session " + std::string(id)));
  // The file holds everything now; a journal left behind would only name
  // the file before it, and is read as stale if this unlink does not land.
  if (::unlink(JournalPath(id).c_str()) != 0 && errno != ENOENT)
    base::LogError("remove the journal of session {}: {}", id, std::strerror(errno));
  return {};
}

base::Result<bool> SessionStore::AppendJournal(std::string_view id, std::string_view line, bool sync,
                                               bool sync_name) const {
  if (Disabled || TrimSpace(Dir).empty()) return false;
  if (!IsValidSessionID(id)) return base::Fail(fmt::format("save session: invalid id \"{}\"", id), base::codes::kInvalid);
  const std::string path = JournalPath(id);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    created = fd >= 0;
  }
  if (fd < 0) return base::FailErrno("save session " + std::string(id) + ": open " + path, errno);
  if (auto st = base::WriteAll(fd, line, path); !st) {
    ::close(fd);
    return base::Fail(std::move(st.error()).Wrap("save session " + std::string(id) + ": append"));
  }
  if (sync && ::fdatasync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::FailErrno("save session " + std::string(id) + ": sync " + path, e);
  }
  ::close(fd);
  if (sync && (created || sync_name)) {
    // The new name must survive a crash as well as its contents.
    int dfd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return created;
}

base::Result<Session> SessionStore::Load(std::string_view id) const { return LoadAs(id, nullptr); }

base::Result<Session> SessionStore::LoadAs(std::string_view id, const SessionLock* held) const {
  if (!IsValidSessionID(id)) return NotFound(id);
  const std::string path = Path(id);
  PK_ASSIGN(int fd, OpenSessionFile(path));
  auto text = ReadAll(fd, path);
  ::close(fd);
  if (!text) return base::Fail(std::move(text.error()));
  auto s = DecodeSession(*text);
  text->clear();
  text->shrink_to_fit();
  if (!s) return base::Fail("session file " + path + " is damaged: " + s.error().message(), kDamagedCode);
  NoteWrittenWhole(*s);
  const JournalRead journal = ApplyJournal(*this, *s, std::string(id));
  // The file name is the id: a copied file or one without an inner id must
  // save back to its own file, never over another session.
  if (s->ID != id) Rename(*s, std::string(id));
  s->OnDisk = true;
  s->EnsureHistory();
  if (journal.dropped > 0) {
    s->LoadNote = fmt::format(
        "the last {} bytes of session {}'s journal could not be read (a save was cut short) and were left out; "
        "every step before them is kept",
        journal.dropped, s->ID);
    base::LogError("{}", s->LoadNote);
  }
  const bool fold = s->Repair() > 0 || journal.applied > 0 || journal.dropped > 0 || journal.stale;
  if (fold) {
    // Written back only under the session's lock: one another writer holds
    // is left to that writer, whose next save carries the repair. Unread
    // journal bytes must not stay for later appends to follow (they would
    // be unreadable too): when the file cannot be written now, the next
    // save writes it whole.
    const bool mine = held && held->Held() && held->ID() == s->ID;
    std::optional<SessionLock> taken;
    if (!mine)
      if (auto hold = Lock(s->ID); hold) taken = std::move(*hold);
    if (mine || taken) {
      SessionLock* lock = taken ? &*taken : nullptr;
      if (journal.applied > 0 || s->Rewrites > 0 || journal.dropped > 0) {
        ++s->Rewrites;  // a whole write, not an append
        if (auto st = Save(*s, lock); !st) {
          base::LogError("save repaired session {}: {}", s->ID, st.error().message());
          s->Stored.Base.clear();
        }
      } else {
        ::unlink(JournalPath(s->ID).c_str());
      }
    } else if (journal.dropped > 0 || journal.stale) {
      s->Stored.Base.clear();
    }
  }
  return s;
}

base::Result<Session> ReadSessionSummary(const SessionStore& store, std::string_view id) {
  if (!IsValidSessionID(id)) return NotFound(id);
  PK_ASSIGN(int fd, OpenSessionFile(store.Path(id)));
  FdBuf buf(fd);
  // The listing stops at the first prompt; a file cut short or with text
  // after its object does not end in "}", which one read of the tail shows.
  if (!EndsLikeAnObject(fd))
    return base::Fail("session file " + store.Path(id) + " is damaged: it does not end with its closing brace",
                      kDamagedCode);
  std::istream in(&buf);
  auto r = DecodeSessionSummary(in, id);
  if (r && r->ID != id) Rename(*r, std::string(id));
  return r;
}

base::Result<std::vector<Session>> SessionStore::List() const { return ListRecords(nullptr); }

base::Result<std::vector<Session>> SessionStore::ListRecords(std::vector<std::string>* unreadable) const {
  std::vector<Session> out;
  std::error_code ec;
  fs::directory_iterator it(Dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail("list sessions: " + Dir + ": " + ec.message(), base::codes::kIo);
  }
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail("list sessions: " + Dir + ": " + ec.message(), base::codes::kIo);
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    std::string id = name.substr(0, dot);
    if (id == kLastFile || !IsValidSessionID(id)) continue;
    ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto r = ReadSessionSummary(*this, id);
    if (r) {
      out.push_back(std::move(*r));
    } else if (unreadable) {
      unreadable->push_back(id);
    }
  }
  SweepStaleTemps(Dir);
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

bool SessionStore::IsLatestRef(std::string_view ref_in) {
  auto ref = TrimSpace(ref_in);
  return ref.empty() || ref == "latest" || ref == "last" || ref == "-";
}

base::Result<std::string> SessionStore::LatestConversation(std::string_view except) const {
  PK_ASSIGN(auto list, List());
  const Session* newest = nullptr;
  for (const auto& rec : list) {
    if (!except.empty() && rec.ID == except) continue;
    // A listing record holds the first prompt, when there is one.
    if (!rec.History.empty()) return rec.ID;
    if (!newest) newest = &rec;
  }
  if (!newest) return base::Fail(except.empty() ? "no saved sessions" : "no other saved session", kNoSessionsCode);
  return newest->ID;
}

base::Result<std::optional<Session>> SessionStore::FindByExternalID(std::string_view external_id) const {
  auto ext = TrimSpace(external_id);
  if (ext.empty()) return base::Fail("empty external session id", base::codes::kInvalid);
  PK_ASSIGN(auto list, List());
  for (const auto& rec : list) {
    if (TrimSpace(rec.ExternalID) == ext) {
      PK_ASSIGN(auto s, Load(rec.ID));
      return std::optional<Session>(std::move(s));
    }
  }
  return std::optional<Session>();
}

base::Result<Session> SessionStore::LoadOrCreateByExternalID(std::string_view external_id, std::string_view cwd,
                                                             std::string_view model, SessionLock* hold) const {
  auto ext = TrimSpace(external_id);
  if (ext.empty()) return base::Fail("empty external session id", base::codes::kInvalid);
  // Without the folder lock two runs could both miss the session and each
  // create one.
  base::FileLock folder_lock;
  if (!Disabled && !TrimSpace(Dir).empty()) {
    PK_TRY(base::WrapErr(base::EnsureDir(Dir, kDirMode), "open session"));
    PK_ASSIGN(folder_lock, base::FileLock::Take((fs::path(Dir) / kExternalLockFile).string(), std::chrono::seconds(10)));
    if (!folder_lock.Held()) return base::Fail("another run keeps the session folder locked; try again", kBusyCode);
  }

  PK_ASSIGN(auto list, List());
  for (const auto& rec : list) {
    if (TrimSpace(rec.ExternalID) != ext) continue;
    if (hold) {
      PK_ASSIGN(*hold, Lock(rec.ID));
    }
    return LoadAs(rec.ID, hold);
  }
  Session s = NewSession(cwd, model);
  s.ExternalID = std::string(ext);
  if (hold) {
    PK_ASSIGN(*hold, Lock(s.ID));
  }
  PK_TRY(Save(s, hold));
  return s;
}

base::Result<std::string> SessionStore::ResolveName(std::string_view ref_in) const {
  auto ref = TrimSpace(ref_in);
  if (IsLatestRef(ref)) return LatestConversation();
  // An exact name is taken even when its file is damaged, so the damage is
  // reported rather than mistaken for a missing session.
  struct stat st {};
  if (IsValidSessionID(ref) && ::lstat(Path(ref).c_str(), &st) == 0) return std::string(ref);
  std::vector<std::string> unreadable;
  PK_ASSIGN(auto list, ListRecords(&unreadable));
  std::vector<std::string> hits;
  for (const auto& rec : list) {
    if (rec.ID.starts_with(ref)) hits.push_back(rec.ID);
  }
  for (const auto& id : unreadable) {
    if (id.starts_with(ref)) hits.push_back(id);
  }
  if (hits.empty()) return base::Fail(fmt::format("no session matches \"{}\"", ref), base::codes::kNotFound);
  if (hits.size() > 1)
    return base::Fail(fmt::format("\"{}\" matches {} sessions; give more of the id", ref, hits.size()),
                      kAmbiguousCode);
  return hits.front();
}

base::Result<Session> SessionStore::ResolveID(std::string_view ref, SessionLock* hold) const {
  PK_ASSIGN(auto id, ResolveName(ref));
  if (hold) {
    PK_ASSIGN(*hold, Lock(id));
  }
  return LoadAs(id, hold);
}

base::Result<SessionLock> SessionStore::Lock(std::string_view id) const {
  SessionLock lock;
  if (Disabled || TrimSpace(Dir).empty()) return lock;
  if (!IsValidSessionID(id)) return base::Fail(fmt::format("lock session: invalid id \"{}\"", id), base::codes::kInvalid);
  PK_TRY(base::WrapErr(base::EnsureDir(Dir, kDirMode), "lock session"));
  const std::string path = (fs::path(Dir) / (std::string(id) + std::string(kLockExt))).string();
  PK_ASSIGN(auto taken, base::WrapErr(base::FileLock::Take(path, std::chrono::milliseconds(0)), "lock session"));
  if (!taken.Held()) return BusyError(id, taken.Holder());
  lock.lock_ = std::move(taken);
  lock.id_ = std::string(id);
  lock.path_ = path;
  return lock;
}

base::Status SessionStore::RememberLast(std::string_view id) const {
  if (Disabled || TrimSpace(Dir).empty()) return {};
  if (!IsValidSessionID(id)) return base::Fail(fmt::format("remember session: invalid id \"{}\"", id), base::codes::kInvalid);
  PK_TRY(base::EnsureDir(Dir, kDirMode));
  // A pointer the newest session can stand in for: a power cut may take it
  // back, and nothing is lost with it.
  return base::WriteFileAtomic((fs::path(Dir) / kLastFile).string(), std::string(id) + "\n", kFileMode, kDirMode,
                               /*sync=*/false);
}

base::Result<std::string> SessionStore::LastID() const {
  PK_ASSIGN(auto text, base::ReadFileLimited((fs::path(Dir) / kLastFile).string(), 4096));
  return std::string(TrimSpace(text));
}

base::Status SessionStore::Delete(std::string_view id_in) const {
  auto id = TrimSpace(id_in);
  if (id.empty() || id == kLastFile || !IsValidSessionID(id))
    return base::Fail(fmt::format("refusing to delete session \"{}\"", id), kRefusedCode);
  // Not under a running session; the lock file goes with the session.
  PK_ASSIGN(auto lock, Lock(id));
  if (::unlink(Path(id).c_str()) != 0) return base::FailErrno("delete session " + std::string(id), errno);
  ::unlink(JournalPath(id).c_str());
  if (lock.Held()) ::unlink(lock.path_.c_str());
  if (auto last = LastID(); last && *last == id) ::unlink((fs::path(Dir) / kLastFile).c_str());
  return {};
}

// ---------------------------------------------------------------- listings

std::string ClipOneLine(std::string_view text, size_t limit) {
  std::string s = base::ReplaceAll(text, "\n", " ");
  if (s.size() <= limit) return s;
  std::string out(base::utf8::CutAt(s, limit > 0 ? limit - 1 : 0));
  out += "…";
  return out;
}

std::string SessionTitle(const Session& s) {
  auto t = TrimSpace(s.Title);
  if (!t.empty()) return ClipOneLine(t, 60);
  const auto& list = s.History.empty() ? s.Messages : s.History;
  for (const auto& m : list) {
    if (m.Role != roles::kUser) continue;
    auto c = TrimSpace(m.Content);
    if (!c.empty()) return ClipOneLine(c, 60);
  }
  return std::string(kUntitledSession);
}

std::string ShortProjectName(std::string_view cwd) {
  auto t = TrimSpace(cwd);
  if (t.empty()) return "";
  std::string name = BaseName(CleanPath(t));
  if (name == "." || name == "/") return "";
  return name;
}

bool SameFolder(std::string_view a, std::string_view b) {
  auto ta = TrimSpace(a), tb = TrimSpace(b);
  if (ta.empty() || tb.empty()) return false;
  return CleanPath(ta) == CleanPath(tb);
}

std::vector<Session> FilterSessions(const std::vector<Session>& records, std::string_view cwd, bool only_here) {
  if (!only_here) return records;
  std::vector<Session> out;
  for (const auto& r : records) {
    if (SameFolder(r.Cwd, cwd)) out.push_back(r);
  }
  return out;
}

std::string FormatSessionTime(const Timestamp& t, const Timestamp& now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.IsZero()) return "";
  std::tm lt = LocalTime(t);
  std::tm ln = LocalTime(now);
  std::string clock = fmt::format("{:02d}:{:02d}", lt.tm_hour, lt.tm_min);
  auto same_date = [](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  };
  if (same_date(lt, ln)) return "Today " + clock;
  std::tm yesterday = ln;
  yesterday.tm_mday -= 1;
  yesterday.tm_hour = 12;  // away from daylight-saving edges
  yesterday.tm_isdst = -1;
  std::time_t yt = std::mktime(&yesterday);
  std::tm yd{};
  localtime_r(&yt, &yd);
  if (same_date(lt, yd)) return "Yesterday " + clock;
  int64_t hours = (now.Seconds - t.Seconds) / 3600;
  int64_t days = std::max<int64_t>(1, hours / 24);
  if (days < 7) return days == 1 ? "1 day ago" : fmt::format("{} days ago", days);
  if (lt.tm_year == ln.tm_year) return fmt::format("{} {}", kMonths[lt.tm_mon], lt.tm_mday);
  return fmt::format("{} {}, {}", kMonths[lt.tm_mon], lt.tm_mday, lt.tm_year + 1900);
}

}  // namespace pelkaris::conversation
