/*
 * Applies a parsed patch to workspace files, one operation after another, and stops at the first
 * refusal; operations already done stay on disk. Call notes the touched paths for the snapshot and
 * written callbacks, and ApplyOp checks paths, read state and syntax before it writes. ApplyHunks
 * does the text work: it searches each hunk's old lines from a cursor that only moves forward,
 * collects the replacements, then builds the new text in one pass. FileLines shares the prepared
 * line forms between the search passes and the mismatch hint. PatchResult turns the collected
 * changes into the diff card and the reply.
 */
#include "tools/apply_patch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/diff.h"
#include "tools/syntax_check.h"

namespace pelkaris::tools {

namespace {

// The range ends at 0x200A, so the zero width space 0x200B counts as text and not as white space.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of s without its trailing white space.
size_t RightEnd(std::string_view s) {
  size_t end = s.size();
  if (end == 0) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80 && !IsUnicodeSpace(last)) return end;  // the common case
  // UTF-8 is decoded from the front, and keep remembers the end of the last character that is not
  // a space. For "ab", a space and a no-break space (5 bytes) the last byte is 0xA0, so the
  // shortcut above does not apply and keep ends at 2.
  size_t i = 0, keep = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = base::utf8::Decode(s, i, &len);
    i += len;
    if (!IsUnicodeSpace(c)) keep = i;
  }
  return keep;
}

// The result is a view into s, so the text behind s must outlive it. The same holds for TrimBoth.
std::string_view TrimRight(std::string_view s) { return s.substr(0, RightEnd(s)); }

std::string_view TrimBoth(std::string_view s) {
  s = TrimRight(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    char32_t c = base::utf8::Decode(s, i, &len);
    if (!IsUnicodeSpace(c)) break;
    i += len;
  }
  return s.substr(i);
}

bool IsBlank(std::string_view s) { return TrimRight(s).empty(); }

// Lines of the file in the forms the cascade compares, computed once per
// update and only when a looser pass is reached.
class FileLines {
 public:
  explicit FileLines(const std::vector<std::string_view>& lines) : lines_(lines) {}
  const std::vector<std::string_view>& raw() const { return lines_; }
  const std::vector<std::string_view>& right() {
    // An empty right_ doubles as the "not computed yet" mark. That works because the computed
    // vector has as many entries as lines_, so it is empty only for an empty file; both() relies
    // on the same rule.
    if (right_.empty() && !lines_.empty()) {
      right_.reserve(lines_.size());
      for (const auto& l : lines_) right_.push_back(TrimRight(l));
    }
    return right_;
  }
  const std::vector<std::string_view>& both() {
    if (both_.empty() && !lines_.empty()) {
      both_.reserve(lines_.size());
      for (const auto& l : lines_) both_.push_back(TrimBoth(l));
    }
    return both_;
  }
  // Indexes of non-blank lines.
  const std::vector<size_t>& non_blank() {
    // This list needs a flag of its own: a file of nothing but blank lines has an empty list even
    // after the computation.
    if (!non_blank_done_) {
      const auto& r = right();
      for (size_t i = 0; i < r.size(); ++i)
        if (!r[i].empty()) non_blank_.push_back(i);
      non_blank_done_ = true;
    }
    return non_blank_;
  }

 private:
  // Held by reference: the vector, and the text its views point into, must outlive this object.
  const std::vector<std::string_view>& lines_;
  std::vector<std::string_view> right_;
  std::vector<std::string_view> both_;
  std::vector<size_t> non_blank_;
  bool non_blank_done_ = false;
};

// Finds the first position in from..to, both included, where the whole block matches. The block is
// normalized here once through norm, while get must return file lines already in that same form,
// or equal lines would compare as different.
template <class Get, class Norm>
std::optional<size_t> StrictPass(size_t n, const std::vector<std::string>& block, size_t from, size_t to, Get get,
                                 Norm norm) {
  std::vector<std::string_view> b;
  b.reserve(block.size());
  for (const auto& l : block) b.push_back(norm(l));
  for (size_t pos = from; pos <= to && pos + b.size() <= n; ++pos) {
    size_t k = 0;
    while (k < b.size() && get(pos + k) == b[k]) ++k;
    if (k == b.size()) return pos;
  }
  return std::nullopt;
}

// Tries passes from strict to loose, and each covers the whole range before the next begins. An
// exact match further down therefore beats a looser one nearby: with file lines "x " and "x",
// block "x" and start 0, the exact pass returns index 1. Only the last pass sets the
// blank-insensitive mark that ApplyHunks acts on.
std::optional<LineMatch> FindLinesImpl(FileLines& fl, const std::vector<std::string>& block, long start_in,
                                       bool at_end) {
  const auto& lines = fl.raw();
  const size_t n = lines.size();
  size_t start = start_in < 0 ? 0 : size_t(start_in);
  // An empty block matches zero lines at the start position.
  if (block.empty()) return LineMatch{start, 0};
  // This must come before the subtraction below, which would wrap around for a block longer than
  // the file. With 10 lines and a block of 3, the last possible start is 7.
  if (block.size() > n) return std::nullopt;
  const size_t last = n - block.size();
  size_t from = start, to = last;
  if (at_end) from = to = last;
  if (from <= to && !(at_end && last < start)) {
    // Anchored at the end the one candidate is n - m, wherever the cursor is,
    // as long as it does not lie before the cursor.
    if (auto p = StrictPass(n, block, from, to, [&](size_t i) { return lines[i]; },
                            [](const std::string& s) { return std::string_view(s); }))
      return LineMatch{*p, block.size()};
    const auto& r = fl.right();
    if (auto p = StrictPass(n, block, from, to, [&](size_t i) { return r[i]; },
                            [](const std::string& s) { return TrimRight(s); }))
      return LineMatch{*p, block.size()};
    const auto& b = fl.both();
    if (auto p = StrictPass(n, block, from, to, [&](size_t i) { return b[i]; },
                            [](const std::string& s) { return TrimBoth(s); }))
      return LineMatch{*p, block.size()};
  }

  // Blank-insensitive pass: compare only the non-blank lines (indentation
  // kept, trailing white space dropped).
  std::vector<std::string_view> want;
  for (const auto& l : block)
    if (!IsBlank(l)) want.push_back(TrimRight(l));
  const auto& nb = fl.non_blank();
  const auto& r = fl.right();
  const size_t m = want.size();
  // A block of blank lines alone has nothing to compare here and is not found. The second test
  // also keeps nb.size() - m from wrapping.
  if (m == 0 || m > nb.size()) return std::nullopt;
  size_t first = size_t(std::lower_bound(nb.begin(), nb.end(), start) - nb.begin());
  size_t lo = first, hi = nb.size() - m;
  if (at_end) {
    if (nb.size() - m < first) return std::nullopt;
    lo = hi = nb.size() - m;
  }
  for (size_t c = lo; c <= hi && c + m <= nb.size(); ++c) {
    size_t k = 0;
    while (k < m && r[nb[c + k]] == want[k]) ++k;
    if (k < m) continue;
    // The span runs from the first to the last matched line and takes in the file's blanks between
    // them. A block "a", "b" against file lines "a", "", "b" gives start 0 and count 3.
    size_t s = nb[c], e = nb[c + m - 1];
    size_t count = e - s + 1;
    // When the block ends in a blank line and the file has one right after the span, that line
    // joins the span. Otherwise the hunk's closing blank would be written next to the one the file
    // already has.
    if (e + 1 < n && IsBlank(lines[e + 1]) && IsBlank(block.back())) ++count;
    return LineMatch{s, count, true};
  }
  return std::nullopt;
}

std::string MismatchHintImpl(FileLines& fl, const std::vector<std::string>& block, size_t cursor) {
  const auto& lines = fl.raw();
  if (lines.empty()) return {};
  std::string_view anchor;
  bool have = false;
  for (const auto& l : block) {
    if (!IsBlank(l)) {
      anchor = TrimRight(l);
      have = true;
      break;
    }
  }
  if (!have) return {};
  const auto& r = fl.right();
  size_t at = lines.size();
  for (size_t i = cursor; i < lines.size(); ++i) {
    if (r[i] == anchor) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return {};
  size_t bi = 0, fi = at;
  while (true) {
    while (bi < block.size() && IsBlank(block[bi])) ++bi;
    while (fi < lines.size() && r[fi].empty()) ++fi;
    if (bi >= block.size() || fi >= lines.size()) return {};
    std::string_view want = TrimRight(block[bi]);
    if (r[fi] != want) {
      return "The file differs at line " + std::to_string(fi + 1) + ": the file has \"" + std::string(r[fi]) +
             "\" where the patch expects \"" + std::string(want) + "\".";
    }
    ++bi;
    ++fi;
  }
}

// Lines of a file as views into content (or into storage when CRLF line
// ends were rewritten); a final newline adds no line.
std::vector<std::string_view> ContentLines(std::string_view content, std::string& storage) {
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  // After the rewrite the returned views point into storage, so the caller must keep it alive and
  // unchanged as long as the lines are used. Text "a\n\nb\n" gives three lines: "a", an empty one
  // and "b".
  if (content.find("\r\n") != std::string_view::npos) {
    storage = base::ReplaceAll(content, "\r\n", "\n");
    content = storage;
  }
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(pos));
      break;
    }
    lines.push_back(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> Views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

// One matched span and the lines that take its place. repl borrows the hunk's New, so the hunks
// must outlive it. lines() picks the source by flag and not through a pointer to trimmed, which
// would dangle once the struct is moved into a vector.
struct Replacement {
  size_t start = 0;
  size_t old_count = 0;
  const std::vector<std::string>* repl = nullptr;
  std::vector<std::string> trimmed;  // New without a dropped last blank line, or rebuilt
  bool use_trimmed = false;
  const std::vector<std::string>& lines() const { return use_trimmed ? trimmed : *repl; }
};

// The replacement for a span found by the blank-insensitive pass. The span
// holds the file's own blank lines, which the hunk may leave out. A run of
// them between two non-blank lines of the hunk stays (standing in for any
// blank context the hunk has there) unless it follows a line the hunk
// deletes without putting anything in its place; so an edit of one line
// changes one line. Elsewhere the hunk's lines are taken as written.
// Nullopt when the hunk is too large to align (the span is then replaced
// whole).
std::optional<std::vector<std::string>> KeepFileBlanks(const std::vector<std::string_view>& lines, size_t start,
                                                       size_t count, const std::vector<std::string>& old_lines,
                                                       const std::vector<std::string>& new_lines) {
  const size_t a = old_lines.size(), b = new_lines.size();
  // The table has (a+1)*(b+1) cells of 4 bytes, so this bounds it to 16 MiB. Blocks of 2047 lines
  // on each side give exactly 2^22 cells and are still aligned.
  if ((a + 1) * (b + 1) > (size_t(1) << 22)) return std::nullopt;
  // Longest common subsequence of the hunk's old and new lines: the common
  // ones are its context.
  std::vector<uint32_t> len((a + 1) * (b + 1), 0);
  // at(i, j) is the length of the longest common subsequence of the old lines from i on and the
  // new lines from j on. The extra row and column stay zero, so the i + 1 and j + 1 lookups need
  // no bounds check.
  auto at = [&](size_t i, size_t j) -> uint32_t& { return len[i * (b + 1) + j]; };
  for (size_t i = a; i-- > 0;)
    for (size_t j = b; j-- > 0;)
      at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  enum class Op { kKeep, kDel, kAdd };
  struct Step {
    Op op;
    size_t i, j;
  };
  std::vector<Step> steps;  // deletions before the additions that replace them
  // Walks the table forward and, on a tie, deletes before it adds. Old a, x, c and new a, y, c
  // give keep a, delete x, add y, keep c.
  for (size_t i = 0, j = 0; i < a || j < b;) {
    if (i < a && j < b && old_lines[i] == new_lines[j] && at(i, j) == at(i + 1, j + 1) + 1) {
      steps.push_back({Op::kKeep, i++, j++});
    } else if (i < a && (j >= b || at(i + 1, j) >= at(i, j + 1))) {
      steps.push_back({Op::kDel, i++, j});
    } else {
      steps.push_back({Op::kAdd, i, j++});
    }
  }
  // The op test must come first: for an addition st.i may equal a, one past the last old line.
  auto blank_old = [&](const Step& st) { return st.op != Op::kAdd && IsBlank(old_lines[st.i]); };
  // Which runs of file blanks stay (marked at the non-blank old line after
  // the run), and which blank old lines of the hunk they stand in for.
  std::vector<bool> keep_run(steps.size(), false), stand_in(steps.size(), false);
  {
    std::optional<size_t> prev;
    bool added = false;
    std::vector<size_t> blanks;
    // Visits the old lines with prev at the last non-blank one and added telling whether anything
    // was inserted since. Blanks before the first or after the last non-blank old line are never
    // marked, so there the hunk's own blanks are used.
    for (size_t x = 0; x < steps.size(); ++x) {
      if (steps[x].op == Op::kAdd) {
        added = true;
        continue;
      }
      if (blank_old(steps[x])) {
        blanks.push_back(x);
        continue;
      }
      if (prev && (steps[*prev].op == Op::kKeep || added)) {
        keep_run[x] = true;
        for (size_t y : blanks) stand_in[y] = true;
      }
      prev = x;
      added = false;
      blanks.clear();
    }
  }
  // The k-th non-blank old line is the k-th non-blank line of the span.
  std::vector<size_t> file_of;
  // Pairs by count instead of by line number, since the two sides may have different blanks
  // between the same non-blank lines.
  for (size_t f = start; f < start + count && f < lines.size(); ++f)
    if (!IsBlank(lines[f])) file_of.push_back(f);
  std::vector<std::string> out;
  size_t k = 0, prev_file = 0;
  // Builds the new span from the steps. For file lines "a", "", "b" and a hunk turning a, b into
  // a, B: a is kept, the blank is copied when b is reached, b is dropped and B is added, which
  // gives "a", "", "B".
  for (size_t x = 0; x < steps.size(); ++x) {
    const Step& st = steps[x];
    if (st.op == Op::kAdd) {
      out.push_back(new_lines[st.j]);
      continue;
    }
    if (blank_old(st)) {
      // A kept blank that stands in for a run of file blanks is left out here, as the run itself
      // is copied at the next non-blank old line.
      if (st.op == Op::kKeep && !stand_in[x]) out.push_back(new_lines[st.j]);
      continue;
    }
    // With fewer non-blank lines in the span than in the old block the pairing fails, and the
    // caller falls back to the hunk's lines as written.
    if (k >= file_of.size()) return std::nullopt;
    size_t f = file_of[k++];
    // The first non-blank old line is never marked, so prev_file has been set by the time it is
    // read here.
    if (keep_run[x])
      for (size_t g = prev_file + 1; g < f; ++g) out.emplace_back(lines[g]);
    // Context is copied from the file and not from the hunk, which keeps trailing white space that
    // the comparison ignored.
    if (st.op == Op::kKeep) out.emplace_back(lines[f]);
    prev_file = f;
  }
  return out;
}

}  // namespace

std::optional<LineMatch> FindLines(const std::vector<std::string>& lines, const std::vector<std::string>& block,
                                   long start, bool at_end) {
  const std::vector<std::string_view> views = Views(lines);
  FileLines fl(views);
  return FindLinesImpl(fl, block, start, at_end);
}

std::string MismatchHint(const std::vector<std::string>& lines, const std::vector<std::string>& block,
                         size_t cursor) {
  const std::vector<std::string_view> views = Views(lines);
  FileLines fl(views);
  return MismatchHintImpl(fl, block, cursor);
}

// Returns the new text only when every hunk was placed; the first failure ends the call and
// content itself is never changed. Because the cursor only moves forward, hunks must be listed in
// the order in which their lines occur in the file.
base::Result<std::string> ApplyHunks(std::string_view content, const std::vector<PatchHunk>& hunks) {
  std::string storage;
  const std::vector<std::string_view> lines = ContentLines(content, storage);
  FileLines fl(lines);
  std::vector<Replacement> in_place;          // ascending, non-overlapping
  std::vector<const PatchHunk*> at_end_adds;  // pure insertions, in hunk order
  size_t cursor = 0;
  for (size_t k = 0; k < hunks.size(); ++k) {
    const PatchHunk& h = hunks[k];
    const std::string num = std::to_string(k + 1);
    if (!h.Header.empty()) {
      auto m = FindLinesImpl(fl, {h.Header}, long(cursor), false);
      if (!m) return base::Fail("hunk " + num + ": anchor line not found: " + h.Header, base::codes::kNotFound);
      // The old lines are searched below the anchor: an anchor at index 4 puts the cursor at 5.
      cursor = m->start + 1;
    }
    // With no old lines there is no span to replace, so the new lines wait until the rest of the
    // file has been copied.
    if (h.Old.empty()) {
      at_end_adds.push_back(&h);
      continue;
    }
    Replacement r;
    r.repl = &h.New;
    auto m = FindLinesImpl(fl, h.Old, long(cursor), h.AtEnd);
    bool shorter_used = false;
    // A second try without a closing empty line, for hunks that end in a blank the file lacks. New
    // loses its closing empty line too, or the edit would add one: Old "a", "" and New "b", "" on
    // a file ending in "a" replace just "a" by "b".
    if (!m && h.Old.back().empty()) {
      std::vector<std::string> shorter(h.Old.begin(), h.Old.end() - 1);
      m = FindLinesImpl(fl, shorter, long(cursor), h.AtEnd);
      shorter_used = m.has_value();
      if (m && !h.New.empty() && h.New.back().empty()) {
        r.trimmed.assign(h.New.begin(), h.New.end() - 1);
        r.use_trimmed = true;
      }
    }
    if (!m) {
      std::string block = base::Join(h.Old, "\n");
      if (block.size() > 120) block = std::string(base::utf8::CutAt(block, 120)) + "…";
      std::string msg = "hunk " + num + ": the lines to replace were not found:\n" + block;
      std::string hint = MismatchHintImpl(fl, h.Old, cursor);
      if (!hint.empty()) msg += "\n" + hint;
      return base::Fail(msg, base::codes::kNotFound);
    }
    // KeepFileBlanks must see the block that actually matched, so the dropped last line is removed
    // here as well. If it gives up, r keeps the lines chosen so far and the span is replaced
    // whole.
    if (m->blank_insensitive) {
      std::vector<std::string> old_block = h.Old;
      if (shorter_used) old_block.pop_back();
      if (auto kept = KeepFileBlanks(lines, m->start, m->count, old_block, r.lines())) {
        r.trimmed = std::move(*kept);
        r.use_trimmed = true;
      }
    }
    r.start = m->start;
    r.old_count = m->count;
    // Continuing right behind the match keeps the replacements ascending and free of overlap,
    // which the single pass below depends on.
    cursor = m->start + m->count;
    in_place.push_back(std::move(r));
  }

  // One pass over the file instead of splicing each replacement in turn.
  std::string result;
  result.reserve(content.size() + 1024);
  auto put = [&result](std::string_view l) {
    result += l;
    result += '\n';
  };
  size_t pos = 0;
  for (const Replacement& r : in_place) {
    size_t s = std::min(r.start, lines.size());
    for (; pos < s; ++pos) put(lines[pos]);
    for (const auto& l : r.lines()) put(l);
    pos = std::max(pos, std::min(r.start + r.old_count, lines.size()));
  }
  for (; pos < lines.size(); ++pos) put(lines[pos]);
  for (const PatchHunk* h : at_end_adds)
    for (const auto& l : h->New) put(l);
  return result;
}

namespace {

// Used to let an update of an unread file through when it takes no text away. An operation without
// hunks returns false, so a bare move still needs the file to have been read.
bool HunksAddOnly(const PatchOp& op) {
  if (op.Hunks.empty()) return false;
  for (const auto& h : op.Hunks)
    for (const auto& l : h.Old)
      if (!IsBlank(l)) return false;
  return true;
}

ToolResult SyntaxRefusal(std::string_view kind, const std::string& path, const std::string& problem,
                         std::string text) {
  ToolResult r = ToolResult::Error(std::move(text));
  r.Display.Kind = std::string(kind);
  r.Display.Subject = path;
  r.Display.Summary = "Syntax error in " + path;
  r.Display.Note = problem;
  return r;
}

std::string NotReadText(const std::string& path) {
  return "cannot change " + path + ": it has not been read in this session. Read it with read_file first.";
}

std::string EnvRefusal(const std::string& path) {
  return "refusing to change " + path + ": environment files are never touched";
}

std::string Counts(int added, int removed) {
  return "+" + std::to_string(added) + " -" + std::to_string(removed);
}

// One operation of a patch, applied: the change it made and its line in
// the result.
struct AppliedOp {
  FileChange change;
  std::string summary;
};

// Adds, deletes, updates or moves one file; a refusal (a file not read, a
// syntax error, a failed write) ends the patch with its text.
std::variant<AppliedOp, ToolResult> ApplyOp(const PatchOp& op, const PathResolver& paths, ReadTracker* reads) {
  auto resolved = paths.ResolveWrite(op.Path);
  if (!resolved) return ToolResult::Error(resolved.error().message());
  const std::string& abs = *resolved;
  // The test uses the resolved path, so it does not depend on how the patch spells the name.
  if (IsEnvTarget(abs)) return ToolResult::Error(EnvRefusal(op.Path));

  if (op.Kind == "add") {
    if (PathPresent(abs)) return ToolResult::Error("cannot add " + op.Path + ": the file already exists");
    std::string content = base::Join(op.Lines, "\n");
    // Join puts line ends only between lines, so the last one is added here; an add without lines
    // creates an empty file.
    if (!op.Lines.empty()) content += "\n";
    std::string problem = CheckSyntax(abs, content);
    if (!problem.empty())
      return SyntaxRefusal(kDisplayWrite, op.Path, problem, "syntax check failed, " + op.Path +
                                                                " was not written: " + problem);
    if (auto st = WriteWorkspaceFile(abs, content); !st) return ToolResult::Error(st.error().message());
    // The agent wrote this content itself, so marking it as read lets later operations change the
    // file without a read first.
    MarkRead(reads, abs);
    FileChange fc;
    fc.Path = op.Path;
    fc.Kind = std::string(kDisplayWrite);
    fc.New = std::move(content);
    return AppliedOp{std::move(fc), "added " + op.Path};
  }

  if (!HasRead(reads, abs) && !(op.Kind == "update" && HunksAddOnly(op)))
    return ToolResult::Error(NotReadText(op.Path));

  if (op.Kind == "delete") {
    if (ChangedSinceRead(reads, abs)) return ToolResult::Error(ChangedSinceReadText("cannot delete", op.Path));
    // The content is read before the removal because PatchResult builds the diff of removed lines
    // from it.
    auto old = ReadWorkspaceFile(abs);
    if (!old) return ToolResult::Error(old.error().message());
    std::error_code ec;
    // remove reports a missing file by returning false without an error code, hence the separate
    // "no such file" text.
    if (!base::fs::remove(abs, ec) || ec)
      return ToolResult::Error("delete " + op.Path + ": " + (ec ? ec.message() : "no such file"));
    FileChange fc;
    fc.Path = op.Path;
    fc.Kind = std::string(kDisplayEdit);
    fc.Old = std::move(*old);
    fc.Existed = true;
    fc.Deleted = true;
    return AppliedOp{std::move(fc), "deleted " + op.Path};
  }

  // update
  auto old = ReadWorkspaceFile(abs);
  if (!old) return ToolResult::Error(old.error().message());
  std::string updated = *old;
  // An update without hunks leaves the text as it is, which is how a plain move arrives here.
  if (!op.Hunks.empty()) {
    auto applied = ApplyHunks(*old, op.Hunks);
    if (!applied)
      return ToolResult::Error("cannot apply the patch to " + op.Path + ": " + applied.error().message() +
                               "\nRead " + op.Path + " again and write the patch against its current content.");
    updated = std::move(*applied);
  }
  std::string dest = abs;
  bool moving = false;
  if (!op.MoveTo.empty()) {
    auto target = paths.ResolveWrite(op.MoveTo);
    if (!target) return ToolResult::Error(target.error().message());
    if (IsEnvTarget(*target)) return ToolResult::Error(EnvRefusal(op.MoveTo));
    dest = *target;
    // A move onto the file itself is a plain update: writing the
    // destination and then removing the source would delete the file.
    moving = !SameFile(abs, dest);
    // Moving onto a file replaces it: the same rule as changing it.
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as an
    // existing destination.
    if (moving && base::fs::symlink_status(dest, ec).type() != base::fs::file_type::not_found && !HasRead(reads, dest))
      return ToolResult::Error("cannot move " + op.Path + " onto " + op.MoveTo +
                               ": it exists and has not been read in this session. Read it with read_file first, "
                               "or move to a new name.");
    if (moving && ChangedSinceRead(reads, dest))
      return ToolResult::Error(ChangedSinceReadText("cannot move " + op.Path + " onto", op.MoveTo));
  }
  // The check gets the destination path, since that is the name the content will have, and it runs
  // before any write so that a refusal leaves both files alone.
  std::string problem = CheckSyntax(dest, updated);
  if (!problem.empty())
    return SyntaxRefusal(kDisplayEdit, op.Path, problem,
                         "syntax check failed, " + op.Path + " was not changed: " + problem +
                             "\nFix the patch and try again.");
  if (!moving) {
    // Only a file that was read before is marked again. An add-only update of an unread file
    // leaves it unread, so a later edit that removes text is still refused until it is read.
    if (auto st = WriteWorkspaceFile(abs, updated); !st) return ToolResult::Error(st.error().message());
    // What is on disk now is what the agent wrote: a later whole write
    // is not refused for this change.
    if (HasRead(reads, abs)) MarkRead(reads, abs);
  } else {
    // The destination is written before the source is removed, so a failed write leaves the source
    // in place.
    if (auto st = WriteWorkspaceFile(dest, updated); !st) return ToolResult::Error(st.error().message());
    std::error_code ec;
    base::fs::remove(abs, ec);
    if (ec) return ToolResult::Error("remove " + op.Path + ": " + ec.message());
    MarkRead(reads, dest);
  }
  FileChange fc;
  fc.Path = op.Path;
  fc.Kind = std::string(kDisplayEdit);
  fc.Old = std::move(*old);
  fc.New = std::move(updated);
  fc.Existed = true;
  if (moving) fc.MovedTo = op.MoveTo;
  return AppliedOp{std::move(fc), moving ? "moved " + op.Path + " to " + op.MoveTo : "updated " + op.Path};
}

// The card and the text of a patch that went through: every file's diff,
// the counts, and one line per file.
ToolResult PatchResult(const std::vector<FileChange>& changes, const std::vector<std::string>& summaries) {
  int added = 0, removed = 0;
  std::vector<std::string> diffs;
  for (const FileChange& fc : changes) {
    DiffText d;
    // A deletion has no new text, so the old text is rendered as an added file and then turned
    // into removals. A moved file is diffed under its new name.
    if (fc.Deleted) {
      DiffText a = AddedFileDiff(fc.Path, fc.Old);
      d = DiffToRemovals(a.text);
    } else if (fc.Kind == kDisplayWrite && !fc.Existed) {
      d = AddedFileDiff(fc.Path, fc.New);
    } else {
      d = UnifiedDiff(fc.MovedTo.empty() ? fc.Path : fc.MovedTo, fc.Old, fc.New, 3);
    }
    added += d.added;
    removed += d.removed;
    std::string body = StripDiffHeaders(d.text);
    if (!body.empty()) diffs.push_back(std::move(body));
  }
  // Only the text on the card is cut. The added and removed counts were summed before and cover
  // the full diffs, and the number of omitted lines goes into CountC.
  LimitedText shown = LimitLines(base::Join(diffs, "\n"), int(kCardDiffLines));

  ToolResult r;
  // Needs at least one change. The first one gives the card its subject and kind even when the
  // patch touched several files.
  const FileChange& first = changes.front();
  r.Display.Subject = first.MovedTo.empty() ? first.Path : first.MovedTo;
  r.Display.Kind = first.Kind.empty() ? std::string(kDisplayEdit) : first.Kind;
  r.Display.Summary = changes.size() > 1
                          ? "Changed " + std::to_string(changes.size()) + " files (" + Counts(added, removed) + ")"
                          : "Changed " + BaseName(r.Display.Subject) + " (" + Counts(added, removed) + ")";
  // Files may hold invalid UTF-8; the card text must not.
  r.Display.Body = base::utf8::IsValid(shown.text) ? std::move(shown.text) : base::utf8::Sanitize(shown.text);
  r.Display.CountA = added;
  r.Display.CountB = removed;
  r.Display.CountC = shown.omitted;
  r.Display.Flag = true;
  r.Text = base::Join(summaries, "; ") + " (" + Counts(added, removed) + " lines)";
  return r;
}

}  // namespace

// The markers come from the kPatch constants, so the format shown to the model follows them if
// they change.
std::string ApplyPatchTool::Description() const {
  return std::string(
             "Edit files with a patch. Use it for small, targeted changes to existing files, and to add, delete or "
             "move files. The patch may touch several files:\n") +
         std::string(kPatchBegin) + "\n" + std::string(kPatchUpdateFile) + " path/to/file\n" +
         "@@ a line near the change (optional anchor)\n context line\n-removed line\n+added line\n" +
         std::string(kPatchAddFile) + " path/to/new_file\n+first line\n" + std::string(kPatchDeleteFile) +
         " path/to/old_file\n" + std::string(kPatchEnd) +
         "\nAn update may start with \"" + std::string(kPatchMoveTo) +
         " new/path\" to move the file. Context lines begin with a space (a blank context line is a single space); "
         "give about 3 lines of context around each change. End a hunk with \"" +
         std::string(kPatchEndOfFile) +
         "\" when it must match at the end of the file. Read a file before changing it.";
}

base::Json ApplyPatchTool::Parameters() const {
  base::Json props = base::Json::object();
  props["patch"] = StringParam("The patch text.");
  return ObjectSchema(std::move(props), {"patch"});
}

base::Result<ToolResult> ApplyPatchTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  std::string patch;
  PK_TRY(args.Decode({{"patch", &patch}}));
  // The whole patch is parsed before the first operation runs, so a malformed one changes no file.
  auto parsed = ParsePatch(patch);
  if (!parsed) return ToolResult::Error("invalid patch: " + parsed.error().message());
  const std::vector<PatchOp>& ops = *parsed;
  const PathResolver& paths = deps_.paths;

  std::vector<std::string> touched;
  if (deps_.snapshot || deps_.written) {
    for (const PatchOp& op : ops) {
      // A path that does not resolve is left out of the list here; ApplyOp resolves it again and
      // reports the error.
      if (auto p = paths.ResolveWrite(op.Path)) touched.push_back(*p);
      if (!op.MoveTo.empty())
        if (auto p = paths.ResolveWrite(op.MoveTo)) touched.push_back(*p);
    }
  }
  // The snapshot must be taken before the loop, while the files still hold their old content.
  if (deps_.snapshot) deps_.snapshot("apply_patch", touched);
  // However the patch ends (a later file may fail), what it left is noted.
  struct NoteWhenDone {
    // Holds references, and note is declared after touched, so its destructor runs on every return
    // below while the list still exists.
    const WrittenFn& fn;
    const std::vector<std::string>& paths;
    ~NoteWhenDone() {
      if (fn) fn(paths);
    }
  } note{deps_.written, touched};

  std::vector<FileChange> changes;
  std::vector<std::string> summaries;
  for (const PatchOp& op : ops) {
    auto applied = ApplyOp(op, paths, deps_.reads.get());
    // The refusal becomes the whole answer, and the summaries of operations that already succeeded
    // are not part of it.
    if (auto* refused = std::get_if<ToolResult>(&applied)) return std::move(*refused);
    auto& done = std::get<AppliedOp>(applied);
    changes.push_back(std::move(done.change));
    summaries.push_back(std::move(done.summary));
  }
  return PatchResult(changes, summaries);
}

}  // namespace pelkaris::tools
