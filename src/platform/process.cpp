/*
 * Starts programs in process groups of their own and follows them to their end, either in one call
 * that collects output or as a Process object the caller drives. Both paths build pipes, hand the
 * child's ends to Spawn and keep the parent's. RunProcess then polls output, input and a cancel
 * pipe in one loop, while Process leaves reading, writing and waiting to its caller. A wait status
 * can be collected only once, so both paths record when the leader has been reaped, and
 * KillProcessGroup reports whether it did so.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "platform/signals.h"

extern char** environ;

namespace pelkaris::platform {

using base::Error;
using base::Fail;
using base::FailErrno;

namespace {

using namespace std::chrono_literals;

// Closes its descriptor on destruction, so an early return in RunProcess or Start gives back the
// pipes made so far; -1 means empty.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

base::Status MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FailErrno("create pipe", errno);
  r = Fd(p[0]);
  w = Fd(p[1]);
  return {};
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string FindEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return {};
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The pointers refer into v, which must outlive them; the closing null ends the list for
// posix_spawn.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child gets on fds 0, 1 and 2.
struct ChildIo {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null; -2: same as out
};

base::Result<pid_t> Spawn(const ProcessSpec& spec, const ChildIo& io) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("start process: empty command", base::codes::kInvalid);
  // A given env without PATH leaves this empty, and LookPath then finds no bare name: an empty
  // string, unlike null, does not fall back to our own PATH.
  std::string path_env;
  if (spec.env) {
    path_env = FindEnv(*spec.env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path_env = p;
  }
  auto exe = LookPath(spec.argv[0], path_env.c_str());
  if (!exe) return std::unexpected(std::move(exe.error()).Wrap("start " + spec.argv[0]));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  };
  auto map = [&](int src, int target) {
    if (src >= 0)
      posix_spawn_file_actions_adddup2(&fa, src, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  };
  map(io.in, 0);
  map(io.out, 1);
  // File actions run in the order added, so descriptor 1 must already be mapped when 2 is copied
  // from it.
  if (io.err == -2)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    map(io.err, 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  // Nothing of ours beyond the three standard streams reaches the child:
  // descriptors opened without close-on-exec (by a library, or between
  // another thread's open and its fcntl) would hand it our sockets and files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Own process group, default signal dispositions and an empty mask, so the
  // child does not inherit our blocked or ignored signals (SIGPIPE above all).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means the child's own pid becomes its group id, which is what lets the rest of the
  // code signal the group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = CStrings(spec.argv);
  std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  cleanup();
  if (rc != 0) {
    std::string where = spec.argv[0];
    if (!spec.cwd.empty()) where += " in " + spec.cwd;
    return FailErrno("start " + where, rc);
  }
  return pid;
}

// Exit 3 gives 3 and leaves *sig alone; death by SIGKILL gives -1 with *sig set to 9.
int DecodeStatus(int wstatus, int* sig) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) {
    if (sig) *sig = WTERMSIG(wstatus);
    return -1;
  }
  return -1;
}

// Holds at most cap bytes in total, 0 meaning no limit. With cap 10 and 8 bytes held, a chunk of 5
// adds 2 and sets truncated; filling the cap exactly does not set it until another byte comes.
void Keep(std::string& buf, std::string_view data, size_t cap, bool& truncated) {
  if (cap == 0) {
    buf.append(data);
    return;
  }
  if (buf.size() >= cap) {
    truncated = truncated || !data.empty();
    return;
  }
  size_t room = cap - buf.size();
  if (data.size() > room) {
    truncated = true;
    data = data.substr(0, room);
  }
  buf.append(data);
}


}  // namespace

void KillProcessGroup(pid_t pgid, std::chrono::milliseconds grace, int* leader_status, bool* leader_reaped) {
  if (leader_reaped) *leader_reaped = false;
  // A pgid of 0 would make kill(-pgid) signal our own process group.
  if (pgid <= 0) return;
  if (::kill(-pgid, SIGTERM) != 0) return;  // group already gone
  ::kill(-pgid, SIGCONT);  // a stopped member could not act on SIGTERM
  auto reap = [&](int flags) {
    int ws = 0;
    if (::waitpid(pgid, &ws, flags) == pgid) {
      if (leader_status) *leader_status = ws;
      if (leader_reaped) *leader_reaped = true;
    }
  };
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    // A zombie leader still counts as a member: reap it so the group can empty.
    reap(WNOHANG);
    if (::kill(-pgid, 0) != 0) return;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(-pgid, SIGKILL);
  // Blocks until the killed leader can be collected. If the loop reaped it earlier, waitpid fails
  // here and the status already stored stays as it is.
  reap(0);
}

// A name with a slash is checked as it stands, without a search. Otherwise entries are tried left
// to right and the first match wins: "/usr/bin::/bin" tries /usr/bin, skips the empty entry, then
// tries /bin.
base::Result<std::string> LookPath(std::string_view name, const char* path_env) {
  std::string n(name);
  if (n.empty()) return Fail("executable name is empty", base::codes::kInvalid);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(n + ": no such executable file", base::codes::kNotFound);
  }
  std::string path = path_env ? path_env : "";
  if (!path_env) {
    if (const char* p = std::getenv("PATH")) path = p;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry would mean the current folder; a planted binary there
    // must not shadow a real one, so it is skipped.
    if (!dir.empty()) {
      std::string cand = dir + "/" + n;
      if (IsExecutableFile(cand)) return cand;
    }
    // npos + 1 wraps to 0, so without this stop the search would begin again at the front.
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail(n + ": executable file not found in $PATH", base::codes::kNotFound);
}

base::Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx) {
  SigpipeGuard no_sigpipe;
  Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
  if (spec.stdin_data) PK_TRY(MakePipe(in_r, in_w));
  PK_TRY(MakePipe(out_r, out_w));
  if (!spec.merge_stderr) PK_TRY(MakePipe(err_r, err_w));
  PK_TRY(MakePipe(wake_r, wake_w));

  ChildIo io{in_r.fd, out_w.fd, spec.merge_stderr ? -2 : err_w.fd};
  auto pid = Spawn(spec, io);
  if (!pid) return std::unexpected(pid.error());
  // The child's ends must go: while we held out_w or err_w, the output pipes would never reach
  // EOF, and while we held in_r, a write to a departed child would not fail.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  // pump reads until EAGAIN, so a blocking descriptor would hang it once the pipe is empty. The
  // child's ends stay blocking.
  SetNonBlocking(out_r.fd);
  if (err_r.fd >= 0) SetNonBlocking(err_r.fd);
  if (in_w.fd >= 0) SetNonBlocking(in_w.fd);
  SetNonBlocking(wake_r.fd);

  int wake_fd = wake_w.fd;
  auto reg = ctx.OnCancel([wake_fd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &c, 1);
  });

  ProcessResult res;
  std::string_view to_write = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (in_w.fd >= 0 && to_write.empty()) in_w.Close();

  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (spec.timeout) deadline = start + *spec.timeout;
  bool exited = false;
  int wstatus = 0;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char buf[65536];

  // Leaves exited true, so the wait after the main loop is skipped. If the leader was already
  // reaped, wstatus is kept and the leftovers get SIGKILL without a grace.
  auto end_group = [&] {
    bool reaped = false;
    if (exited) {
      ::kill(-*pid, SIGKILL);  // leftovers of a leader already reaped
      return;
    }
    KillProcessGroup(*pid, spec.kill_grace, &wstatus, &reaped);
    if (!reaped) ::waitpid(*pid, &wstatus, 0);
    exited = true;
  };

  for (;;) {
    pollfd fds[4];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.fd >= 0) { i_out = nfds; fds[nfds++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { i_err = nfds; fds[nfds++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { i_in = nfds; fds[nfds++] = {in_w.fd, POLLOUT, 0}; }
    int i_wake = nfds;
    fds[nfds++] = {wake_r.fd, POLLIN, 0};

    if (out_r.fd < 0 && err_r.fd < 0) break;
    if (!exited) {
      pid_t w = ::waitpid(*pid, &wstatus, WNOHANG);
      if (w == *pid) {
        exited = true;
        // Output of background grandchildren can keep the pipes open for
        // ever; give them a moment, then stop waiting.
        drain_until = std::chrono::steady_clock::now() + 250ms;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (drain_until && now >= *drain_until) break;
    // No polled descriptor reports the leader's exit, so this limit sets how late the waitpid
    // above can notice it.
    int wait_ms = exited ? 20 : 50;
    if (deadline) {
      if (now >= *deadline) {
        res.timed_out = true;
        end_group();
        break;
      }
      // The cast drops fractions of a millisecond; adding 1 keeps 0.4 ms left from becoming a poll
      // of 0 that spins. With 12.7 ms left and a limit of 50, poll waits 13.
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count()) + 1);
    }
    int rc = ::poll(fds, nfds, wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (fds[i_wake].revents) {
      res.cancelled = true;
      end_group();
      break;
    }
    // Empties one stream into Keep's capped copy, while total and the callback get every byte.
    // POLLHUP counts as readable because data can remain in the pipe after the writer has gone;
    // the stream ends when read returns 0 or fails.
    auto pump = [&](Fd& fd, int idx, std::string& keep, bool& trunc, size_t& total,
                    const std::function<void(std::string_view)>& cb) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n > 0) {
          std::string_view chunk(buf, static_cast<size_t>(n));
          total += chunk.size();
          Keep(keep, chunk, spec.max_output, trunc);
          if (cb) cb(chunk);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.Close();  // EOF or error
        return;
      }
    };
    pump(out_r, i_out, res.out, res.out_truncated, res.out_total, spec.on_stdout);
    pump(err_r, i_err, res.err, res.err_truncated, res.err_total, spec.on_stderr);
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A pipe may take only part: if 65536 of 100000 bytes go in, 34464 remain for the next pass.
      // A failure such as EPIPE closes stdin without failing the run.
      ssize_t n = ::write(in_w.fd, to_write.data(), to_write.size());
      if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.Close();
    }
  }
  if (!exited) {
    // Pipes closed; the leader is about to exit. Stay cancellable while waiting.
    for (;;) {
      pid_t w = ::waitpid(*pid, &wstatus, WNOHANG);
      if (w == *pid || (w < 0 && errno != EINTR)) break;
      if (ctx.Done()) {
        res.cancelled = true;
        end_group();
        break;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        res.timed_out = true;
        end_group();
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // What the command left running in its group ("server &") ends with it.
  if (spec.end_group_at_exit) KillProcessGroup(*pid, spec.kill_grace);
  // A timed-out program that dies of SIGTERM gives exit_code -1 and term_signal 15; one that
  // catches it and exits reports its own code, with timed_out set in both cases.
  res.exit_code = DecodeStatus(wstatus, &res.term_signal);
  return res;
}

// ---- Process ---------------------------------------------------------------

base::Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec, const Options& opts) {
  // Spawn reads only argv, env and cwd, so the spec's stdin_data, timeout, output limit and
  // callbacks have no effect here. The child's ends close with these locals; the released ones
  // pass to Process.
  Fd in_r, in_w, out_r, out_w, err_r, err_w, out_file, err_file;
  if (opts.pipe_stdin) PK_TRY(MakePipe(in_r, in_w));
  if (!opts.stdout_path.empty()) {
    int f = ::open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0) return FailErrno("open " + opts.stdout_path, errno);
    out_file = Fd(f);
  } else if (opts.pipe_stdout) {
    PK_TRY(MakePipe(out_r, out_w));
  }
  // With a stdout file and no stderr_path, stderr joins the file only if pipe_stderr is off or
  // merge_stderr is on; the defaults keep a separate pipe.
  bool merge = opts.merge_stderr || (!opts.stdout_path.empty() && opts.stderr_path.empty() && !opts.pipe_stderr);
  if (!merge) {
    if (!opts.stderr_path.empty()) {
      int f = ::open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (f < 0) return FailErrno("open " + opts.stderr_path, errno);
      err_file = Fd(f);
    } else if (opts.pipe_stderr) {
      PK_TRY(MakePipe(err_r, err_w));
    }
  }
  ChildIo io;
  io.in = in_r.fd;
  io.out = out_file.fd >= 0 ? out_file.fd : out_w.fd;
  io.err = merge ? -2 : (err_file.fd >= 0 ? err_file.fd : err_w.fd);
  auto pid = Spawn(spec, io);
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->in_ = in_w.Release();
  p->out_ = out_r.Release();
  p->err_ = err_r.Release();
  return p;
}

Process::~Process() {
  if (!status_ && pid_ > 0) Terminate(std::chrono::milliseconds(500));
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Folds both outcomes into one number: exit 2 is stored as 2, death by SIGTERM as -15. A set
// status_ also means pid_ has been reaped and must not be waited for again.
void Process::Reap(int wstatus) {
  int sig = 0;
  int code = DecodeStatus(wstatus, &sig);
  status_ = code >= 0 ? code : -sig;
}

base::Status Process::WriteStdin(std::string_view data, const Context& ctx) {
  SigpipeGuard no_sigpipe;
  if (in_ < 0) return Fail("write to process: stdin is closed", base::codes::kIo);
  while (!data.empty()) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    pollfd pfd{in_, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, 25);
    if (rc < 0 && errno != EINTR) return FailErrno("write to process", errno);
    if (rc <= 0) continue;
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailErrno("write to process", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Returns after a single read, so a message may arrive in pieces or several at once. At EOF read
// gives 0 and the result is ""; the descriptor stays open.
base::Result<std::string> Process::ReadSome(int fd, const Context& ctx) {
  if (fd < 0) return Fail("read from process: no such pipe", base::codes::kIo);
  char buf[65536];
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, 25);
    if (rc < 0 && errno != EINTR) return FailErrno("read from process", errno);
    if (rc <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailErrno("read from process", errno);
    }
    return std::string(buf, static_cast<size_t>(n));
  }
}

// The kernel hands out the exit status only once, so it must be stored through Reap here for a
// later Wait to return.
bool Process::Running() {
  if (status_) return false;
  int ws = 0;
  pid_t w = ::waitpid(pid_, &ws, WNOHANG);
  if (w == pid_) {
    Reap(ws);
    return false;
  }
  return w == 0;
}

// Polls rather than blocks so that a cancelled ctx is noticed. After a cancel the child is still
// ours, and Wait may be called again.
base::Result<int> Process::Wait(const Context& ctx) {
  while (!status_) {
    int ws = 0;
    pid_t w = ::waitpid(pid_, &ws, WNOHANG);
    if (w == pid_) {
      Reap(ws);
      break;
    }
    if (w < 0 && errno != EINTR) return FailErrno("wait for process", errno);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    std::this_thread::sleep_for(2ms);
  }
  return *status_;
}

void Process::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!status_) {
    int ws = 0;
    bool reaped = false;
    KillProcessGroup(pid_, grace, &ws, &reaped);
    // The blocking waitpid runs only when KillProcessGroup did not reap; ws is meaningless until
    // one of the two has.
    if (reaped || ::waitpid(pid_, &ws, 0) == pid_) Reap(ws);
  } else {
    // The leader is gone but its group may live on.
    ::kill(-pid_, SIGKILL);
  }
}

}  // namespace pelkaris::platform
