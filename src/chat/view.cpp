#include "chat/model.h"

namespace pelkaris::chat {

std::string ChatModel::View() const { return {}; }

void ResizeInput(ChatModel& m) {
  int content = ContentWidth(m.width);
  m.input.SetWidth(content - 2);
  m.menu.width = content;
  m.entry.SetWidth(content);
  m.choice.SetWidth(m.width);
}

}  // namespace pelkaris::chat
