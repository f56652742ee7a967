/*
 * Carries follow-up messages from a command-line writer to a running agent through one shared file
 * of JSON lines. The writer parses its arguments, resolves the target folder, checks the images
 * and appends one line; the reader locks the file, decodes the complete lines, builds messages and
 * cuts what it took. Both sides hold an exclusive flock while they touch the content, so an append
 * cannot fall between a drain's read and its cut. A separate lock under the program home tells the
 * writer whether a run is there to read.
 */
#include "headless/inbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/secrets.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/home_paths.h"
#include "conversation/attachments.h"
#include "conversation/paths.h"
#include "headless/run_output.h"

namespace pelkaris::headless {

namespace conv = conversation;
namespace fs = std::filesystem;

namespace {

// FollowUpCommand looks for the "usage" code, and for kMediaCode below, to choose kExitUsage over
// kExitFailed when the append step fails.
base::Error UsageError(std::string msg) { return base::Error(std::move(msg), "usage"); }
constexpr std::string_view kMediaCode = "media";

// A relative path is resolved against the process's working directory, so a caller that wants
// another base must join it first, as StageFollowUpMedia does with cwd.
base::Result<std::string> Absolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return base::Fail(fmt::format("cannot make \"{}\" absolute: {}", path, ec.message()), base::codes::kInvalid);
  return conv::CleanPath(p.string());
}

// A missing or null key leaves its field empty, while a wrong type rejects the whole line.
// {"text":null} therefore decodes to an empty entry, and it is EntryToMessage that refuses it.
base::Result<InboxEntry> DecodeEntry(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  if (!parsed->is_object()) return base::Fail("not a JSON object", base::codes::kInvalid);
  InboxEntry e;
  if (auto* t = base::Find(*parsed, "text"); t && !t->is_null()) {
    if (!t->is_string()) return base::Fail("\"text\" is not a string", base::codes::kInvalid);
    e.text = t->get<std::string>();
  }
  if (auto* m = base::Find(*parsed, "media"); m && !m->is_null()) {
    if (!m->is_array()) return base::Fail("\"media\" is not a list", base::codes::kInvalid);
    for (const auto& v : *m) {
      if (!v.is_string()) return base::Fail("\"media\" holds a value that is not a string", base::codes::kInvalid);
      e.media.push_back(v.get<std::string>());
    }
  }
  return e;
}

}  // namespace

namespace {

// Take and InboxHasReader must both get the name from here, or the writer would look at a
// different lock file than the one the run holds. Hashing the cleaned path turns a folder path
// with slashes into a single file name of fixed length.
std::string ReaderMarkPath(const std::string& home_inbox_dir, const std::string& inbox_dir) {
  return conv::JoinPath(conv::JoinPath(home_inbox_dir, "readers"), base::Sha256Hex(conv::CleanPath(inbox_dir)) + ".lock");
}

}  // namespace

// The default object, with fd_ at -1, is the "no mark" value, and every failure here returns it
// instead of an error, so a run goes on without a mark.
InboxReaderMark InboxReaderMark::Take(const std::string& home_inbox_dir, const std::string& inbox_dir) {
  InboxReaderMark m;
  if (home_inbox_dir.empty() || inbox_dir.empty()) return m;
  std::string path = ReaderMarkPath(home_inbox_dir, inbox_dir);
  if (!base::EnsureDir(fs::path(path).parent_path().string(), 0700)) return m;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return m;
  // The lock is shared so that several runs can mark the same inbox at once, and LOCK_NB keeps a
  // starting run from waiting here. The open descriptor carries the lock, which is why it is kept
  // in fd_.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return m;
  }
  m.fd_ = fd;
  return m;
}

InboxReaderMark& InboxReaderMark::operator=(InboxReaderMark&& o) noexcept {
  // Without this test a self-move would close the descriptor and then store its number again,
  // leaving fd_ pointing at a closed file.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InboxReaderMark::~InboxReaderMark() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

// The lock answers the question, not the file, which is left in place when a mark is released. A
// file that cannot be opened counts as no reader. If the exclusive lock is granted, nobody holds a
// mark, and closing the descriptor gives it back at once.
bool InboxHasReader(const std::string& home_inbox_dir, const std::string& inbox_dir) {
  int fd = ::open(ReaderMarkPath(home_inbox_dir, inbox_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // An exclusive lock is refused while any run holds its shared one.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string DefaultInboxDir(std::string_view cwd) {
  auto c = base::TrimSpace(cwd);
  if (c.empty()) return {};
  return conv::JoinPath(conv::JoinPath(c, ".pelkaris"), "inbox");
}

// An empty result stands for "no inbox", and Drain answers it with an empty list rather than an
// error.
std::string RunInbox::Path() const {
  auto d = base::TrimSpace(dir_);
  if (d.empty()) return {};
  return conv::JoinPath(d, kInboxFileName);
}

// One unreadable image fails the whole entry, so a message never arrives with part of its images.
// Blank media paths are passed over, and an entry left with neither text nor images is an error.
// The image files are opened now, at drain time, since the inbox line holds only their paths.
base::Result<conv::Message> RunInbox::EntryToMessage(const InboxEntry& entry, const base::Context& ctx) const {
  std::string text(base::TrimSpace(entry.text));
  std::vector<conv::PromptMedia> images;
  for (const auto& raw : entry.media) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    // Lines written by AppendInboxMessage already hold absolute paths; this covers a line from
    // another writer that gives a path relative to the run's workspace.
    if (!conv::IsAbsolutePath(p)) p = conv::JoinPath(cwd_, p);
    auto img = conv::ReadImageFile(p);
    if (!img) return base::Fail(fmt::format("media \"{}\": {}", p, img.error().message()), kMediaCode);
    auto url = conv::ImageDataURL(img->Bytes, img->MediaType);
    if (!url) return base::Fail(fmt::format("media \"{}\": {}", p, url.error().message()), kMediaCode);
    images.push_back({conv::BaseName(p), *url});
  }
  if (text.empty() && images.empty()) return base::Fail("empty follow-up message", base::codes::kInvalid);
  conv::PromptInput in;
  in.Cwd = cwd_;
  in.Text = text;
  in.Media = std::move(images);
  // With no workspace there is no root to resolve mentioned paths against, so the resolver stays
  // unset and gate_ goes unused.
  if (!cwd_.empty()) in.Resolver = std::make_shared<conv::RootPathPolicy>(cwd_, gate_);
  return conv::BuildPromptParts(ctx, in);
}

// An absent file means no messages yet and gives an empty list. A line that fails is logged and
// passed over, whereas a failure of the file itself is returned as an error. mu_ guards offset_
// and inode_ against a second thread of this run, and the flock keeps other processes out.
base::Result<std::vector<conv::Message>> RunInbox::Drain(const base::Context& ctx) {
  std::vector<conv::Message> out;
  std::string path = Path();
  if (path.empty()) return out;
  std::lock_guard lk(mu_);
  // The file is shared by every run of the folder (and by runs that come
  // later), so what one run consumed is cut from the file under a lock the
  // writers take too: each message reaches one run, once. A file we may
  // not change is read from this run's own offset instead.
  bool rotate = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Only refusals to write lead to the read-only path. Any other error, such as a missing file,
  // keeps its errno for the test below.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    rotate = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return base::FailErrno("open inbox " + path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // also releases the lock
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::FailErrno("inspect inbox " + path, errno);
  // The offsets and the truncation below make sense only for a regular file. O_NOFOLLOW has
  // already refused a symbolic link as the last part of the path.
  if (!S_ISREG(st.st_mode)) return base::Fail("inbox " + path + " is not a regular file", base::codes::kInvalid);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::FailErrno("lock inbox " + path, errno);
  }
  uint64_t start = 0;
  if (!rotate) {
    // A different inode, or a file shorter than what was read, means the old offset no longer
    // fits. With offset_ at 500 and a size of 120, reading starts again from 0. On the first drain
    // both fields are still 0, so it starts from 0 as well.
    if (st.st_ino != inode_ || static_cast<uint64_t>(st.st_size) < offset_) offset_ = 0;
    inode_ = st.st_ino;
    start = offset_;
    if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0)
      return base::FailErrno("seek inbox " + path, errno);
  }

  // Lines are consumed one by one: every complete line is taken whatever
  // became of it, so no line is delivered twice and a bad line never holds
  // back the lines after it.
  std::string pending;    // bytes of the line being read
  bool skipping = false;  // the current line is over the limit
  // pos counts every byte seen, consumed only those up to the last line feed. For "ab\ncd" read
  // from 0, pos ends at 5 and consumed at 3, with "cd" left in pending.
  uint64_t pos = start;
  uint64_t consumed = start;  // end of the last complete line
  char buf[65536];
  // Logs and returns on failure instead of ending the drain, so the loop below still moves
  // consumed past the bad line. Blank lines are dropped without a log entry.
  auto take_line = [&](std::string_view line, uint64_t line_start) {
    if (base::TrimSpace(line).empty()) return;
    auto entry = DecodeEntry(line);
    if (!entry) {
      base::LogError("inbox {}: line at byte {} skipped: {}", path, line_start, entry.error().message());
      return;
    }
    auto msg = EntryToMessage(*entry, ctx);
    if (!msg) {
      base::LogError("inbox {}: line at byte {} skipped: {}", path, line_start, msg.error().message());
      return;
    }
    out.push_back(std::move(*msg));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Neither offset_ nor the file has been changed yet, so the lines read so far are not lost:
      // the next drain reads them again.
      return base::FailErrno("read inbox " + path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) {
          pending.append(chunk);
          // Checked while the line is still growing, so a line without an end cannot fill memory:
          // pending holds at most the limit plus one chunk of 65536 bytes. From then on its bytes
          // are counted in pos but not kept.
          if (pending.size() > kMaxInboxLineBytes) {
            skipping = true;
            pending.clear();
          }
        }
        pos += chunk.size();
        break;
      }
      if (skipping) {
        base::LogError("inbox {}: line at byte {} skipped: longer than {} bytes", path, consumed,
                       kMaxInboxLineBytes);
      } else {
        pending.append(chunk.substr(0, nl));
        // The last piece can be what crosses the limit. With 4194300 bytes pending and 10 more
        // before the line feed, the line is 4194310 bytes against a limit of 4194304, and the
        // check above never saw it.
        if (pending.size() > kMaxInboxLineBytes) {
          base::LogError("inbox {}: line at byte {} skipped: longer than {} bytes", path, consumed,
                         kMaxInboxLineBytes);
        } else {
          take_line(pending, consumed);
        }
      }
      pending.clear();
      skipping = false;
      pos += nl + 1;
      chunk.remove_prefix(nl + 1);
      consumed = pos;
    }
  }
  if (!rotate) {
    // Set to consumed rather than pos, so that an unfinished line is read again from its first
    // byte on the next drain.
    offset_ = consumed;
    return out;
  }
  // With no complete line there is nothing to cut, and the file is left untouched.
  if (consumed > 0) {
    // What is left is a line still being written; it goes back to the start.
    // An over-long one is dropped whole (its rest is skipped as a bad line).
    std::string tail = skipping ? std::string() : std::move(pending);
    if (skipping) base::LogError("inbox {}: unfinished line longer than {} bytes dropped", path, kMaxInboxLineBytes);
    if (::ftruncate(fd, 0) != 0) return base::FailErrno("empty inbox " + path, errno);
    // The read position still stands at the old end of the file, so a plain write would leave a
    // gap of zero bytes in front of the tail; pwrite at 0 avoids that. For "A\nB\npar" the file
    // ends up holding "par", and the next append follows it because writers open with O_APPEND.
    if (!tail.empty() && ::pwrite(fd, tail.data(), tail.size(), 0) != static_cast<ssize_t>(tail.size()))
      return base::FailErrno("keep the unfinished line of inbox " + path, errno);
    (void)::fdatasync(fd);
  }
  return out;
}

// The image is loaded only to prove now, while the user can still correct it, that the run will be
// able to use it; just the path is returned. It must be absolute because the run may have another
// working directory. Without a cwd, a relative path is taken from this process's own directory.
// Errors quote the path as it was typed.
base::Result<std::vector<std::string>> StageFollowUpMedia(std::string_view cwd, const std::vector<std::string>& media) {
  std::vector<std::string> out;
  std::string base_dir(base::TrimSpace(cwd));
  for (const auto& raw : media) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (!conv::IsAbsolutePath(p) && !base_dir.empty()) p = conv::JoinPath(base_dir, p);
    auto abs = Absolute(p);
    if (!abs) return base::Fail(fmt::format("--media \"{}\": {}", raw, abs.error().message()), kMediaCode);
    auto img = conv::ReadImageFile(*abs);
    if (!img) return base::Fail(fmt::format("--media \"{}\": {}", raw, img.error().message()), kMediaCode);
    out.push_back(*abs);
  }
  return out;
}

// All checks on the input come before the folder is created, so a refused message leaves no new
// folder or file behind.
base::Status AppendInboxMessage(std::string_view dir_in, std::string_view cwd, std::string_view text_in,
                                const std::vector<std::string>& media_in) {
  std::string dir(base::TrimSpace(dir_in));
  if (dir.empty()) return base::Fail(UsageError("no inbox folder"));
  std::string text(base::TrimSpace(text_in));
  PK_ASSIGN(auto media, StageFollowUpMedia(cwd, media_in));
  if (text.empty() && media.empty()) return base::Fail(UsageError("a follow-up needs --text or --media"));
  PK_TRY(base::EnsureDir(dir, 0755));
  base::Json j = base::Json::object();
  j["text"] = text;
  if (!media.empty()) j["media"] = media;
  // The line feed is what marks the record as complete for Drain. JSON escapes line feeds inside
  // strings, so a text of several lines still makes one record.
  std::string line = base::DumpJson(j) + "\n";
  std::string path = conv::JoinPath(dir, kInboxFileName);
  // O_APPEND makes the write land at the end as it is at that moment, which matters when a drain
  // has cut the file while this process waited for the lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  // The run that drains the file cuts what it took under this lock.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::FailErrno("lock " + path, e);
    }
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (n < 0) {
    ::close(fd);
    return base::FailErrno("append " + path, err);
  }
  if (static_cast<size_t>(n) != line.size()) {
    ::close(fd);
    return base::Fail("append " + path + ": short write", base::codes::kIo);
  }
  // Success is reported only after the data has been flushed, so a message the user was told is
  // written does not sit in the page cache alone.
  if (::fsync(fd) != 0) {
    err = errno;
    ::close(fd);
    return base::FailErrno("sync " + path, err);
  }
  if (::close(fd) != 0) return base::FailErrno("close " + path, errno);
  return {};
}

const std::string& FollowUpHelpText() {
  static const std::string text =
      "Usage: pelkaris follow-up (--cwd DIR | --inbox DIR) [--media PATH]... [--text TEXT | TEXT...]\n"
      "\n"
      "Appends one message to the inbox of a headless run (DIR/messages.jsonl); the run\n"
      "picks it up between model calls.\n"
      "\n"
      "  -h, --help      show this help\n"
      "  --cwd DIR       the run's workspace; the inbox is DIR/.pelkaris/inbox\n"
      "  --inbox DIR     the inbox folder (overrides the one of --cwd)\n"
      "  --text TEXT     the message text (or give it as trailing words)\n"
      "  --media PATH    attach an image (repeatable; relative to --cwd)\n";
  return text;
}

// Flags are read up to the first word that is not one, and everything from there on is the
// message. "--cwd /w fix it" gives the text "fix it", while "hello --cwd /w" is all text and sets
// no cwd.
base::Result<FollowUpOptions> ParseFollowUpFlags(const std::vector<std::string>& args) {
  FollowUpOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "help") return base::Fail("help", "help");
    bool matched = false;
    // A null target marks the repeatable flag, whose values are collected; for the others the last
    // value given wins.
    for (auto [flag, into] : {std::pair<std::string_view, std::string*>{"--inbox", &o.inbox},
                              {"--cwd", &o.cwd},
                              {"--text", &o.text},
                              {"--media", nullptr}}) {
      std::string value;
      if (a == flag) {
        if (i + 1 >= args.size()) return base::Fail(UsageError(fmt::format("{} needs a value", flag)));
        value = args[++i];
      } else if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
        value = a.substr(flag.size() + 1);
      } else {
        continue;
      }
      if (into) {
        *into = value;
      } else {
        o.media.push_back(value);
      }
      matched = true;
      break;
    }
    if (matched) continue;
    if (a == "--") {
      // Words after "--" may start with a dash and are added to an earlier --text: "--text a -- -b
      // c" gives "a -b c".
      std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
      o.text = std::string(base::TrimSpace(o.text + " " + base::Join(rest, " ")));
      break;
    }
    if (a.empty() || a[0] != '-') {
      std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
      o.text = std::string(base::TrimSpace(base::Join(rest, " ")));
      break;
    }
    return base::Fail(UsageError(fmt::format("unknown flag \"{}\"", a)));
  }
  return o;
}

// Must run before the append, since it also rewrites the options in place: the fields are trimmed
// and cwd becomes absolute, which is what media paths are then joined to. For that reason cwd is
// checked even when --inbox decides the folder. The inbox itself need not exist yet.
base::Result<std::string> ResolveFollowUpTarget(FollowUpOptions& o) {
  o.inbox = std::string(base::TrimSpace(o.inbox));
  o.cwd = std::string(base::TrimSpace(o.cwd));
  o.text = std::string(base::TrimSpace(o.text));
  if (!o.cwd.empty()) {
    auto abs = Absolute(o.cwd);
    if (!abs) return base::Fail(UsageError(fmt::format("--cwd \"{}\": {}", o.cwd, abs.error().message())));
    std::error_code ec;
    if (!fs::is_directory(*abs, ec))
      return base::Fail(UsageError(fmt::format("--cwd \"{}\" is not an existing folder", o.cwd)));
    o.cwd = *abs;
  }
  if (!o.inbox.empty()) {
    auto abs = Absolute(o.inbox);
    if (!abs) return base::Fail(UsageError(fmt::format("--inbox \"{}\": {}", o.inbox, abs.error().message())));
    return *abs;
  }
  if (!o.cwd.empty()) return DefaultInboxDir(o.cwd);
  return base::Fail(UsageError("give --cwd DIR or --inbox DIR"));
}

// Requested help goes to out_fd and counts as success, while a usage error sends its message and
// the help to err_fd.
int FollowUpCommand(const std::vector<std::string>& args, int out_fd, int err_fd) {
  if (args.empty()) {
    (void)base::WriteAll(out_fd, FollowUpHelpText());
    return kExitOK;
  }
  auto opts = ParseFollowUpFlags(args);
  if (!opts) {
    if (opts.error().Is("help")) {
      (void)base::WriteAll(out_fd, FollowUpHelpText());
      return kExitOK;
    }
    (void)base::WriteDiagnostic(err_fd, "follow-up: " + opts.error().message() + "\n\n" + FollowUpHelpText());
    return kExitUsage;
  }
  auto dir = ResolveFollowUpTarget(*opts);
  if (!dir) {
    (void)base::WriteDiagnostic(err_fd, "follow-up: " + dir.error().message() + "\n\n" + FollowUpHelpText());
    return kExitUsage;
  }
  if (auto st = AppendInboxMessage(*dir, opts->cwd, opts->text, opts->media); !st) {
    (void)base::WriteDiagnostic(err_fd, "follow-up: " + st.error().message() + "\n");
    const auto& e = st.error();
    bool usage = e.Is(kMediaCode) || e.Is("usage");
    return usage ? kExitUsage : kExitFailed;
  }
  // Nobody reads it now: said, since it would otherwise wait unseen.
  auto home = config::HomeDir();
  // Asked only after the append has succeeded, so the answer changes what is printed but not the
  // exit code. Without a known home there is no place to look for a mark, and nothing is said.
  if (home && !InboxHasReader(config::NewHomePaths(*home).InboxDir, *dir)) {
    std::string where = opts->cwd.empty() ? *dir : opts->cwd;
    (void)base::WriteAll(out_fd, fmt::format("no run is live in {}; the message waits for the next `pelkaris run` "
                                             "there\n",
                                             where));
  }
  return kExitOK;
}

}  // namespace pelkaris::headless
