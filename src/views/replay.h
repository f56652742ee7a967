#pragma once
// A stored conversation as transcript entries: prompts, answers, notes and
// the finished tool-call cards, rebuilt from the stored text alone (no tool
// runs again, nothing is read from disk), so a resumed session looks the
// way it looked live. Pure functions; the chat's LoadSession calls them.
//
// Cards are built from the text the model received, so every fixed text
// the tools write (exit header, background notes, change counts) is
// matched here; a change of wording there needs the same change here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversation/message.h"
#include "conversation/session.h"
#include "views/transcript.h"

namespace pelkaris::views {

// Fixed texts of replayed entries.
inline constexpr std::string_view kInjectedNotePrefix = "Note: ";
inline constexpr std::string_view kAskAnswerPrefix = "Answer: ";
inline constexpr std::string_view kDefaultQuestionLabel = "Question";

// The transcript of a session: the display history (back-filled from the
// model messages into the session itself when empty), then `note` as a
// "system" entry when not empty. No session: no entries, and no note.
std::vector<TranscriptEntry> ReplaySession(conversation::Session* session, std::string_view note);

// The replay of one message list. Calls announced by an assistant message
// and not yet answered get their card (with an empty result) at the next
// user, system or assistant message or at the end, in the order they were
// announced.
std::vector<TranscriptEntry> RebuildTranscript(const std::vector<conversation::Message>& messages);
// A user message as the transcript shows it: a prompt as typed, a note the
// program added (a subtask's report, a review) by its text after
// kInjectedNotePrefix, without its markers; none for a blank one.
std::optional<TranscriptEntry> UserMessageEntry(const std::string& text);

// The card entry of one call and the text its result held ("" when none came).
TranscriptEntry ReplayToolCard(std::string_view result, const ToolCallInfo& call);

// A finished tool call as the event loop hands it over.
struct ToolEndEvent {
  std::string call_id;
  std::string tool_name;
  std::string result;  // the text the model received
  ToolCard card;
  // The tool asked for its result to stay out of the transcript (the
  // producer of the event tests the tool framework's marker).
  bool hidden = false;
  CardStatus status = CardStatus::kDone;  // kDone, kFailed or kDenied
};
// The card of a finished call, put in place of its running entry (or at the
// end when there is none). A tool without a display record gets the card a
// replay makes of the same call and result.
void ToolCardFromEvent(Transcript& t, const ToolEndEvent& ev);


// ---- Pieces, public for tests ----

// A member of a JSON-object argument text, as text, trimmed; "" when absent or null.
std::string ArgString(std::string_view arguments, std::string_view key);
// Compact JSON (or the trimmed text when it is no JSON), flattened to 160 bytes.
std::string CompactArgs(std::string_view arguments);
struct ExitHeader {
  int64_t code = 0;
  std::string rest;
  bool ok = false;
};
ExitHeader ParseExitHeader(std::string_view result);
// Without the job bookkeeping lines (pid, folder, state), trimmed.
std::string StripShellMetaLines(std::string_view text);
// (added, removed) from "(+A -R" in a file tool's result; (0, 0) without.
std::pair<int64_t, int64_t> ParseChangeCounts(std::string_view result);
// The first file path a patch result names; "" when none.
std::string PathFromResult(std::string_view result);
// The first n lines and how many were left out.
std::pair<std::string, int64_t> KeepFirstLines(std::string_view text, int64_t n);

}  // namespace pelkaris::views
