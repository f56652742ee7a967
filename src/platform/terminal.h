#pragma once
// The controlling terminal in raw mode. While a RawTerminal is alive the
// terminal delivers every key byte as it is typed (no echo, no line editing,
// ctrl+c and ctrl+z as bytes) and output is not post-processed, so writers
// end lines with "\r\n". The saved mode, and the sequence that undoes the
// modes an interactive program switched on, are put back on every way out:
// the destructor, exit(), an uncaught exception, the ending signals (INT,
// TERM, HUP, QUIT) and the crash signals (SEGV, BUS, FPE, ILL, ABRT), which
// then take their default action. A stop signal from outside restores too,
// and a continue re-enters raw mode when the process is in the foreground.
//
// Only one RawTerminal exists at a time (the signal handlers share one
// record); Enter fails while another is active.
//
//   auto term = platform::RawTerminal::Enter(0, 1);
//   (*term)->SetRestoreSequence("\x1b[?2004l\x1b[?25h");
//   ... poll (*term)->ResizeFd() beside the input; DrainResize() on wake ...
//   (*term)->Restore();   // or let it go out of scope
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::platform {

struct TerminalSize {
  int cols = 80;
  int rows = 24;
};

bool IsTerminal(int fd);
// The window size of the terminal on fd; 80x24 for anything it cannot tell
// (not a terminal, or a size of zero).
TerminalSize QueryTerminalSize(int fd);

class RawTerminal {
 public:
  // Saves the mode of in_fd, switches it to raw and installs the handlers.
  // restore_sequence is written to out_fd before the mode is put back.
  static base::Result<std::unique_ptr<RawTerminal>> Enter(int in_fd, int out_fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // What a restore writes before the saved mode comes back (at most 480
  // bytes; longer text is cut). Safe to call at any time from the loop.
  void SetRestoreSequence(std::string_view seq);
  // What is written again after a stop and continue (the modes to re-enable).
  void SetResumeSequence(std::string_view seq);
  // Writes the restore sequence and puts the saved mode back; idempotent.
  // Handlers stay installed until destruction, so a later signal still
  // finds the terminal sound.
  void Restore();
  // Raw mode again after Restore (for example after a child used the
  // terminal), with the resume sequence written.
  base::Status Reenter();

  // Readable after the window changed size or the process continued after
  // a stop (a redraw is due either way). DrainResize empties it and tells
  // whether anything was pending.
  int ResizeFd() const;
  bool DrainResize();
  // True once after the process continued from a stop: what was on the
  // screen may be gone (the shell drew over it), so the next frame is drawn
  // afresh at the cursor.
  bool TakeContinued();
  // True once after a stop the kernel dropped (an orphaned process group,
  // as when the program is a window's own command): only the restore text
  // was written, so the screen is as it was, one row lower down.
  bool TakeDroppedStop();
  // What ctrl+z does in a cooked terminal, which raw mode turns into a key:
  // the terminal restored and the process group stopped, as an outside
  // SIGTSTP does; raw mode and the modes come back on continue.
  void Suspend();

  int InFd() const { return in_fd_; }
  int OutFd() const { return out_fd_; }

 private:
  RawTerminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_;
  int out_fd_;
};

// An ending signal (SIGTERM, SIGHUP, an outside SIGINT or SIGQUIT) that
// arrived while a RawTerminal was active, or 0. The program's loop takes it
// as a quit: the turn and its children are stopped and the session saved,
// then FinishEnding re-raises it. A second signal, or the end of a grace of
// kEndingGraceMs, re-raises at once.
inline constexpr long kEndingGraceMs = 2000;
// Whether a loop is there to take an ending signal; without one the signal
// restores the terminal and ends the process at once.
void ListenForEnding(bool on);
int EndingSignal();
// The terminal hung up (its read failed) before the hang-up signal came:
// the ending runs as for SIGHUP, with its grace, and that signal, when it
// comes, is part of the same ending.
void EndAsHangUp();
// Re-raises the ending signal, if one arrived, with its default action.
void FinishEnding();

}  // namespace pelkaris::platform
