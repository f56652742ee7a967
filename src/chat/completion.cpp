#include "chat/completion.h"

#include <functional>

#include "commands/dispatcher.h"
#include "views/chat_lists.h"
#include "views/command_list.h"

namespace pelkaris::chat {

namespace {

// The longest command word the "/" completion lists for.
constexpr size_t kMaxCommandWord = 64;

views::CommandServices Services(const ChatModel& m) {
  views::CommandServices s;
  if (m.launch.env) {
    s.commands = m.launch.env->commands.get();
    s.skills = m.launch.env->skills.get();
  }
  return s;
}

}  // namespace

void BuildCommandCompletion(ChatModel& m) {
  // Only a row the user moved to in the open list is kept while typing
  // on; a list closed earlier leaves nothing behind.
  std::string keep;
  if (auto [row, ok] = m.menu.list.Selected();
      ok && m.menu.is_completion && m.focus == FocusState::kPopupList && m.menu.list.cursor > 0)
    keep = row.id;
  views::CommandServices services = Services(m);
  std::vector<views::CommandEntry> rows = views::MatchCommands(views::CommandList(commands::ListedCommands(), &services), m.input.Value());
  // A word typed out in full (a name or an alias) is what Enter runs, even
  // when the row picked earlier still matches (its description may hold
  // the word).
  if (!rows.empty() && views::NamesCommand(rows.front(), m.input.Value())) keep.clear();
  std::function<bool(std::string_view)> waits;
  if (m.busy) waits = [](std::string_view id) { return !commands::RunsDuringTurn(id); };
  m.menu.list = views::BuildCommandMenu(rows, m.width, waits, keep);
  m.menu.is_completion = true;
}

void RefreshCommandCompletion(ChatModel& m) {
  if (m.focus == FocusState::kCommandArgs) {
    OpenCommandBrowser(m, m.input.Value());
    return;
  }
  // The list completes the command word: once a blank follows it, the
  // line is the user's, and Enter sends it as typed.
  const std::string& v = m.input.Value();
  if (v.starts_with("/") && v.size() <= kMaxCommandWord && v.find_first_of(" \t\n") == std::string::npos) {
    BuildCommandCompletion(m);
    if (!m.menu.list.items.empty()) {
      m.focus = FocusState::kPopupList;
      m.input.Focus();
      ResizeInput(m);
      return;
    }
  }
  if (m.focus == FocusState::kPopupList) {
    m.focus = FocusState::kInput;
    ResizeInput(m);
  }
}

void OpenCommandBrowser(ChatModel& m, std::string_view text) {
  std::string keep;
  if (m.focus == FocusState::kCommandArgs) {
    if (auto [row, ok] = m.menu.list.Selected(); ok) keep = row.id;
  }
  views::CommandServices services = Services(m);
  std::vector<views::CommandEntry> rows = views::MatchCommands(views::SkillCommandList(&services), text);
  m.menu.list = views::BuildCommandMenu(rows, m.width, nullptr, keep);
  m.menu.is_completion = false;
  m.focus = FocusState::kCommandArgs;
  std::string value = (text.empty() || text == "/") ? std::string("/") : std::string(text);
  if (m.input.Value() != value) m.input.SetValue(value);
  m.input.Focus();
  ResizeInput(m);
}

}  // namespace pelkaris::chat
