#pragma once
// The session store: one JSON file per session in one folder, a "last"
// marker, and the listings the front ends show. Session files are the
// user's work: every write is atomic (a crash leaves the previous file
// whole), files are private (0600, folder 0700), and an id that comes from
// outside (command line, host, file name) can never name a path outside the
// folder.
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "conversation/session.h"
#include "conversation/timestamp.h"

namespace pelkaris::conversation {

// Error codes of the store.
inline constexpr std::string_view kNoSessionsCode = "no_sessions";
inline constexpr std::string_view kAmbiguousCode = "ambiguous";
inline constexpr std::string_view kRefusedCode = "refused";
// A session file that exists but cannot be read as a session.
inline constexpr std::string_view kDamagedCode = "damaged";
// Another run holds the session.
inline constexpr std::string_view kBusyCode = "session_busy";

// Ids are non-empty, at most 200 bytes of [A-Za-z0-9._-], and do not start
// with "."; anything else is never a file of the store.
bool IsValidSessionID(std::string_view id);

// The exclusive hold of one run on one session: an flock on "<id>.lock"
// beside the session file, so a second process (or a second run in this
// one) that would write the same session is refused instead of silently
// overwriting the other's turns. Released when destroyed.
class SessionLock {
 public:
  // False for the empty hold of a store that writes nothing.
  bool Held() const { return lock_.Held(); }
  const std::string& ID() const { return id_; }
  void Release() { lock_.Release(); }

 private:
  friend struct SessionStore;
  base::FileLock lock_;
  std::string id_;
  std::string path_;
};

struct SessionStore {
  std::string Dir;
  // Save and RememberLast write nothing (and succeed); reading, listing and
  // deleting still work.
  bool Disabled = false;

  // Dir joined with id + ".json" (the id as given; callers validate).
  std::string Path(std::string_view id) const;
  // The journal beside it: steps appended since the file was last written
  // whole, one line each, folded into the file by the next whole write.
  std::string JournalPath(std::string_view id) const;

  // Updates UpdatedAt, puts both lists in their storage form and writes the
  // file. The first save of a new session claims its file name; should
  // another process hold that name already, the session moves to a fresh id
  // (its marks follow) instead of overwriting the other conversation.
  // When `lock` holds the session and the first save moves it to a fresh
  // id, the hold moves with it.
  // Nothing is written when nothing but the time changed since the file
  // was written or read. A whole write folds the journal: the file then
  // holds everything, and the journal goes.
  base::Status Save(Session& s, SessionLock* lock = nullptr) const;
  // The two writes a saver makes off the session's thread (see
  // SessionSaver): the whole file from its text, the journal removed after;
  // or one journal line appended. With sync the journal's data is synced
  // (every line before it included), and its name too when this line
  // created the file or sync_name asks; without, the line outlives the
  // process but not a power cut until a later synced line or whole write.
  // The result says whether the line created the journal.
  base::Status WriteSessionText(std::string_view id, const std::string& text) const;
  base::Result<bool> AppendJournal(std::string_view id, std::string_view line, bool sync = true,
                                   bool sync_name = false) const;
  // Reads, applies the journal records that extend this very file (a torn
  // last line, and records of an older file, are left out), derives the
  // transcript of old files, and gives unanswered tool calls a result
  // (saving the repaired or journalled file once, when nobody else holds
  // the session). The id is the file
  // name, whatever the file says inside. A file that exists but does not
  // decode fails with kDamagedCode, naming its path.
  // Journal bytes left unread (a line cut by a full disk or a crash, or
  // one that does not decode) are never left for later appends to follow:
  // the file is written whole at once when the lock can be had (or the
  // caller holds it), and otherwise the next save writes it whole; the
  // session's LoadNote says what was dropped.
  base::Result<Session> Load(std::string_view id) const;
  // Listing records, newest "updated_at" first; unreadable files are left
  // out. Also removes leftover temporary files of interrupted saves.
  base::Result<std::vector<Session>> List() const;
  // The newest session that holds a prompt, other than `except`; the
  // newest of any when none does (an empty chat left behind is no
  // conversation to go back to while a real one is there).
  base::Result<std::string> LatestConversation(std::string_view except = {}) const;
  // Whether a reference means the latest conversation: "", "latest",
  // "last" or "-" (blanks around it ignored).
  static bool IsLatestRef(std::string_view ref);
  base::Result<std::optional<Session>> FindByExternalID(std::string_view external_id) const;
  // Find and create are one step under a lock of the folder, so runs
  // started together with one outside id share one session. With `hold`,
  // the session's lock is taken before it is read.
  base::Result<Session> LoadOrCreateByExternalID(std::string_view external_id, std::string_view cwd,
                                                 std::string_view model, SessionLock* hold = nullptr) const;
  // "", "latest", "last" and "-" mean LatestConversation; otherwise an exact id,
  // else a unique id prefix. With `hold`, the session's lock is taken
  // before it is read, so no other writer's turns are missed.
  base::Result<Session> ResolveID(std::string_view ref, SessionLock* hold = nullptr) const;
  // Takes the hold on a session (its file need not exist yet); fails with
  // kBusyCode when another run has it. A disabled store gives an empty hold.
  base::Result<SessionLock> Lock(std::string_view id) const;
  base::Status RememberLast(std::string_view id) const;
  base::Result<std::string> LastID() const;
  // Refused with kBusyCode while a run holds the session.
  base::Status Delete(std::string_view id) const;

 private:
  base::Result<std::string> ResolveName(std::string_view ref) const;
  // Load, with the session's lock when the caller holds it already.
  base::Result<Session> LoadAs(std::string_view id, const SessionLock* held) const;
  base::Result<std::vector<Session>> ListRecords(std::vector<std::string>* unreadable) const;
};

// The identity of the file a session was last written to, as journal
// lines name it: its updated_at and list lengths.
std::string SessionFileBase(const Session& s);
// The journal line for the messages after the stored lengths, and the
// metadata as it stands.
std::string JournalLine(const Session& s);
// After this many records a step writes the whole file instead.
inline constexpr int64_t kMaxJournalRecords = 4096;
// The session's state as just written whole (or about to be).
void NoteWrittenWhole(Session& s);
// Whether anything but the time changed since the file and journal were
// written or read.
bool ChangedSinceStored(const Session& s);
// The time for the next save: now, or just after the last one.
Timestamp NextSaveTime(const Timestamp& last);

// Temporary files of interrupted saves are removed once they are this old;
// a save in progress finishes long before.
inline constexpr int64_t kStaleTempSeconds = 3600;

// The listing record of one file (see DecodeSessionSummary).
base::Result<Session> ReadSessionSummary(const SessionStore& store, std::string_view id);

// Title, else first prompt, cut to 60 bytes; a placeholder when neither.
std::string SessionTitle(const Session& s);
inline constexpr std::string_view kUntitledSession = "(untitled session)";
// Last element of the cleaned folder; "" for blank, "." and "/".
std::string ShortProjectName(std::string_view cwd);
bool SameFolder(std::string_view a, std::string_view b);
std::vector<Session> FilterSessions(const std::vector<Session>& records, std::string_view cwd, bool only_here);
// "Today 14:05", "Yesterday 09:12", "3 days ago", "Mar 7", "Mar 7, 2024".
std::string FormatSessionTime(const Timestamp& t, const Timestamp& now);
// Line breaks become blanks; longer than limit bytes: limit-1 bytes (never
// splitting a character) and "…".
std::string ClipOneLine(std::string_view text, size_t limit);

}  // namespace pelkaris::conversation
