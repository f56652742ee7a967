/*
 * Adds a dated entry by reading the whole instructions file, extending the text in memory and
 * writing all of it back. HandleNoteCommand takes the path from the context and turns the outcome
 * into a reply, while AppendNote does the work. Because the write replaces everything,
 * ReadExisting has to deliver the complete old content or an error, and an error ends the call
 * before the write.
 */
#include "commands/note_command.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::commands {
namespace {

// The instructions file goes into every prompt; anything this large is not
// one a note should be added to blindly.
constexpr size_t kMaxInstructionsBytes = 8u << 20;

std::string LocalStamp(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The old content, "" for a missing file. Anything else that cannot be read
// whole is an error: rewriting it from "" would drop what it holds.
base::Result<std::string> ReadExisting(const std::string& path, mode_t* mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::FailErrno("read " + path, errno);
  }
  // The mode is handed back only for an existing regular file: a new file keeps the caller's 0644,
  // and one that had 0600 is written with 0600 again.
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file", base::codes::kInvalid);
  *mode = st.st_mode & 07777;
  bool truncated = false;
  PK_ASSIGN(std::string data, base::ReadRegularFileLimited(path, kMaxInstructionsBytes, &truncated));
  // A cut read must not go on: written back as the whole file, it would lose everything past the
  // limit.
  if (truncated)
    return base::Fail(fmt::format("{} is larger than {} MiB; not adding a note to it", path,
                                  kMaxInstructionsBytes >> 20),
                      base::codes::kInvalid);
  return data;
}

}  // namespace

std::string NoteUsage(std::string_view path) {
  return "Usage: /note TEXT adds a dated note to " + tui::ShortenHome(path) +
         ", the instructions every new session reads.";
}

base::Result<int> AppendNote(const std::string& path, std::string_view text,
                             std::chrono::system_clock::time_point now) {
  std::string note(base::TrimSpace(text));
  if (note.empty()) return base::Fail("the note is empty", "usage");
  if (path.empty()) return base::Fail("no user instructions file is configured", base::codes::kNotFound);
  PK_TRY(base::EnsureDir(base::fs::path(path).parent_path(), 0755));
  mode_t mode = 0644;
  PK_ASSIGN(std::string content, ReadExisting(path, &mode));
  while (!content.empty() && content.back() == '\n') content.pop_back();
  // Trailing newlines are gone by now, so exactly one blank line separates entries: "a\n\n\n"
  // becomes "a\n\n## Note …". A file that was empty or held only newlines starts directly with the
  // heading.
  if (!content.empty()) content += "\n\n";
  content += fmt::format("## Note ({})\n{}\n", LocalStamp(now), note);
  PK_TRY(base::WriteFileAtomic(path, content, mode));
  // The trimmed note has no newline at its end, so the count is the newlines plus one: "a\nb"
  // gives 2.
  int lines = 1;
  for (char c : note)
    if (c == '\n') ++lines;
  return lines;
}

CommandResult HandleNoteCommand(CommandContext* ctx, const std::string& text) {
  if (!ctx) return Err("/note needs a session");
  const std::string& path = ctx->paths.UserInstructionsFile;
  std::string note(base::TrimSpace(text));
  // Caught here so that a bare /note answers with the usage as a normal reply; AppendNote would
  // report the empty note as an error.
  if (note.empty()) return Ok(NoteUsage(path));
  auto lines = AppendNote(path, note);
  if (!lines) return Err("Could not save the note: " + lines.error().message());
  return Ok(fmt::format("Noted ({} line{}) in {}.", *lines, *lines == 1 ? "" : "s", tui::ShortenHome(path)));
}

}  // namespace pelkaris::commands
