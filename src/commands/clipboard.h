#pragma once
// Puts text on the system clipboard by feeding it to a clipboard program
// found on PATH: wl-copy under Wayland, else xclip or xsel under X. Those
// programs stay behind to serve the selection, so their output goes to
// /dev/null (a pipe kept open by the helper would never close) and the run
// has a time-out that ends its process group if the program hangs.
//
// A program is only a candidate while its display is set (WAYLAND_DISPLAY,
// DISPLAY): an installed wl-copy on an X desktop would otherwise fail every
// copy instead of letting xclip take it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelkaris::commands {

struct ClipboardCommand {
  std::string name;               // looked up on PATH
  std::vector<std::string> args;  // passed to it
  bool utf16 = false;             // feed UTF-16LE with a byte-order mark instead of UTF-8
  std::string display_env;        // the variable that must be set for it to work
};

// The candidates in the order they are tried.
std::vector<ClipboardCommand> ClipboardCommands();

// Error code when no candidate is usable.
inline constexpr std::string_view kNoClipboardProgramCode = "no_clipboard_program";
inline constexpr std::chrono::seconds kClipboardTimeout{5};

// Runs the first usable candidate with the text on its standard input and
// waits for it: the start failure, a non-zero exit, a time-out or
// cancellation is the error; kNoClipboardProgramCode when none is usable
// (nothing is run).
base::Status WriteClipboard(std::string_view text, const base::Context& ctx = base::Context(),
                            std::chrono::milliseconds timeout = kClipboardTimeout);

// FF FE, then the text as UTF-16 code units, low byte first; invalid UTF-8
// bytes become U+FFFD. For clipboard programs that take UTF-16.
std::string EncodeUTF16WithBOM(std::string_view text);

}  // namespace pelkaris::commands
