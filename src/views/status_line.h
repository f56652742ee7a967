#pragma once
// What the footer shows of the user's own status line (the command named in
// the user file's `footer.command`, which the chat runs; chat/status_line.h):
// its first two non-blank output lines with colour and emphasis (SGR)
// sequences only, every other control or escape sequence removed, or the
// last failure, dimmed.
#include <chrono>
#include <string>
#include <string_view>


namespace pelkaris::views {

inline constexpr int kStatusLineMaxLines = 2;

// The chat's runs of the command: what the footer shows, and what decides
// when the next run is due.
struct StatusLineState {
  std::string text;   // last cleaned output (empty after a failure)
  std::string error;  // first line of the last failure (empty after a success)
  bool in_flight = false;
  std::chrono::steady_clock::time_point started_at{};
  std::string payload_key;
};

// At most `max_lines` non-blank lines, trailing "\r" off each, joined with
// "\n"; SGR sequences kept, every other control removed.
std::string StatusLineOutput(std::string_view text, int max_lines);
// Outside text with colours allowed: SanitizeForTerminal, except that SGR
// sequences ("ESC [ params m") survive.
std::string SanitizeKeepingSgr(std::string_view text);

// The footer's first line: "" for a blank command; the error behind a
// prefix, dimmed; else the stored text.
std::string RenderStatusLine(std::string_view command, const StatusLineState& state);

}  // namespace pelkaris::views
