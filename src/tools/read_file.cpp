/*
 * Answers a read_file call with numbered text lines, an image or the pages of a document.
 * ReadFileTool::Call resolves the path and turns away folders, special files and denied paths
 * before it opens anything, and hands documents to ReadDocument. For the rest it reads a head of
 * at most 1 MiB, which decides between image, binary file and text. Text is then streamed to the
 * end, because the header states the total line count, while only the wanted window is kept.
 * ImageResult and WindowResult shape the reply and its display.
 */
#include "tools/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/attachments.h"
#include "tools/diff.h"
#include "tools/documents.h"
#include "tools/file_tools.h"
#include "tools/image.h"

namespace pelkaris::tools {

namespace {

constexpr size_t kHeadBytes = 1 << 20;      // read first: enough for image headers
constexpr size_t kChunkBytes = 1 << 20;     // then streamed in chunks of this size
constexpr size_t kWindowBudget = 1 << 20;   // line text kept for the window
// UTF-8 validity is judged on this many bytes, while the search for NUL bytes covers everything
// passed in.
constexpr size_t kUtf8Probe = 8192;
// More lines than this cannot fit the result anyway ("N|" per line).
constexpr int64_t kWindowLineCap = int64_t(kReadResultLimit);

// Returns the extension with its dot, so "a/Photo.JPG" gives ".jpg". The last path component is
// taken first, so that the dot in "v1.2/README" does not count.
std::string LowerExtension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(last.substr(dot));
}

bool MostlyInvalidUtf8(std::string_view bytes) {
  std::string_view probe = bytes.substr(0, std::min(bytes.size(), kUtf8Probe));
  size_t invalid = 0;
  for (size_t i = 0; i < probe.size();) {
    size_t len = 1;
    char32_t r = base::utf8::Decode(probe, i, &len);
    // A genuine U+FFFD in the file takes three bytes, so a replacement character of length 1 marks
    // a byte that did not decode.
    if (r == 0xFFFD && len == 1) ++invalid;
    // Moves on by at least one byte, or a zero length would loop for ever.
    i += std::max<size_t>(len, 1);
  }
  // The 5% test in whole numbers: in a full probe of 8192 bytes, 409 bad bytes pass (8180) and 410
  // do not (8200). A character split by the end of the probe adds too few to matter.
  return invalid * 20 > probe.size();
}

// Builds the "op path: reason" shape that FileErrorText takes apart again. The error number is
// passed in because building strings may change errno.
std::string SysMessage(std::string_view op, const std::string& abs, int err) {
  return std::string(op) + " " + abs + ": " + std::strerror(err);
}

}  // namespace

std::optional<std::string> DescribeImage(std::string_view path, std::string_view head, int64_t size) {
  if (head.empty() || size <= 0) return std::nullopt;
  const std::string ext = LowerExtension(path);
  const bool by_ext = ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
  const bool by_sig = LooksLikeImage(head);
  // Either sign is enough to go on, so an image with a wrong or missing extension is still
  // recognised.
  if (!by_ext && !by_sig) return std::nullopt;
  const std::string bare = ext.empty() ? std::string() : ext.substr(1);
  if (auto h = ReadImageHeader(head)) {
    std::string format = h->format.empty() ? bare : h->format;
    return format + " image, " + std::to_string(h->width) + "x" + std::to_string(h->height) + " pixels, " +
           std::to_string(size) + " bytes";
  }
  // Reached when the header could not be parsed. A ".webp" name or a known signature still counts
  // as an image; a text file named "notes.png" has neither, so it yields nullopt and is shown as
  // text.
  if (ext == ".webp" || by_sig) {
    std::string format = bare;
    if (format.empty() || !by_ext) {
      // Name the kind from the signature when the extension does not.
      if (head.starts_with("\x89PNG")) format = "png";
      else if (head.starts_with("\xFF\xD8\xFF")) format = "jpeg";
      else if (head.starts_with("GIF8")) format = "gif";
      else if (head.starts_with("RIFF")) format = "webp";
    }
    return format + " image, " + std::to_string(size) + " bytes (dimensions not read)";
  }
  return std::nullopt;
}

bool IsBinaryContent(std::string_view bytes) {
  if (bytes.empty()) return false;
  // UTF-16 text with ASCII letters counts as binary here, since each such letter carries a zero
  // byte.
  if (std::memchr(bytes.data(), 0, bytes.size())) return true;
  return MostlyInvalidUtf8(bytes);
}

std::string FileErrorText(std::string_view given, std::string_view message, int sys_errno) {
  std::string_view path = base::TrimSpace(given);
  // No message and no error number means there was no error, and the text is empty.
  if (message.empty() && sys_errno == 0) return {};
  if (path.empty()) return std::string(message);
  if (sys_errno == ENOENT || sys_errno == ENOTDIR) return "File not found: " + std::string(path);
  if (sys_errno == EACCES || sys_errno == EPERM) return "Permission denied: " + std::string(path);
  for (std::string_view prefix : {"open ", "stat ", "read "}) {
    if (!message.starts_with(prefix)) continue;
    // Swaps the resolved path for the one the model wrote: given "x", "read /abs/x: Input/output
    // error" becomes "read x: Input/output error". Searching from the right finds the reason even
    // when the path itself contains a colon and a space.
    size_t colon = message.rfind(": ");
    if (colon != std::string_view::npos && colon >= prefix.size())
      return std::string(prefix) + std::string(path) + std::string(message.substr(colon));
  }
  return std::string(path) + ": " + std::string(message);
}

std::string ReadFileTool::Description() const {
  return "Read a file of the workspace. Text comes back as numbered lines (\"N|text\"), 100 lines from the "
         "start unless offset and limit say otherwise; images are attached; PDF and office documents come back "
         "as page text with pictures of the pages. Read a file before editing it.";
}

base::Json ReadFileTool::Parameters() const {
  base::Json props = base::Json::object();
  base::Json path = base::Json::object();
  path["type"] = "string";
  props["path"] = std::move(path);
  props["offset"] = IntegerParam("1-based number of the first line to show (default 1).");
  props["limit"] = IntegerParam("Number of lines to show (default 100).");
  props["pages"] = StringParam("Pages of a PDF or office document, such as \"3\" or \"2-5\" (default 1-8, at most 20).");
  return ObjectSchema(std::move(props), {"path"});
}

namespace {

// An image over the request's limit would fail every later request of the
// session: `sent` is a smaller copy, or a note why none goes.
ToolResult ImageResult(const std::string& given, const std::string& desc, const ImageForModel& sent) {
  // An empty path means that no picture goes along; the note then takes the place of the sentence
  // about the attachment.
  const bool attached = !sent.path.empty();
  std::string text = "Image " + given + ": " + desc + ".";
  if (!sent.note.empty()) text += " " + sent.note;
  if (attached && sent.note.empty()) text += " The image is attached.";
  ToolResult r = ToolResult::Ok(text);
  r.Display.Kind = "read";
  r.Display.Subject = given;
  r.Display.Summary = "View " + given;
  r.Display.Preview = "📷 " + desc + (attached ? " (attached)" : " (not attached)");
  if (attached) r.ExtraA = {sent.path};
  return r;
}

// The numbered lines of the window under a header that says where they sit.
ToolResult WindowResult(const std::string& given, const NumberedListing& nl) {
  std::string header = given + ": lines " + std::to_string(nl.first) + "-" + std::to_string(nl.last) + " of " +
                       std::to_string(nl.total);
  if (nl.hidden > 0)
    header += "\n[" + std::to_string(nl.hidden) + " lines outside this window; use offset and limit to read them]";
  // Secrets are removed before the text is clipped and the preview cut, since half a secret might
  // no longer be recognised. The preview is made from this same listing.
  std::string listing = base::RedactSecrets(nl.listing);
  if (!base::utf8::IsValid(listing)) listing = base::utf8::Sanitize(listing);
  std::string text = base::RedactSecrets(header) + "\n" + listing;
  if (!base::utf8::IsValid(text)) text = base::utf8::Sanitize(text);

  LimitedText preview = LimitLines(listing, kReadPreviewLines);
  ToolResult r = ToolResult::Ok(ClipText(text, kReadResultLimit));
  r.Display.Kind = "read";
  r.Display.Subject = given;
  r.Display.Summary = "Read " + given;
  r.Display.Preview = std::move(preview.text);
  // Adds the lines outside the window to those the preview itself leaves out.
  r.Display.HiddenCount = nl.hidden + preview.omitted;
  return r;
}

}  // namespace

base::Result<ToolResult> ReadFileTool::Call(const base::Context& ctx, const ToolArgs& args, const Caller&) {
  std::string given, pages;
  int64_t offset = 0, limit = 0;
  PK_TRY(args.Decode({{"path", &given}, {"offset", &offset}, {"limit", &limit}, {"pages", &pages}}));
  auto resolved_r = paths_.ResolveRead(given);
  if (!resolved_r) return ToolResult::Error(resolved_r.error().message());
  const std::string resolved = *resolved_r;

  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) {
    // Saved at once, before the calls that build the message can overwrite errno.
    int err = errno;
    return ToolResult::Error(FileErrorText(given, SysMessage("stat", resolved, err), err));
  }
  if (S_ISDIR(st.st_mode))
    return ToolResult::Error(given + " is a folder, not a file. List it with glob (path \"" + given +
                             "\") or read a file inside it.");
  // Must come before open: opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(st.st_mode))
    return ToolResult::Error("Cannot read " + given + ": it is not a regular file.");
  // This test and the next use the resolved path, the one that is opened, and not the spelling the
  // model gave.
  if (IsEnvTarget(resolved))
    return ToolResult::Error("Refusing to read " + given +
                             ": environment files hold secrets and are never shown.");
  if (paths_.ReadDenied(resolved)) return ToolResult::Error(DeniedReadText(given));
  if (IsDocumentPath(resolved)) return ReadDocument(ctx, paths_, reads_.get(), given, resolved, pages);

  int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return ToolResult::Error(FileErrorText(given, SysMessage("open", resolved, err), err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};

  // Reads up to want bytes into out; false with errno on failure.
  auto read_some = [&](std::string& out, size_t want) -> bool {
    out.resize(want);
    size_t got = 0;
    // read may deliver less than asked for, so the loop goes on until the buffer is full or the
    // file ends. A result shorter than want therefore means end of file, which the streaming loop
    // below relies on.
    while (got < want) {
      ssize_t n = read(fd, out.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      got += size_t(n);
    }
    out.resize(got);
    return true;
  };
  auto read_failure = [&](int err) {
    return ToolResult::Error(FileErrorText(given, SysMessage("read", resolved, err), err));
  };

  // A small file is read at its own size: a buffer of the whole head size
  // costs a megabyte of zeroed pages for a few lines.
  const size_t head_want = std::min<size_t>(kHeadBytes, size_t(std::max<off_t>(st.st_size, 0)) + 1);
  // The extra byte in head_want shows whether the file ended: at 300 bytes, 301 are asked for and
  // 300 arrive, so no further read is needed. If the file grew in the meantime, the buffer fills
  // and streaming goes on.
  std::string head;
  if (!read_some(head, head_want)) return read_failure(errno);
  MarkRead(reads_.get(), resolved);
  struct stat fst;
  // Asks the open descriptor, as the path may have changed since stat; if that fails, the bytes in
  // hand are the size.
  int64_t size = fstat(fd, &fst) == 0 ? int64_t(fst.st_size) : int64_t(head.size());

  // Comes before the binary check, which would refuse most images for their zero bytes.
  if (auto desc = DescribeImage(resolved, head, size)) {
    return ImageResult(given, *desc, PrepareImageForModel(resolved, paths_.ToolDir, conversation::kMaxImageBytes));
  }
  const std::string binary_text = "Cannot show " + given + ": it is a binary file, not text.";
  if (IsBinaryContent(head)) return ToolResult::Error(binary_text);

  // Stream the text: count every line, keep only those in the window.
  const int64_t first_wanted = offset > 0 ? offset - 1 : 0;
  const int64_t want = std::min<int64_t>(limit > 0 ? limit : kReadDefaultLimit, kWindowLineCap);
  std::vector<std::string> window;
  std::string cur;
  size_t kept_bytes = 0;
  int64_t line = 0;      // index of the line being read
  bool partial = false;  // bytes seen since the last newline
  auto in_window = [&](int64_t i) { return i >= first_wanted && i < first_wanted + want; };
  auto feed = [&](std::string_view chunk) {
    size_t p = 0;
    while (p < chunk.size()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data() + p, '\n', chunk.size() - p));
      size_t end = nl ? size_t(nl - chunk.data()) : chunk.size();
      // Once the budget is used up, text is dropped but lines are still counted and stored, if
      // empty, so window entries keep matching their line numbers.
      if (in_window(line) && kept_bytes < kWindowBudget) {
        size_t take = std::min(end - p, kWindowBudget - kept_bytes);
        cur.append(chunk.data() + p, take);
        kept_bytes += take;
      }
      if (!nl) {
        partial = partial || end > p;
        return;
      }
      if (in_window(line)) {
        // Looks at the collected line and not at the chunk, so a CRLF pair split between two
        // chunks is handled too.
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        window.push_back(std::move(cur));
      }
      // Also brings the string back to a known empty state after the move above.
      cur.clear();
      partial = false;
      ++line;
      p = end + 1;
    }
  };
  feed(head);
  std::string chunk;
  while (head.size() == head_want) {  // more may follow (the file may have grown since stat)
    if (!read_some(chunk, kChunkBytes)) return read_failure(errno);
    if (chunk.empty()) break;
    // Later chunks are searched for zero bytes alone; the UTF-8 test was made on the head.
    if (std::memchr(chunk.data(), 0, chunk.size())) return ToolResult::Error(binary_text);
    feed(chunk);
    if (chunk.size() < kChunkBytes) break;
    // Checked between chunks, so a cancelled call stops in the middle of a large file.
    if (ctx.Done()) return ToolResult::Error("read_file stopped: " + ctx.Err().message());
  }
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both have two lines, and an
  // empty file has none.
  if (partial) {
    if (in_window(line)) window.push_back(std::move(cur));
    ++line;
  }
  const int total = int(std::min<int64_t>(line, INT32_MAX));
  // An offset past the end is pulled back to the total: offset 500 in a file of 20 lines gives
  // start 20 and an empty window.
  const int start = int(std::min<int64_t>(first_wanted, total));
  return WindowResult(given, FormatNumberedWindow(window, start, total));
}

}  // namespace pelkaris::tools
