#pragma once
// The commands that act on the current conversation as a whole: /rename
// gives it a title, /fork continues the chat in a stored copy while the
// source stays on disk, /export writes it as a Markdown file.
//
// Each reads and changes the Session the context points to and stores it
// through the context's SessionStore. A fork replaces the pointed-to record
// in place, so every holder of the pointer works on the fork afterwards; the
// result's sessionSwitched flag asks the chat to rebuild its transcript (and
// to move its hold on the session file to the new id).
#include <string>
#include <vector>

#include "commands/context.h"
#include "conversation/session.h"

namespace pelkaris::commands {

// Arguments: the name, any white space between words collapsed.
CommandResult RenameSession(CommandContext* ctx, const std::vector<std::string>& args);
CommandResult ForkSession(CommandContext* ctx, const std::vector<std::string>& args);
// Arguments: the file; "~/" is the user's home folder, a relative name is
// taken from the context's working folder. The folder must exist; the
// file is written atomically and private (0600).
CommandResult ExportSession(CommandContext* ctx, const std::vector<std::string>& args);

// "pelkaris-chat-<local time>[-<slug of the title>].md"; the slug is at
// most 40 characters.
std::string DefaultExportName(const conversation::Session& s);
// The conversation as Markdown: title, a metadata line, then the user and
// assistant turns (tool calls as one line each); tool results and notes
// are left out. Fills History from Messages first when it is empty.
std::string RenderSessionMarkdown(conversation::Session& s);

inline constexpr size_t kExportSlugMax = 40;
inline constexpr size_t kExportArgumentsMax = 120;

}  // namespace pelkaris::commands
