#pragma once
// /note: a short note of the user, kept as a dated entry at the end of the
// user instructions file, so every later session reads it with the other
// instructions. Earlier content stays; the file is rewritten whole through a
// temporary file, so a crash leaves the old or the new file, never half.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/context.h"

namespace pelkaris::commands {

// text: the command line after its first word. Empty text shows the usage
// with the file's location; anything else is appended as one entry.
CommandResult HandleNoteCommand(CommandContext* ctx, const std::string& text);

// The usage, naming where the notes go.
std::string NoteUsage(std::string_view path);

// Appends the trimmed note as an entry stamped with now (local time) and
// returns the note's line count. An empty note, a file that exists but
// cannot be read (or is no regular file) and a failed write are errors;
// none of them changes the file.
base::Result<int> AppendNote(const std::string& path, std::string_view text,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace pelkaris::commands
