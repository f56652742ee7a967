#pragma once
// What surrounds the chat's prompt box: the prompt history (Up/Down in the
// box, the ctrl+r search listed under it), the @-mention list of workspace
// files, the box of prompts queued behind a turn, and the footer with the
// git branch and the user's own status-line command.
//
// The pieces themselves live in src/tui (history.h, mentions.h,
// queued_box.h, footer.h, status_line.h); this file copies the chat's state
// into them and carries out what they decide. Everything here runs on the
// program loop's thread; the slow parts (the mention index, the branch
// query, the status-line command) run as tui::Cmd on workers and come back
// as one message each.
#include <memory>
#include <string>

#include "agent/events.h"
#include "chat/model.h"
#include "chat/status_line.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "views/footer.h"
#include "views/mentions.h"

namespace pelkaris::chat {

// The mention index built off the loop for `root`.
struct MentionIndexMsg {
  std::string root;
  std::shared_ptr<views::MentionIndex> index;
};

// At construction: the history file loaded into the input box, the user's
// status-line command read from the user's own file (never a project's).
void SetUpSurround(ChatModel& m);
// At start: the first status-line tick when a command is configured.
tui::Cmd SurroundInit(ChatModel& m);

// The input's text handed over for sending; it joins the history, and a
// history file that could not be saved is a notice (the entry stays in
// memory).
std::string SubmitInput(ChatModel& m);

// After the input's text changed: the @-mention list follows it. The first
// mention of a workspace builds its index on a worker; the list opens when
// it arrives.
tui::Cmd RefreshMentionList(ChatModel& m);
// ctrl+r in the input.
void OpenHistorySearchList(ChatModel& m);
// Keys while the mention list or the history search has the focus.
tui::Cmd SurroundKey(ChatModel& m, const tui::KeyMsg& key);
// The status-line tick and result and the mention index; false for any
// other message.
bool HandleSurroundMsg(ChatModel& m, const tui::Msg& msg, tui::Cmd* out);

// The list under the input in the mention and history-search states.
std::string SurroundListView(const ChatModel& m);
// The queued prompts' box ("" when none wait).
std::string QueuedMessagesView(const ChatModel& m, int width);
// The footer block ("" when every line is hidden).
std::string FooterView(const ChatModel& m);

views::FooterInput FooterInputOf(const ChatModel& m);
StatusPayloadInput StatusPayloadOf(const ChatModel& m);

// Counts a finished file-changing tool call for the footer.
void CountFileChange(ChatModel& m, const agent::AgentEvent& ev);

}  // namespace pelkaris::chat
