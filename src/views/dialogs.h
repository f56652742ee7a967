#pragma once
// The two small dialogs that stand in for the input box while someone
// waits for an answer: a one-line entry (masked for a secret) and a choice
// among numbered options with a free-text row.
//
// Each dialog answers its requester in one of two ways: a reply channel
// the requester made with room for one answer (the dialog offers the
// answer and never waits; when nobody can take it, it is dropped), or, for
// the entry, a pair of callbacks. The chat model owns the dialogs, gives
// them keys while they are open, and on close refocuses the input and adds
// the note a dialog returns to the transcript. A typed secret goes only to
// its requester: the note never carries the value.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "tui/keys.h"
#include "tui/menu_list.h"
#include "tui/widgets.h"

namespace pelkaris::views {

// What closing a dialog leaves for the chat model to do.
struct DialogClose {
  bool closed = false;
  // A transcript note ("" for none); ok means a confirmation, else a
  // system notice.
  std::string note;
  bool note_ok = false;
  // The spinner word while the turn goes on ("" leaves it).
  std::string activity;
};

class EntryDialog {
 public:
  using Entered = std::function<void(const std::string& value)>;
  using Cancelled = std::function<void()>;

  // A blank label becomes "Input:" or, for a secret, a password prompt.
  void Open(std::string_view label, bool secret, std::shared_ptr<agent::TextReplyChannel> reply);
  // With callbacks instead of a channel: Esc and ctrl+c call on_cancelled
  // when one is set.
  void OpenWithCallbacks(std::string_view label, bool secret, Entered on_entered, Cancelled on_cancelled);

  bool IsOpen() const { return open_; }
  bool Secret() const { return secret_; }
  const std::string& Label() const { return label_; }
  // The spinner word while the dialog waits.
  static constexpr std::string_view kWaiting = "waiting for you";

  DialogClose Key(const tui::KeyMsg& key);
  // Enter's path, also used by the chat to end the dialog with a value.
  DialogClose Finish(std::string value);
  void SetWidth(int columns) { input_.SetWidth(std::max(20, columns - 4)); }
  std::string View() const;

 private:
  void Close();

  bool open_ = false;
  bool secret_ = false;
  std::string label_;
  tui::TextInput input_;
  std::shared_ptr<agent::TextReplyChannel> reply_;
  Entered on_entered_;
  Cancelled on_cancelled_;
};

class ChoiceDialog {
 public:
  static constexpr size_t kFreeTextLimit = 2000;
  static constexpr std::string_view kWaiting = "waiting for your answer";

  // Options are outside text (they come from the agent) and are sanitised.
  // `flag` is kept for the requester; the dialog does not read it.
  void Open(std::string_view question, const std::vector<std::string>& options, bool flag,
            std::shared_ptr<agent::TextReplyChannel> reply, int columns);
  bool IsOpen() const { return open_; }
  bool FreeTextSelected() const { return menu_.free_text_selected; }
  int Cursor() const { return menu_.cursor; }
  const std::string& FreeText() const { return input_.Value(); }
  void SetWidth(int columns);

  DialogClose Key(const tui::KeyMsg& key);
  // Offers the answer ("" means cancelled) and closes.
  DialogClose Answer(const std::string& answer);
  std::string View() const { return menu_.View(); }

 private:
  void SetFreeTextFocus(bool on);
  void SyncFreeText();

  bool open_ = false;
  bool flag_ = false;
  int columns_ = 80;
  tui::MenuList menu_;
  tui::TextInput input_;
  std::shared_ptr<agent::TextReplyChannel> reply_;
};

}  // namespace pelkaris::views
