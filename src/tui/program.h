#pragma once
// The program loop of the terminal UI: a model that takes messages and
// returns commands, and a view drawn after each burst of messages.
//
// Threading: Init, Update and View run only on the loop's thread (the one
// that called Run), so a model needs no locks. Slow work goes into a
// command: a function run on a worker thread that returns one message,
// which the loop then hands to Update. The loop's own commands (Quit,
// Batch, Sequence, Tick, Println, ClearScreen, SetWindowTitle) carry their
// message directly and take no thread. Program::Send may be called from
// any thread.
//
//   struct Counter : tui::Model {
//     int n = 0;
//     tui::Cmd Update(const tui::Msg& msg) override {
//       if (auto* k = std::any_cast<tui::KeyMsg>(&msg); k && k->Name() == "ctrl+c") return tui::Quit();
//       if (std::any_cast<tui::KeyMsg>(&msg)) ++n;
//       return {};
//     }
//     std::string View() const override { return std::to_string(n); }
//   };
//   Counter c;
//   tui::Program(c, {}).Run();
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tui/keys.h"

namespace pelkaris::tui {

using Msg = std::any;
using TimePoint = std::chrono::steady_clock::time_point;

class Cmd {
 public:
  Cmd() = default;
  // Work for a worker thread; its message goes to Update.
  explicit Cmd(std::function<Msg()> work) : work_(std::move(work)) {}
  // A message delivered without a thread.
  static Cmd Message(Msg m);

  bool empty() const { return !work_ && !has_message_; }
  explicit operator bool() const { return !empty(); }

 private:
  friend class Program;
  std::function<Msg()> work_;
  bool has_message_ = false;
  Msg message_;
};

struct WindowSizeMsg {
  int width = 80;
  int height = 24;
  // The terminal pushed rows of the live area into its scrollback (a
  // shrink below the last frame): they stand there until reprinted.
  bool rows_lost = false;
};

Cmd Quit();
// The commands run at once, each message delivered as it comes.
Cmd Batch(std::vector<Cmd> cmds);
// The commands that are not empty, in one batch; none or one as it is.
Cmd BatchOf(std::vector<Cmd> cmds);
// The commands run one after another; each message is delivered before the
// next command starts.
Cmd Sequence(std::vector<Cmd> cmds);
// After `delay` on the program's clock, fn(now) is delivered. One shot: a
// model that wants a steady beat returns a new Tick from its handler.
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg(TimePoint)> fn);
// Lines printed once into the scrollback above the live area (inline only).
Cmd Println(std::string text);
Cmd ClearScreen();
// The screen and then the terminal's scrollback (inline only): for a full
// reprint that must not leave the old copy above it.
Cmd ClearScreenAndScrollback();
// The window title, stripped of controls and cut to 200 bytes.
Cmd SetWindowTitle(std::string title);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
  // The program is ending (its last frame is drawn): end what commands
  // still running wait on. The program then waits for them a while.
  virtual void Stop() {}
};

// Time as the loop sees it, for ticks; tests pass a clock they move.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual TimePoint Now() const = 0;
};

struct ProgramOptions {
  bool alt_screen = false;
  int in_fd = 0;
  int out_fd = 1;
  bool bracketed_paste = true;
  bool focus_reports = false;
  // Drop keys typed before the program started (a decision prompt must not
  // take a keystroke meant for something else).
  bool flush_typeahead = false;
  // Ask the terminal for its background and set the render environment
  // (colour depth from the environment) before the first frame.
  bool detect_background = false;
  // Size used when the input is not a terminal (tests over pipes).
  int width = 80;
  int height = 24;
  std::shared_ptr<LoopClock> clock;  // the steady clock when null
};

class Program {
 public:
  Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a Quit command or Kill; the terminal is restored before it
  // returns, also on failure. Input that is not a terminal is read as it
  // is, without raw mode (for tests).
  base::Status Run();
  // Thread-safe: delivers msg to Update on the loop.
  void Send(Msg msg);
  // Thread-safe: ends Run after the current message.
  void Kill();
  // Frames written so far (for tests that wait for a redraw).
  int frames() const { return frames_.load(); }

 private:
  struct Shared;
  // What one Run holds: the terminal and its enter and leave sequences,
  // the renderer, the key decoder, the timers and the messages to deliver.
  struct Loop;
  void Dispatch(Cmd cmd);
  // The steps of Run, in their order.
  base::Status EnterTerminal(Loop& l);
  void DeliverWaiting(Loop& l);
  bool HandleInternal(Loop& l, Msg& m);
  bool FireTimers(Loop& l);
  int DrawIfDue(Loop& l);
  int WaitTimeout(const Loop& l, int frame_wait) const;
  bool WaitForInput(Loop& l, int timeout);
  void Leave(Loop& l);

  Model& model_;
  ProgramOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::atomic<int> frames_{0};
};

}  // namespace pelkaris::tui
