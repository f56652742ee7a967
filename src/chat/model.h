#pragma once
// The interactive chat: one tui::Model that owns the transcript, the prompt
// box, every overlay's state, the running turn's state and the screen's
// timers.
//
// The chat runs inline. Finished transcript entries are printed once into
// the terminal's own scrollback (tui::Println); View draws only the live
// area under them: entries still changing, the spinner line, popups and the
// framed input box. A width change or a cleared transcript clears the
// screen and prints everything again.
//
// Threading: every field is read and written only on the program loop's
// thread (Init, Update, View and what they call). Slow work runs as a
// tui::Cmd on a worker thread and returns one message; it never touches the
// model. The turn thread and background jobs talk to the loop only through
// the queues held here (events, turn_done, approval_reply, the dialogs'
// reply channels, ask_queue, reply_queue). Timers are one-shot ticks
// re-armed by their handlers; a stale tick is told by the sequence number
// or time stamp it carries.
//
// Operations on the model are free functions taking `ChatModel&` and
// returning at most one tui::Cmd (empty when there is nothing to run):
//
//   auto m = chat::NewChatModel(launch);
//   tui::Program(*m, {.focus_reports = true}).Run();
//
// Time: the model reads the wall clock only through `clock`, so tests move
// time by hand; timers go through the program loop's own clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "chat/approval_state.h"
#include "chat/loop_state.h"
#include "chat/mention_state.h"
#include "chat/menu_state.h"
#include "chat/plugins_menu_state.h"
#include "chat/scrollback_state.h"
#include "chat/turn_state.h"
#include "chat/watch_state.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/context.h"
#include "extensions/plugins/contents.h"
#include "extensions/plugins/store.h"
#include "screens/session_browser.h"
#include "tui/input_box.h"
#include "tui/keys.h"
#include "tui/menu_list.h"
#include "tui/program.h"
#include "tui/widgets.h"
#include "views/approval_card.h"
#include "views/aside.h"
#include "views/dialogs.h"
#include "views/history.h"
#include "views/mentions.h"
#include "views/status_line.h"
#include "views/transcript.h"

namespace pelkaris::agent {
class AgentRuntime;
}
namespace pelkaris::commands {
class ConfigEditorRun;
}

namespace pelkaris::chat {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// The chat's state of background tasks; tasks.h defines it.
struct ChatTasks;

// ---- Timers (the loop's clock) ----
inline constexpr std::chrono::milliseconds kSpinnerInterval{80};
inline constexpr std::chrono::milliseconds kQuitHintTime{2000};
inline constexpr std::chrono::milliseconds kResizeSettle{250};
inline constexpr std::chrono::milliseconds kInitialPromptDelay{900};
inline constexpr std::chrono::milliseconds kInitialPromptRetry{200};
inline constexpr std::chrono::milliseconds kReprintRetry{50};
inline constexpr std::chrono::milliseconds kLoopDefaultInterval{5 * 60 * 1000};
inline constexpr std::chrono::milliseconds kLoopBusyRetry{2000};
inline constexpr std::chrono::milliseconds kAnswerRenderInterval{40};
inline constexpr std::chrono::milliseconds kBranchProbeInterval{2000};
// A turn this long ends with a notification even when the terminal never
// told us whether it has focus.
inline constexpr std::chrono::seconds kLongTurn{30};
// The spinner line mentions a stall after this long without an event.
inline constexpr std::chrono::seconds kStallNote{30};

// The chat's left margin on every line, and the narrowest content.
inline constexpr int kMargin = 2;
inline constexpr int kMinContentWidth = 20;
// Below this many columns the margins go and the content takes the whole
// width, so that nothing is drawn past the right edge.
inline constexpr int kNarrowTerminal = 24;

// Limits of the masked secret entry.
inline constexpr size_t kSecretLimit = 256;
inline constexpr std::string_view kSecretPrompt = "🔑 ";

// The input's placeholder while the quit confirmation is armed.
inline constexpr std::string_view kQuitHint = "Press ctrl+c again to quit";
// The notice of a stop the user asked for (ctrl+c, Esc).
inline constexpr std::string_view kUserStopReason = "Stopped. What should I do instead?";
// Shown in place of the live area until the terminal size is known.
inline constexpr std::string_view kStartingText = "Starting…";

// Which overlay receives keys. Only kInput reaches the global key map.
enum class FocusState : int {
  kInput = 0,          // the global key map and the input box
  kApproval = 1,       // the approval card's choices
  kPopupList = 2,      // the list under the input: "/" completion and option lists
  kMentions = 3,       // the @-mention list under the input
  kSecretEntry = 4,    // the one-line entry (masked for a secret)
  kPlanExit = 5,       // the plan-exit choice
  kDenyReason = 6,     // the reason typed for a refusal (in the input box)
  kSessionPicker = 7,  // the in-chat session picker
  kCommandArgs = 8,    // a slash command's argument list
  kHistorySearch = 9,  // the prompt-history search (ctrl+r) under the input
  kTaskPanel = 10,     // the background-task panel ("/tasks")
  kTextEntry = 11,     // the choice dialog of ask_user, with its free-text row
  kMenu = 12,          // an open full menu
};

// Turn-end notifications: written to `out_fd` (standard error) when a turn
// ends while the terminal is known to be unfocused, or, when the terminal
// never said, after a long turn.
struct FocusNotifier {
  bool enabled = true;      // false when the "notifications" setting is "off"
  bool focus_known = false; // the terminal has sent a focus or blur report
  bool focused = true;
  int out_fd = 2;
};

// A side question (/btw) and its answer: the note drawn above the input.
using AsideQuestion = views::AsideNote;


// Usage figures of the session, written by the turn driver and read by the
// footer and the context breakdown.
struct UsageFigures {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t context_used = 0;
  int64_t context_window = 0;
  double cost = 0;
  bool cost_known = false;
  int64_t context_limit = 0;
  int64_t session_prompt_tokens = 0;
  int64_t session_completion_tokens = 0;
  int64_t context_chars = 0;
  int64_t turns = 0;
};

struct ChatModel;

// A full menu: a titled list under the input whose rows the input box
// filters as the user types (menus.h opens and drives it). Item ids: "/..."
// runs that slash command on Enter, "insert:TEXT" puts TEXT into the input,
// anything else is for `on_key`.
struct MenuSpec {
  std::string title;
  std::vector<tui::MenuItem> items;
  // Slash-command prefix that deletes an item (prefix + " " + id); empty
  // when items cannot be deleted.
  std::string delete_command;
  // Rebuilds the menu with fresh items (after a delete or a command).
  std::function<void(ChatModel&)> reopen;
  std::string key_hint;  // empty: the default hint
  std::string heading;   // above the title, a blank line between
  std::string note;      // a text block above the rows
  // Consulted first: (model, key, selected row, whether a row is selected)
  // -> (handled, command).
  std::function<std::pair<bool, tui::Cmd>(ChatModel&, const tui::KeyMsg&, const tui::MenuItem&, bool)> on_key;
  // Runs when the menu closes (releases what the menu held).
  std::function<void(ChatModel&)> on_close;

  std::string HintText() const;
};

// ---- Messages of the chat ----
// Turn messages carry the turn's sequence number: a message of an older
// turn (one that was stopped) is dropped.

struct SpinnerTickMsg {
  WallTime at{};
};
struct PlaceholderResetMsg {};
struct FlashExpiredMsg {
  WallTime at{};
};
struct GitBranchMsg {
  std::string branch;
};
// A message from another session reached the peer inbox.
struct PeerArrivedMsg {};
struct ResizeSettledMsg {
  int64_t seq = 0;
};
struct ReprintMsg {};
struct InitialPromptMsg {};
struct AgentEventMsg {
  int64_t turn = 0;
  agent::AgentEvent event;
};
struct AgentEventBatchMsg {
  int64_t turn = 0;
  std::vector<agent::AgentEvent> events;
};
struct EventStreamClosedMsg {
  int64_t turn = 0;
};
struct TurnDoneMsg {
  int64_t turn = 0;
  base::Status result;
};
struct AskUserReply {
  std::string text;
  bool cancelled = false;
};
using AskUserReplyChannel = base::Channel<AskUserReply>;
struct AskUserMsg {
  std::string question;
  bool flag = false;  // a secret: typed masked
  std::shared_ptr<AskUserReplyChannel> reply;
  std::vector<std::string> options;  // non-empty: pick one of these
};
struct ReplyResultMsg {
  std::string text;
  std::optional<base::Error> err;
};
struct NoticeMsg {
  std::string text;
  bool error = false;  // drawn as an error
};
// The answers of the side requests (aside.h): a side question's note is
// matched by its number, a recap fills its waiting entry.
using RecapResultMsg = views::RecapResult;
using AsideAnswerMsg = views::AsideAnswer;
struct LoopTickMsg {
  int64_t seq = 0;
  std::string prompt;
};
struct WebSearchStatusMsg {
  std::string text;
};
struct PluginListMsg {
  std::vector<extensions::plugins::CatalogPlugin> entries;
  std::vector<std::string> failures;
};
struct PluginActionMsg {
  std::string name;
  std::shared_ptr<extensions::plugins::FetchedPlugin> plugin;
  std::optional<extensions::plugins::PluginContents> contents;
  std::optional<base::Error> err;
};

// The one-line entry and the choice dialog, and the queues of the
// questions they answer (questions.cpp).
struct DialogState {
  views::EntryDialog entry;     // kSecretEntry: one-line, masked for a secret
  bool entry_for_turn = false;  // the entry answers the running turn (not a callback)
  views::ChoiceDialog choice;   // kTextEntry: ask_user's options and free text
  std::shared_ptr<base::Channel<AskUserMsg>> ask_queue;
  std::shared_ptr<base::Channel<ReplyResultMsg>> reply_queue;
};

// What the constructor takes, stored unchanged.
struct ChatLaunch {
  commands::CommandContext* env = nullptr;  // may be null; outlives the chat
  // Makes the agent core for turns.
  std::function<std::shared_ptr<agent::AgentRuntime>()> new_runtime;
  // Brings a runtime made earlier in line with the settings as they are
  // now, before each turn (no turn runs while it does); may be empty.
  std::function<void(agent::AgentRuntime&)> refresh_runtime;
  std::shared_ptr<std::string> exit_note;  // shared with the program entry
  std::string initial_prompt;              // submitted once the screen is ready
  std::string history_path;                // the prompt-history file
};

struct ChatModel : tui::Model {
  ChatModel() = default;
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  tui::Cmd Init() override;
  // Runs UpdateCore, then a command a callback left in pending_cmd, opens
  // the card for the next queued approval request, and prints finished entries.
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // Stops the turn and ends the waits of the chat's own workers (peer
  // messages, task events).
  void Stop() override;

  ChatLaunch launch;
  std::unique_ptr<views::PromptHistory> history;  // the box browses it; memory only without a path
  tui::InputBox input;
  WallTime flash_at{};  // the placeholder shows a transient hint since then
  std::string base_placeholder;
  std::string input_placeholder;  // what the input shows now
  FocusNotifier notifier;
  // The footer's key hints, made from the key table at the start (start.cpp).
  struct KeysHint {
    std::string idle;
    std::string busy;
  } keys_hint;
  WallTime turn_started_at{};
  WallTime created_at{};
  int64_t resize_seq = 0;

  ScrollbackState scroll;  // the transcript and what of it is printed (update.cpp)
  // The first Esc of a double Esc on an empty idle input (the rewind menu).
  WallTime first_esc_at{};

  views::StatusLineState status_line;  // the user's status-line command's last result

  int width = 0;
  int height = 0;
  bool busy = false;
  std::string activity;  // the running step; gives the spinner's verb
  bool ready = false;    // the first window size arrived

  TurnState turn;            // the running turn (turn.cpp)
  ApprovalState approvals;   // the approval card (approvals.cpp)

  DialogState dialogs;       // the entry and choice dialogs (questions.cpp)

  FocusState focus = FocusState::kInput;
  MenuState menu;  // the list under the input and the menu that owns it (menus.cpp)
  screens::SessionBrowser sessions;
  std::vector<std::string> queued;  // prompts typed during a turn
  int queued_cursor = -1;
  std::optional<AsideQuestion> aside;
  std::string web_search_status;
  tui::Cmd pending_cmd;  // left by a callback for the loop; Update runs it
  std::vector<std::pair<std::string, std::string>> attachments;

  BranchState branch;  // the footer's git branch (model.cpp)
  bool hide_header = false;
  SpinnerState spinner;  // (view.cpp)
  PeerWatch peers;       // the wait on the peer inbox (update.cpp)
  UsageFigures usage;

  LoopState loop;  // the recurring prompt (submit.cpp)

  // ---- Services ----
  WallClock clock = [] { return std::chrono::system_clock::now(); };

  // The terminal window title.
  std::string WindowTitle() const;

  // ---- Questions from background commands (questions.cpp) ----
  std::shared_ptr<commands::ConfigEditorRun> config_run;  // the editor run asking now
  // Ended when the chat goes, so a worker waiting for an answer gives up.
  struct CancelOnDrop {
    base::Context ctx = base::Context::Background().WithCancel();
    CancelOnDrop() = default;
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop() { ctx.Cancel(); }
  } questions_alive;

  PluginsMenuState plugins_menu;  // (plugins_menu.cpp)

  // ---- Prompt surround: history search, @-mentions, footer (surround.h) ----
  views::HistorySearch history_search;
  MentionState mentions;
  std::string status_command;          // footer.command of the user's file, read at start
  int64_t files_changed = 0;           // files the session's tool calls changed
  std::set<std::string> changed_files; // their paths

  // ---- Side questions, recaps and the context breakdown (aside.cpp) ----
  // The transcript entry waiting for the recap (-1: none); re-found by its
  // tag when the answer comes, since a turn may drop rows before it.
  int recap_index = -1;
  // /context was asked while a turn ran: shown once the turn has ended.
  bool context_due = false;
  // Parent of the side requests: the chat going away ends those still
  // running instead of leaving them to their two minutes.
  CancelOnDrop side_requests;

  // ---- Background tasks (tasks.h): the event stream, the approval queue,
  // the panel. Made on first use.
  std::shared_ptr<ChatTasks> tasks;
};

// Closes an answer still streaming, then adds a "system" entry.
void AppendSystemNotice(ChatModel& m, std::string text);
// After the environment's session was replaced (resume, new, clear): the
// next turn gets a runtime for it and the screen shows it, history and all.
tui::Cmd ApplySessionSwitch(ChatModel& m);
// Ends a live reasoning entry at the end of the transcript.
void CloseLastLiveEntry(ChatModel& m);
// Removes the cards still marked running (never printed, so only the live
// tail is looked at).
void RemoveRunningCards(ChatModel& m);
// Removes the "running" rows (never printed).
void RemoveRunningRows(ChatModel& m);
// Both, when the turn ends.
void DropRunningRows(ChatModel& m);

// Closes an answer still streaming, so what follows comes after it.
void FinishStreamedAnswer(ChatModel& m);
// The workspace folder the footer, the branch, the status line and the
// @-mentions describe: the active workspace (a worktree once entered), else
// the chat's folder.
std::string WorkspaceFolder(const ChatModel& m);
// The git-branch probe of the workspace folder: empty when a probe started
// less than 2 s ago (unless forced) or there is no folder.
tui::Cmd GitBranchProbe(ChatModel& m, bool force = false);
// A wait on the peer inbox that ends in PeerArrivedMsg; empty without peers
// or while one is out.
tui::Cmd WatchPeers(ChatModel& m);
// The input's placeholder, remembered so timers can tell what it shows.
void SetInputPlaceholder(ChatModel& m, std::string text);
// Adds an entry; marks the transcript for printing once the screen is ready.
void AppendEntry(ChatModel& m, views::TranscriptEntry entry);
// Sets flush_pending when printing may happen now.
void MarkFlush(ChatModel& m);
// Every "\n" becomes a blank; a positive max_bytes cuts to max_bytes - 1
// bytes (never inside a character) and adds "…".
std::string FlattenNewlines(std::string_view text, size_t max_bytes = 0);
// Two blanks before every line.
std::string IndentBlock(std::string_view text, int terminal_width);
// The blanks left of the content: kMargin, none on a narrow terminal.
int Margin(int terminal_width);
// LoopTickMsg{seq, prompt} after `interval` (five minutes when not positive).
tui::Cmd ScheduleLoopTick(int64_t seq, std::chrono::milliseconds interval, std::string prompt);
// The start-up notice on permission rules: "" when both lists are empty.
std::string RiskyRulesNotice(const std::vector<std::string>& set_aside, const std::vector<std::string>& risky);
// Rules joined with ", "; past eight, the rest are counted.
std::string JoinRuleList(const std::vector<std::string>& rules);
// Content width: terminal width - 4, at least 20.
int ContentWidth(int terminal_width);

// ---- Dialog hosting ----
// Opens the one-line entry for a turn's request (reply through `reply`).
void OpenEntry(ChatModel& m, std::string_view label, bool secret, std::shared_ptr<agent::TextReplyChannel> reply);
// Opens the one-line entry with callbacks (background questions).
void OpenEntryWithCallbacks(ChatModel& m, std::string_view label, bool secret, views::EntryDialog::Entered on_entered,
                            views::EntryDialog::Cancelled on_cancelled);
// Opens the choice dialog for ask_user.
void OpenChoice(ChatModel& m, std::string_view question, const std::vector<std::string>& options, bool flag,
                std::shared_ptr<agent::TextReplyChannel> reply);
// Ends the entry with a value ("" cancels a request): the value goes only
// to its requester.
void FinishEntry(ChatModel& m, std::string value);
// Ends the choice dialog with an answer ("" means cancelled).
void AnswerChoice(ChatModel& m, const std::string& answer);
// Focus back to the input after an overlay closed, with the dialog's note.
void ApplyDialogClose(ChatModel& m, const views::DialogClose& close);

// Gives the input box and the lists under it the current width.
void ResizeInput(ChatModel& m);

}  // namespace pelkaris::chat
