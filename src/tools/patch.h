#pragma once
// The patch format of apply_patch and its parser. The parser is pure: it
// turns the model's text into file operations and touches no file.
//
//   *** Begin Patch
//   *** Add File: path        then "+line" lines
//   *** Delete File: path
//   *** Update File: path
//   *** Move to: new/path     (optional, right after the update header)
//   @@ anchor line            hunks: " context", "-old", "+new"
//   *** End of File           (optional, ends a hunk that must match at the end)
//   *** End Patch
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::tools {

inline constexpr std::string_view kPatchBegin = "*** Begin Patch";
inline constexpr std::string_view kPatchEnd = "*** End Patch";
inline constexpr std::string_view kPatchAddFile = "*** Add File:";
inline constexpr std::string_view kPatchUpdateFile = "*** Update File:";
inline constexpr std::string_view kPatchDeleteFile = "*** Delete File:";
inline constexpr std::string_view kPatchMoveTo = "*** Move to:";
inline constexpr std::string_view kPatchEndOfFile = "*** End of File";

struct PatchHunk {
  std::string Header;           // anchor after "@@", may be empty
  std::vector<std::string> Old; // context and removed lines
  std::vector<std::string> New; // context and added lines
  bool AtEnd = false;           // must match at the end of the file
};

struct PatchOp {
  std::string Kind;  // "add", "update" or "delete"
  std::string Path;
  std::string MoveTo;               // update only, may be empty
  std::vector<std::string> Lines;   // add only
  std::vector<PatchHunk> Hunks;     // update only
};

// Never an empty list without an error.
base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text);

struct ParsedHunk {
  PatchHunk hunk;
  size_t next = 0;  // first line after the hunk
};
base::Result<ParsedHunk> ParsePatchHunk(const std::vector<std::string>& lines, size_t start);

bool IsPatchEndMarker(std::string_view line);
bool IsPatchFileHeader(std::string_view line);

}  // namespace pelkaris::tools
