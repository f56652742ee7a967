// The hub: this session's registration, its socket's accept loop and the
// inbox of what peers sent.
#include "teams/peer_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "teams/peer_wire.h"

namespace pelkaris::teams {

namespace fs = std::filesystem;
using namespace peer_wire;

// Prepares the registration in memory but opens no socket and writes no file; other sessions can
// see this one only after Start. The id has to be set before UniqueName runs, because that method
// uses it to leave out this session's own entry.
std::shared_ptr<PeerHub> PeerHub::Make(std::string home, std::string session_id, std::string name, std::string cwd,
                                       std::string_view policy, PeerTimeouts timeouts) {
  std::shared_ptr<PeerHub> h(new PeerHub());
  h->home_ = std::move(home);
  h->timeouts_ = timeouts;
  std::string p = base::ToLower(base::TrimSpace(policy));
  // Case and outer blanks don't matter, so " HOLD " gives "hold". Everything else, an empty policy
  // included, becomes "accept".
  h->policy_ = p == "hold" || p == "refuse" ? p : "accept";
  std::string id(base::TrimSpace(session_id));
  h->reg_.id = id;
  std::string want(base::TrimSpace(name));
  if (want.empty()) want = std::string(kDefaultNamePrefix) + id.substr(0, 8);
  h->reg_.name = h->UniqueName(want);
  h->reg_.cwd = std::move(cwd);
  h->reg_.token = RandomToken();
  h->reg_.socket = PeerSocketPath(h->home_, id);
  h->reg_.pid = ::getpid();
  h->reg_.inbound = h->policy_;
  h->reg_.started_at = NowRfc3339();
  h->idle_since_ = SteadyClock::now();
  return h;
}

PeerHub::~PeerHub() { Close(); }

// Names are compared without case. If "api" is taken, "API" becomes "API-2", then "API-3" and so
// on up to 999, after which the first 8 characters of the session id are added instead.
std::string PeerHub::UniqueName(std::string_view wanted) const {
  std::string base_name(base::TrimSpace(wanted));
  if (base_name.empty()) base_name = "session";
  std::vector<std::string> taken;
  // The listing may contain this session once it is registered. Skipping it by id lets a session
  // be renamed to the name it already has without gaining a number.
  for (const auto& p : ListLivePeers(home_, ""))
    if (p.id != reg_.id) taken.push_back(base::ToLower(p.name));
  auto free = [&](const std::string& n) {
    return std::find(taken.begin(), taken.end(), base::ToLower(n)) == taken.end();
  };
  if (free(base_name)) return base_name;
  for (int n = 2; n <= 999; ++n) {
    std::string c = fmt::format("{}-{}", base_name, n);
    if (free(c)) return c;
  }
  return base_name + "-" + reg_.id.substr(0, 8);
}

std::string PeerHub::Name() const {
  std::lock_guard lk(mu_);
  return reg_.name;
}

// Returns a copy, so the caller can do slow work such as file or socket calls without holding mu_.
PeerRegistration PeerHub::Self() const {
  std::lock_guard lk(mu_);
  return reg_;
}

// Self takes mu_, so callers must not hold it. The file carries the token that peers need to
// authenticate here, hence the mode 0600. O_NOFOLLOW makes open fail if the path is a symbolic
// link.
base::Status PeerHub::WriteRegistration() {
  PeerRegistration r = Self();
  std::string path = (fs::path(PeersDirOf(home_)) / (r.id + ".json")).string();
  std::string text = base::DumpJson(r.ToJson(), 2);
  Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return base::Fail(fmt::format("write peer registration {}: {}", path, std::strerror(errno)));
  // A file that was already there keeps its old mode through open.
  if (::fchmod(fd.fd, 0600) != 0) return base::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  return base::WriteAll(fd.fd, text, "peer registration " + path);
}

// The order matters: folders are checked first, then the socket listens, and only then is the
// registration written, so a peer that finds the file can already connect. Connections made before
// the accept thread runs wait in the listen queue. A hub starts once and can't be started again
// after Close.
base::Status PeerHub::Start() {
  if (reg_.id.empty()) return base::Fail("peer hub: no session id", base::codes::kInvalid);
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return base::Fail("peer hub already started", base::codes::kInvalid);
  }
  const std::string dir = PeersDirOf(home_);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(fmt::format("create peer folder {}: {}", dir, std::strerror(errno)));
  PK_TRY(CheckPrivateDir(dir));
  const std::string sock_dir = fs::path(reg_.socket).parent_path().string();
  // The folders differ only when PeerSocketPath chose the temporary one for a path that was too
  // long.
  if (sock_dir != dir) {
    if (::mkdir(sock_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(fmt::format("create socket folder {}: {}", sock_dir, std::strerror(errno)));
    PK_TRY(CheckPrivateDir(sock_dir));
  }
  // Our own folder, checked above: whatever is left at our socket path is ours.
  struct stat st{};
  // bind fails if the path exists, so a socket left by an earlier run must go first. A folder at
  // that path is left alone, and bind then reports the error.
  if (::lstat(reg_.socket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(reg_.socket.c_str());

  Fd lfd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (lfd.fd < 0) return base::Fail(fmt::format("peer socket: {}", std::strerror(errno)));
  sockaddr_un addr;
  PK_TRY(FillAddress(reg_.socket, &addr));
  if (::bind(lfd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::Fail(fmt::format("listen on {}: {}", reg_.socket, std::strerror(errno)));
  ::chmod(reg_.socket.c_str(), 0600);
  if (::listen(lfd.fd, 16) != 0) {
    ::unlink(reg_.socket.c_str());
    return base::Fail(fmt::format("listen on {}: {}", reg_.socket, std::strerror(errno)));
  }
  int wake[2];
  // AcceptLoop sleeps in poll without a time limit; this pipe is how Close wakes it.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::unlink(reg_.socket.c_str());
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  if (auto w = WriteRegistration(); !w) {
    ::unlink(reg_.socket.c_str());
    ::close(wake[0]);
    ::close(wake[1]);
    return w;
  }
  {
    std::lock_guard lk(mu_);
    listen_fd_ = lfd.fd;
    // The hub owns the descriptor from here on and Close closes it; -1 keeps the local Fd from
    // doing so at the end of this method.
    lfd.fd = -1;
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    started_ = true;
  }
  // Started after the fields are set, because AcceptLoop returns at once if it finds no listening
  // descriptor.
  accept_ = std::thread([this] { AcceptLoop(); });
  return {};
}

// Marks the hub closed, wakes the accept loop, cuts open connections, joins the threads and only
// then closes descriptors and removes files. mu_ is released before the joins because connection
// workers need it to take themselves off conns_. Later calls return at once.
void PeerHub::Close() {
  std::vector<int> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Without a start there are no threads to join and no files to remove.
    if (!started_) return;
    conns = conns_;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }
  // Served connections end at once instead of at their deadline.
  for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
  // The accept thread is joined before the workers, so it can add no more of them while they are
  // collected.
  if (accept_.joinable()) accept_.join();
  {
    std::vector<Worker> ws;
    {
      std::lock_guard lk(threads_mu_);
      // Taking the list out lets the joins run without threads_mu_ held.
      ws.swap(workers_);
    }
    for (auto& w : ws)
      if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lk(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::unlink(reg_.socket.c_str());
  std::error_code ec;
  fs::remove(fs::path(PeersDirOf(home_)) / (reg_.id + ".json"), ec);
}

// Runs body on a thread of its own and keeps it for joining. The flag is set as the thread's last
// step, so joining a finished one above hardly waits.
void PeerHub::Spawn(std::function<void()> body) {
  std::lock_guard lk(threads_mu_);
  // Finished threads are joined here, so a long session keeps few.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.ended->load()) return false;
    w.thread.join();
    return true;
  });
  // Shared by the thread and its Worker, so the flag stays valid when the vector moves or erases
  // entries.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([body = std::move(body), ended] {
                        body();
                        ended->store(true);
                      }),
                      ended});
}

// Waits for every worker, served connections as well as notices. It returns at once if there are
// none, and leaves joining to Spawn and Close.
void PeerHub::WaitForNotices() {
  for (;;) {
    {
      std::lock_guard lk(threads_mu_);
      bool all = std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ended->load(); });
      if (all) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One thread accepts and each connection gets its own worker, so a slow peer doesn't hold up the
// others.
void PeerHub::AcceptLoop() {
  for (;;) {
    int lfd, wfd;
    {
      std::lock_guard lk(mu_);
      if (closed_ || listen_fd_ < 0) return;
      lfd = listen_fd_;
      wfd = wake_[0];
    }
    pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so closing wins over a connection that is waiting at the same
    // time.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These errors concern a single attempt, for example a peer that gave up between poll and
      // accept, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    {
      std::lock_guard lk(mu_);
      // Close may already have copied conns_. A connection added now would miss its shutdown and
      // keep Close waiting for the worker, so it is dropped.
      if (closed_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
    }
    Spawn([this, fd] {
      Serve(fd);
      {
        std::lock_guard lk(mu_);
        // Taken off the list before it is closed, because the system may hand out the same number
        // again right after.
        std::erase(conns_, fd);
      }
      ::close(fd);
    });
  }
}

// One deadline covers the whole connection. The first non-blank line must be a valid auth; after
// that a peer may send several requests, each answered in turn. A refusal ends the connection, so
// the lines behind it are not read.
void PeerHub::Serve(int fd) {
  Conn c(fd, SteadyClock::now() + timeouts_.Serve);
  auto ack = [&](bool ok, std::string_view err = {}) {
    PeerEnvelope a;
    a.type = peer_type::kAck;
    a.ok = ok;
    if (!ok) a.error = std::string(err);
    (void)c.WriteAll(a.Encode() + "\n");
  };
  bool authed = false;
  for (;;) {
    bool eof = false;
    auto line = c.ReadLine(kMaxServeLineBytes, &eof);
    // An invalid-argument error is answered as an overlong line. Other read errors end the
    // connection without a reply.
    if (!line) {
      if (line.error().code() == base::codes::kInvalid) ack(false, "line too long");
      return;
    }
    if (eof) return;
    if (base::TrimSpace(*line).empty()) continue;
    auto env = PeerEnvelope::Decode(*line);
    if (!env) {
      ack(false, "malformed envelope");
      return;
    }
    std::string type = base::ToLower(base::TrimSpace(env->type));
    if (!authed) {
      // One wrong attempt is enough to be cut off. Once authed is set, a second auth line is
      // treated as an unsupported type.
      if (type == peer_type::kAuth && TokensEqual(env->token, reg_.token)) {
        authed = true;
        ack(true);
        continue;
      }
      ack(false, "unauthorized");
      return;
    }
    if (type == peer_type::kMessage) {
      std::string body(base::TrimSpace(env->body));
      base::Status verdict;
      if (body.empty()) {
        verdict = base::Fail("empty message body");
      } else if (base::utf8::RuneCount(body) > kMaxPeerBodyRunes) {
        verdict = base::Fail(fmt::format("message longer than {} characters", kMaxPeerBodyRunes));
      } else {
        std::lock_guard lk(mu_);
        // Senders that give no id share one allowance under "_". Empty and overlong bodies were
        // turned away earlier and don't count.
        verdict = RateLimitLocked(env->from_id.empty() ? "_" : env->from_id);
        if (verdict) {
          PeerInboxEntry e;
          e.from_id = env->from_id;
          e.from_name = base::TrimSpace(env->from_name).empty() ? env->from_id : env->from_name;
          std::string summary(base::TrimSpace(env->summary));
          e.summary = CutRunes(summary.empty() ? FirstLine(body) : summary, kMaxPeerSummaryRunes);
          e.body = base::utf8::Sanitize(body);
          e.reply_socket = env->reply_socket;
          e.reply_token = env->reply_token;
          e.received_at = std::chrono::system_clock::now();
          AdmitLocked(std::move(e));
        }
      }
      // Answered after mu_ is released, so a peer that reads slowly can't block the hub.
      if (!verdict) {
        ack(false, verdict.error().message());
        return;
      }
      ack(true);
      continue;
    }
    if (type == peer_type::kWaitIdle) {
      if (base::TrimSpace(env->reply_socket).empty()) {
        ack(false, "no reply socket");
        return;
      }
      bool idle_now;
      PeerRegistration me;
      {
        std::lock_guard lk(mu_);
        // A message not yet read (the one the asker just sent, say) means a
        // turn is still to come: idle only once the inbox is drained too.
        idle_now = !busy_ && inbox_.empty();
        me = reg_;
        if (!idle_now) {
          auto now = SteadyClock::now();
          // Drops expired requests while the session stays busy; otherwise they would pile up
          // until the next change to idle.
          std::erase_if(waiters_, [&](const IdleWaiter& w) { return w.expires <= now; });
          waiters_.push_back({env->from_id, env->from_name, env->reply_socket, env->reply_token, now + kWaiterLife});
        }
      }
      // The ack goes out before the notice, which travels over a new connection to the asker's own
      // socket. The asker's call can therefore finish without waiting for it.
      ack(true);
      if (idle_now) {
        PeerEnvelope n;
        n.type = peer_type::kIdle;
        n.from_id = me.id;
        n.from_name = me.name;
        n.status = std::string(kIdleStatus);
        (void)DeliverEnvelope(base::Context(), env->reply_socket, env->reply_token, n, timeouts_);
      }
      continue;
    }
    // Notices go through AdmitLocked like messages, so under "hold" they are held too. With no
    // reply socket set, FormatPeerMessages offers no way to answer them.
    if (type == peer_type::kIdle) {
      PeerInboxEntry e;
      e.from_id = env->from_id;
      e.from_name = base::TrimSpace(env->from_name).empty() ? env->from_id : env->from_name;
      std::string st(base::TrimSpace(env->status));
      // A sender named "api" with a blank status reads as "api is idle".
      e.body = fmt::format("{} {}", e.from_name, st.empty() ? "is idle" : base::utf8::Sanitize(st));
      e.summary = "idle: " + e.from_name;
      e.kind = std::string(kIdleKind);
      e.status = st;
      e.received_at = std::chrono::system_clock::now();
      {
        std::lock_guard lk(mu_);
        AdmitLocked(std::move(e));
      }
      ack(true);
      continue;
    }
    ack(false, "unsupported request type");
    return;
  }
}

// A sliding window per sender; the caller holds mu_. Refused attempts aren't recorded, so trying
// again too early doesn't lengthen the wait.
base::Status PeerHub::RateLimitLocked(const std::string& key) {
  auto now = SteadyClock::now();
  auto& times = rate_[key];
  std::erase_if(times, [&](auto t) { return now - t >= kRateWindow; });
  if (times.size() >= kRateMax) return base::Fail("too many messages; try again in a moment");
  times.push_back(now);
  return {};
}

// The caller holds mu_. Both lists are bounded by dropping the oldest entries, so the newest
// survives. Only an entry that reaches the inbox wakes WaitForEntries; a held one waits for
// AcceptHeld.
void PeerHub::AdmitLocked(PeerInboxEntry entry) {
  if (policy_ == "refuse") return;
  if (policy_ == "hold") {
    held_.push_back({std::move(entry), SteadyClock::now()});
    if (held_.size() > kPeerHeldLimit) held_.erase(held_.begin(), held_.end() - kPeerHeldLimit);
    return;
  }
  if (inbox_.size() >= kPeerInboxLimit) inbox_.erase(inbox_.begin());
  inbox_.push_back(std::move(entry));
  arrived_.notify_all();
}

// No timer runs for held entries: they expire when one of the methods that use this is called.
// Since pruning can shift positions, those methods prune before they count or index.
void PeerHub::PruneHeldLocked() {
  auto now = SteadyClock::now();
  std::erase_if(held_, [&](const Held& h) { return now - h.at > kHeldExpiry; });
}

// Only the change from busy to idle has an effect; repeating a state returns early. Unlike the
// check in Serve, this doesn't look at the inbox.
void PeerHub::SetBusy(bool busy) {
  std::vector<IdleWaiter> notify;
  PeerRegistration me;
  {
    std::lock_guard lk(mu_);
    bool was = busy_;
    busy_ = busy;
    if (!(was && !busy)) return;
    idle_since_ = SteadyClock::now();
    auto now = SteadyClock::now();
    for (auto& w : waiters_)
      if (w.expires > now) notify.push_back(std::move(w));
    // Each request is good for one notice, so the list is emptied whether or not the entries had
    // expired.
    waiters_.clear();
    me = reg_;
    if (closed_ || notify.empty()) return;
  }
  // Sent after the lock is released and off the turn's thread, so two
  // sessions that wait for each other never block on each other's hub.
  Spawn([notify = std::move(notify), me, t = timeouts_] {
    for (const auto& w : notify) {
      if (base::TrimSpace(w.reply_socket).empty()) continue;
      PeerEnvelope n;
      n.type = peer_type::kIdle;
      n.from_id = me.id;
      n.from_name = me.name;
      n.status = std::string(kIdleStatus);
      // A failed notice is logged and not tried again, as its waiter is already off the list.
      if (auto st = DeliverEnvelope(base::Context(), w.reply_socket, w.reply_token, n, t); !st)
        base::LogInfo("peer idle notice to {}: {}", base::StripTerminalControls(w.from_name), st.error().message());
    }
  });
}

// Swapping empties the inbox in one step under the lock. Serve counts an empty inbox as part of
// being idle, so draining affects its answer to wait requests.
std::vector<PeerInboxEntry> PeerHub::DrainEntries() {
  std::lock_guard lk(mu_);
  PruneHeldLocked();
  std::vector<PeerInboxEntry> out;
  out.swap(inbox_);
  return out;
}

// Returns true if entries are there, even when ctx was cancelled too, and leaves them for a Drain
// call. The callback locks mu_ before it notifies; otherwise a cancel between the test and the
// sleep could be missed.
bool PeerHub::WaitForEntries(const base::Context& ctx) {
  // Registered before the lock is taken and dropped after it is released:
  // the callback takes the lock itself.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    arrived_.notify_all();
  });
  std::unique_lock lk(mu_);
  arrived_.wait(lk, [&] { return !inbox_.empty() || ctx.Done(); });
  bool got = !inbox_.empty();
  lk.unlock();
  return got;
}

std::vector<agent::PeerMessage> PeerHub::Drain() {
  std::vector<agent::PeerMessage> out;
  for (const auto& e : DrainEntries()) {
    agent::PeerMessage m;
    m.From = base::StripTerminalControls(base::TrimSpace(e.from_name).empty() ? e.from_id : e.from_name);
    m.Subject = base::StripTerminalControls(e.summary);
    m.Text = FormatPeerMessages(e);
    out.push_back(std::move(m));
  }
  return out;
}

// The folder is scanned before mu_ is taken. Before Start, only the name in memory changes and
// Start writes it out later; on a running hub the registration file is rewritten so that peers see
// the new name.
base::Status PeerHub::Rename(std::string_view name) {
  std::string want(base::TrimSpace(name));
  if (want.empty()) return base::Fail("a peer name cannot be empty", base::codes::kInvalid);
  std::string unique = UniqueName(want);
  bool started;
  {
    std::lock_guard lk(mu_);
    reg_.name = unique;
    started = started_ && !closed_;
  }
  if (!started) return {};
  return WriteRegistration();
}

// The list counts from 1, while AcceptHeld and DenyHeld count from 0: the entry shown as "2." has
// index 1.
std::string PeerHub::HeldSummarize() {
  std::lock_guard lk(mu_);
  PruneHeldLocked();
  if (held_.empty()) return "No held peer messages.";
  std::string out = fmt::format("{} held peer message{}:\n", held_.size(), held_.size() == 1 ? "" : "s");
  for (size_t i = 0; i < held_.size(); ++i)
    out += fmt::format("{}. {}: {}\n", i + 1, base::StripTerminalControls(held_[i].entry.from_name),
                       base::StripTerminalControls(CutRunes(held_[i].entry.summary, 80)));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A negative index accepts all held entries and an index past the end accepts none. The result is
// the number moved. Pruning comes first, so an index taken from an older listing may now mean
// another entry.
int PeerHub::AcceptHeld(int index) {
  std::lock_guard lk(mu_);
  PruneHeldLocked();
  auto move_one = [&](Held& h) {
    // The inbox limit holds here as well: accepting into a full inbox pushes out its oldest entry.
    if (inbox_.size() >= kPeerInboxLimit) inbox_.erase(inbox_.begin());
    inbox_.push_back(std::move(h.entry));
    arrived_.notify_all();
  };
  if (index < 0) {
    int n = static_cast<int>(held_.size());
    for (auto& h : held_) move_one(h);
    held_.clear();
    return n;
  }
  if (static_cast<size_t>(index) >= held_.size()) return 0;
  move_one(held_[static_cast<size_t>(index)]);
  held_.erase(held_.begin() + index);
  return 1;
}

// Reads the index as AcceptHeld does, but discards the entries. Their senders are not told.
int PeerHub::DenyHeld(int index) {
  std::lock_guard lk(mu_);
  PruneHeldLocked();
  if (index < 0) {
    int n = static_cast<int>(held_.size());
    held_.clear();
    return n;
  }
  if (static_cast<size_t>(index) >= held_.size()) return 0;
  held_.erase(held_.begin() + index);
  return 1;
}

}  // namespace pelkaris::teams
