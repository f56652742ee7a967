/*
 * Collects one answer from key presses and hands it to whoever opened the dialog. Both dialogs
 * follow the same cycle: Open resets the state and stores the reply channel, Key edits or moves
 * until a key ends the dialog, and the closing method marks it closed before it delivers. Key,
 * Finish and Answer return an empty DialogClose while nothing is open, so a late call delivers
 * nothing. In the choice dialog the menu and the text input are separate objects, which
 * SyncFreeText brings together for drawing.
 */
#include "views/dialogs.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

// Offered without waiting: a requester that stopped listening (or already
// has an answer) does not hold up the screen.
void Offer(std::shared_ptr<agent::TextReplyChannel>& reply, const std::string& value) {
  // Emptying the caller's member before sending means one channel gets at most one offer: a second
  // call finds null and does nothing.
  std::shared_ptr<agent::TextReplyChannel> taken = std::move(reply);
  reply.reset();
  if (taken) (void)taken->TrySend(value);
}

}  // namespace

// ---------------------------------------------------------- EntryDialog

void EntryDialog::Open(std::string_view label, bool secret, std::shared_ptr<agent::TextReplyChannel> reply) {
  open_ = true;
  secret_ = secret;
  reply_ = std::move(reply);
  // Callbacks left from an earlier OpenWithCallbacks would otherwise take the answer meant for
  // this channel, since Finish looks at on_entered_ first.
  on_entered_ = nullptr;
  on_cancelled_ = nullptr;
  label_ = tui::SanitizeForTerminal(base::TrimSpace(label));
  if (label_.empty()) label_ = secret ? "Password:" : "Input:";
  input_ = tui::TextInput{};
  input_.SetPrompt("");
  input_.SetEcho(secret ? tui::TextInput::Echo::kPassword : tui::TextInput::Echo::kNormal);
}

void EntryDialog::OpenWithCallbacks(std::string_view label, bool secret, Entered on_entered, Cancelled on_cancelled) {
  // Open has to run first because it clears both callbacks.
  Open(label, secret, nullptr);
  on_entered_ = std::move(on_entered);
  on_cancelled_ = std::move(on_cancelled);
}

void EntryDialog::Close() {
  open_ = false;
  // A typed secret is not left in the input after closing. The reply channel stays set, as Finish
  // offers the answer after this call.
  input_.SetValue("");
}

DialogClose EntryDialog::Key(const tui::KeyMsg& key) {
  if (!open_) return {};
  const std::string name = key.Name();
  if (name == "enter") return Finish(input_.Value());
  if (name == "esc" || name == "ctrl+c") {
    if (on_cancelled_) {
      // The callback is moved to a local and the dialog closed before the call, so a callback that
      // opens this dialog again does not have its new state wiped on return.
      Cancelled cancel = std::move(on_cancelled_);
      on_cancelled_ = nullptr;
      on_entered_ = nullptr;
      Close();
      cancel();
      return {true, "", false, ""};
    }
    // Without on_cancelled_, cancelling is an empty answer: the channel, or on_entered_ if only
    // that is set, receives "".
    return Finish("");
  }
  input_.Update(key);
  return {};
}

// The value is taken as a copy, so it survives Close emptying the input it came from. With
// on_entered_ set the callback gets the trimmed text; the channel path sends it exactly as typed,
// so " a " keeps its blanks there, and only a truly empty value counts as cancelled in the note.
DialogClose EntryDialog::Finish(std::string value) {
  if (!open_) return {};
  if (on_entered_) {
    Entered entered = std::move(on_entered_);
    on_entered_ = nullptr;
    on_cancelled_ = nullptr;
    Close();
    entered(std::string(base::TrimSpace(value)));
    return {true, "", false, ""};
  }
  const bool secret = secret_;
  Close();
  const bool empty = value.empty();
  Offer(reply_, value);
  DialogClose out{true, "", false, "running"};
  if (empty) {
    out.note = "Cancelled: nothing was sent.";
  } else {
    out.note = secret ? "Password sent." : "Answer sent.";
    out.note_ok = true;
  }
  return out;
}

std::string EntryDialog::View() const {
  if (!open_) return "";
  const tui::NamedStyles& st = tui::Styles();
  return st.accent.Render(label_) + "\n" + st.accent.Render("› ") + input_.View();
}

// --------------------------------------------------------- ChoiceDialog

void ChoiceDialog::Open(std::string_view question, const std::vector<std::string>& options, bool flag,
                        std::shared_ptr<agent::TextReplyChannel> reply, int columns) {
  open_ = true;
  flag_ = flag;
  reply_ = std::move(reply);
  columns_ = columns;
  menu_ = tui::MenuList{};
  menu_.as_choices = true;
  menu_.free_text = true;
  menu_.title = tui::SanitizeForTerminal(base::TrimSpace(question));
  for (const auto& o : options) {
    std::string text = tui::SanitizeForTerminal(o);
    menu_.items.push_back({text, "", text, "", ""});
  }
  menu_.width = std::max(20, columns - 4);
  menu_.free_text_label = "Type another answer";
  menu_.hint = "  ↑/↓ move · enter choose · 1-9 pick · esc cancel";
  input_ = tui::TextInput{};
  input_.SetCharLimit(kFreeTextLimit);
  input_.SetPrompt("");
  // With no options there is nothing to move to, so the dialog starts on the free-text row.
  SetFreeTextFocus(options.empty());
  SyncFreeText();
}

void ChoiceDialog::SetWidth(int columns) {
  columns_ = columns;
  menu_.width = std::max(20, columns - 4);
  SyncFreeText();
}

void ChoiceDialog::SetFreeTextFocus(bool on) { menu_.free_text_selected = on; }

void ChoiceDialog::SyncFreeText() {
  // The input has to fit inside the menu row: 80 columns give 76, then 72, then 66 cells. Narrow
  // screens stop at the two lower bounds, which leaves 14.
  input_.SetWidth(std::max(20, std::max(20, columns_ - 4) - 4) - 6);
  // Unselected and empty, the row shows its label instead of the input.
  menu_.free_text_view = menu_.free_text_selected || !input_.Value().empty() ? input_.View() : "";
}

// The options and the free-text row form a ring: down from the last option reaches the free-text
// row, and down again reaches option 0; up runs the other way. With no options the focus stays on
// the free-text row. The order of the tests matters, as enter, the arrows and esc must be handled
// before the remaining keys go to the text input.
DialogClose ChoiceDialog::Key(const tui::KeyMsg& key) {
  if (!open_) return {};
  const int n = static_cast<int>(menu_.items.size());
  const std::string name = key.Name();
  const bool on_free = menu_.free_text_selected;
  if (name == "enter") {
    if (!on_free) {
      if (menu_.cursor >= 0 && menu_.cursor < n) return Answer(menu_.items[static_cast<size_t>(menu_.cursor)].id);
      return {};
    }
    std::string typed(base::TrimSpace(input_.Value()));
    // An empty text is ignored here because Answer reads "" as a cancellation.
    if (typed.empty()) return {};
    return Answer(typed);
  }
  if (name == "down" || name == "ctrl+n") {
    if (on_free) {
      if (n > 0) {
        SetFreeTextFocus(false);
        menu_.cursor = 0;
      }
    } else if (menu_.cursor >= n - 1) {
      SetFreeTextFocus(true);
    } else {
      ++menu_.cursor;
    }
    SyncFreeText();
    return {};
  }
  if (name == "up" || name == "ctrl+p") {
    if (on_free) {
      if (n > 0) {
        SetFreeTextFocus(false);
        menu_.cursor = n - 1;
      }
    } else if (menu_.cursor <= 0) {
      SetFreeTextFocus(true);
    } else {
      --menu_.cursor;
    }
    SyncFreeText();
    return {};
  }
  if (name == "esc") return Answer("");
  // While the free-text row has the focus, digits are text and pick nothing.
  if (on_free) {
    input_.Update(key);
    SyncFreeText();
    return {};
  }
  const bool typed = (key.key == tui::Key::kRune && !key.ctrl && !key.alt) || key.key == tui::Key::kSpace;
  if (!typed) return {};
  // A pasted digit is treated as text, not as a pick. With 3 options, 2 answers at once with the
  // second, 4 moves to the free-text row, and 5 to 9 do nothing.
  if (!key.paste && key.text.size() == 1 && key.text[0] >= '1' && key.text[0] <= '9') {
    const int d = key.text[0] - '0';
    if (d <= n) {
      menu_.cursor = d - 1;
      return Answer(menu_.items[static_cast<size_t>(d - 1)].id);
    }
    if (d == n + 1) {
      SetFreeTextFocus(true);
      SyncFreeText();
    }
    return {};
  }
  // Typing any other character on an option moves to the free-text row, and the same key is passed
  // on so that the first letter is not lost.
  SetFreeTextFocus(true);
  input_.Update(key);
  SyncFreeText();
  return {};
}

DialogClose ChoiceDialog::Answer(const std::string& answer) {
  if (!open_) return {};
  open_ = false;
  Offer(reply_, answer);
  input_.SetValue("");
  return {true, "", false, answer.empty() ? "cancelled" : "working"};
}

}  // namespace pelkaris::views
