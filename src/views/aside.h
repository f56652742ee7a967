#pragma once
// Two small requests that run beside the conversation without entering it:
// the side question (/btw QUESTION), answered in a box above the input and
// never written to the transcript, and the one-line recap (/recap), which
// fills a placeholder entry. Both send the visible chat as plain text
// (TranscriptText) through a callback the chat was given at start-up.
//
// Protocol for the chat model (all on the loop thread):
//
//   // /btw: replaces the note; the command runs the request off the loop.
//   cmds.push_back(tui::StartAsideNote(note_, transcript_.entries, ctx.side_question, question));
//   // Update: an AsideAnswer for the current note fills it; others drop.
//   if (auto* a = std::any_cast<tui::AsideAnswer>(&msg)) tui::ApplyAsideAnswer(note_, *a);
//   // View: the box whenever the text is not empty.
//   std::string box = tui::RenderAsideNote(note_, width, height, spinner_counter_);
//
//   // /recap LINE: two entries appended, recap_index_ names the second.
//   cmds.push_back(tui::StartRecap(transcript_.entries, recap_index_, ctx.recap, line));
//   if (auto* r = std::any_cast<tui::RecapResult>(&msg); r && tui::RecapText(transcript_.entries, recap_index_, *r))
//     ...reprint the transcript...
//
// The transcript text is built before the command is returned, so the
// request sees the chat as it was when the command was typed. A request
// has 120 s; the parent context (the chat's own) ends it earlier on quit.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/program.h"
#include "views/transcript.h"

namespace pelkaris::views {

// The same callable types as the slash-command context's side_question and
// recap fields: a callback prepares a runner, the runner makes the call.
using SideRunner = std::function<base::Result<std::string>(const base::Context&)>;
using SideQuestionFn = std::function<SideRunner(const std::string& transcript, const std::string& question)>;
using RecapFn = std::function<SideRunner(const std::string& transcript)>;

inline constexpr std::chrono::seconds kSideRequestTimeout{120};
// The tail of the transcript that is sent; longer text keeps its end.
inline constexpr size_t kTranscriptTextMax = 40000;

// Glyphs of waiting lines, shown one at a time; the chat's tick moves a
// counter through them.
inline constexpr std::array<std::string_view, 6> kSpinnerFrames = {"·", "✢", "✳", "✶", "✻", "✽"};
std::string_view SpinnerFrame(int counter);

// "User: …" and "Agent: …" blocks of the user and assistant entries;
// above kTranscriptTextMax bytes, "…" and the last bytes from the first
// whole character on.
std::string TranscriptText(const std::vector<TranscriptEntry>& entries);

struct AsideNote {
  int seq = 0;  // 1 for the chat's first side question, then one more each time
  std::string question;
  std::string answer;
  std::optional<base::Error> error;
  bool pending = false;
};

struct AsideAnswer {
  int seq = 0;
  std::string answer;
  std::optional<base::Error> error;
};

struct RecapResult {
  std::string text;
  std::optional<base::Error> error;
};

// A new pending note with the next number in place of the old one, and the
// command that asks; without a callback nothing changes and the command is
// empty.
tui::Cmd StartAsideNote(std::optional<AsideNote>& note, const std::vector<TranscriptEntry>& entries,
                        const SideQuestionFn& ask, std::string question, const base::Context& parent = base::Context(),
                        std::chrono::milliseconds timeout = kSideRequestTimeout);
// Fills the note when the answer is for it; false (dropped) otherwise.
bool ApplyAsideAnswer(std::optional<AsideNote>& note, const AsideAnswer& answer);
// The accent box of the note, `width` columns wide (the text inside
// width-4, at least 10); the body keeps at most half the terminal height
// (at least 4 lines). "" without a note.
std::string RenderAsideNote(const std::optional<AsideNote>& note, int width, int height, int spinner_counter);

// Appends the user line as typed and a streaming "system" placeholder,
// sets recap_index to the placeholder and returns the command that asks;
// without a callback nothing changes and the command is empty.
tui::Cmd StartRecap(std::vector<TranscriptEntry>& entries, int& recap_index, const RecapFn& recap,
                    std::string_view line, const base::Context& parent = base::Context(),
                    std::chrono::milliseconds timeout = kSideRequestTimeout);
// Completes the waiting placeholder ("ok" with the recap, or "error");
// false, changing nothing, when no placeholder waits.
bool RecapText(std::vector<TranscriptEntry>& entries, int& recap_index, const RecapResult& result);

inline constexpr std::string_view kAsideWaiting = "Thinking about it…";
inline constexpr std::string_view kRecapWaiting = "Writing a recap…";
inline constexpr std::string_view kRecapPrefix = "Recap: ";
inline constexpr std::string_view kRecapFailed = "Recap failed: ";

}  // namespace pelkaris::views
