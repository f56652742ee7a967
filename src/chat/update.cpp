#include "chat/model.h"

namespace pelkaris::chat {

tui::Cmd ChatModel::Update(const tui::Msg&) { return {}; }

}  // namespace pelkaris::chat
