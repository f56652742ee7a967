#pragma once
// What the chat draws below the scrollback: the header, the live entries,
// the spinner and the input's frame.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.h"
#include "views/transcript.h"

namespace pelkaris::chat {

inline constexpr std::string_view kSpinnerFrames[] = {"·", "✢", "✳", "✶", "✻", "✽"};
std::string SpinnerLine(const ChatModel& m, WallTime now);
// "12s", "3m 4s".
std::string FormatSeconds(std::chrono::seconds s);
// Time since the turn's last event; zero before 30 s.
std::chrono::seconds StalledFor(const ChatModel& m, WallTime now);
std::string RenderInputFrame(const ChatModel& m);
std::string RenderLiveEntries(const ChatModel& m);
std::string RenderHeaderLine(const ChatModel& m);
// The Markdown rendering of an answer entry, reused while its text and
// width have not changed; while it streams, re-made at most every 40 ms
// with the new tail appended plainly in between.
std::string RenderAnswerCached(const views::TranscriptEntry& entry, int width, WallTime now);
// Whether a blank line stands between two entries that follow each other,
// on the screen as in the scrollback.
bool SpacedApart(const views::TranscriptEntry& above, const views::TranscriptEntry& below);
// Keeps the last lines of a live block that fits the rows left.
std::string FitLiveBlock(std::string_view block, int rows_used, int height);

}  // namespace pelkaris::chat
