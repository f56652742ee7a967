#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/terminal.h"
#include "tui/renderer.h"
#include "tui/style.h"

namespace pelkaris::tui {
namespace {

// The shortest time between two frames drawn for messages from other threads.
constexpr std::chrono::milliseconds kMinFrameGap{16};
// Typed characters read at once in a run this long are one key.
constexpr size_t kTypedRun = 8;
// How long the program waits at its end for commands still running.
constexpr std::chrono::milliseconds kWorkerWait{2000};

struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct TickRequest {
  std::chrono::milliseconds delay{0};
  std::function<Msg(TimePoint)> fn;
};
struct PrintMsg {
  std::string text;
};
struct ClearMsg {
  bool scrollback = false;
};
struct TitleMsg {
  std::string title;
};

class SteadyLoopClock : public LoopClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

base::Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::FailErrno("write to terminal", errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

struct Program::Shared {
  std::mutex mu;
  std::deque<Msg> queue;
  // Command workers still running: the program waits for them (a while)
  // before it returns, so none outlives the model or what it points at.
  std::condition_variable workers_done;
  int workers = 0;
  int wake_r = -1;
  int wake_w = -1;
  std::atomic<bool> killed{false};

  Shared() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r = fds[0];
      wake_w = fds[1];
    }
  }
  ~Shared() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }
  template <class F>
  static void Spawn(const std::shared_ptr<Shared>& shared, F work) {
    {
      std::lock_guard lk(shared->mu);
      ++shared->workers;
    }
    std::thread([shared, work = std::move(work)]() mutable {
      work();
      std::lock_guard lk(shared->mu);
      if (--shared->workers == 0) shared->workers_done.notify_all();
    }).detach();
  }
  // False when some are still running at the deadline.
  bool WaitForWorkers(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return workers_done.wait_for(lk, limit, [this] { return workers == 0; });
  }
  void Push(Msg m) {
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(m));
    }
    Wake();
  }
  void Wake() {
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_w, &c, 1);
  }
};

Cmd Cmd::Message(Msg m) {
  Cmd c;
  c.has_message_ = true;
  c.message_ = std::move(m);
  return c;
}

Cmd Quit() { return Cmd::Message(QuitMsg{}); }
Cmd Batch(std::vector<Cmd> cmds) { return Cmd::Message(BatchMsg{std::move(cmds)}); }
Cmd BatchOf(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return c.empty(); });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return Batch(std::move(cmds));
}
Cmd Sequence(std::vector<Cmd> cmds) { return Cmd::Message(SequenceMsg{std::move(cmds)}); }
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg(TimePoint)> fn) {
  return Cmd::Message(TickRequest{delay, std::move(fn)});
}
Cmd Println(std::string text) { return Cmd::Message(PrintMsg{std::move(text)}); }
Cmd ClearScreen() { return Cmd::Message(ClearMsg{}); }
Cmd ClearScreenAndScrollback() { return Cmd::Message(ClearMsg{true}); }
Cmd SetWindowTitle(std::string title) {
  // A BEL or ESC in the title would end the sequence early and let the rest
  // act as commands to the terminal.
  std::string clean = base::StripTerminalControls(base::utf8::Sanitize(title));
  clean = base::ReplaceAll(clean, "\n", " ");
  clean = base::ReplaceAll(clean, "\t", " ");
  return Cmd::Message(TitleMsg{std::string(base::utf8::CutAt(clean, 200))});
}

Program::Program(Model& model, ProgramOptions options)
    : model_(model), opts_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (!opts_.clock) opts_.clock = std::make_shared<SteadyLoopClock>();
}

Program::~Program() = default;

void Program::Send(Msg msg) { shared_->Push(std::move(msg)); }

void Program::Kill() {
  shared_->killed = true;
  shared_->Wake();
}

void Program::Dispatch(Cmd cmd) {
  if (cmd.empty()) return;
  if (cmd.has_message_) {
    shared_->Push(std::move(cmd.message_));
    return;
  }
  // The worker holds the queue, not the program: a command still running
  // when the program ends delivers into a queue nobody reads.
  Shared::Spawn(shared_, [shared = shared_.get(), work = std::move(cmd.work_)] {
    Msg m = work();
    if (m.has_value()) shared->Push(std::move(m));
  });
}

struct Program::Loop {
  struct Timer {
    TimePoint at;
    std::function<Msg(TimePoint)> fn;
  };
  bool tty = false;
  std::unique_ptr<platform::RawTerminal> term;
  std::string enter, restore;
  std::optional<Renderer> renderer;
  KeyDecoder decoder;
  std::vector<Msg> incoming;  // decoded input not yet delivered
  std::vector<Timer> timers;
  std::deque<Msg> local;
  bool quit = false;
  bool input_open = true;
  base::Status result;
  std::chrono::steady_clock::time_point pending_since{};
  // Whether anything reached the model since the last frame: a wake-up that
  // brought nothing (a timer not due yet, a stray byte) draws nothing.
  bool changed = true;
  // Messages from other threads (a streaming answer's deltas) draw at most
  // one frame per kMinFrameGap; input and resizes draw at once.
  bool urgent = true;
  std::chrono::steady_clock::time_point last_frame{};
};

base::Status Program::Run() {
  Loop l;
  PK_TRY(EnterTerminal(l));
  Dispatch(model_.Init());
  for (auto& m : l.incoming) l.local.push_back(std::move(m));
  l.incoming.clear();

  if (l.term) platform::ListenForEnding(true);
  while (!l.quit && !shared_->killed) {
    // Deliver everything that is waiting, then draw once.
    DeliverWaiting(l);
    if (l.quit) break;
    if (FireTimers(l)) continue;
    const int frame_wait = DrawIfDue(l);
    if (!l.result) break;
    if (!WaitForInput(l, WaitTimeout(l, frame_wait))) break;
  }
  if (l.term) platform::ListenForEnding(false);
  Leave(l);
  return l.result;
}

base::Status Program::EnterTerminal(Loop& l) {
  l.tty = platform::IsTerminal(opts_.in_fd);
  int width = opts_.width, height = opts_.height;
  if (l.tty) {
    PK_ASSIGN(l.term, platform::RawTerminal::Enter(opts_.in_fd, opts_.out_fd));
    auto size = platform::QueryTerminalSize(opts_.out_fd);
    width = size.cols;
    height = size.rows;
  }

  l.restore = "\x1b[?2026l";
  if (opts_.alt_screen) l.enter += "\x1b[?1049h";
  l.enter += "\x1b[?25l";
  if (opts_.bracketed_paste) {
    l.enter += "\x1b[?2004h";
    l.restore += "\x1b[?2004l";
  }
  if (opts_.focus_reports) {
    l.enter += "\x1b[?1004h";
    l.restore += "\x1b[?1004l";
  }
  l.restore += "\x1b[0m\x1b[?7h\x1b[?25h";
  if (opts_.alt_screen) l.restore += "\x1b[?1049l";
  if (l.term) {
    // A signal in the middle of an inline frame leaves the cursor in the
    // live area: go below it before the shell prints.
    l.term->SetRestoreSequence(l.restore + (opts_.alt_screen ? "" : "\r\n"));
    l.term->SetResumeSequence(l.enter);
  }

  if (l.term && opts_.flush_typeahead) ::tcflush(opts_.in_fd, TCIFLUSH);
  if (l.term && opts_.detect_background) {
    std::string leftover;
    RenderEnv env;
    env.profile = DetectColorProfile(platform::IsTerminal(opts_.out_fd));
    env.dark_background = DetectDarkBackground(opts_.in_fd, opts_.out_fd, 100, &leftover);
    SetRenderEnv(env);
    if (!opts_.flush_typeahead) l.decoder.Feed(leftover, l.incoming);
  }
  if (auto st = WriteAll(opts_.out_fd, l.enter); !st) return st;
  l.renderer.emplace(opts_.alt_screen, width, height);
  l.local.push_back(WindowSizeMsg{width, height});
  return {};
}

void Program::DeliverWaiting(Loop& l) {
  for (;;) {
    {
      std::lock_guard lk(shared_->mu);
      while (!shared_->queue.empty()) {
        l.local.push_back(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
      }
    }
    if (l.local.empty()) return;
    l.changed = true;
    while (!l.local.empty() && !l.quit) {
      Msg m = std::move(l.local.front());
      l.local.pop_front();
      if (HandleInternal(l, m)) continue;
      Dispatch(model_.Update(m));
    }
    if (l.quit) return;
  }
}

bool Program::HandleInternal(Loop& l, Msg& m) {
  if (std::any_cast<QuitMsg>(&m)) {
    l.quit = true;
    return true;
  }
  if (auto* b = std::any_cast<BatchMsg>(&m)) {
    for (auto& c : b->cmds) Dispatch(std::move(c));
    return true;
  }
  if (auto* s = std::any_cast<SequenceMsg>(&m)) {
    Shared::Spawn(shared_, [shared = shared_.get(), cmds = std::move(s->cmds)]() mutable {
      for (auto& c : cmds) {
        if (c.empty()) continue;
        if (c.has_message_) {
          shared->Push(std::move(c.message_));
        } else {
          Msg out = c.work_();
          if (out.has_value()) shared->Push(std::move(out));
        }
      }
    });
    return true;
  }
  if (auto* t = std::any_cast<TickRequest>(&m)) {
    l.timers.push_back(Loop::Timer{opts_.clock->Now() + t->delay, std::move(t->fn)});
    return true;
  }
  if (auto* p = std::any_cast<PrintMsg>(&m)) {
    l.renderer->Print(p->text);
    return true;
  }
  if (auto* c = std::any_cast<ClearMsg>(&m)) {
    l.renderer->ClearScreen(c->scrollback);
    return true;
  }
  if (auto* t = std::any_cast<TitleMsg>(&m)) {
    if (auto st = WriteAll(opts_.out_fd, "\x1b]2;" + t->title + "\x1b\\"); !st) l.result = st;
    return true;
  }
  return false;
}

bool Program::FireTimers(Loop& l) {
  TimePoint now = opts_.clock->Now();
  bool fired = false;
  for (size_t i = 0; i < l.timers.size();) {
    if (l.timers[i].at <= now) {
      Msg m = l.timers[i].fn(now);
      l.timers.erase(l.timers.begin() + static_cast<long>(i));
      if (m.has_value()) l.local.push_back(std::move(m));
      fired = true;
    } else {
      ++i;
    }
  }
  return fired;
}

// Draws when something changed and the frame gap allows; otherwise returns
// how long until it does (-1: nothing to wait for).
int Program::DrawIfDue(Loop& l) {
  int frame_wait = -1;
  if (l.changed && !l.urgent) {
    auto since = std::chrono::steady_clock::now() - l.last_frame;
    if (since < kMinFrameGap)
      frame_wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kMinFrameGap - since).count());
  }
  if (l.changed && frame_wait < 0) {
    l.changed = false;
    l.urgent = false;
    l.last_frame = std::chrono::steady_clock::now();
    std::string frame = l.renderer->Frame(model_.View());
    if (!frame.empty()) {
      if (auto st = WriteAll(opts_.out_fd, frame); !st) {
        l.result = st;
        return frame_wait;
      }
      frames_.fetch_add(1);
    }
  }
  return frame_wait;
}

// With no timer the loop sleeps until input, a resize or a Send; a timer's
// wait is capped so a test's hand-moved clock is seen.
int Program::WaitTimeout(const Loop& l, int frame_wait) const {
  int timeout = -1;
  if (!l.timers.empty()) {
    auto next = l.timers.front().at;
    for (const auto& t : l.timers) next = std::min(next, t.at);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - opts_.clock->Now()).count() + 1;
    timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }
  if (frame_wait >= 0) timeout = timeout < 0 ? frame_wait : std::min(timeout, frame_wait);
  if (l.decoder.Pending()) {
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - l.pending_since)
            .count();
    int left = static_cast<int>(std::max<long long>(0, kEscapeTimeoutMs - waited));
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  return timeout;
}

// Waits for input, a resize, a wake-up or the timeout, and queues what came.
// False ends the loop: a failed wait, an ending signal, a hung-up terminal.
bool Program::WaitForInput(Loop& l, int timeout) {
  pollfd fds[3];
  int nfds = 0;
  fds[nfds++] = pollfd{shared_->wake_r, POLLIN, 0};
  int in_index = -1, resize_index = -1;
  if (l.input_open) {
    in_index = nfds;
    fds[nfds++] = pollfd{opts_.in_fd, POLLIN, 0};
  }
  if (l.term) {
    resize_index = nfds;
    fds[nfds++] = pollfd{l.term->ResizeFd(), POLLIN, 0};
  }
  int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
  if (ready < 0) {
    if (errno == EINTR) return true;
    l.result = base::FailErrno("wait for terminal input", errno);
    return false;
  }
  if (fds[0].revents & POLLIN) {
    char buf[256];
    while (::read(shared_->wake_r, buf, sizeof buf) > 0) {
    }
  }
  // TERM, HUP or an outside INT: leave as a quit does (the model stops its
  // work on the way out); the caller saves, then the signal is re-raised.
  if (l.term && platform::EndingSignal() != 0) {
    l.quit = true;
    return false;
  }
  if (in_index >= 0 && (fds[in_index].revents & (POLLIN | POLLHUP | POLLERR))) {
    char buf[65536];
    ssize_t n = ::read(opts_.in_fd, buf, sizeof buf);
    if (n > 0) {
      l.decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), l.incoming);
      if (l.decoder.Pending()) l.pending_since = std::chrono::steady_clock::now();
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      l.input_open = false;
      if (l.tty) {
        // The terminal hung up; its SIGHUP may still be on the way. The
        // way out is the same: stop the work, save, die by the hang-up.
        if (l.term) {
          platform::EndAsHangUp();
          l.quit = true;
        }
        return false;
      }
    }
  } else if (ready == 0 && l.decoder.Pending()) {
    l.decoder.Flush(l.incoming);
  }
  if (!l.incoming.empty()) l.urgent = true;
  MergeTypedRuns(l.incoming, kTypedRun);
  for (auto& m : l.incoming) {
    if (auto* k = std::any_cast<KeyMsg>(&m); k && l.term && k->Name() == "ctrl+z") {
      l.term->Suspend();  // returns once continued; the resize wake-up repaints
      continue;
    }
    l.local.push_back(std::move(m));
  }
  l.incoming.clear();
  if (resize_index >= 0 && (fds[resize_index].revents & POLLIN) && l.term->DrainResize()) {
    if (l.term->TakeContinued()) {
      (void)l.term->TakeDroppedStop();
      l.renderer->Invalidate();
    } else if (l.term->TakeDroppedStop()) {
      l.renderer->CursorMovedDown();
    }
    auto size = platform::QueryTerminalSize(opts_.out_fd);
    bool lost = l.renderer->Resize(size.cols, size.rows);
    l.local.push_back(WindowSizeMsg{size.cols, size.rows, lost});
    l.changed = true;
    l.urgent = true;
  }
  return true;
}

// The last frame, the terminal as it was, and the workers given a while to end.
void Program::Leave(Loop& l) {
  if (l.quit || shared_->killed) {
    std::string frame = l.renderer->Frame(model_.View());
    frame += l.renderer->Finish();
    if (auto st = WriteAll(opts_.out_fd, frame); !st && l.result) l.result = st;
  }
  if (l.term) {
    l.term->SetRestoreSequence(l.restore);
    l.term->Restore();
  } else {
    (void)WriteAll(opts_.out_fd, l.restore);
  }
  // A worker blocked on something that never ends (an outside process
  // that hangs) is left behind after a while rather than holding the exit.
  model_.Stop();
  if (!shared_->WaitForWorkers(kWorkerWait)) base::LogInfo("program: leaving with commands still running");
}

}  // namespace pelkaris::tui
