#pragma once
// /footer, /effort and /sandbox: settings of the running chat that apply at
// once and are kept for later sessions. Each command changes the session's
// in-memory configuration first, then writes only the key it changed into
// the user's configuration file (footer.hide, effort, sandbox.enabled);
// the project file is never written. A failed save keeps the change for
// this session and says so (the result is then not OK).
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"
#include "config/config.h"

namespace pelkaris::commands {

// The footer segments in display order.
const std::vector<std::string>& FooterSegments();
// One line saying what a segment shows ("" for an unknown name).
std::string_view FooterSegmentDescription(std::string_view segment);

// /footer                  listing of the segments, shown or hidden
// /footer toggle SEGMENT   hide a shown segment, show a hidden one
// /footer reset            show every segment
// A change sets openFooterMenu (the chat reopens its footer menu).
CommandResult FooterCommand(CommandContext* ctx, const std::vector<std::string>& args);
// /effort [low|medium|high|auto|default]; "auto" and "default" mean each
// model's own setting.
CommandResult EffortCommand(CommandContext* ctx, const std::vector<std::string>& args);
// /sandbox [on|off] (also true/enable, false/disable).
CommandResult SandboxCommand(CommandContext* ctx, const std::vector<std::string>& args);

// What the sandbox does now: unavailable (with the reason), off, or on
// with its network rule and the selector's note.
std::string SandboxStatusText(const shell::SandboxSelector& selector, const config::SandboxSettings& settings);

}  // namespace pelkaris::commands
