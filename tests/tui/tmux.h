#pragma once
// A private tmux server running one command in a pane of a given size, for
// driving the terminal programs as a user would. Each session has its own
// socket and empty configuration, and its server is killed on destruction.
// Waits poll the captured screen with a deadline; a screen must match twice
// in a row, so a frame caught half-drawn does not count.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace pelkaris::tui::testing {

class Tmux {
 public:
  Tmux(int width, int height, const std::string& shell_command, const std::vector<std::string>& env = {}) {
    static std::atomic<int> counter{0};
    socket_ = "pk-tui-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", "t",
                                     "-x", std::to_string(width), "-y", std::to_string(height)};
    for (const auto& e : env) {
      argv.push_back("-e");
      argv.push_back(e);
    }
    argv.push_back(shell_command);
    ok_ = Run(argv);
    // Short escape time so a typed Esc reaches the program quickly.
    Run({"tmux", "-L", socket_, "set-option", "-g", "escape-time", "10"});
  }
  ~Tmux() { Run({"tmux", "-L", socket_, "kill-server"}); }

  bool ok() const { return ok_; }
  const std::string& socket() const { return socket_; }

  bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    platform::ProcessSpec spec;
    spec.argv = argv;
    spec.timeout = std::chrono::seconds(10);
    auto r = platform::RunProcess(spec);
    if (!r) return false;
    if (out) *out = r->out;
    return r->exit_code == 0;
  }

  std::string Capture(bool escapes = false, bool history = false) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "capture-pane", "-p", "-t", "t"};
    if (escapes) argv.push_back("-e");
    if (history) {
      argv.push_back("-S");
      argv.push_back("-");
    }
    std::string out;
    Run(argv, &out);
    return out;
  }

  // Polls until pred holds on two captures in a row, or the deadline.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(15), bool history = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int hits = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(Capture(false, history))) {
        if (++hits == 2) return true;
      } else {
        hits = 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last_ = Capture(false, history);
    return false;
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
  }
  // The screen when the last wait gave up (for failure messages).
  const std::string& last() const { return last_; }

  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "send-keys", "-t", "t"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Run(argv);
  }
  void Literal(const std::string& text) { Run({"tmux", "-L", socket_, "send-keys", "-t", "t", "-l", text}); }
  // Bytes given in hex ("1b", "5b", ...), sent as one key sequence: for
  // keys tmux has no name for, such as extended-key reports.
  void Hex(const std::vector<std::string>& bytes) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "send-keys", "-t", "t", "-H"};
    argv.insert(argv.end(), bytes.begin(), bytes.end());
    Run(argv);
  }
  // A real bracketed paste (tmux brackets it only when the program asked).
  void Paste(const std::string& text, const std::string& scratch_file) {
    std::ofstream(scratch_file, std::ios::binary) << text;
    Run({"tmux", "-L", socket_, "load-buffer", "-b", "p", scratch_file});
    Run({"tmux", "-L", socket_, "paste-buffer", "-p", "-r", "-b", "p", "-t", "t"});
  }
  void Resize(int width, int height) {
    Run({"tmux", "-L", socket_, "resize-window", "-t", "t", "-x", std::to_string(width), "-y",
         std::to_string(height)});
  }

 private:
  std::string socket_;
  bool ok_ = false;
  std::string last_;
};

}  // namespace pelkaris::tui::testing
