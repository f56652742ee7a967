// The chat under the real program loop with a clock the test moves: the
// timers the model arms go through the loop's own clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "chat/model.h"
#include "chat/start.h"
#include "tui/fake_loop_clock.h"
#include "tui/program.h"

namespace pelkaris::chat {
namespace {

using testing::FakeLoopClock;

// Runs a closure on the loop's thread, where the model may be read.
struct Probe {
  std::function<void(ChatModel&)> fn;
};

// Forwards to the chat; probes run on the loop.
class Host : public tui::Model {
 public:
  explicit Host(ChatModel& chat) : chat_(chat) {}
  tui::Cmd Init() override { return chat_.Init(); }
  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* p = std::any_cast<Probe>(&msg)) {
      p->fn(chat_);
      return {};
    }
    return chat_.Update(msg);
  }
  std::string View() const override { return chat_.View(); }

 private:
  ChatModel& chat_;
};

class ChatProgram : public ::testing::Test {
 protected:
  void Start(ChatLaunch launch = {}) {
    chat_ = NewChatModel(std::move(launch));
    host_ = std::make_unique<Host>(*chat_);
    ASSERT_EQ(::pipe(in_), 0);
    out_path_ = ::testing::TempDir() + "/pk-chat-out-" + std::to_string(::getpid());
    out_fd_ = ::open(out_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    tui::ProgramOptions o;
    o.in_fd = in_[0];
    o.out_fd = out_fd_;
    o.width = 60;
    o.height = 20;
    o.clock = clock_;
    program_ = std::make_unique<tui::Program>(*host_, o);
    thread_ = std::thread([this] { status_ = program_->Run(); });
  }
  void TearDown() override {
    if (program_) program_->Kill();
    if (thread_.joinable()) thread_.join();
    if (in_[0] >= 0) ::close(in_[0]), ::close(in_[1]);
    if (out_fd_ >= 0) ::close(out_fd_), ::unlink(out_path_.c_str());
  }
  // Runs fn on the loop and waits for it.
  template <class T>
  T OnLoop(std::function<T(ChatModel&)> fn) {
    std::promise<T> p;
    auto fut = p.get_future();
    program_->Send(Probe{[&](ChatModel& m) { p.set_value(fn(m)); }});
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return fut.get();
  }
  // Lets the loop fire what is due at the clock's time.
  void Settle() {
    OnLoop<int>([](ChatModel&) { return 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    OnLoop<int>([](ChatModel&) { return 0; });
  }
  std::string Output() {
    std::ifstream f(out_path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static size_t Count(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::unique_ptr<ChatModel> chat_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<tui::Program> program_;
  std::thread thread_;
  base::Status status_;
  int in_[2]{-1, -1};
  int out_fd_ = -1;
  std::string out_path_;
};

TEST_F(ChatProgram, AWidthChangeReprintsOnceTwoHundredFiftyMillisecondsAfterTheLast) {
  Start();
  Settle();
  program_->Send(NoticeMsg{"printed before the resize"});
  Settle();
  program_->Send(tui::WindowSizeMsg{50, 20});
  Settle();  // the timer is armed when the loop takes the message
  clock_->Advance(std::chrono::milliseconds(200));
  program_->Send(tui::WindowSizeMsg{45, 20});  // a newer change restarts the wait
  Settle();
  clock_->Advance(std::chrono::milliseconds(200));
  Settle();
  EXPECT_EQ(Count(Output(), "\x1b[3J"), 0u);
  clock_->Advance(std::chrono::milliseconds(49));
  Settle();
  EXPECT_EQ(Count(Output(), "\x1b[3J"), 0u);
  clock_->Advance(std::chrono::milliseconds(1));
  Settle();
  EXPECT_EQ(Count(Output(), "\x1b[3J"), 1u);
  clock_->Advance(std::chrono::seconds(2));
  Settle();
  EXPECT_EQ(Count(Output(), "\x1b[3J"), 1u);
  EXPECT_EQ(Count(Output(), "printed before the resize"), 2u);  // once, then once in the reprint
}

TEST_F(ChatProgram, TheSpinnerAdvancesEveryEightyMillisecondsOnlyWhileBusy) {
  Start();
  Settle();
  EXPECT_FALSE(OnLoop<bool>([](ChatModel& m) { return m.spinner.running; })) << "idle: no beat is set";
  OnLoop<int>([](ChatModel& m) { return m.busy = true; });
  // The beat starts with the next message the chat handles.
  program_->Send(PlaceholderResetMsg{});
  Settle();
  int before = OnLoop<int>([](ChatModel& m) { return m.spinner.frame; });
  clock_->Advance(std::chrono::milliseconds(79));
  Settle();
  EXPECT_EQ(OnLoop<int>([](ChatModel& m) { return m.spinner.frame; }), before);
  clock_->Advance(std::chrono::milliseconds(1));
  Settle();
  EXPECT_EQ(OnLoop<int>([](ChatModel& m) { return m.spinner.frame; }), before + 1);
  OnLoop<int>([](ChatModel& m) { return m.busy = false; });
  clock_->Advance(std::chrono::milliseconds(80));
  Settle();
  EXPECT_EQ(OnLoop<int>([](ChatModel& m) { return m.spinner.frame; }), before + 1);
  EXPECT_FALSE(OnLoop<bool>([](ChatModel& m) { return m.spinner.running; })) << "the beat lapsed";
  clock_->Advance(std::chrono::milliseconds(800));
  Settle();
  EXPECT_EQ(OnLoop<int>([](ChatModel& m) { return m.spinner.frame; }), before + 1);
}

}  // namespace
}  // namespace pelkaris::chat
