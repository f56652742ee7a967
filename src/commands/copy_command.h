#pragma once
// /copy [N]: the N-th latest reply of the model (the latest by default) to
// the system clipboard. A reply is an assistant message whose text is not
// blank; its trimmed text is what is copied.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/context.h"

namespace pelkaris::commands {

// Puts a text on the clipboard; waits until the clipboard program is done.
using ClipboardWriter = std::function<base::Status(const std::string& text)>;

CommandResult RunCopyCommand(CommandContext* ctx, const std::vector<std::string>& args,
                             const ClipboardWriter& write);

}  // namespace pelkaris::commands
