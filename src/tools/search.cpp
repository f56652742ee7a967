/*
 * Expands and matches glob patterns, walks folder trees and searches file contents line by line
 * for the grep and glob tools. A tool's Call decodes its arguments, lets ScopeFor turn the path
 * argument into a start and the real folders that may be read, and hands that start to WalkFiles.
 * For glob, the calling thread tests each entry's name against the expanded pattern as it walks.
 * For grep, the walk has its own thread that queues batches of files for worker threads, while the
 * calling thread collects the matching lines in walk order. Those threads share the batch queue
 * under one mutex and are joined before the search returns.
 */
#include "tools/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <fmt/format.h>
#include <re2/re2.h>
#include <thread>

#include "base/fs.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/file_tools.h"

namespace pelkaris::tools {

// ---------------------------------------------------------------------------
// Patterns

std::vector<std::string> ExpandBraces(std::string_view pattern) {
  // For "*.{c,h}", open is 2, the comma is at 4 and close is 6, so the pieces "c" and "h" give
  // "*.c" and "*.h".
  size_t open = pattern.find('{');
  if (open == std::string_view::npos) return {std::string(pattern)};
  int depth = 0;
  size_t close = std::string_view::npos;
  std::vector<size_t> commas;
  for (size_t i = open; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        close = i;
        break;
      }
    } else if (c == ',' && depth == 1) {
      // Only commas at depth 1 split the group: "{a,{b,c}}" gives "a" and "{b,c}", the second
      // keeping its braces as text.
      commas.push_back(i);
    }
  }
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::string_view prefix = pattern.substr(0, open);
  std::string_view suffix = pattern.substr(close + 1);
  std::vector<std::string> out;
  size_t from = open + 1;
  // The closing brace acts as one last separator, so the loop also emits the piece after the last
  // comma, and a group without commas such as "a{b}c" gives the single alternative "abc".
  commas.push_back(close);
  for (size_t c : commas) {
    std::string alt(prefix);
    alt += pattern.substr(from, c - from);
    alt += suffix;
    out.push_back(std::move(alt));
    from = c + 1;
  }
  return out;
}

namespace {

// Takes one UTF-8 character off the front of s. The min keeps remove_prefix within the view even
// if the decoded length is larger than what is left.
char32_t NextRune(std::string_view& s) {
  size_t len = 1;
  char32_t r = base::utf8::Decode(s, 0, &len);
  s.remove_prefix(std::min(len, s.size()));
  return r;
}

// One class bound; false for a malformed class.
bool GetEsc(std::string_view& chunk, char32_t* r) {
  // A bare "-" or "]" cannot be a bound; it has to be escaped with a backslash.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  *r = NextRune(chunk);
  // A bound must be followed by something, at least the closing "]". MatchChunk relies on this
  // when it reads chunk[0] right after a successful call.
  return !chunk.empty();
}

// Matches chunk (no "*") at the start of s; on success *rest is what is left.
// *bad is set for a malformed pattern.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* bad) {
  // A mismatch does not return at once. The rest of the chunk is still parsed so that a malformed
  // pattern is reported through bad whatever the name is; from then on s must not be read, which
  // is why each use of it is guarded by failed.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) r = NextRune(s);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // "]" closes the class only after at least one range, so "[]" falls through to GetEsc
          // and is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!GetEsc(chunk, &lo)) {
            *bad = true;
            return false;
          }
          hi = lo;
          // A single character is a range of one, lo == hi; "[a-z]" replaces hi with the bound
          // after the dash.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, &hi)) {
              *bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // The two flags must differ for success: "[^a]" on "b" has match false and negated true
        // and passes, while on "a" both are true and it fails.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Consumes a whole character, so "?" covers a two-byte "é" in one step. Literals below
          // are compared byte by byte, which gives the same result for equal UTF-8 text.
          NextRune(s);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          *bad = true;
          return false;
        }
        // With the backslash gone, the next character is compared as a literal, so "\*" matches
        // only a star.
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// Splits off the next piece of the pattern: any leading stars, reported once through star, then
// the text up to the next active star. "a*b" yields "a" without a star, then "b" with one.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character so that "\*" does not end the chunk. A trailing backslash
      // stays in the chunk, where MatchChunk reports it as malformed.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      // A star between "[" and "]" is an ordinary class member and does not split the pattern.
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

}  // namespace

// Places the chunks from left to right, each at the first position that fits, without going back
// to earlier chunks. "*.c" on "a.b.c" fails at offsets 0, 1 and 2 and fits at 3, leaving nothing
// over, so the name matches.
bool MatchName(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    // A trailing star takes all that is left, provided no "/" is in it.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool bad = false;
    // First tries the chunk right here, with a preceding star standing for nothing. The last chunk
    // must also use up the name: "*a" on "aba" fits at 0 but leaves "ba", so that fit is turned
    // down and the star has to grow.
    if (MatchChunk(chunk, name, &t, &bad) && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return false;
    bool advanced = false;
    if (star) {
      // The star swallows name[0] to name[i] and the chunk is tried after them. The loop ends at
      // the first "/", which a star may not cover.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        bad = false;
        if (MatchChunk(chunk, name.substr(i + 1), &t, &bad)) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (bad) return false;
      }
    }
    if (!advanced) return false;
  }
  return name.empty();
}

bool GlobMatch(std::string_view pattern, std::string_view rel_path, std::string_view base_name) {
  const bool has_slash = pattern.find('/') != std::string_view::npos;
  const bool has_globstar = pattern.find("**") != std::string_view::npos;
  if (!has_slash && !has_globstar) return MatchName(pattern, base_name);
  std::string p = base::ReplaceAll(pattern, "**", "*");
  std::string_view last = p;
  if (size_t s = last.find_last_of('/'); s != std::string_view::npos) last = last.substr(s + 1);
  if (MatchName(last, base_name)) return true;
  return MatchName(p, rel_path);
}

// ---------------------------------------------------------------------------
// Walk

namespace {

// Exact, case-sensitive names. WalkFiles asks this only for folders, so a plain file called vendor
// is still reported.
bool SkippedFolder(std::string_view name) { return name == ".git" || name == "vendor" || name == "node_modules"; }

using DirItem = base::FolderEntry;

bool ListDir(const std::string& dir, std::vector<DirItem>* out) {
  auto items = base::ListFolder(dir);
  if (!items) return false;
  *out = std::move(*items);
  return true;
}

}  // namespace

void WalkFiles(const std::string& root, const std::function<bool(const WalkEntry&)>& fn) {
  struct stat st;
  // stat follows links, so a root that is itself a link to a folder is walked; below the root,
  // links are reported as entries and not entered.
  if (stat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    struct stat lst;
    bool link = lstat(root.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    // A root that is a file gives exactly one entry with an empty rel, and fn's answer no longer
    // matters. A linked file has symlink set and regular unset, the same as a link met inside a
    // folder.
    fn(WalkEntry{root, "", link, S_ISREG(st.st_mode) && !link});
    return;
  }
  struct Frame {
    std::string abs;
    std::string rel;
    std::vector<DirItem> items;
    size_t next = 0;
  };
  // An explicit stack replaces recursion, so depth is bounded by memory rather than by the
  // thread's stack. Each frame remembers its next item, and the walk resumes there once a
  // subfolder's frame is popped.
  std::vector<Frame> stack;
  stack.push_back(Frame{root, "", {}, 0});
  if (!ListDir(root, &stack.back().items)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.items.size()) {
      stack.pop_back();
      continue;
    }
    const DirItem& it = f.items[f.next++];
    // Below "/" the separator is already present; adding another would give "//name", and callers
    // cut prefixes off this path by length.
    std::string abs = f.abs == "/" ? "/" + it.name : f.abs + "/" + it.name;
    std::string rel = f.rel.empty() ? it.name : f.rel + "/" + it.name;
    if (it.type == DT_DIR) {
      if (SkippedFolder(it.name)) continue;
      Frame child{std::move(abs), std::move(rel), {}, 0};
      // A folder that cannot be listed is passed over and the walk goes on with its siblings.
      if (!ListDir(child.abs, &child.items)) continue;
      stack.push_back(std::move(child));  // invalidates f
      continue;
    }
    if (!fn(WalkEntry{std::move(abs), std::move(rel), it.type == DT_LNK, it.type == DT_REG})) return;
  }
}

// ---------------------------------------------------------------------------
// Shared by both tools

namespace {

// What one search may touch. start is kept as the caller reached it, so displayed paths match the
// request, while real_allowed holds link-free locations because containment is compared as text.
struct SearchScope {
  std::string root;        // workspace root (absolute, cleaned)
  std::string start;       // where the walk begins
  std::vector<std::string> real_allowed;  // real locations files may be read from
};

// An empty or blank path argument means the workspace root. Fails when the root or the path does
// not resolve, or when the start really lies outside the allowed folders.
base::Result<SearchScope> ScopeFor(const PathResolver& paths, std::string_view path_arg) {
  SearchScope s;
  auto root = paths.ResolveRead(".");
  if (!root) return std::unexpected(root.error());
  s.root = *root;
  if (!base::TrimSpace(path_arg).empty()) {
    PK_ASSIGN(s.start, paths.Resolve(path_arg));
  } else {
    s.start = s.root;
  }
  s.real_allowed.push_back(RealLocation(s.root));
  if (!base::TrimSpace(paths.ToolDir).empty()) s.real_allowed.push_back(RealLocation(CleanPath(paths.ToolDir)));
  for (const auto& r : paths.ReadRoots)
    if (!base::TrimSpace(r).empty() && r.front() == '/') s.real_allowed.push_back(RealLocation(CleanPath(r)));
  // The start itself may be reached through a link; it must still lead
  // into an allowed folder.
  std::string real_start = RealLocation(s.start);
  bool ok = false;
  for (const auto& a : s.real_allowed) ok = ok || IsWithinLexically(real_start, a);
  if (!ok)
    return base::Fail("path " + std::string(path_arg) + " leads outside the workspace through a symbolic link",
                      base::codes::kPermission);
  return s;
}

// Resolves links again for each call, which costs file system access; the grep walk therefore asks
// it only for entries that are links.
bool RealAllowed(const SearchScope& s, const std::string& abs) {
  std::string real = RealLocation(abs);
  for (const auto& a : s.real_allowed)
    if (IsWithinLexically(real, a)) return true;
  return false;
}

// Relative to the workspace root where possible: with root "/ws", "/ws/src/a.c" becomes "src/a.c".
// Testing for the slash after the prefix keeps "/ws2/a.c" absolute, as are files from the other
// allowed folders.
std::string DisplayPath(const SearchScope& s, const std::string& abs) {
  if (abs == s.root) return BaseName(abs);
  if (s.root == "/") return abs.substr(1);
  if (abs.size() > s.root.size() && abs.compare(0, s.root.size(), s.root) == 0 && abs[s.root.size()] == '/')
    return abs.substr(s.root.size() + 1);
  return abs;
}

}  // namespace

// ---------------------------------------------------------------------------
// grep

namespace {

// The search buffer is the sum of these two. As long as fewer than kMaxLine bytes are carried
// over, a read has at least kReadChunk bytes of room, so a result of 0 can only mean end of file.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 128 * 1024;

// Compiled once and shared read-only by all workers; RE2 allows matching on one object from
// several threads. line_re decides what is a match, block_re only finds candidate lines.
struct GrepMatcher {
  std::unique_ptr<RE2> line_re;
  // The same expression in multi-line mode, run over whole blocks of lines
  // first so that files without a match are passed over at scanning speed.
  // Null when the expression could behave differently on a block than on
  // single lines.
  std::unique_ptr<RE2> block_re;
  bool block_avoids_cr = false;  // "$" would not match before "\r\n"
};

std::string GrepEntry(const std::string& display, size_t lineno, std::string_view line) {
  // Redaction comes before the cut, since a secret cut in the middle might no longer be
  // recognised.
  std::string text = base::RedactSecrets(line);
  if (text.size() > kGrepLineBytes) text = std::string(base::utf8::CutAt(text, kGrepLineBytes)) + "…";
  if (!base::utf8::IsValid(text)) text = base::utf8::Sanitize(text);
  return display + ":" + std::to_string(lineno) + ":" + text;
}

// Searches one file after another and keeps its buffer between them, so each worker has its own.
// The matcher is held by reference and must outlive the searcher.
class FileSearcher {
 public:
  FileSearcher(const GrepMatcher& m, size_t limit) : m_(m), limit_(limit), buf_(kMaxLine + kReadChunk) {}

  // Entries of one file, at most limit.
  std::vector<std::string> Search(const std::string& abs, const std::string& display) {
    out_.clear();
    // Borrowed from the caller and used only while this call runs.
    display_ = &display;
    lineno_ = 0;
    int fd = open(abs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    size_t have = 0;
    // Each round appends to the carried-over bytes, searches the complete lines and keeps the
    // unfinished tail. A read error ends the file but keeps the entries found so far.
    while (out_.size() < limit_) {
      if (have >= kMaxLine) break;  // a line longer than the limit ends the file
      ssize_t n = read(fd, buf_.data() + have, buf_.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      size_t len = have + size_t(n);
      if (n == 0) {
        // The last line of a file may lack its newline; it is searched here once nothing more can
        // follow.
        if (len > 0) Block(buf_.data(), len);
        break;
      }
      // A short read is not the end: procfs, FUSE and network file systems
      // hand out a file a page at a time. Only a read of 0 ends it.
      const char* nl = static_cast<const char*>(memrchr(buf_.data() + have, '\n', size_t(n)));
      // Only the new bytes were scanned for a newline, because the carried-over ones are known to
      // hold none.
      if (!nl) {
        have = len;
        continue;
      }
      size_t complete = size_t(nl - buf_.data()) + 1;
      Block(buf_.data(), complete);
      // After reading "ab\ncd", complete is 3 and the two bytes "cd" move to the front, where the
      // next read continues the line. The regions can overlap, hence memmove.
      have = len - complete;
      if (have) memmove(buf_.data(), buf_.data() + complete, have);
    }
    close(fd);
    return std::move(out_);
  }

 private:
  // Lines in [data, data+len); each ends with "\n" except perhaps the last.
  void Block(const char* data, size_t len) {
    // Line removes a "\r" before matching, so "$" matches at the end of a CRLF line there but not
    // in the block. A block containing "\r" is then tested line by line.
    bool prefilter = m_.block_re && !(m_.block_avoids_cr && memchr(data, '\r', len));
    size_t pos = 0;
    if (prefilter) {
      while (pos < len && out_.size() < limit_) {
        re2::StringPiece text(data + pos, len - pos), match;
        // Finds the next place where a match could begin. An expression may match across a newline
        // here, so Line tests the candidate line again on its own before it counts.
        if (!m_.block_re->Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) break;
        size_t mstart = size_t(match.data() - data);
        const char* prev = mstart > pos ? static_cast<const char*>(memrchr(data + pos, '\n', mstart - pos)) : nullptr;
        size_t line_start = prev ? size_t(prev - data) + 1 : pos;
        if (line_start >= len) break;  // an empty match after the last line
        // Counts the lines skipped, and Line adds the candidate itself. In "a\nb\nfoo\n" a match
        // at offset 4 skips two newlines, and the line gets number 3.
        lineno_ += size_t(std::count(data + pos, data + line_start, '\n'));
        pos = Line(data, len, line_start);
      }
      // Keeps lineno_ right for the next block by counting the lines after the last candidate.
      lineno_ += size_t(std::count(data + pos, data + len, '\n'));
      return;
    }
    while (pos < len && out_.size() < limit_) pos = Line(data, len, pos);
  }

  // Tests the line starting at start; returns the start of the next one.
  size_t Line(const char* data, size_t len, size_t start) {
    const char* nl = static_cast<const char*>(memchr(data + start, '\n', len - start));
    size_t end = nl ? size_t(nl - data) : len;
    ++lineno_;
    std::string_view line(data + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (m_.line_re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0))
      out_.push_back(GrepEntry(*display_, lineno_, line));
    return nl ? end + 1 : len;
  }

  const GrepMatcher& m_;
  size_t limit_;
  std::vector<char> buf_;
  std::vector<std::string> out_;
  const std::string* display_ = nullptr;
  size_t lineno_ = 0;
};

// One file to search. The walker fills the paths, a worker the entries, and the collector moves
// the entries out.
struct GrepJob {
  std::string abs;
  std::string display;
  std::vector<std::string> entries;
};

// Belongs to the worker that took it until done is set under the queue's mutex; after that only
// the collector touches it.
struct GrepBatch {
  std::vector<GrepJob> jobs;
  bool done = false;
};

}  // namespace

std::string GrepTool::Description() const {
  return "Search file contents with a regular expression (RE2 syntax) under a folder of the workspace. Returns "
         "matching lines as path:line:text, in file-name order. Skips .git, vendor and node_modules folders.";
}

base::Json GrepTool::Parameters() const {
  base::Json props = base::Json::object();
  props["pattern"] = StringParam("Regular expression to search for (RE2 syntax).");
  props["path"] = StringParam("Folder (or file) to search; the workspace root when omitted.");
  props["glob"] = StringParam("Only search files whose name matches this glob, e.g. *.{ts,tsx}.");
  props["case_insensitive"] = BooleanParam("Match without regard to letter case.");
  // The number in this text repeats kGrepDefaultLimit and has to change with it.
  props["head_limit"] = IntegerParam("Maximum number of matching lines to return (default 100).");
  return ObjectSchema(std::move(props), {"pattern"});
}

namespace {

// The pattern as the searchers use it: line by line, and over a block of
// lines where that means the same.
base::Result<GrepMatcher> CompileGrep(const std::string& pattern, bool case_insensitive) {
  // The flag applies to the whole expression, alternatives included, so "a|b" needs no extra
  // group.
  std::string expr = case_insensitive ? "(?i)" + pattern : pattern;
  RE2::Options opts;
  opts.set_log_errors(false);
  // Limits the memory RE2 may use for each expression to 64 MiB; an expression too large for it
  // fails to compile.
  opts.set_max_mem(64 << 20);
  GrepMatcher m;
  m.line_re = std::make_unique<RE2>(expr, opts);
  if (!m.line_re->ok()) return base::Fail("invalid regular expression: " + m.line_re->error());
  // \A, \z and flag groups that switch multi-line mode off mean something
  // else on a block of lines; such expressions are tested line by line.
  static const RE2 kBlockUnsafe(R"(\\[Az]|\(\?[a-zA-Z]*-)");
  // The check looks at the text only, so an escaped backslash followed by "A" is also caught. That
  // costs speed but not correctness, since line_re alone gives the full result.
  if (!RE2::PartialMatch(expr, kBlockUnsafe)) {
    auto block = std::make_unique<RE2>("(?m)" + expr, opts);
    // If the multi-line form does not compile, block_re stays null and each line is tested
    // directly.
    if (block->ok()) {
      m.block_re = std::move(block);
      m.block_avoids_cr = expr.find('$') != std::string::npos;
    }
  }

  return m;
}

// The collected result. withheld covers only files the walk reached, so it can be lower when the
// limit ended the walk early.
struct GrepFound {
  std::vector<std::string> entries;
  bool cancelled = false;
  size_t withheld = 0;  // files a deny rule kept back
};

// Searches the scope's files with several workers, taking their results in
// walk order up to the limit.
GrepFound GrepInWalkOrder(const base::Context& ctx, const SearchScope& scope, const std::vector<std::string>& globs,
                          const base::ReadGate* gate, const GrepMatcher& m, size_t limit) {
  // The walk hands out files in batches (small at first so that early
  // matches come back quickly); workers search whole batches; results are
  // taken strictly in walk order, and the limit stops everything.
  std::mutex mu;
  // mu guards batches, next_batch, walk_done and the done flags. cv_work wakes workers for a new
  // batch or the end; cv_done wakes the collector for a finished batch or the end of the walk.
  std::condition_variable cv_work, cv_done;
  // Batches are appended and never removed, so index i always means the same batch, and push_back
  // on a deque leaves pointers to its elements valid.
  std::deque<GrepBatch> batches;
  size_t next_batch = 0;
  bool walk_done = false;
  // Atomic because the walker and the workers also read it without the lock, between files.
  std::atomic<bool> stop{false};

  const std::string real_start = RealLocation(scope.start);
  std::atomic<size_t> withheld{0};
  std::thread walker([&] {
    std::vector<GrepJob> pending;
    // Doubles with each full batch: 8, 16, 32 and so on up to 256.
    size_t batch_size = 8;
    auto flush = [&] {
      if (pending.empty()) return;
      std::lock_guard lk(mu);
      batches.push_back(GrepBatch{std::move(pending), false});
      pending.clear();
      cv_work.notify_one();
    };
    WalkFiles(scope.start, [&](const WalkEntry& e) {
      if (stop.load(std::memory_order_relaxed) || ctx.Done()) return false;
      if (base::IsDotEnvFile(e.abs)) return true;
      if (!globs.empty()) {
        std::string name = BaseName(e.abs);
        bool any = false;
        // Only the base name is compared, so a glob containing a slash finds nothing here. Running
        // this before the link and gate checks spares them for files that are not wanted.
        for (const auto& g : globs) any = any || MatchName(g, name);
        if (!any) return true;
      }
      if (e.symlink) {
        // Linked files are read only when they lead into an allowed
        // folder, and never when they lead to an environment file.
        if (!RealAllowed(scope, e.abs) || IsEnvTarget(e.abs)) return true;
        struct stat st;
        // stat follows the link, so links to folders, fifos and devices are dropped and only links
        // to plain files are read.
        if (stat(e.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
      } else if (!e.regular) {
        return true;  // fifos, sockets and devices could block or never end
      }
      if (gate && (e.symlink ? gate->ReadDenied(e.abs)
                             : gate->ReadDeniedReal(real_start + e.abs.substr(std::min(e.abs.size(), scope.start.size()))))) {
        // The walk enters no links below the start, so a regular file's real path is real_start
        // plus the rest of its path: with "/ws/src" really at "/data/src", "/ws/src/a.c" is
        // checked as "/data/src/a.c". A link can lead anywhere and is checked by its own path.
        withheld.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      pending.push_back(GrepJob{e.abs, DisplayPath(scope, e.abs), {}});
      if (pending.size() >= batch_size) {
        flush();
        batch_size = std::min<size_t>(batch_size * 2, 256);
      }
      return true;
    });
    // Queues the last, partly filled batch. It must come before the lock below, because flush
    // takes mu itself, and before walk_done, which tells the others that no batch will follow.
    flush();
    std::lock_guard lk(mu);
    walk_done = true;
    cv_work.notify_all();
    cv_done.notify_all();
  });

  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed or
  // no batch would ever be done.
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned nworkers = std::min(hw, 8u);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < nworkers; ++w) {
    workers.emplace_back([&] {
      // The limit applies to each file in full, because a single file may have to supply all the
      // entries.
      FileSearcher searcher(m, limit);
      while (true) {
        GrepBatch* batch = nullptr;
        {
          std::unique_lock lk(mu);
          cv_work.wait(lk, [&] { return stop || next_batch < batches.size() || walk_done; });
          // Workers leave on stop at once, but on walk_done only when no batch is left to take.
          if (stop || next_batch >= batches.size()) {
            if (stop || walk_done) return;
            continue;
          }
          batch = &batches[next_batch++];
        }
        for (GrepJob& job : batch->jobs) {
          // A batch abandoned here is still marked done with some files unsearched. That is
          // harmless because stop is set only after the collector has finished.
          if (stop.load(std::memory_order_relaxed)) break;
          job.entries = searcher.Search(job.abs, job.display);
        }
        std::lock_guard lk(mu);
        batch->done = true;
        cv_done.notify_all();
      }
    });
  }

  // The calling thread takes batch 0, then 1 and so on, waiting for each even if later ones are
  // ready. This keeps the output in walk order however the workers are scheduled.
  std::vector<std::string> entries;
  bool cancelled = false;
  for (size_t i = 0;; ++i) {
    std::unique_lock lk(mu);
    bool have = false;
    while (true) {
      if (i < batches.size() && batches[i].done) {
        have = true;
        break;
      }
      if (walk_done && i >= batches.size()) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Nothing signals cv_done when ctx is cancelled, so the wait ends every 50 ms to look at it.
      cv_done.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (!have) break;
    // The reference is taken under the lock because the walker may be growing the deque; the batch
    // itself is done and can be read without it.
    GrepBatch& b = batches[i];
    lk.unlock();
    for (GrepJob& job : b.jobs) {
      for (auto& e : job.entries) {
        if (entries.size() >= limit) break;
        entries.push_back(std::move(e));
      }
      if (entries.size() >= limit) break;
    }
    if (entries.size() >= limit) break;
  }
  {
    // Setting stop under mu closes the gap between a worker's check of its condition and its going
    // to sleep, in which the wake-up would be lost.
    std::lock_guard lk(mu);
    stop = true;
    cv_work.notify_all();
  }
  // The threads use this function's locals by reference, so both joins must happen before it
  // returns.
  walker.join();
  for (auto& t : workers) t.join();
  return GrepFound{std::move(entries), cancelled, withheld.load()};
}

}  // namespace

base::Result<ToolResult> GrepTool::Call(const base::Context& ctx, const ToolArgs& args, const Caller&) {
  std::string pattern, path, glob;
  bool case_insensitive = false;
  int64_t head_limit = 0;
  PK_TRY(args.Decode({{"pattern", &pattern},
                      {"path", &path},
                      {"glob", &glob},
                      {"case_insensitive", &case_insensitive},
                      {"head_limit", &head_limit}}));
  auto m = CompileGrep(pattern, case_insensitive);
  if (!m) return ToolResult::Error(m.error().message());
  auto scope_r = ScopeFor(paths_, path);
  if (!scope_r) return ToolResult::Error(scope_r.error().message());
  const SearchScope scope = std::move(*scope_r);
  // Zero, which is also the value when the argument is omitted, and negative numbers select the
  // default.
  const size_t limit = head_limit <= 0 ? size_t(kGrepDefaultLimit) : size_t(head_limit);
  const std::vector<std::string> globs = base::TrimSpace(glob).empty() ? std::vector<std::string>{}
                                                                       : ExpandBraces(glob);
  // Files a deny rule keeps back are not searched; the result says how many.
  const base::ReadGate* gate = paths_.Gate && paths_.Gate->ReadDenyReachesInto(scope.start) ? paths_.Gate.get() : nullptr;
  GrepFound found = GrepInWalkOrder(ctx, scope, globs, gate, *m, limit);
  if (found.cancelled) return ToolResult::Error("grep stopped: " + ctx.Err().message());
  std::string note;
  if (size_t n = found.withheld; n > 0)
    note = fmt::format("\n({} {} not searched: the deny rules keep {} from being read.)", n, n == 1 ? "file was" : "files were",
                       n == 1 ? "it" : "them");
  if (found.entries.empty()) return ToolResult::Ok("No matches found." + note);
  // GrepEntry redacted each line alone; this pass sees the joined lines together. The note is
  // added afterwards and stays as written.
  return ToolResult::Ok(base::RedactSecrets(base::Join(found.entries, "\n")) + note);
}

// ---------------------------------------------------------------------------
// glob

std::string GlobTool::Description() const {
  // The 500 in this text repeats kGlobLimit and has to change with it.
  return "Find files by name with a glob pattern such as *.go, src/**/*.ts or *.{c,h}. A pattern without a "
         "folder part matches file names at any depth. Returns paths relative to the workspace root (at most 500).";
}

base::Json GlobTool::Parameters() const {
  base::Json props = base::Json::object();
  props["pattern"] = StringParam("Glob pattern; \"*\" and \"?\" stay within one folder, {a,b} gives alternatives.");
  props["path"] = StringParam("Folder to search; the workspace root when omitted.");
  return ObjectSchema(std::move(props), {"pattern"});
}

base::Result<ToolResult> GlobTool::Call(const base::Context& ctx, const ToolArgs& args, const Caller&) {
  std::string pattern, path;
  PK_TRY(args.Decode({{"pattern", &pattern}, {"path", &path}}));
  auto scope_r = ScopeFor(paths_, path);
  if (!scope_r) return ToolResult::Error(scope_r.error().message());
  const SearchScope scope = std::move(*scope_r);
  const std::vector<std::string> alts = ExpandBraces(pattern);
  std::vector<std::string> found;
  size_t seen = 0;
  bool cancelled = false;
  WalkFiles(scope.start, [&](const WalkEntry& e) {
    // ctx is asked once every 1024 entries, first at entry 1024, to keep the check cheap.
    if ((++seen & 1023) == 0 && ctx.Done()) {
      cancelled = true;
      return false;
    }
    std::string name = BaseName(e.abs);
    // A start that is a file has an empty rel, so its name stands in for the relative path.
    const std::string& rel = e.rel.empty() ? name : e.rel;
    for (const auto& a : alts) {
      if (GlobMatch(a, rel, name)) {
        found.push_back(DisplayPath(scope, e.abs));
        // One matching alternative is enough; going on could list the same file twice, as with
        // "{*.c,a.*}" and "a.c".
        break;
      }
    }
    return found.size() < kGlobLimit;
  });
  if (cancelled) return ToolResult::Error("glob stopped: " + ctx.Err().message());
  if (found.empty()) return ToolResult::Ok("No files found.");
  std::string text = base::Join(found, "\n");
  // File names can hold arbitrary bytes, so the text is made valid UTF-8 before it is returned.
  if (!base::utf8::IsValid(text)) text = base::utf8::Sanitize(text);
  return ToolResult::Ok(std::move(text));
}

}  // namespace pelkaris::tools
