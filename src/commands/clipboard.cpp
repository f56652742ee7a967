/*
 * Goes through the candidate programs in order, skips those not on PATH or without a display, and
 * starts the first one left with the text on its standard input. Once a program has been started
 * its outcome is final: a failure is returned instead of trying the next candidate.
 */
#include "commands/clipboard.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"

namespace pelkaris::commands {

std::vector<ClipboardCommand> ClipboardCommands() {
  return {
      {"wl-copy", {}, false, "WAYLAND_DISPLAY"},
      {"xclip", {"-selection", "clipboard", "-in"}, false, "DISPLAY"},
      {"xsel", {"--clipboard", "--input"}, false, "DISPLAY"},
  };
}

base::Status WriteClipboard(std::string_view text, const base::Context& ctx, std::chrono::milliseconds timeout) {
  std::vector<std::string> skipped;  // installed, but their display is not set
  for (const auto& cand : ClipboardCommands()) {
    auto path = platform::LookPath(cand.name);
    if (!path) continue;
    // An empty value counts as unset. The candidate is noted so the final error can name the
    // missing variable instead of advising an install.
    const char* display = std::getenv(cand.display_env.c_str());
    if (!display || !*display) {
      skipped.push_back(fmt::format("{} (needs {}, which is not set)", cand.name, cand.display_env));
      continue;
    }

    platform::ProcessSpec spec;
    spec.argv.push_back(*path);
    spec.argv.insert(spec.argv.end(), cand.args.begin(), cand.args.end());
    platform::Process::Options io;
    io.pipe_stdout = false;
    io.pipe_stderr = false;
    PK_ASSIGN(auto proc, base::WrapErr(platform::Process::Start(spec, io), "copy to clipboard"));

    // One context covers both the write and the wait, so the two share the time-out instead of
    // getting one each.
    base::Context run = ctx.WithTimeout(timeout);
    const std::string data = cand.utf16 ? EncodeUTF16WithBOM(text) : std::string(text);
    auto wrote = proc->WriteStdin(data, run);
    // End of input tells the program that the text is complete; without it, Wait could last until
    // the time-out.
    proc->CloseStdin();
    if (!wrote) {
      proc->Terminate();
      return base::Fail(std::move(wrote.error()).Wrap("copy to clipboard: " + cand.name));
    }
    auto code = proc->Wait(run);
    if (!code) {
      // The destructor would end it as well; say so here, with the reason.
      proc->Terminate();
      return base::Fail(std::move(code.error()).Wrap("copy to clipboard: " + cand.name));
    }
    if (*code != 0) return base::Fail(fmt::format("copy to clipboard: {} exited with status {}", cand.name, *code));
    return {};
  }
  if (!skipped.empty())
    return base::Fail("no clipboard program can reach a display: " + base::Join(skipped, ", "),
                      kNoClipboardProgramCode);
  return base::Fail("no clipboard program found (install wl-clipboard, xclip or xsel)",
                    kNoClipboardProgramCode);
}

std::string EncodeUTF16WithBOM(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = base::utf8::Decode(text, i, &len);
    i += len;
    // Code points above U+FFFF take two units: U+1F600 leaves 0xF600, giving D83D and DE00,
    // written as 3D D8 00 DE.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace pelkaris::commands
