/*
 * Writes a whole text file into the workspace once a chain of checks has passed, and reports the
 * change as a diff. Call resolves the path, loads the current contents if there are any, insists
 * that they were read and are unchanged since, then normalizes and syntax-checks the new text. A
 * check that fails ends the call before the write. The snapshot, the write, the written hook and
 * the read mark follow in that order, and the old text loaded earlier feeds the diff.
 */
#include "tools/write_file.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/diff.h"
#include "tools/syntax_check.h"

namespace pelkaris::tools {

std::string WriteFileTool::Description() const {
  return "Create a file, or replace a whole file, with the given contents. Use it for new files and for full "
         "rewrites; prefer apply_patch for small edits. An existing file must be read with read_file first.";
}

base::Json WriteFileTool::Parameters() const {
  base::Json props = base::Json::object();
  props["path"] = StringParam("Path of the file, relative to the workspace root or absolute inside it.");
  props["contents"] = StringParam("The complete new contents of the file.");
  return ObjectSchema(std::move(props), {"path", "contents"});
}

base::Result<ToolResult> WriteFileTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  std::string path_arg;
  std::optional<std::string> given;
  PK_TRY(args.Decode({{"path", &path_arg}, {"contents", &given}}));
  const std::string path(base::TrimSpace(path_arg));
  if (path.empty()) return ToolResult::Error("write_file needs a path");
  // Missing is not empty: writing "" over a file the model meant to fill
  // (a "content" key, say) would destroy it. An empty string still writes.
  if (!given) {
    std::vector<std::string> keys;
    // Naming the keys that did arrive lets the model spot a misspelled one. Arguments that are not
    // an object leave the list empty and read as "no arguments".
    if (args.Json().is_object())
      for (auto it = args.Json().begin(); it != args.Json().end(); ++it) keys.push_back("\"" + it.key() + "\"");
    return ToolResult::Error("write_file needs \"contents\" (the whole new file); the call gave " +
                             (keys.empty() ? std::string("no arguments") : base::Join(keys, ", ")) +
                             ". Nothing was written.");
  }
  const std::string& contents = *given;
  // From here abs serves the file operations, the hooks and the tracker, while path keeps the
  // model's spelling for messages.
  auto resolved = deps_.paths.ResolveWrite(path);
  if (!resolved) return ToolResult::Error(resolved.error().message());
  const std::string& abs = *resolved;
  if (IsEnvTarget(abs)) return ToolResult::Error("refusing to write " + path + ": environment files are never touched");

  bool existed = false;
  std::string old;
  // Only ENOENT means a new file. Any other read error stops the call, since treating it as new
  // would skip the read-first rule below.
  if (auto cur = ReadWorkspaceFile(abs)) {
    existed = true;
    old = std::move(*cur);
  } else if (cur.error().sys_errno() != ENOENT) {
    return ToolResult::Error(cur.error().message());
  }
  // This has to be asked apart from the next check, because ChangedSinceRead answers false for a
  // file that was never marked.
  if (existed && !HasRead(deps_.reads.get(), abs))
    return ToolResult::Error("cannot overwrite " + path +
                             ": it has not been read in this session. Read it with read_file first.");
  if (existed && ChangedSinceRead(deps_.reads.get(), abs))
    return ToolResult::Error(ChangedSinceReadText("cannot overwrite", path));

  // "a\r\nb" is stored as "a\nb\n". Empty contents get no newline, so an empty file stays empty.
  std::string content = base::ReplaceAll(contents, "\r\n", "\n");
  if (!content.empty() && content.back() != '\n') content += '\n';

  // Checks the normalized text, the same bytes that would be written, and does so before the
  // snapshot hook runs.
  std::string problem = CheckSyntax(abs, content);
  if (!problem.empty()) {
    ToolResult r = ToolResult::Error("syntax check failed, " + path + " was not written: " + problem);
    r.Display.Kind = std::string(kDisplayWrite);
    r.Display.Subject = path;
    r.Display.Summary = "Syntax error in " + path;
    r.Display.Note = problem;
    return r;
  }
  // Must come before the write, while the old contents are still on disk. Both hooks are optional.
  if (deps_.snapshot) deps_.snapshot("write_file", {abs});
  if (auto st = WriteWorkspaceFile(abs, content); !st) return ToolResult::Error(st.error().message());
  if (deps_.written) deps_.written({abs});
  // Marking after the write stamps the new file; with the old stamp kept, the next overwrite would
  // be refused as an outside change.
  MarkRead(deps_.reads.get(), abs);

  DiffText d = existed ? UnifiedDiff(path, old, content, 3) : AddedFileDiff(path, content);
  // Only the card text is cut. The counts from d still cover the whole diff, and shown.omitted
  // reports what was left out.
  LimitedText shown = LimitLines(StripDiffHeaders(d.text), int(kCardDiffLines));
  ToolResult r;
  r.Display.Kind = std::string(existed ? kDisplayEdit : kDisplayWrite);
  r.Display.Subject = path;
  r.Display.Summary = existed ? "Wrote " + BaseName(path) + " (+" + std::to_string(d.added) + " -" +
                                    std::to_string(d.removed) + ")"
                              : "Created " + BaseName(path) + " (+" + std::to_string(d.added) + ")";
  // Files may hold invalid UTF-8; the card text must not.
  r.Display.Body = base::utf8::IsValid(shown.text) ? std::move(shown.text) : base::utf8::Sanitize(shown.text);
  r.Display.CountA = d.added;
  r.Display.CountB = d.removed;
  r.Display.CountC = shown.omitted;
  r.Display.Flag = true;
  r.Text = std::string(existed ? "overwrote " : "created ") + path + " (+" + std::to_string(d.added) + " -" +
           std::to_string(d.removed) + " lines)";
  return r;
}

}  // namespace pelkaris::tools
