#include "shell/jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/secrets.h"
#include "base/strings.h"
#if __has_include("config/home_paths.h")
#include "config/home_paths.h"
#define PELKARIS_SHELL_HAS_CONFIG 1
#endif

namespace pelkaris::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t LogCapWriter::Write(std::string_view data) {
  if (budget_ == 0 || fd_ < 0) return data.size();
  std::string_view part = data.substr(0, static_cast<size_t>(std::min<uint64_t>(budget_, data.size())));
  while (!part.empty()) {
    ssize_t n = ::write(fd_, part.data(), part.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      budget_ = 0;
      break;
    }
    budget_ -= static_cast<uint64_t>(n);
    part.remove_prefix(static_cast<size_t>(n));
  }
  return data.size();
}

// ---- job -------------------------------------------------------------------

ShellJob::ShellJob(std::string id, std::string command, std::string folder)
    : id_(std::move(id)), command_(std::move(command)), folder_(std::move(folder)) {}

JobSnapshot ShellJob::Snapshot() const {
  JobSnapshot s;
  {
    std::lock_guard lk(mu_);
    s.running = !ended_;
    s.exit_code = ended_ ? exit_code_ : 0;
    s.undone = undone_;
  }
  s.output = output_.Since(0).first;
  s.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  return s;
}

bool ShellJob::Wait(std::chrono::milliseconds d) const {
  std::unique_lock lk(end_mu_);
  if (d <= 0ms) return end_signal_;
  return end_cv_.wait_for(lk, d, [&] { return end_signal_; });
}

bool ShellJob::WaitOrDone(const base::Context& ctx, std::chrono::milliseconds d) const {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard g(end_mu_);
    end_cv_.notify_all();
  });
  std::unique_lock lk(end_mu_);
  if (d <= 0ms) return end_signal_;
  end_cv_.wait_for(lk, d, [&] { return end_signal_ || ctx.Done(); });
  return end_signal_;
}

std::string ShellJob::WaitError() const {
  std::lock_guard lk(mu_);
  return wait_error_;
}

bool ShellJob::BeginStop() {
  {
    std::lock_guard lk(mu_);
    if (ended_ || pid_ <= 0) return false;
    stop_requested_ = true;
  }
  // The job runs in its own process group: the kill reaches everything it
  // started, a server launched by the command included.
  ::kill(-pid_, SIGKILL);
  return true;
}

void ShellJob::Stop() {
  if (!BeginStop()) return;
  if (Wait(2s)) return;
  ::kill(-pid_, SIGKILL);
  std::unique_lock lk(end_mu_);
  end_cv_.wait(lk, [&] { return end_signal_; });
}

std::string ShellJob::FormatStatus(std::string_view note) const {
  JobSnapshot s = Snapshot();
  std::string out;
  if (!note.empty()) {
    out += note;
    out += "\n";
  }
  out += fmt::format("Job {} (pid {}): {}\nFolder: {}\n", id_, pid_, command_, folder_);
  if (s.running) {
    out += fmt::format("State: running for {} ms\n", s.elapsed.count());
    out += fmt::format(
        "Check it again with shell_id \"{}\"; stop it with shell_id \"{}\" and action \"stop\".\n", id_, id_);
  } else {
    out += fmt::format("State: ended with exit status {} after {} ms\n", s.exit_code, s.elapsed.count());
    if (!s.undone.empty()) out += s.undone + "\n";
  }
  out += "Output:\n";
  if (base::TrimSpace(s.output).empty())
    out += "(no output yet)";
  else
    out += s.output;
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

void ShellJob::MarkEnded(int exit_code, std::string wait_error) {
  std::lock_guard lk(mu_);
  ended_ = true;
  exit_code_ = exit_code;
  wait_error_ = std::move(wait_error);
}

// The waiter: pumps the combined output into the buffer and the log, reaps
// the process, closes the log, restores the guarded files, then signals the
// end. The job is over when its shell is, as a foreground command is: what
// it printed meanwhile is taken for a moment more, then what it left in its
// process group is ended (a daemon that left the group keeps the pipe only
// until it next writes to it).
void ShellJob::Run(std::unique_ptr<platform::Process> proc, int log_fd, FileRestorePoint guard) {
  LogCapWriter log(log_fd, kJobLogCap);
  // Every reader of the job's output (status, monitors, the run's events,
  // the session) reads the buffer: it is redacted as one stream, so a secret
  // printed in two writes is caught whole.
  base::SecretStream redact;
  int fd = proc->stdout_fd();
  char buf[65536];
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  while (fd >= 0) {
    if (!drain_until && !proc->Running()) drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, drain_until ? 20 : 100);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        output_.Write(redact.Feed(chunk));
        log.Write(chunk);
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;  // EOF or error
    }
  }
  output_.Write(redact.Finish());
  auto status = proc->Wait();
  // Leftovers of a leader already reaped.
  if (proc->pid() > 0) ::kill(-proc->pid(), SIGKILL);
  int code = -1;
  std::string why;
  if (status) {
    code = *status >= 0 ? *status : -1;  // ended by a signal: no exit status
  } else {
    why = status.error().message();
  }
  MarkEnded(code, std::move(why));
  if (log_fd >= 0) ::close(log_fd);
  proc.reset();
  std::string undone = guard.Restore().Note(folder_);
  {
    std::lock_guard lk(mu_);
    undone_ = std::move(undone);
  }
  {
    std::lock_guard lk(end_mu_);
    end_signal_ = true;
  }
  end_cv_.notify_all();
}

// ---- manager ---------------------------------------------------------------

std::string DefaultJobLogDir() {
#if PELKARIS_SHELL_HAS_CONFIG
  auto h = config::HomeDir();
  if (!h) return {};
  return config::NewHomePaths(*h).JobsDir;
#else
  std::string home;
  if (const char* v = std::getenv("PELKARIS_HOME"); v && *v) {
    home = v;
  } else {
    std::string user = base::HomeDir();
    if (user.empty()) return {};
    home = (fs::path(user) / ".pelkaris").string();
  }
  return (fs::path(home) / "jobs").string();
#endif
}

namespace {

// Whether a name is one OpenJobLog makes: "<yyyymmdd>-<hhmmss>-p<pid>-..."
// ending in ".log"; gives the pid.
bool IsJobLogName(std::string_view name, long* pid) {
  if (name.size() < 20 || !name.ends_with(".log")) return false;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (name[i] < '0' || name[i] > '9') return false;
  if (name[8] != '-' || name[15] != '-' || name[16] != 'p') return false;
  size_t end = name.find('-', 17);
  if (end == std::string_view::npos || end == 17) return false;
  long v = 0;
  for (size_t i = 17; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + (name[i] - '0');
    if (v > (1L << 31)) return false;
  }
  *pid = v;
  return true;
}

}  // namespace

void SweepJobLogs(const std::string& dir, std::chrono::seconds max_age, uint64_t max_total) {
  if (dir.empty()) return;
  struct Log {
    std::string path;
    std::time_t mtime;
    uint64_t size;
  };
  std::vector<Log> logs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    long pid = 0;
    const std::string name = it->path().filename().string();
    if (!IsJobLogName(name, &pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A log of a run still going (its job may be writing) stays; a pid
    // reused since only keeps a log a little longer.
    if (pid == ::getpid() || (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) ||
        (pid > 0 && errno == EPERM))
      continue;
    if (now - st.st_mtime > max_age.count()) {
      ::unlink(it->path().c_str());
      continue;
    }
    logs.push_back({it->path().string(), st.st_mtime, static_cast<uint64_t>(st.st_size)});
  }
  uint64_t total = 0;
  for (const auto& l : logs) total += l.size;
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) { return a.mtime < b.mtime; });
  for (const auto& l : logs) {
    if (total <= max_total) break;
    if (::unlink(l.path.c_str()) == 0) total -= l.size;
  }
}

bool KeepJobLogs() {
  const char* v = std::getenv("PELKARIS_KEEP_JOB_LOGS");
  return v && *v && std::string_view(v) != "0";
}

ShellJobManager::ShellJobManager(std::string log_dir) : log_dir_(std::move(log_dir)) {
  // Runs that ended without closing (a crash, a kill) left their logs.
  if (!KeepJobLogs()) {
    std::string dir(base::TrimSpace(log_dir_));
    if (dir.empty()) dir = DefaultJobLogDir();
    SweepJobLogs(dir, kJobLogMaxAge, kJobLogMaxTotal);
  }
}

ShellJobManager::~ShellJobManager() {
  std::vector<std::shared_ptr<ShellJob>> jobs = List();
  // All are told at once, then waited for: ending ten jobs takes as long as
  // ending one.
  for (auto& j : jobs) (void)j->BeginStop();
  for (auto& j : jobs) j->Stop();
  std::vector<std::thread> waiters;
  {
    std::lock_guard lk(mu_);
    waiters.swap(waiters_);
  }
  for (auto& t : waiters)
    if (t.joinable()) t.join();
  // The logs were this run's working output: they go with it.
  if (!KeepJobLogs())
    for (auto& j : jobs)
      if (!j->log_path().empty()) ::unlink(j->log_path().c_str());
}

std::string ShellJobManager::JobLogDir() const {
  std::string dir(base::TrimSpace(log_dir_));
  if (dir.empty()) dir = DefaultJobLogDir();
  if (dir.empty()) return {};
  if (!base::EnsureDir(dir, 0755)) return {};
  return dir;
}

std::pair<std::string, int> OpenJobLog(const std::string& dir, std::string_view job_id) {
  if (dir.empty()) return {"", -1};
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // Job numbers restart in every process, so the name also carries the pid,
  // and the file is created exclusively: two runs never share a log.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}-p{}-{}", stamp, ::getpid(), job_id);
    if (attempt > 0) name += fmt::format("-{}", attempt);
    std::string path = (fs::path(dir) / (name + ".log")).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST) break;
  }
  return {"", -1};
}

base::Result<std::shared_ptr<ShellJob>> ShellJobManager::StartIn(const BackendPtr& backend, const std::string& folder,
                                                                 const std::string& command,
                                                                 const std::vector<std::string>& env) {
  BackendPtr be = backend ? backend : Host();
  uint64_t n = ++counter_;
  auto job = std::make_shared<ShellJob>(fmt::format("job-{}", n), command, folder);

  auto [spec, guard] = be->Start(command);
  spec.cwd = folder;
  if (!env.empty()) spec.env = env;

  auto [log_path, log_fd] = OpenJobLog(JobLogDir(), job->id());
  platform::Process::Options opts;
  opts.pipe_stdin = false;
  opts.pipe_stdout = true;
  opts.merge_stderr = true;
  auto proc = platform::Process::Start(spec, opts);
  if (!proc) {
    if (log_fd >= 0) {
      ::close(log_fd);
      ::unlink(log_path.c_str());
    }
    return base::Fail(proc.error());
  }
  job->pid_ = (*proc)->pid();
  job->started_ = std::chrono::steady_clock::now();
  job->log_path_ = log_path;

  std::lock_guard lk(mu_);
  jobs_.emplace(n, job);
  waiters_.emplace_back([job, p = std::move(*proc), log_fd, g = std::move(guard)]() mutable {
    job->Run(std::move(p), log_fd, std::move(g));
  });
  return job;
}

std::shared_ptr<ShellJob> ShellJobManager::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const auto& [n, job] : jobs_)
    if (job->id() == id) return job;
  return nullptr;
}

std::vector<std::shared_ptr<ShellJob>> ShellJobManager::List() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ShellJob>> out;
  for (const auto& [n, job] : jobs_) out.push_back(job);
  return out;
}

// ---- long-running commands ------------------------------------------------

namespace {

// The word in an entry that marks a command able to detach itself.
constexpr std::string_view kDetachWord = "docker";

constexpr std::string_view kLongRunning[] = {
    "npm run dev",      "npm start",          "npm run start",         "npm run serve",     "yarn dev",
    "yarn start",       "pnpm dev",           "bun dev",               "pnpm start",        "bun run dev",
    "next dev",         "nuxt dev",           "ng serve",              "vue-cli-service serve",
    "webpack serve",    "webpack-dev-server", "python -m http.server", "python3 -m http.server",
    "flask run",        "manage.py runserver", "php artisan serve",    "php -s ",           "rails server",
    "rails s",          "docker compose up",  "docker-compose up",     "hugo server",       "jekyll serve",
    "mix phx.server",   "cargo watch",        "dotnet watch",          "air ",              "tail -f",
    "watchexec",        "live-server",
};
static_assert(std::size(kLongRunning) == 35);

std::string_view BaseName(std::string_view word) {
  size_t slash = word.find_last_of('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

bool IsLongRunningCommand(std::string_view command) {
  std::string text = base::ToLower(base::TrimSpace(command));
  if (text.empty()) return false;
  for (std::string_view entry : kLongRunning) {
    if (text.find(entry) == std::string::npos) continue;
    if (entry.find(kDetachWord) != std::string_view::npos)
      return text.find(" -d") == std::string::npos && text.find("--detach") == std::string::npos;
    return true;
  }
  auto words = base::Fields(text);
  if (words.empty()) return false;
  std::string_view first = BaseName(words[0]);
  for (std::string_view prog : {"air", "vite", "nodemon", "uvicorn", "gunicorn"})
    if (first == prog) return true;
  for (const auto& w : words)
    if (BaseName(w) == "vite") return true;
  return false;
}

}  // namespace pelkaris::shell
