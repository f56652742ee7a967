// Key handling: which overlay takes a key, the chat's global keys, and
// what reaches the input box.
#include "chat/keys.h"

#include <fmt/format.h>

#include "agent/runtime.h"
#include "base/strings.h"
#include "chat/completion.h"
#include "chat/menus.h"
#include "chat/model.h"
#include "chat/options.h"
#include "chat/rewind_menu.h"
#include "chat/surround.h"
#include "chat/tasks.h"
#include "chat/turn_api.h"
#include "commands/dispatcher.h"
#include "conversation/attachments.h"
#include "screens/session_browser.h"
#include "tui/text.h"
#include "views/approval_card.h"
#include "views/chat_lists.h"
#include "views/command_list.h"

namespace pelkaris::chat {

namespace {

// No command name is longer; a longer "/" line is no command word.

// Pastes a clipboard image into the next prompt.
constexpr std::string_view kImagePasteKey = "alt+v";

// OverlayKey swaps ctrl+c for this key, so an overlay needs to handle leaving in one place.
tui::KeyMsg EscKey() {
  tui::KeyMsg k;
  k.key = tui::Key::kEscape;
  return k;
}

std::string Trimmed(const tui::InputBox& input) { return std::string(base::TrimSpace(input.Value())); }

// The common way out of an overlay. With the focus at kInput again, HandleKey reads the next key
// from the binding table instead of passing it to OverlayKey.
void BackToInput(ChatModel& m) {
  m.focus = FocusState::kInput;
  m.input.Focus();
  ResizeInput(m);
}

// The list is left and the half-typed word dropped before the row's id is sent, so a command that
// takes the focus for an overlay of its own keeps it.
tui::Cmd SubmitFromList(ChatModel& m, const std::string& id) {
  BackToInput(m);
  m.input.SetValue("");
  return SubmitPrompt(m, id);
}

// The completion list's outcome, run on the model.
tui::Cmd RunListAction(ChatModel& m, const views::ListAction& a) {
  using K = views::ListAction::Kind;
  switch (a.kind) {
    case K::kSubmit:
      return SubmitFromList(m, a.id);
    case K::kInsert:
      BackToInput(m);
      m.input.SetValue(a.id);
      return {};
    case K::kBrowse:
      OpenCommandBrowser(m, "/");
      return {};
    case K::kClose:
      BackToInput(m);
      return {};
    case K::kTyped:
      RefreshCommandCompletion(m);
      return {};
    case K::kNone:
      return {};
  }
  return {};
}

// The card also gets the milliseconds it has been open, measured with the model's clock. An empty
// word means the key decided nothing, and the card stays up for the next one.
tui::Cmd ApprovalKeyOf(ChatModel& m, const tui::KeyMsg& key) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.clock() - m.approvals.opened_at).count();
  std::string word = views::ApprovalKey(m.approvals.card, key, ms);
  if (word.empty()) return {};
  return AnswerApproval(m, word);
}

// kNone leaves the list open; other outcomes close it first. A dismissal ends there without a
// notice, and of the choices just kPlanBuild goes on to change the mode and start a turn.
tui::Cmd PlanExitKeyOf(ChatModel& m, const tui::KeyMsg& key) {
  views::PlanExitAction a = views::PlanExitKey(m.menu.list, key);
  using K = views::PlanExitAction::Kind;
  if (a.kind == K::kNone) return {};
  BackToInput(m);
  if (a.kind == K::kDismiss) return {};
  AppendSystemNotice(m, views::PlanExitNotice(a.choice));
  if (a.choice != views::kPlanBuild) return {};
  // Saved like a mode key's change, so the next chat does not start in
  // plan mode again.
  if (a.leave_plan_mode)
    if (std::string warning = SetWorkMode(m, config::WorkMode::kAgent); !warning.empty()) AppendSystemNotice(m, warning);
  // A runtime that already exists is switched as well, whether or not the saved mode changed
  // above. This comes before SubmitPrompt, so the build prompt does not start under the old mode.
  if (m.turn.runtime) m.turn.runtime->SetMode(config::WorkMode::kAgent);
  return SubmitPrompt(m, std::string(views::kPlanBuildPrompt));
}

// Deleting takes two keys: delete arms confirm_delete and enter carries it out. While it is armed,
// the leaving keys cancel the question and keep the picker open; pressed again, they close it.
tui::Cmd SessionPickerKey(ChatModel& m, const tui::KeyMsg& key) {
  screens::SessionBrowser& b = m.sessions;
  const std::string name = key.Name();
  if (name == "esc" || name == "ctrl+c" || name == "q") {
    if (b.confirm_delete) {
      b.confirm_delete = false;
      return {};
    }
    BackToInput(m);
    return {};
  }
  if (name == "up" || name == "k" || name == "ctrl+p") {
    b.Move(-1);
  } else if (name == "down" || name == "j" || name == "ctrl+n") {
    b.Move(1);
  } else if (name == "left" || name == "h") {
    b.CycleScope(-1);
  } else if (name == "right" || name == "l" || name == "tab") {
    b.CycleScope(1);
  } else if (name == "delete" || name == "backspace") {
    // The question is armed just when a row is selected, so an empty list has nothing to confirm.
    if (b.Selected().second) b.confirm_delete = true;
  } else if (name == "enter") {
    auto [row, ok] = b.Selected();
    if (!ok) return {};
    if (b.confirm_delete) {
      b.confirm_delete = false;
      // A failed delete returns before the reload and leaves the rows as they were, with the
      // reason in the status line. The picker stays open either way.
      if (auto st = b.store.Delete(row.file_id); !st) {
        b.status = "Delete failed: " + tui::SanitizeForTerminal(st.error().message());
        return {};
      }
      if (auto st = b.Reload(); !st) b.status = "Reload failed: " + tui::SanitizeForTerminal(st.error().message());
      return {};
    }
    // The picker closes before the resume is tried, because the outcomes from here on are reported
    // as notices in the chat and not in the picker's status line.
    BackToInput(m);
    commands::CommandContext* env = m.launch.env;
    if (!env || !env->resume) {
      AppendSystemNotice(m, "Resuming a session is not available here.");
      return {};
    }
    // Resuming goes by the record's ID, while the delete above goes by the row's file_id; the two
    // are not interchangeable.
    auto r = env->resume(row.record.ID);
    if (!r) {
      AppendSystemNotice(m, "Resume failed: " + tui::SanitizeForTerminal(r.error().message()));
      return {};
    }
    // The switch is applied first and the notice appended after it, so the notice is added to the
    // chat as the switch left it. The switch's command is kept and returned for the program to
    // run.
    tui::Cmd shown = ApplySessionSwitch(m);
    AppendSystemNotice(m, tui::SanitizeForTerminal(*r));
    return shown;
  }
  return {};
}

// The list under the input: the "/" completion, an option list, or a list
// nobody claims, which Esc leaves.
tui::Cmd PopupListKey(ChatModel& m, const tui::KeyMsg& key) {
  // The completion flag is tested first, so option_list counts only while the list is not the "/"
  // completion.
  if (m.menu.is_completion) return RunListAction(m, views::CompletionKey(m.menu.list, m.input, key));
  if (!m.menu.option_list.empty()) return OptionListKey(m, key);
  if (key.key == tui::Key::kEscape) BackToInput(m);
  return {};
}

// The command browser refilters as the arguments are typed.
tui::Cmd CommandArgsKey(ChatModel& m, const tui::KeyMsg& key) {
  // Typing rebuilds the browser's own rows here; submitting, inserting and closing are shared with
  // the completion list.
  views::ListAction a = views::CommandBrowserKey(m.menu.list, m.input, key);
  if (a.kind == views::ListAction::Kind::kTyped) {
    OpenCommandBrowser(m, m.input.Value());
    return {};
  }
  return RunListAction(m, a);
}

// What a key did to the entry or the choice dialog.
tui::Cmd DialogKey(ChatModel& m, const views::DialogClose& close) {
  // The dialogs handle the key themselves and report how they closed, if they did; applying that
  // and marking a flush is the same for both.
  ApplyDialogClose(m, close);
  MarkFlush(m);
  return {};
}

tui::Cmd OverlayKey(ChatModel& m, const tui::KeyMsg& raw) {
  tui::KeyMsg key = raw;
  // ctrl+c on an approval card stops the turn: the call is refused once
  // and the user sees that the turn stopped, rather than being asked why
  // they refused.
  if (m.focus == FocusState::kApproval && key.Name() == "ctrl+c" && m.busy)
    return StopTurn(m, std::string(kUserStopReason));
  // Elsewhere ctrl+c leaves an overlay as Esc does. The secret entry and the session picker get
  // the real key; the picker lists ctrl+c among its own leaving keys. An approval card reaches
  // this line with ctrl+c just when no turn is running.
  if (key.Name() == "ctrl+c" && m.focus != FocusState::kSecretEntry && m.focus != FocusState::kSessionPicker)
    key = EscKey();
  switch (m.focus) {
    case FocusState::kApproval:
      return ApprovalKeyOf(m, key);
    case FocusState::kPopupList:
      return PopupListKey(m, key);
    case FocusState::kCommandArgs:
      return CommandArgsKey(m, key);
    case FocusState::kSecretEntry:
      return DialogKey(m, m.dialogs.entry.Key(key));
    case FocusState::kTextEntry:
      return DialogKey(m, m.dialogs.choice.Key(key));
    case FocusState::kPlanExit:
      return PlanExitKeyOf(m, key);
    case FocusState::kDenyReason:
      return DenyReasonKey(m, key);
    case FocusState::kSessionPicker:
      return SessionPickerKey(m, key);
    case FocusState::kMenu:
      return MenuKey(m, key);
    case FocusState::kTaskPanel:
      return TaskPanelKey(m, key);
    case FocusState::kMentions:
    case FocusState::kHistorySearch:
      return SurroundKey(m, key);
    // HandleKey does not come here with kInput; the case completes the switch.
    case FocusState::kInput:
      break;
  }
  return {};
}

// The box takes the key first, because both refreshes read the text it leaves behind. The
// completion runs before the mention list, whose command is the one returned.
tui::Cmd ToInputBox(ChatModel& m, const tui::KeyMsg& key) {
  m.input.Update(key);
  RefreshCommandCompletion(m);
  return RefreshMentionList(m);
}

tui::Cmd QuitSequence(ChatModel& m) {
  // Text in the box is cleared before quitting is considered, and flash_at is reset so that this
  // press does not count as the first of the two. Input of blanks alone counts as empty.
  if (!Trimmed(m.input).empty()) {
    m.input.SetValue("");
    m.flash_at = {};
    RefreshCommandCompletion(m);
    return {};
  }
  const WallTime now = m.clock();
  // A default flash_at means no earlier press. A second press inside kQuitHintTime quits; a later
  // one counts as a first press again and restarts the wait.
  if (m.flash_at != WallTime{} && now - m.flash_at < kQuitHintTime) return tui::Quit();
  m.flash_at = now;
  // The placeholder is saved unless the hint is already showing. Otherwise a press that comes
  // while the hint is still up would store the hint as the text to go back to.
  if (m.input_placeholder != kQuitHint) m.base_placeholder = m.input_placeholder;
  SetInputPlaceholder(m, std::string(kQuitHint));
  return tui::Tick(kQuitHintTime, [](tui::TimePoint) -> tui::Msg { return PlaceholderResetMsg{}; });
}

tui::Cmd EnterKey(ChatModel& m, const tui::KeyMsg& key) {
  if (key.alt) return ToInputBox(m, key);
  // The box may use Enter to continue the line; then nothing is sent.
  if (m.input.ContinueLine()) return {};
  const std::string value = Trimmed(m.input);
  if (m.busy) {
    if (!value.empty()) return SubmitPrompt(m, std::string(base::TrimSpace(SubmitInput(m))));
    if (m.queued.empty()) return {};
    // Enter on an empty input during a turn puts the picked prompt at the head of the queue and
    // stops the turn. With A, B, C queued and the cursor at 2, the queue becomes C, A, B and the
    // cursor 0. A cursor out of range leaves the order as it is.
    if (m.queued_cursor >= 0 && m.queued_cursor < static_cast<int>(m.queued.size())) {
      std::string pick = m.queued[static_cast<size_t>(m.queued_cursor)];
      m.queued.erase(m.queued.begin() + m.queued_cursor);
      m.queued.insert(m.queued.begin(), std::move(pick));
      m.queued_cursor = 0;
    }
    return StopTurn(m, "");
  }
  // Attached images are enough to send a prompt without text.
  if (value.empty() && m.attachments.empty()) return {};
  std::string text = std::string(base::TrimSpace(SubmitInput(m)));
  SetInputPlaceholder(m, m.base_placeholder);
  m.focus = FocusState::kInput;
  return SubmitPrompt(m, text);
}

// The arrows serve three things in this order: the queued prompts while a turn runs and the input
// is blank, the command list when the line starts with "/", and the prompt history.
tui::Cmd UpDownKey(ChatModel& m, const tui::KeyMsg& key, bool up) {
  const int n = static_cast<int>(m.queued.size());
  if (m.busy && n > 0 && Trimmed(m.input).empty()) {
    // With nothing picked yet, up starts at the last queued prompt and down at the first.
    if (m.queued_cursor < 0 || m.queued_cursor >= n) {
      m.queued_cursor = up ? n - 1 : 0;
    } else {
      // Adding n before the second modulo keeps the result in range, since % gives a negative
      // value for a negative operand. With n = 3 and the cursor at 0, up gives -1 % 3 = -1, then 2
      // % 3 = 2, the last prompt.
      m.queued_cursor = ((m.queued_cursor + (up ? -1 : 1)) % n + n) % n;
    }
    return {};
  }
  if (m.queued.empty()) m.queued_cursor = -1;
  // A "/" line recalled from the history is left out, or the arrows would open the command list
  // there and the history could not be walked past it.
  if (m.input.Value().starts_with("/") && !m.input.BrowsingHistory()) {
    BuildCommandCompletion(m);
    if (!m.menu.list.items.empty()) {
      m.menu.list.Move(up ? -1 : 1);
      m.focus = FocusState::kPopupList;
      ResizeInput(m);
    }
    return {};
  }
  bool moved = up ? m.input.HistoryPrev() : m.input.HistoryNext();
  // When the history has no step to take, the key goes to the box like any other.
  if (!moved) return ToInputBox(m, key);
  return {};
}

// Each press undoes one thing: an aside over an empty input, then the typed text, then the queued
// prompts, then the running turn. With both an aside and text, the text goes first. Blanks count
// as text here, unlike in QuitSequence.
tui::Cmd EscKeyIdleOrBusy(ChatModel& m) {
  if (m.aside && m.input.Value().empty()) {
    m.aside.reset();
    return {};
  }
  if (m.busy) {
    if (!m.input.Value().empty()) {
      m.input.SetValue("");
      RefreshCommandCompletion(m);
      return {};
    }
    if (!m.queued.empty()) {
      m.queued.clear();
      m.queued_cursor = -1;
      return {};
    }
    return StopTurn(m, std::string(kUserStopReason));
  }
  if (!m.input.Value().empty()) {
    m.input.SetValue("");
    m.focus = FocusState::kInput;
    RefreshCommandCompletion(m);
    return {};
  }
  // An empty idle input: a second Esc soon after opens the rewind menu.
  return HandleDoubleEsc(m);
}

// printed_count is an index into entries, so it must return to 0 together with the emptied list;
// otherwise new entries would count as printed.
void ClearTranscript(ChatModel& m) {
  m.scroll.entries.clear();
  m.scroll.printed_count = 0;
  m.scroll.reprint_all = true;
  m.scroll.printed_any = false;
  m.scroll.flush_pending = false;
  m.hide_header = false;
}

tui::Cmd PasteImage(ChatModel& m) {
  if (m.busy) return {};
  // The clipboard is read within the key handling itself, so the wait is limited to three seconds.
  auto img = conversation::ClipboardImageDataURL(base::Context().WithTimeout(std::chrono::seconds(3)));
  views::TranscriptEntry e;
  if (!img) {
    e.kind = "error";
    e.text = "No image pasted: " + tui::SanitizeForTerminal(img.error().message());
  } else {
    // Images add up over several pastes, and the placeholder shows the total: "1 image attached",
    // then "2 images attached".
    m.attachments.emplace_back(img->URL, img->Label);
    e.kind = "ok";
    e.text = fmt::format("Image attached ({}); it goes with the next prompt.", tui::SanitizeForTerminal(img->Label));
    SetInputPlaceholder(m, fmt::format("{} image{} attached · type a prompt or press enter", m.attachments.size(),
                                       m.attachments.size() == 1 ? "" : "s"));
  }
  AppendEntry(m, std::move(e));
  return {};
}

}  // namespace

namespace {

// The mode-cycling functions return their message as a string; an empty one means there is nothing
// to tell.
tui::Cmd Notice(ChatModel& m, std::string notice) {
  if (!notice.empty()) AppendSystemNotice(m, std::move(notice));
  return {};
}

// Tab builds the list directly, without the length and blank checks that RefreshCommandCompletion
// makes while typing. When nothing matches, the focus stays on the input.
tui::Cmd TabKey(ChatModel& m, const tui::KeyMsg& key) {
  if (!m.input.Value().starts_with("/")) return ToInputBox(m, key);
  BuildCommandCompletion(m);
  if (!m.menu.list.items.empty()) {
    m.focus = FocusState::kPopupList;
    ResizeInput(m);
  }
  return {};
}

}  // namespace

// The table is built once, on the first call. HandleKey runs the first binding that names the key,
// so a key name listed twice would reach just the earlier one.
const std::vector<KeyBinding>& KeyBindings() {
  // In the order /help lists them and the footer hints them; a binding
  // without help text is not listed.
  static const std::vector<KeyBinding> table = {
      {{"enter", "alt+enter"}, {"Enter", "Send the prompt (Alt+Enter: a new line)"}, EnterKey},
      {{"shift+tab"}, {"Shift+Tab", "Cycle work mode Agent → Plan → Ask"},
       [](ChatModel& m, const tui::KeyMsg&) { return Notice(m, CycleWorkMode(m)); }},
      {{kApprovalModeKey}, {"Ctrl+Shift+Tab", "Cycle approval Ask / Auto / Allowlist / Run Everything"},
       [](ChatModel& m, const tui::KeyMsg&) { return Notice(m, CycleApprovalMode(m)); }},
      {{kImagePasteKey}, {"Alt+V", "Attach clipboard image to next message"},
       [](ChatModel& m, const tui::KeyMsg&) { return PasteImage(m); }},
      {{"tab"}, {"Tab", "Complete a / command"}, TabKey},
      {{"up", "ctrl+p"}, {"↑ ↓", "Earlier prompts; while a turn runs, the queued ones"},
       [](ChatModel& m, const tui::KeyMsg& key) { return UpDownKey(m, key, true); }},
      {{"down", "ctrl+n"}, {}, [](ChatModel& m, const tui::KeyMsg& key) { return UpDownKey(m, key, false); }},
      {{"ctrl+r"}, {"Ctrl+R", "Search earlier prompts"},
       [](ChatModel& m, const tui::KeyMsg&) -> tui::Cmd {
         OpenHistorySearchList(m);
         return {};
       },
       "ctrl+r history"},
      {{"ctrl+o"}, {"Ctrl+O", "Expand or fold the last tool card or reasoning"},
       [](ChatModel& m, const tui::KeyMsg&) -> tui::Cmd {
         ToggleLastExpandable(m);
         return {};
       }},
      {{"ctrl+l"}, {"Ctrl+L", "Clear the screen"},
       [](ChatModel& m, const tui::KeyMsg&) -> tui::Cmd {
         ClearTranscript(m);
         return {};
       }},
      {{"esc"}, {"Esc", "Stop the turn or clear the input; twice on an empty input: rewind"},
       [](ChatModel& m, const tui::KeyMsg&) { return EscKeyIdleOrBusy(m); }, {}, "esc to stop"},
      {{"ctrl+b"}, {"Ctrl+B", "Send running subagents to the background"},
       [](ChatModel& m, const tui::KeyMsg&) -> tui::Cmd {
         (void)BackgroundTasksKey(m);
         return {};
       },
       {},
       "ctrl+b background tasks"},
      {{"ctrl+c"}, {"Ctrl+C", "Stop the turn; twice on an empty input: quit"},
       [](ChatModel& m, const tui::KeyMsg&) {
         // A running turn stops at once here, even with text in the box or prompts queued, which
         // Esc would clear first.
         if (m.busy) return StopTurn(m, std::string(kUserStopReason));
         return QuitSequence(m);
       }},
  };
  return table;
}

namespace {
// The hints in the table's order.
std::string KeysHintOf(std::string_view lead, std::string_view KeyBinding::*hint) {
  // The member pointer chooses which of a binding's two hints is read, so one loop serves both
  // footers; bindings without that hint add nothing.
  std::vector<std::string> parts;
  if (!lead.empty()) parts.emplace_back(lead);
  for (const auto& b : KeyBindings())
    if (!(b.*hint).empty()) parts.emplace_back(b.*hint);
  return base::Join(parts, " · ");
}
}  // namespace

// With the table above this gives "/ commands · @ files · ctrl+r history", and the busy hint gives
// "esc to stop · ctrl+b background tasks".
std::string IdleKeysHint() { return KeysHintOf("/ commands · @ files", &KeyBinding::idle_hint); }
std::string BusyKeysHint() { return KeysHintOf("", &KeyBinding::busy_hint); }

// The down binding has no help text because the line for up already shows both arrows.
std::vector<commands::HelpLine> KeyHelp() {
  std::vector<commands::HelpLine> out;
  for (const auto& b : KeyBindings())
    if (!b.help.left.empty()) out.push_back(b.help);
  return out;
}

tui::Cmd HandleKey(ChatModel& m, const tui::KeyMsg& key) {
  if (m.focus != FocusState::kInput) return OverlayKey(m, key);
  // Pasted text skips the table, so its content cannot set off a binding.
  if (key.paste) return ToInputBox(m, key);
  // Ctrl or Shift with Enter is a key of the input box (a new line).
  if (key.key == tui::Key::kEnter && (key.ctrl || key.shift)) return ToInputBox(m, key);
  const std::string name = base::ToLower(key.Name());
  for (const auto& b : KeyBindings())
    for (std::string_view k : b.keys)
      if (name == k) return b.run(m, key);
  // A key that no binding names is input for the box.
  return ToInputBox(m, key);
}

bool ToggleLastExpandable(ChatModel& m) {
  // The index is tested before it is lowered, so the unsigned counter runs from the newest entry
  // down to 0 and an empty list is skipped. Three entries are looked at as 2, 1, 0.
  for (size_t i = m.scroll.entries.size(); i-- > 0;) {
    views::TranscriptEntry& e = m.scroll.entries[i];
    // Reasoning that is still streaming and cards that are still running are passed over for an
    // older entry that is finished.
    bool answer = (e.kind == views::kReasoningKind) && !e.streaming;
    bool card = e.kind == "card" && e.status != views::CardStatus::kRunning;
    if (!answer && !card) continue;
    e.expanded = !e.expanded;
    // Entries below printed_count are already in the scrollback, so the changed one is printed
    // again as a new block; a later entry shows its new state at the next flush.
    if (i < m.scroll.printed_count) {
      const int width = ContentWidth(m.width);
      m.pending_cmd =
          views::PrintToScrollback({IndentBlock(views::RenderTranscriptEntry(e, width, m.clock()), m.width)});
    } else {
      MarkFlush(m);
    }
    return true;
  }
  return false;
}

void OpenSessionPicker(ChatModel& m) {
  commands::CommandContext* env = m.launch.env;
  if (!env) {
    AppendSystemNotice(m, "ls: no session store");
    return;
  }
  // The browser is prepared in a local and moved into the model after its listing succeeds. A
  // failure therefore leaves the focus and the model's previous browser untouched.
  screens::SessionBrowser b;
  b.store = env->store;
  b.folder = env->work_dir;
  // Small windows still get 20 columns and 10 rows: a height of 24 gives 23, a height of 8 gives
  // 10.
  b.width = std::max(ContentWidth(m.width), 20);
  b.height = std::max(m.height - 1, 10);
  if (auto st = b.Reload(); !st) {
    AppendSystemNotice(m, "ls: " + st.error().message());
    return;
  }
  // This has to follow Reload, which fills the rows to point at. Without a current session an
  // empty id is passed.
  b.PointAtLatestConversation(env->session ? std::string_view(env->session->ID) : std::string_view());
  m.sessions = std::move(b);
  m.focus = FocusState::kSessionPicker;
  // Letters such as j, k and q are commands in the picker, so the box gives up the focus until
  // BackToInput returns it.
  m.input.Blur();
}

}  // namespace pelkaris::chat
