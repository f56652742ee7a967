/*
 * Turns the text of a patch into a list of file operations without touching the file system.
 * ParsePatch strips the begin and end markers and walks the lines from one file header to the
 * next; for an update it calls ParsePatchHunk repeatedly, each call telling through next where the
 * following one starts. The first malformed line ends the parse with an error, so no partial list
 * comes back.
 */
#include "tools/patch.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace pelkaris::tools {

namespace {

base::Error PatchError(std::string msg) { return base::Error(std::move(msg), std::string(base::codes::kInvalid)); }

// A unified-diff style range before the anchor ("-12,5 +12,6 @@ fn main")
// is dropped so that only the anchor text is searched for.
const RE2& HunkHeaderPattern() {
  static const RE2 re(R"(^-\d+(?:,\d+)?\s+\+\d+(?:,\d+)?\s*@@\s*(.*)$)");
  return re;
}

// Text that does not fit the pattern is kept whole, trimmed, so "@@ fn main" gives "fn main" as
// well; a bare "@@" gives an empty header.
std::string HunkHeader(std::string_view after_at) {
  std::string_view t = base::TrimSpace(after_at);
  std::string group;
  if (RE2::FullMatch(t, HunkHeaderPattern(), &group)) return std::string(base::TrimSpace(group));
  return std::string(t);
}

}  // namespace

bool IsPatchEndMarker(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  while (!t.empty() && (t.back() == '*' || t.back() == ' ')) t.remove_suffix(1);
  return t == kPatchEnd;
}

// The line is not trimmed: hunk and added lines carry a prefix character, so file content that
// reads like a header is not taken for one.
bool IsPatchFileHeader(std::string_view line) {
  return line.starts_with(kPatchAddFile) || line.starts_with(kPatchUpdateFile) ||
         line.starts_with(kPatchDeleteFile);
}

base::Result<ParsedHunk> ParsePatchHunk(const std::vector<std::string>& lines, size_t start) {
  if (start >= lines.size()) return std::unexpected(PatchError("expected a hunk but the patch ended"));
  ParsedHunk out;
  size_t i = start;
  if (lines[i].starts_with("@@")) {
    out.hunk.Header = HunkHeader(std::string_view(lines[i]).substr(2));
    ++i;
  }
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // A second "@@" belongs to the next hunk and is left unconsumed.
    if (IsPatchFileHeader(l) || IsPatchEndMarker(l) || l.starts_with("@@")) break;
    if (l == kPatchEndOfFile) {
      out.hunk.AtEnd = true;
      ++i;
      break;
    }
    if (l.empty())
      return std::unexpected(PatchError("empty line inside a hunk; write a blank context line as a single space"));
    // Context goes to both sides: " a", "-b", "+c" give Old a, b and New a, c.
    switch (l[0]) {
      case ' ':
        out.hunk.Old.push_back(l.substr(1));
        out.hunk.New.push_back(l.substr(1));
        break;
      case '+':
        out.hunk.New.push_back(l.substr(1));
        break;
      case '-':
        out.hunk.Old.push_back(l.substr(1));
        break;
      default:
        return std::unexpected(
            PatchError("hunk line must begin with \" \", \"+\" or \"-\": " + l));
    }
  }
  // An anchor alone is accepted; a lone end-of-file mark is not.
  if (out.hunk.Old.empty() && out.hunk.New.empty() && out.hunk.Header.empty())
    return std::unexpected(PatchError("hunk has no anchor, no old lines and no new lines"));
  out.next = i;
  return out;
}

base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text) {
  std::string norm = base::ReplaceAll(text, "\r\n", "\n");
  std::string_view body = base::TrimSpace(norm);
  if (body.empty()) return std::unexpected(PatchError("patch is empty"));
  std::vector<std::string> lines = base::Split(body, "\n");
  if (!lines.empty() && lines.front().starts_with(kPatchBegin)) lines.erase(lines.begin());
  if (!lines.empty()) {
    if (IsPatchEndMarker(lines.back())) {
      lines.pop_back();
    } else {
      // With 10 lines this looks at indexes 8 and 7. Only the marker is removed; lines after it
      // stay and are parsed with the rest.
      for (size_t back = 2; back <= 3 && back <= lines.size(); ++back) {
        size_t idx = lines.size() - back;
        if (IsPatchEndMarker(lines[idx])) {
          lines.erase(lines.begin() + long(idx));
          break;
        }
      }
    }
  }

  auto header_path = [](std::string_view line, std::string_view header) {
    return std::string(base::TrimSpace(line.substr(header.size())));
  };
  auto section_end = [&](size_t i) { return i >= lines.size() || IsPatchFileHeader(lines[i]) || IsPatchEndMarker(lines[i]); };

  std::vector<PatchOp> ops;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    // Counts from 1 once the begin marker and leading blank lines are gone.
    const std::string lineno = std::to_string(i + 1);
    if (line.starts_with(kPatchAddFile)) {
      PatchOp op;
      op.Kind = "add";
      op.Path = header_path(line, kPatchAddFile);
      if (op.Path.empty()) return std::unexpected(PatchError("line " + lineno + ": add-file header without a path"));
      ++i;
      // A file with no "+" lines is accepted and has empty Lines; a lone "+" stands for an empty
      // line.
      for (; !section_end(i); ++i) {
        const std::string& l = lines[i];
        if (l.empty() || l[0] != '+')
          return std::unexpected(PatchError("added file " + op.Path + ": every line must begin with \"+\", got: " + l));
        op.Lines.push_back(l.substr(1));
      }
      ops.push_back(std::move(op));
    } else if (line.starts_with(kPatchDeleteFile)) {
      PatchOp op;
      op.Kind = "delete";
      op.Path = header_path(line, kPatchDeleteFile);
      if (op.Path.empty())
        return std::unexpected(PatchError("line " + lineno + ": delete-file header without a path"));
      ops.push_back(std::move(op));
      ++i;
    } else if (line.starts_with(kPatchUpdateFile)) {
      PatchOp op;
      op.Kind = "update";
      op.Path = header_path(line, kPatchUpdateFile);
      if (op.Path.empty())
        return std::unexpected(PatchError("line " + lineno + ": update-file header without a path"));
      ++i;
      // The move line counts only directly below the header; further down it would be read as a
      // hunk line.
      if (i < lines.size() && lines[i].starts_with(kPatchMoveTo)) {
        op.MoveTo = header_path(lines[i], kPatchMoveTo);
        ++i;
      }
      // Each call consumes at least one line or fails, so i moves on and the loop ends.
      while (!section_end(i)) {
        PK_ASSIGN(ParsedHunk h, ParsePatchHunk(lines, i));
        op.Hunks.push_back(std::move(h.hunk));
        i = h.next;
      }
      if (op.Hunks.empty() && op.MoveTo.empty())
        return std::unexpected(PatchError("update of " + op.Path + " has no hunks and no move target"));
      ops.push_back(std::move(op));
    } else if (base::TrimSpace(line).empty()) {
      // Reached before the first header or after a delete; empty lines inside an add or update are
      // errors above.
      ++i;
    } else {
      return std::unexpected(PatchError("line " + lineno + ": expected a file header, got: " + line));
    }
  }
  // Reached when nothing but markers and blank lines was given.
  if (ops.empty()) return std::unexpected(PatchError("patch holds no file operation"));
  return ops;
}

}  // namespace pelkaris::tools
