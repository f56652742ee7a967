/*
 * Runs the program loop against a model that records its messages, and checks the renderer by the
 * bytes it returns. In the loop tests PipeProgram calls Run on a thread of its own with a pipe for
 * input and a file for output; the test types bytes or sends messages, and waits until the
 * recorder has seen the result. The recorder is declared before PipeProgram in these tests, so it
 * is destroyed after the thread has ended. The renderer tests need no thread: they call Frame
 * repeatedly, because what a frame writes depends on the one before it.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tui/fake_loop_clock.h"
#include "tui/renderer.h"

namespace pelkaris::tui {
namespace {

using FakeClock = testing::FakeLoopClock;

struct Note {
  std::string text;
};
// Carries no data. Tests send it to make the loop handle one more message.
struct Nudge {};

// Records what it receives; the test reads the record under the lock.
class Recorder : public Model {
 public:
  // Both hooks must be set before the program is built, since its thread starts at once and reads
  // them without a lock.
  std::function<Cmd()> on_init;
  std::function<Cmd(const std::string&)> on_key;

  Cmd Init() override { return on_init ? on_init() : Cmd(); }
  Cmd Update(const Msg& msg) override {
    // Held while on_key runs too, so a key hook must not call Seen or WaitFor on this recorder:
    // the mutex is not recursive.
    std::lock_guard lk(mu);
    // The pointer form of any_cast gives null for another type instead of throwing, so the types
    // can be tried in turn.
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      seen.push_back("key:" + k->Name());
      cv.notify_all();
      return on_key ? on_key(k->Name()) : Cmd();
    }
    if (auto* n = std::any_cast<Note>(&msg)) seen.push_back("note:" + n->text);
    if (auto* s = std::any_cast<WindowSizeMsg>(&msg)) seen.push_back("size:" + std::to_string(s->width));
    if (std::any_cast<Nudge>(&msg)) seen.push_back("nudge");
    cv.notify_all();
    return {};
  }
  std::string View() const override {
    ++views;
    return "live view";
  }

  // Searches the whole record, so an entry that arrived before the call counts and returns at
  // once. For the same reason it cannot wait for a second entry with the same text. After ten
  // seconds it gives up and returns false.
  bool WaitFor(const std::string& entry) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10),
                       [&] { return std::find(seen.begin(), seen.end(), entry) != seen.end(); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Mutable because View is const, and atomic because the test reads it without the lock while the
  // loop draws.
  mutable std::atomic<int> views{0};
};

// A program over a pipe for input and a file for output, run on a thread.
class PipeProgram {
 public:
  explicit PipeProgram(Model& m, std::shared_ptr<LoopClock> clock = nullptr) {
    EXPECT_EQ(::pipe(in_), 0);
    // The process id and the counter keep the names apart between test processes running side by
    // side and between programs within one process.
    out_path_ = ::testing::TempDir() + "/pk-tui-out-" + std::to_string(::getpid()) + "-" + std::to_string(count_++);
    out_fd_ = ::open(out_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ProgramOptions o;
    o.in_fd = in_[0];
    o.out_fd = out_fd_;
    o.width = 40;
    o.height = 10;
    o.clock = std::move(clock);
    program_ = std::make_unique<Program>(m, o);
    // Started in the constructor body, when all members exist: Run's result goes into status_,
    // which is declared after the thread.
    thread_ = std::thread([this] { status_ = program_->Run(); });
  }
  ~PipeProgram() {
    // Ends the loop for tests that never quit by themselves. The descriptors below are closed only
    // after the join, since the loop may use them until then.
    program_->Kill();
    if (thread_.joinable()) thread_.join();
    ::close(in_[0]);
    ::close(in_[1]);
    ::close(out_fd_);
    ::unlink(out_path_.c_str());
  }
  void Type(std::string_view bytes) { ASSERT_EQ(::write(in_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  Program& program() { return *program_; }
  base::Status Join() {
    // Only after the join may status_ be read, because the other thread writes it. A second call
    // would throw, as the thread is no longer joinable.
    thread_.join();
    return status_;
  }
  // Reads the file through a stream of its own. The content is complete once Run has returned, so
  // tests call this after Join.
  std::string Output() {
    std::ifstream f(out_path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static inline int count_ = 0;
  int in_[2]{-1, -1};
  int out_fd_ = -1;
  std::string out_path_;
  std::unique_ptr<Program> program_;
  std::thread thread_;
  base::Status status_;
};

TEST(Program, KeysReachUpdateAndQuitEndsRun) {
  Recorder m;
  m.on_key = [](const std::string& k) { return k == "ctrl+c" ? Quit() : Cmd(); };
  PipeProgram p(m);
  // One write holds three keys: the letter, ESC [ A for the up arrow, and byte 3 for ctrl+c. The
  // size message is recorded ahead of them.
  p.Type("a\x1b[A\x03");
  ASSERT_TRUE(p.Join());
  auto seen = m.Seen();
  EXPECT_EQ(seen, (std::vector<std::string>{"size:40", "key:a", "key:up", "key:ctrl+c"}));
  EXPECT_NE(p.Output().find("live view"), std::string::npos);
}

TEST(Program, ALoneEscapeIsTheEscKeyAfterATimeout) {
  Recorder m;
  PipeProgram p(m);
  // ESC might also begin a longer sequence. The pipe stays open and no further byte follows, so
  // only the passing of time can settle that it is a key.
  p.Type("\x1b");
  EXPECT_TRUE(m.WaitFor("key:esc"));
}

TEST(Program, CommandsRunOffTheLoopAndReturnOneMessage) {
  Recorder m;
  // Written on other threads without a lock. They are read after WaitFor has seen the worker's
  // message, which is sent after both writes.
  std::thread::id loop_thread, work_thread;
  m.on_init = [&] {
    loop_thread = std::this_thread::get_id();
    return Cmd([&]() -> Msg {
      work_thread = std::this_thread::get_id();
      return Note{"from worker"};
    });
  };
  PipeProgram p(m);
  ASSERT_TRUE(m.WaitFor("note:from worker"));
  EXPECT_NE(loop_thread, work_thread);
}

// Run returns only after the commands still running ended: one that waits
// on what the model's Stop ends, and one that simply takes its time. No
// worker outlives the model it may point at.
TEST(Program, RunWaitsForItsCommandsAfterStoppingTheModel) {
  struct Stoppable : Recorder {
    std::atomic<bool> stopped{false};
    // The first command below polls this flag, so Stop has to be called before Run waits for its
    // commands, or Run would never return.
    void Stop() override { stopped = true; }
  } m;
  std::atomic<int> finished{0};
  m.on_init = [&] {
    return Batch({Cmd([&]() -> Msg {
                    while (!m.stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    ++finished;
                    return {};
                  }),
                  Cmd([&]() -> Msg {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    ++finished;
                    return {};
                  })});
  };
  m.on_key = [](const std::string& k) { return k == "ctrl+c" ? Quit() : Cmd(); };
  PipeProgram p(m);
  p.Type("\x03");
  ASSERT_TRUE(p.Join());
  EXPECT_TRUE(m.stopped);
  // Both increments are in place once Join returns, so the 200 ms command was waited for and not
  // abandoned.
  EXPECT_EQ(finished, 2);
}

TEST(Program, SequenceKeepsOrderAndBatchDeliversAll) {
  Recorder m;
  m.on_init = [] {
    // The first step sleeps for 30 ms, so if the two ran side by side the second message would
    // overtake it.
    return Batch({Sequence({Cmd([]() -> Msg {
                              std::this_thread::sleep_for(std::chrono::milliseconds(30));
                              return Note{"first"};
                            }),
                            Cmd([]() -> Msg { return Note{"second"}; })}),
                  Cmd([]() -> Msg { return Note{"batched"}; })});
  };
  PipeProgram p(m);
  ASSERT_TRUE(m.WaitFor("note:second"));
  ASSERT_TRUE(m.WaitFor("note:batched"));
  auto seen = m.Seen();
  auto first = std::find(seen.begin(), seen.end(), "note:first");
  auto second = std::find(seen.begin(), seen.end(), "note:second");
  // Fails as well if "first" never arrived, because the end iterator is not before the second
  // entry.
  EXPECT_LT(first, second);
}

TEST(Program, TicksFollowTheInjectedClock) {
  auto clock = std::make_shared<FakeClock>();
  Recorder m;
  m.on_init = [] { return Tick(std::chrono::seconds(5), [](TimePoint) -> Msg { return Note{"tick"}; }); };
  PipeProgram p(m, clock);
  ASSERT_TRUE(m.WaitFor("size:40"));  // Init has run: the tick is armed at time 0
  p.program().Send(Nudge{});
  ASSERT_TRUE(m.WaitFor("nudge"));
  clock->Advance(std::chrono::seconds(4));
  p.program().Send(Nudge{});
  // A fixed pause, because WaitFor would be satisfied at once by the earlier nudge. It gives the
  // loop time to deliver a tick that came too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto seen = m.Seen();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "note:tick"), seen.end());  // 4 s of 5: not yet
  // 4 + 1 seconds reach the 5 the tick was armed for; the nudge makes the loop look at the clock
  // again.
  clock->Advance(std::chrono::seconds(1));
  p.program().Send(Nudge{});
  EXPECT_TRUE(m.WaitFor("note:tick"));
}

TEST(Program, AnIdleLoopNeitherWakesNorDraws) {
  Recorder m;
  PipeProgram p(m);
  p.program().Send(Nudge{});
  ASSERT_TRUE(m.WaitFor("nudge"));
  // Lets the frames from the start and from the nudge finish, so that the count taken next is a
  // stable base.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int drawn = m.views.load();
  // Longer than any wake-up the loop once took for itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(m.views.load(), drawn);
  p.program().Send(Nudge{});
  // Polls the counter, since the record already holds a nudge and says nothing about drawing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.views.load() == drawn && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.views.load(), drawn + 1) << "a message draws one frame";
}

TEST(Program, PrintTitleAndQuitAreWrittenInOrder) {
  Recorder m;
  m.on_init = [] {
    // The literal is split after \x07 because a following b would be read as another hex digit.
    // The bell and the inner title sequence are dropped from the title, which leaves "ab c".
    return Sequence({Println("above the live area"), SetWindowTitle("a\x07" "b\x1b]0;x\x07 c"), Quit()});
  };
  PipeProgram p(m);
  ASSERT_TRUE(p.Join());
  std::string out = p.Output();
  auto printed = out.find("above the live area");
  // The last drawing counts: the live area may appear before the printed line, but it must be
  // drawn again below it.
  auto live = out.rfind("live view");
  ASSERT_NE(printed, std::string::npos);
  EXPECT_LT(printed, live);
  EXPECT_NE(out.find("\x1b]2;ab c\x1b\\"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]0;"), std::string::npos);
}

TEST(Renderer, RedrawsOnlyChangedRows) {
  Renderer r(false, 20, 10);
  std::string first = r.Frame("one\ntwo\nthree");
  EXPECT_NE(first.find("one"), std::string::npos);
  EXPECT_EQ(r.Frame("one\ntwo\nthree"), "");  // nothing changed: nothing written
  std::string second = r.Frame("one\nTWO\nthree");
  EXPECT_EQ(second.find("one"), std::string::npos);
  EXPECT_EQ(second.find("three"), std::string::npos);
  // The cursor rests on the last of the three rows, so the top is two rows up.
  EXPECT_NE(second.find("\r\x1b[2A"), std::string::npos);  // back to the top of the live area
  EXPECT_NE(second.find("TWO\x1b[K"), std::string::npos);
}

TEST(Renderer, PrintedLinesGoAboveOnceAndTheLiveAreaStaysBelow) {
  Renderer r(false, 20, 10);
  r.Frame("live");
  // Printed text is held back until the next frame. That frame writes it although the live area
  // has not changed, and the one after it is empty again.
  r.Print("done 1\ndone 2");
  std::string f = r.Frame("live");
  auto d1 = f.find("done 1"), d2 = f.find("done 2"), live = f.find("live");
  ASSERT_NE(d1, std::string::npos);
  EXPECT_LT(d1, d2);
  EXPECT_LT(d2, live);
  EXPECT_EQ(r.Frame("live"), "");
}

TEST(Renderer, ClipsRowsAndKeepsTheLiveAreaShorterThanTheScreen) {
  Renderer r(false, 5, 3);
  std::string f = r.Frame("abcdefgh\n日本語\nx\ny\nz");
  EXPECT_EQ(f.find("abcde"), std::string::npos);  // the first rows fall off: 2 rows fit
  // Before the last row everything from the cursor down is erased, which removes what is left of a
  // taller earlier frame.
  EXPECT_NE(f.find("y\x1b[K\r\n\r\x1b[Jz"), std::string::npos);
  EXPECT_EQ(ClipToCells("abcdefgh", 5), "abcde");
  // Each of these characters takes 2 cells. Two make 4 and a third would make 6, so the result
  // stays one cell short and no character is split.
  EXPECT_EQ(ClipToCells("日本語", 5), "日本");
  // Escapes take no cells, and a styled text that is cut gets a reset so its style does not run on
  // into what follows.
  EXPECT_EQ(ClipToCells("\x1b[1mabcdef", 3), "\x1b[1mabc\x1b[0m");
}

TEST(Renderer, AFullRowIsNotErasedAfterItsLastCell) {
  // The cursor waits on the last column after a full row: an erase there
  // would take the last character.
  Renderer r(false, 5, 4);
  std::string f = r.Frame("abcde\nx");
  EXPECT_NE(f.find("abcde\r\n"), std::string::npos);
  std::string g = r.Frame("vwxyz\nx");
  EXPECT_NE(g.find("vwxyz"), std::string::npos);
  EXPECT_EQ(g.find("vwxyz\x1b[K"), std::string::npos);
}

TEST(Renderer, ResizeMovesUpOverTheRowsTheTerminalRewrapped) {
  Renderer r(false, 20, 10);
  r.Frame(std::string(20, 'a') + "\n" + std::string(20, 'b') + "\nlast");
  // The move back up has to follow the new width, because the terminal has already re-wrapped the
  // old rows by the time of the next frame.
  r.Resize(10, 10);
  std::string f = r.Frame(std::string(20, 'a') + "\n" + std::string(20, 'b') + "\nlast");
  // Two 20-cell rows re-wrapped at 10 columns are four rows above the cursor.
  EXPECT_NE(f.find("\r\x1b[4A"), std::string::npos);
  EXPECT_NE(f.find("\x1b[J"), std::string::npos);
}

TEST(Renderer, AfterInvalidateTheWholeAreaIsDrawnAtTheCursor) {
  Renderer r(false, 20, 10);
  r.Frame("a\nb\nc");
  r.Invalidate();  // e.g. the shell drew over the screen during a stop
  std::string f = r.Frame("a\nb\nc");
  EXPECT_EQ(f.find("\x1b[2A"), std::string::npos);  // no move up over rows that may be gone
  EXPECT_NE(f.find("a\x1b[K\r\nb\x1b[K\r\n\r\x1b[Jc"), std::string::npos);
}

TEST(Renderer, AlternateScreenAddressesRows) {
  Renderer r(true, 20, 5);
  // On the alternate screen printed lines are dropped; the frame below holds no trace of them.
  r.Print("ignored");
  std::string f = r.Frame("a\nb");
  EXPECT_NE(f.find("\x1b[1;1Ha"), std::string::npos);
  EXPECT_EQ(f.find("ignored"), std::string::npos);
  std::string g = r.Frame("a\nc");
  // Rows have absolute addresses counted from 1, so the unchanged first row is not visited at all.
  EXPECT_EQ(g.find("\x1b[1;1H"), std::string::npos);
  EXPECT_NE(g.find("\x1b[2;1Hc\x1b[K"), std::string::npos);
  EXPECT_EQ(r.Finish(), "");
}

}  // namespace
}  // namespace pelkaris::tui
