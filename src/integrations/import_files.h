#pragma once
// Building blocks shared by import discovery and import apply/undo: the
// locations an import works with, lenient and strict readers of the
// configuration object, a writer that keeps every key it does not touch,
// JSON comparison by meaning, copies of skill folders and agent files, the
// content digest that tells undo whether the user changed a copy, and the
// marker-delimited blocks that carry imported instructions.
//
// Readers come in two strengths. Discovery and listings read leniently: a
// file that is missing, unreadable or malformed counts as empty. Anything
// that writes a file back reads strictly, so a file it cannot understand is
// never replaced by a version that lost what it held (models, credentials).
// Nothing here prints; everything runs on the caller's thread.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelkaris::integrations {

// The locations an import works with. Home is the user's home folder (where
// the other tools keep their user setups); Project is empty without one.
struct ImportOptions {
  std::string Home;
  std::string Skills;            // the program's user skill folder
  std::string Agents;            // the program's user agent folder
  std::string Config;            // the user configuration file
  std::string UserInstructions;  // the program's user instructions file
  std::string Project;
};

// The program's own instructions file, directly in a project folder.
inline constexpr std::string_view kProjectInstructionsName = "PELKARIS.md";
// Outside files bigger than this are not read (treated as unreadable).
inline constexpr size_t kMaxImportFile = 8u << 20;

// The configuration file an import of the scope writes: the user file, or
// the project's .pelkaris/config.json.
std::string ImportConfigPath(bool project, const ImportOptions& opts);

// Lenient: a missing, unreadable or malformed file, or one that holds no
// object, gives an empty object.
base::Json ReadJSONObjectFile(const std::string& path);
base::Json ParseJSONObject(std::string_view text);
// The member as an object; absent or of another type gives an empty object.
base::Json ObjectMember(const base::Json& object, std::string_view key);

// Strict: a missing file (or one holding null) is an empty object; a file
// that cannot be read, parsed or is no object is an error naming it.
base::Result<base::Json> ReadConfigObjectStrict(const std::string& path);
// The member as an object (absent or null: empty); another type is an error
// naming the key and the file.
base::Result<base::Json> ObjectMemberStrict(const base::Json& object, std::string_view key, std::string_view path);

// Writes the configuration object back atomically. `mcpServers` and `hooks`
// are left out when they hold {} or null; every other key is kept, in the
// order the file had (so taking an import back restores the file's bytes
// when the program wrote it). Two-space indentation and a final newline;
// the existing file's mode, else 0600.
base::Status WriteConfigObject(const std::string& path, base::Json object);

// Same meaning: key order and white space do not count, numbers compare by
// value (1 equals 1.0).
bool JSONEqual(const base::Json& a, const base::Json& b);
// As above on texts; false when either does not parse.
bool JSONEqualText(std::string_view a, std::string_view b);
// The current list followed by every added element not JSON-equal to one
// already there (added duplicates collapse too). A missing or non-array
// side counts as empty.
base::Json MergeJSONArrays(const base::Json* current, const base::Json* added);
// The elements of first that are JSON-equal to none of second, in order;
// nothing at all when none remains.
std::optional<base::Json> SubtractJSONArrays(const base::Json* first, const base::Json* second);

// 16 lower-case hex characters: the start of a SHA-256 over every regular
// file below root (links and other entries left out; the root itself is not
// followed when it is a link), sorted by full path, each fed as relative
// path ("." for a single-file root), NUL, decimal length, NUL, bytes.
std::string TreeDigest(const std::string& root);

// Copies a file (keeping its permission bits) or a folder: `.git` folders
// are left out at any depth, links and other non-regular entries are left
// out, existing target files are replaced and extra target files stay.
// Every file is written atomically. The first error ends the copy.
base::Status CopyPath(const std::string& from, const std::string& to);
base::Status CopyFile(const std::string& from, const std::string& to, mode_t mode);

// The two lines around an imported instructions block; both name the source
// and the base name of the file the block came from.
std::string InstructionsBeginMarker(std::string_view source, std::string_view from);
std::string InstructionsEndMarker(std::string_view source, std::string_view from);
// The digest kept for an appended block (same length as TreeDigest's).
std::string BlockDigest(std::string_view block);

// Appends the trimmed text of `from` as a block to target, one blank line
// after existing text. A target that exists but cannot be read stops with
// that error: the file is rewritten whole. Returns the block's digest.
base::Result<std::string> AppendInstructionsBlock(const std::string& target, std::string_view source,
                                                  const std::string& from);

// What taking a block out of a text found.
enum class BlockState {
  kAbsent,   // no complete block (nothing to do)
  kRemoved,  // the block matched the digest and was cut
  kChanged,  // the block is there but its text is not what was appended
};
struct BlockCut {
  BlockState State = BlockState::kAbsent;
  std::string Text;  // the text without the block (kRemoved only)
};
// Cuts the block of source/from out of text when its digest is want_digest
// (any block when want_digest is empty).
BlockCut CutInstructionsBlock(std::string_view text, std::string_view source, std::string_view from,
                              std::string_view want_digest);
// CutInstructionsBlock on a file: the file is rewritten (ending in exactly
// one newline, keeping its mode) or deleted when nothing but white space is
// left. A missing file is kAbsent. With dry_run nothing is written.
base::Result<BlockState> RemoveInstructionsBlock(const std::string& target, std::string_view source,
                                                 std::string_view from, std::string_view want_digest,
                                                 bool dry_run = false);

}  // namespace pelkaris::integrations
