#pragma once
// The chat's requests beside the conversation: the side question (/btw
// QUESTION), the one-line recap (/recap) and the context breakdown
// (/context). None of them adds to the session's history.
//
// A side question may be asked while a turn runs. Its note replaces any
// earlier one; the request runs on a worker with its own time-out and its
// AsideAnswerMsg fills the note only while that note is still shown. The
// note is drawn above the input and never enters the transcript.
//
// A recap appends the line as typed and a waiting entry, which its
// RecapResultMsg completes. Only one recap waits at a time: a waiting entry
// holds back the printing of everything after it.
//
// The breakdown asks the agent runtime what the next request is made of.
// The runtime reads the session's messages without a lock, so while a turn
// (or a stopped turn still ending) uses them the breakdown waits for the
// turn's end (ShowDueContextBreakdown from the end-of-turn handling).
//
// Everything here runs on the loop thread:
//
//   // ApplyCommandResult, for a result that asks for a side request:
//   return StartSideRequest(m, line, r);
//   // UpdateCore:
//   if (auto* a = std::any_cast<AsideAnswerMsg>(&msg)) { ApplySideAnswer(m, *a); return {}; }
//   if (auto* r = std::any_cast<RecapResultMsg>(&msg)) { ApplyRecapResult(m, *r); return {}; }
//   // View, above the input:
//   std::string box = SideNoteBox(m);
#include <string>
#include <string_view>

#include "chat/model.h"
#include "commands/context.h"
#include "tui/program.h"

namespace pelkaris::chat {

// Whether a handled command's result asks for a side question or a recap.
bool IsSideRequest(const commands::CommandResult& r);
// Starts what the result asks for (`line` is the command as typed).
tui::Cmd StartSideRequest(ChatModel& m, const std::string& line, const commands::CommandResult& r);

// A new pending note for `question` and the command that asks; without a
// side-question runner a notice says so and nothing is asked.
tui::Cmd StartSideQuestion(ChatModel& m, std::string question);
void ApplySideAnswer(ChatModel& m, const AsideAnswerMsg& answer);

// The line as typed, the waiting entry and the command that asks; a recap
// already waiting, or no recap runner, gives a notice instead.
tui::Cmd StartChatRecap(ChatModel& m, const std::string& line);
void ApplyRecapResult(ChatModel& m, const RecapResultMsg& result);

// The note's box at the chat's content width; "" without a note.
std::string SideNoteBox(const ChatModel& m);

// The breakdown notice now, or once the running turn has ended.
void ShowContextBreakdown(ChatModel& m);
// Shows a breakdown asked for during the turn that just ended.
void ShowDueContextBreakdown(ChatModel& m);

// The tag of the entry that waits for the recap.
inline constexpr std::string_view kRecapEntryTag = "recap";
inline constexpr std::string_view kContextAfterTurn = "The context breakdown follows when this turn has ended.";
inline constexpr std::string_view kRecapAlreadyWaiting = "A recap is on its way already.";
inline constexpr std::string_view kSideQuestionsUnavailable = "Side questions are not available in this chat.";
inline constexpr std::string_view kRecapUnavailable = "Recaps are not available in this chat.";

}  // namespace pelkaris::chat
