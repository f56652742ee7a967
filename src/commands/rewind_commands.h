#pragma once
// /rewind: takes the chat, the workspace files, or both back to the moment
// before an earlier prompt, or restores one file checkpoint.
//
//   /rewind to ID [keep]   cut the chat back to before prompt ID; files stay
//   /rewind to ID undo     cut the chat back and restore the files changed since
//   /rewind to ID code     restore the files changed since; the chat stays
//   /rewind [CHECKPOINT]   restore the newest (or the named) checkpoint
//
// "to", "undo" and "code" are matched exactly; any other mode word means
// "keep". A prompt ID is "<session id>#<n>" (conversation::RewindMark).
//
// After the chat was cut, the result carries rewindRequest (the prompt's
// number n) and rewoundPrompt (its text): the chat reloads its transcript
// from the session and puts the text back into the input box. A rewound
// chat whose file restore or session save failed still carries both, with
// OK cleared and the failure in the text.
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

CommandResult RewindCommand(CommandContext* ctx, const std::vector<std::string>& args);
// The "keep" (undo false) and "undo" forms; the "mine" form is "undo"
// leaving the files edited outside the agent since as they are.
CommandResult RewindConversation(CommandContext* ctx, std::string_view point_id, bool undo,
                                 bool keep_edited = false);
// The "code" form: the chat, its prompt marks and its file are untouched.
CommandResult RestoreFilesSince(CommandContext* ctx, std::string_view point_id);
// The absolute paths a restore from this prompt on would touch, each once,
// in checkpoint order; empty for an unknown prompt or without a session.
std::vector<std::string> ChangedFilesSince(CommandContext* ctx, std::string_view point_id);
// Of those, the files changed outside the agent's file tools since their
// last write there: a restore would overwrite someone's later edits.
std::vector<std::string> EditedOutsideSince(CommandContext* ctx, std::string_view point_id);

// Paths relative to `cwd` where they lie inside it, others whole with the
// home folder as "~/"; from five paths on, four names and "N more".
std::string RelativePathList(std::string_view cwd, const std::vector<std::string>& paths);
// White space runs become one blank; longer than `limit` code points:
// limit - 1 of them and "…".
std::string ShortenLine(std::string_view text, int limit);

}  // namespace pelkaris::commands
