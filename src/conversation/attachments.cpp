/*
 * Turns what a user typed into a message for the model, together with the files, folders and
 * images it refers to. BuildPromptParts drives this: it locates references with FindMentions and
 * FindImageRefs, resolves them to text or base64 data URLs, and then rewords the prompt around
 * what was attached. LimitImages and ReloadImages work later on finished messages, swapping images
 * for short notes or reading them again from disk, and AttachmentSummary reads the attached paths
 * back out of the headers written here. Spans are byte offsets, so they are valid only for the
 * exact text they were found in.
 */
#include "conversation/attachments.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/paths.h"
#include "platform/process.h"

namespace pelkaris::conversation {

using base::TrimSpace;
namespace fs = std::filesystem;

namespace {

// ---- fixed texts

constexpr std::string_view kImageOnlyInstruction =
    "The user attached images without a message. Look at them and respond to what they show.";
constexpr std::string_view kBareImageInstruction = "Look at the attached image.";
constexpr std::string_view kImageLeadIn = "About the attached image: ";
constexpr std::string_view kSecondImageKeyword = "screenshot";
constexpr std::string_view kMediaOnlyDisplay = "[image attached]";
constexpr std::string_view kClipboardKeyword = "clipboard";
// The lead and close texts enclose a name, as in "[image cat.png not sent: too many images in the
// conversation]".
constexpr std::string_view kLimitLead = "[image ";
constexpr std::string_view kLimitClose = " not sent: too many images in the conversation]";
constexpr std::string_view kReloadLead = "[image ";
constexpr std::string_view kReloadClose = " is no longer on disk]";
constexpr std::string_view kReloadTooLarge = " is over the size limit for images and was not sent]";
// FindScreenshotCandidates tries these in order and stops at the first that exists as a regular
// file.
constexpr std::string_view kScreenshotNames[] = {"screenshot.png", "Screenshot.png", "screen.png"};

// ---- errors

std::unexpected<base::Error> Err(std::string msg, std::string_view code = base::codes::kInvalid) {
  return base::Fail(std::move(msg), code);
}
auto EmptyPath() { return Err("empty path"); }

// ---- patterns

const RE2& MentionRe() {
  // @"path with spaces" or @path; a bare path does not take trailing
  // sentence punctuation.
  static const RE2 re(R"re(@(?:"([^"\n]+)"|([^\s"]*[^\s".,;:!?)\]}])))re");
  return re;
}
// Group 1 is a target in angle brackets, which may contain spaces; group 2 is a plain one, which
// may not. Only one of them takes part in a match.
const RE2& MarkdownImageRe() {
  static const RE2 re(R"re(!\[[^\]\n]*\]\((?:<([^>\n]+)>|([^)\s]+))\))re");
  return re;
}
const RE2& QuotedImageRe() {
  static const RE2 re(R"re(["']([^"'\n]+\.(?i:png|jpe?g|gif|webp))["'])re");
  return re;
}
// This pattern says nothing of what stands around the path, so FindImageRefs checks the
// neighbouring characters and the file itself before it accepts a match.
const RE2& BarePathRe() {
  static const RE2 re(R"re(((?:~/|\.{0,2}/)?[^\s"'<>|()\[\]]+\.(?i:png|jpe?g|gif|webp)))re");
  return re;
}
const RE2& ScreenshotRe() {
  static const RE2 re(R"re((?i)\b(?:screen ?shots?|screen ?captures?|screen ?grabs?)\b)re");
  return re;
}
// The limit lands in group 1 for wording like "at most 20 images", and in group 2 for "too many
// images" followed by a number within 40 characters. Group 2 is optional, so a match can come
// without any number.
const RE2& ImageLimitRe() {
  static const RE2 re(
      R"re((?i)(?:at most|maximum(?: of)?|max(?:imum)? is|up to|no more than|limit(?: of| is)?)\s*(\d+)\s*images?|(?:too many images|image limit|number of images|images? per request)(?:[^0-9\n]{0,40}(\d+))?)re");
  return re;
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Spans are half-open, so 0 to 5 and 5 to 9 touch without overlapping.
bool Overlaps(const TextSpan& a, const TextSpan& b) { return a.Start < b.End && b.Start < a.End; }

std::string Lower(std::string_view s) { return base::ToLower(s); }

bool HasImageExtension(std::string_view path) {
  std::string p = Lower(path);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    // The size test must come first: for a path shorter than the extension the subtraction would
    // wrap around.
    if (p.size() >= ext.size() && p.compare(p.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

// These words are tested before any path lookup, so a file that is really called "paste" has to be
// written as "./paste".
bool IsClipboardWord(std::string_view value) {
  std::string v = Lower(TrimSpace(value));
  return v == "clip" || v == "paste" || v == kClipboardKeyword;
}

base::Result<std::string> ExpandHome(std::string_view p) {
  if (!p.starts_with("~")) return std::string(p);
  std::string home = base::HomeDir();
  if (home.empty()) return Err("no home folder", base::codes::kNotFound);
  if (p == "~") return home;
  if (p.starts_with("~/")) return JoinPath(home, p.substr(2));
  // A tilde followed by a name is not looked up as another user's home; "~notes" is taken as an
  // entry of that name, tilde included, in the home folder.
  return JoinPath(home, p);
}

std::string Absolute(const std::string& p) {
  if (IsAbsolutePath(p)) return CleanPath(p);
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  // If the current directory cannot be determined the path is only cleaned, and may still be
  // relative.
  return ec ? CleanPath(p) : CleanPath(a.string());
}

// Three bytes make 24 bits, written as four characters of six bits each. A tail of one byte gives
// two characters and "==", a tail of two gives three and "=": "Hi" becomes "SGk=".
std::string Base64(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // char may be signed; without the cast a byte of 0x80 or more would turn negative and its sign
  // bits would spoil the neighbouring bytes when they are combined.
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = b(i) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whether the file holds a NUL byte after its first `skip` bytes (streamed,
// nothing kept).
base::Result<bool> NulAfter(const std::string& path, size_t skip) {
  PK_ASSIGN(int fd, base::OpenRegularFile(path));
  if (::lseek(fd, static_cast<off_t>(skip), SEEK_SET) < 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return base::FailErrno("seek " + path, e);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is not a failure, so the
      // read is repeated.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::FailErrno("read " + path, e);
    }
    if (n == 0) break;
    if (std::memchr(buf, 0, static_cast<size_t>(n))) {
      ::close(fd);
      return true;
    }
  }
  ::close(fd);
  return false;
}

// A file, a folder or a note fills text, while an image fills url, plus source when it came from
// disk. mark is set only for a file attached as text, so images and folders are not reported
// through MarkRead.
struct MentionResult {
  std::string text;
  std::string url;
  std::string source;
  std::string mark;
};

struct ImageRef {
  std::string url;
  std::string label;
  std::string source;
};

base::Result<std::string> ResolveMentionPath(std::string_view value, std::string_view cwd,
                                             const MentionPathPolicy& policy, struct stat* st) {
  auto v = TrimSpace(value);
  if (v.empty()) return EmptyPath();
  PK_ASSIGN(std::string p, ExpandHome(v));
  // The path goes to the policy as written first, and only a refused relative path is tried again
  // from cwd. With RootPathPolicy at /w and cwd /w/sub, "../x" is refused against the root but
  // accepted as /w/x. An absolute path gets no second try, since cwd has no bearing on it.
  auto r = policy.Resolve(p);
  if (!r) {
    if (IsAbsolutePath(p)) return base::Fail(std::move(r.error()));
    std::string base(cwd);
    if (base.empty()) base = policy.Root();
    r = policy.Resolve(JoinPath(base, p));
    if (!r) return base::Fail(std::move(r.error()));
  }
  if (::stat(r->c_str(), st) != 0) return base::FailErrno("stat " + *r, errno);
  return *r;
}

std::string FileText(std::string_view head, std::string_view display) {
  // Invalid UTF-8 is cleaned up before the lines are numbered, as LooksLikeText lets a small share
  // of bad bytes through.
  std::string text = base::utf8::Sanitize(head);
  NumberedLines nl = FormatNumberedLines(text, 1, kMaxMentionLines);
  std::string header(kFileMarker);
  header += display;
  // PathFromHeader cuts the header at this separator to get the path back, so it must stay the
  // same here, in FolderListing and there.
  header += " ·";
  if (nl.Total == 0) {
    header += " empty";
  } else {
    header += fmt::format(" lines {}-{} of {}", nl.First, nl.Last, nl.Total);
    if (nl.Hidden > 0) header += fmt::format(", {} more not shown", nl.Hidden);
  }
  header += " ⟫\n";
  return header + nl.Text;
}

base::Result<MentionResult> ResolveMention(const base::Context& ctx, std::string_view value, std::string_view cwd,
                                           const MentionPathPolicy& policy) {
  MentionResult res;
  if (IsClipboardWord(value)) {
    PK_ASSIGN(auto img, ReadClipboardImage(ctx));
    PK_ASSIGN(res.url, ImageDataURL(img.Bytes, img.MediaType));
    return res;
  }
  struct stat st {};
  PK_ASSIGN(std::string abs, ResolveMentionPath(value, cwd, policy, &st));
  std::string display = DisplayPath(abs, policy.Root());
  if (S_ISDIR(st.st_mode)) {
    PK_ASSIGN(res.text, FolderListing(abs, display));
    return res;
  }
  // A harmless name may be a link to the secrets.
  if (base::IsDotEnvFile(abs) || base::IsDotEnvFile(base::RealLocation(abs)))
    return Err("refusing to read an environment file: it may hold secrets");
  // The deny rule and the file type are both tested before the file is opened for reading.
  if (policy.ReadDenied(abs)) return Err("a deny rule in the permission settings keeps this file from being read");
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  bool more = false;
  // Only the head is read at first; more tells whether the file goes on beyond it, and st is
  // handed over to be filled again for the size tests below.
  PK_ASSIGN(std::string head, base::ReadRegularFileLimited(abs, kMaxMentionTextBytes, &more, &st));
  // Either the extension or the leading bytes make it an image. An empty file named a.png is not
  // one and goes on as empty text.
  bool image = (HasImageExtension(abs) && st.st_size > 0) || (head.size() > 0 && SniffImageType(head).has_value());
  if (image) {
    // Too big to send: the prompt goes on with a note, as a tool's read
    // of the same file does, rather than failing as a usage error.
    auto too_big = [&](uint64_t n) {
      res.text = fmt::format("[image {} is {} bytes, over the {}-byte limit for images sent to the model; it is not "
                             "attached]",
                             display, n, kMaxImageBytes);
      return res;
    };
    // The size from stat settles most oversized files without reading them in full.
    if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) return too_big(static_cast<uint64_t>(st.st_size));
    std::string bytes;
    if (more) {
      // The head was cut short, so the file is read again from the start. Asking for one byte over
      // the limit exposes a file that has grown since its size was taken; a file of exactly the
      // limit still passes.
      PK_ASSIGN(bytes, base::ReadRegularFileLimited(abs, kMaxImageBytes + 1));
      if (bytes.size() > kMaxImageBytes) return too_big(bytes.size());
    } else {
      bytes = std::move(head);
    }
    // A text file named a.png gets this far and fails here with the sniffing error; it is not
    // attached as text instead.
    PK_ASSIGN(std::string type, SniffImageType(bytes));
    PK_ASSIGN(res.url, ImageDataURL(bytes, type));
    res.source = abs;
    return res;
  }
  if (!LooksLikeText(head)) return Err("not a text file");
  if (more) {
    // LooksLikeText has seen the head only. The remainder is scanned for a NUL byte, so that a
    // binary file with a readable beginning is not attached as text.
    PK_ASSIGN(bool nul, NulAfter(abs, head.size()));
    if (nul) return Err("not a text file");
  }
  res.text = FileText(head, display);
  res.mark = abs;
  return res;
}

base::Result<std::string> ResolveImagePath(std::string_view value, std::string_view cwd) {
  auto v = TrimSpace(value);
  if (v.empty()) return EmptyPath();
  PK_ASSIGN(std::string p, ExpandHome(v));
  std::string path = IsAbsolutePath(p) ? CleanPath(p) : JoinPath(cwd.empty() ? "." : cwd, p);
  path = Absolute(path);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. Folders and special files such as
  // pipes are refused here, before anything tries to read them.
  if (::stat(path.c_str(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Err(path + " is a folder");
  if (!S_ISREG(st.st_mode)) return Err(path + " is not a regular file");
  return path;
}

base::Result<std::string> ProbeImageFile(const std::string& path) {
  // 64 bytes cover the signatures SniffImageType compares, the longest of which ends at byte 12.
  // kMinImageBytes must not exceed 64, or every probe would fail.
  PK_ASSIGN(std::string head, base::ReadRegularFileLimited(path, 64));
  return SniffImageType(head);
}

base::Result<ImageRef> ResolveImageRef(const base::Context& ctx, std::string_view value, std::string_view cwd) {
  ImageRef r;
  if (IsClipboardWord(value)) {
    PK_ASSIGN(auto c, ClipboardImageDataURL(ctx));
    r.url = std::move(c.URL);
    r.label = std::move(c.Label);
    return r;
  }
  PK_ASSIGN(std::string path, ResolveImagePath(value, cwd));
  PK_ASSIGN(auto img, ReadImageFile(path));
  PK_ASSIGN(r.url, ImageDataURL(img.Bytes, img.MediaType));
  r.label = BaseName(path);
  // The path is kept so that ReloadImages can read the file again when the URL is empty. A
  // clipboard image has no source and cannot be reloaded that way.
  r.source = path;
  return r;
}

// All non-overlapping matches of re in text, as (start, end, group spans).
template <class F>
void EachMatch(const RE2& re, std::string_view text, F&& fn) {
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 receives the whole match and the groups follow, hence the extra element.
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, m.data(),
                  groups + 1))
      break;
    // The match points into text, so subtracting the start of text gives a byte offset.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    size_t next = fn(start, end, m);
    // An empty match still moves the search on by one byte; without that the loop would not end.
    pos = std::max(next, end > start ? end : start + 1);
  }
}

std::string_view Group(const std::vector<re2::StringPiece>& m, size_t i) {
  // A group that took no part in the match has a null pointer. The empty view returned for it is
  // null too, and callers test data() to choose between two alternative groups.
  if (i >= m.size() || m[i].data() == nullptr) return {};
  return std::string_view(m[i].data(), m[i].size());
}

}  // namespace

// ---------------------------------------------------------------- policy

RootPathPolicy::RootPathPolicy(std::string root, base::ReadGatePtr gate)
    : root_(Absolute(root.empty() ? "." : root)), gate_(std::move(gate)) {}

base::Result<std::string> RootPathPolicy::Resolve(std::string_view path) const {
  auto p = TrimSpace(path);
  if (p.empty()) return EmptyPath();
  std::string abs = IsAbsolutePath(p) ? CleanPath(p) : JoinPath(root_, p);
  // An empty result from RelativeInside means outside. This first test looks at the cleaned path
  // alone: with the root /w, "../x" is refused before any link is followed.
  if (RelativeInside(abs, root_).empty())
    return Err(fmt::format("{} is outside the workspace {}", abs, root_), base::codes::kPermission);
  // What is read is where the links lead, so that must be inside too.
  if (RelativeInside(base::RealLocation(abs), base::RealLocation(root_)).empty())
    return Err(fmt::format("{} leads outside the workspace {} through a symbolic link", abs, root_),
               base::codes::kPermission);
  // The path is returned as named, with its links unresolved, so messages show the name the user
  // knows.
  return abs;
}

// ---------------------------------------------------------------- steps

NumberedLines FormatNumberedLines(std::string_view text, int first, int max) {
  if (first <= 0) first = 1;
  if (max <= 0) max = 100;
  std::string norm = base::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string_view> lines;
  std::string_view rest = norm;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // A last line without a newline still counts, while a final newline adds no extra line:
      // "a\nb" and "a\nb\n" both have two.
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  NumberedLines out;
  out.Total = static_cast<int>(lines.size());
  if (lines.empty() || first > out.Total) {
    out.Text = lines.empty() ? std::string(kEmptyFileText) : "";
    out.First = lines.empty() ? 0 : first;
    out.Last = lines.empty() ? 0 : first - 1;
    out.Hidden = 0;
    return out;
  }
  int last = std::min(out.Total, first + max - 1);
  int width = static_cast<int>(std::to_string(last).size());
  std::string body;
  for (int i = first; i <= last; ++i) {
    body += fmt::format("{:>{}}|{}\n", i, width, lines[static_cast<size_t>(i - 1)]);
  }
  while (!body.empty() && body.back() == '\n') body.pop_back();
  out.Text = std::move(body);
  out.First = first;
  out.Last = last;
  // Hidden counts lines left out on both sides: showing 101 to 200 of 250 hides 150.
  out.Hidden = out.Total - (last - first + 1);
  return out;
}

bool LooksLikeText(std::string_view data) {
  if (data.empty()) return true;
  // The NUL test covers all the data given, whereas the count of invalid bytes below covers only
  // the window at its start.
  if (data.find('\0') != std::string_view::npos) return false;
  std::string_view win = data.substr(0, std::min(data.size(), kTextTestWindow));
  size_t invalid = 0;
  for (size_t i = 0; i < win.size();) {
    size_t len = 0;
    char32_t c = base::utf8::Decode(win, i, &len);
    // A bad byte decodes to U+FFFD with length 1. A U+FFFD really present in the file takes three
    // bytes, so it is not counted as invalid.
    if (c == 0xFFFD && len == 1) {
      // A character cut by the window's end is not an invalid one.
      bool cut = win.size() < data.size() && win.size() - i < 4 &&
                 base::utf8::Decode(data, i, &len) != 0xFFFD;
      if (!cut) ++invalid;
      len = 1;
    }
    i += len;
  }
  // At most one byte in 20 may be invalid: a window of 100 bytes passes with 5 bad ones and fails
  // with 6.
  return win.size() >= 20 * invalid;
}

base::Result<std::string> SniffImageType(std::string_view b) {
  // The size test guards the fixed positions read below, so kMinImageBytes must be at least 4.
  if (b.size() < kMinImageBytes) return Err("data too small to be an image");
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (u(0) == 0x89 && u(1) == 0x50 && u(2) == 0x4E && u(3) == 0x47) return std::string("image/png");
  if (u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF) return std::string("image/jpeg");
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return std::string("image/gif");
  // RIFF is a container that also carries other formats, such as WAV audio, so the type at byte 8
  // has to be checked as well.
  if (b.starts_with("RIFF") && b.size() > 12 && b.substr(8, 4) == "WEBP") return std::string("image/webp");
  return Err("unrecognised image format");
}

base::Result<ImageData> ReadImageFile(const std::string& path) {
  struct stat st {};
  // Reading one byte past the limit is enough to tell that a file is too big without loading all
  // of it. The error then takes the larger of the stat size and the bytes read, since the data
  // itself was cut.
  PK_ASSIGN(std::string bytes, base::ReadRegularFileLimited(path, kMaxImageBytes + 1, nullptr, &st));
  if (bytes.size() > kMaxImageBytes)
    return Err(fmt::format("image is {} bytes; the limit is {}", std::max<uint64_t>(st.st_size, bytes.size()),
                           kMaxImageBytes),
               kImageTooLargeCode);
  PK_ASSIGN(std::string type, SniffImageType(bytes));
  return ImageData{std::move(bytes), std::move(type)};
}

base::Result<std::string> ImageDataURL(std::string_view bytes, std::string_view media_type) {
  if (bytes.empty()) return Err("no image data");
  std::string type(media_type);
  // The type is sniffed only when the caller gives none; a given type is used without comparing it
  // with the bytes.
  if (type.empty()) {
    auto s = SniffImageType(bytes);
    if (s) type = *s;
  }
  if (type.empty()) return Err("unknown image type");
  return "data:" + type + ";base64," + Base64(bytes);
}

base::Result<ImageData> ReadClipboardImage(const base::Context& ctx) {
  // The image goes straight through a pipe: no temporary file whose path a
  // program could choose.
  platform::ProcessSpec spec;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    spec.argv = {"wl-paste", "--no-newline", "--type", "image/png"};
  } else {
    spec.argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
  }
  // One byte over the limit, so that an image of exactly the limit is kept whole and a larger one
  // shows up as truncated or too long.
  spec.max_output = kMaxImageBytes + 1;
  spec.timeout = std::chrono::milliseconds(10000);
  auto r = platform::RunProcess(spec, ctx);
  // Cancellation is tested first, so a stopped run reports the context's error and not a clipboard
  // failure.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!r || r->exit_code != 0 || r->timed_out) return Err("could not read the clipboard", base::codes::kIo);
  if (r->out_truncated || r->out.size() > kMaxImageBytes)
    return Err(fmt::format("image is {} bytes; the limit is {}", r->out_total, kMaxImageBytes));
  if (TrimSpace(r->out).empty()) return Err("the clipboard holds no image", base::codes::kNotFound);
  PK_ASSIGN(std::string type, SniffImageType(r->out));
  return ImageData{std::move(r->out), std::move(type)};
}

base::Result<ClipboardImage> ClipboardImageDataURL(const base::Context& ctx) {
  PK_ASSIGN(auto img, ReadClipboardImage(ctx));
  PK_ASSIGN(std::string url, ImageDataURL(img.Bytes, img.MediaType));
  return ClipboardImage{std::move(url), std::string(kClipboardLabel)};
}

std::vector<TextSpan> FindMentions(std::string_view text) {
  std::vector<TextSpan> out;
  EachMatch(MentionRe(), text, [&](size_t start, size_t end, const std::vector<re2::StringPiece>& m) -> size_t {
    if (start > 0 && !IsSpaceByte(text[start - 1])) return end;
    std::string_view v = Group(m, 1).data() ? Group(m, 1) : Group(m, 2);
    v = TrimSpace(v);
    if (v.empty()) return end;
    out.push_back(TextSpan{start, end, std::string(v)});
    return end;
  });
  std::sort(out.begin(), out.end(), [](const TextSpan& a, const TextSpan& b) { return a.Start < b.Start; });
  return out;
}

std::vector<TextSpan> FindImageRefs(std::string_view text, std::string_view cwd) {
  // Earlier patterns take precedence: mentions, then Markdown images, then quoted paths, then bare
  // ones. A later match that overlaps a claimed span is dropped, so one reference is not attached
  // through two patterns. The mentions are part of the result too, and BuildPromptParts skips
  // them.
  std::vector<TextSpan> claimed = FindMentions(text);
  std::vector<TextSpan> out = claimed;
  auto claim = [&](TextSpan s) {
    for (const auto& c : claimed) {
      if (Overlaps(c, s)) return;
    }
    claimed.push_back(s);
    out.push_back(std::move(s));
  };
  EachMatch(MarkdownImageRe(), text, [&](size_t start, size_t end, const std::vector<re2::StringPiece>& m) -> size_t {
    std::string_view v = Group(m, 1).data() ? Group(m, 1) : Group(m, 2);
    v = TrimSpace(v);
    if (!v.empty()) claim(TextSpan{start, end, std::string(v)});
    return end;
  });
  EachMatch(QuotedImageRe(), text, [&](size_t, size_t end, const std::vector<re2::StringPiece>& m) -> size_t {
    std::string_view g = Group(m, 1);
    std::string_view v = TrimSpace(g);
    if (!v.empty()) {
      // The span covers the path between the quotes, not the quotes themselves, so those stay
      // behind when the span is stripped.
      size_t gs = static_cast<size_t>(g.data() - text.data());
      claim(TextSpan{gs, gs + g.size(), std::string(v)});
    }
    return end;
  });
  EachMatch(BarePathRe(), text, [&](size_t start, size_t end, const std::vector<re2::StringPiece>& m) -> size_t {
    std::string_view g = Group(m, 1);
    size_t gs = static_cast<size_t>(g.data() - text.data());
    size_t ge = gs + g.size();
    // A path stands alone: at the start or after white space, and followed
    // by the end, white space or sentence punctuation.
    bool left_ok = gs == 0 || IsSpaceByte(text[gs - 1]);
    bool right_ok = ge == text.size() || IsSpaceByte(text[ge]) || std::string_view(".,;:!?").find(text[ge]) != std::string_view::npos;
    if (!left_ok || !right_ok) return start + 1;
    std::string value(TrimSpace(g));
    auto path = ResolveImagePath(value, cwd);
    // A bare path counts only if it exists and starts like an image, so a sentence about a missing
    // logo.png stays plain text. Markdown and quoted references are not probed, and a missing file
    // there fails the whole prompt later.
    if (!path || !ProbeImageFile(*path)) return end;
    size_t s = gs, e = ge;
    // One space before and one punctuation mark after go with the path, so that stripping "compare
    // a.png, please" leaves "compare please".
    if (s > 0 && text[s - 1] == ' ') --s;
    if (e < text.size() && std::string_view(".,;:!?").find(text[e]) != std::string_view::npos) ++e;
    claim(TextSpan{s, e, value});
    return end;
  });
  std::sort(out.begin(), out.end(), [](const TextSpan& a, const TextSpan& b) { return a.Start < b.Start; });
  return out;
}

bool MentionsScreenshot(std::string_view prompt) {
  auto p = TrimSpace(prompt);
  if (p.empty()) return false;
  return RE2::PartialMatch(re2::StringPiece(p.data(), p.size()), ScreenshotRe());
}

std::vector<std::string> FindScreenshotCandidates(std::string_view cwd) {
  std::string dir = cwd.empty() ? "." : std::string(cwd);
  for (auto name : kScreenshotNames) {
    std::string p = JoinPath(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {p};
  }
  std::error_code ec;
  std::vector<std::string> pngs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    std::string name = it->path().filename().string();
    std::string lower = Lower(name);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0) pngs.push_back(JoinPath(dir, name));
  }
  // A lone PNG is a fair guess for the screenshot meant; with two or more there is no telling
  // which, so none is offered.
  if (pngs.size() == 1) return pngs;
  return {};
}

std::string StripSpans(std::string_view text, std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.Start < b.Start; });
  std::string out;
  size_t pos = 0;
  for (const auto& s : spans) {
    size_t start = std::min(s.Start, text.size());
    if (start > pos) out.append(text.substr(pos, start - pos));
    // pos never moves back, so overlapping spans are cut once: 0 to 5 and 3 to 8 together remove
    // bytes 0 to 8. Offsets past the end are clamped to the text's size.
    pos = std::max(pos, std::min(s.End, text.size()));
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string DisplayPath(std::string_view abs, std::string_view root) {
  if (TrimSpace(root).empty()) return std::string(abs);
  std::string rel = RelativeInside(abs, Absolute(std::string(root)));
  // A path outside the root is shown in full rather than as a relative one.
  if (rel.empty()) return std::string(abs);
  return rel;
}

base::Result<std::string> FolderListing(const std::string& abs, std::string_view display) {
  std::error_code ec;
  fs::directory_iterator it(abs, ec);
  if (ec) return base::Fail("list " + abs + ": " + ec.message(), base::codes::kIo);
  // Names first (cheap); sizes only for the entries shown.
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Fail("list " + abs + ": " + ec.message(), base::codes::kIo);
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out(kFolderMarker);
  out += display;
  out += fmt::format(" · {} entr{}", names.size(), names.size() == 1 ? "y" : "ies");
  if (names.size() > kFolderListingLimit) out += fmt::format(", first {} listed", kFolderListingLimit);
  out += " ⟫\n";
  if (names.empty()) {
    out += "(empty folder)\n";
    return out;
  }
  size_t shown = std::min(names.size(), kFolderListingLimit);
  for (size_t i = 0; i < shown; ++i) {
    std::string p = JoinPath(abs, names[i]);
    struct stat st {};
    bool ok = ::stat(p.c_str(), &st) == 0;
    if (ok && S_ISDIR(st.st_mode)) {
      out += names[i] + "/\n";
    } else {
      // An entry that cannot be examined, such as a link whose target is gone, is still listed,
      // with 0 bytes.
      out += fmt::format("{} ({} bytes)\n", names[i], ok ? static_cast<uintmax_t>(st.st_size) : 0);
    }
  }
  if (names.size() > shown) out += fmt::format("… {} more entries\n", names.size() - shown);
  return out;
}

// ---------------------------------------------------------------- building

base::Result<Message> BuildPromptParts(const base::Context& ctx, const PromptInput& in) {
  // Called before steps that may read files or start a program, so that a cancelled context ends
  // the build between two of them.
  auto stopped = [&]() -> base::Status {
    if (!ctx.Done()) return {};
    return base::Fail(ctx.Err().Wrap("build the prompt"));
  };
  // All spans below are offsets into this trimmed text, so stripping must use t and not in.Text.
  const std::string t(TrimSpace(in.Text));
  std::shared_ptr<const MentionPathPolicy> policy = in.Resolver;
  // A missing resolver, or one with a blank root, is replaced by a policy confined to the working
  // directory.
  if (!policy || TrimSpace(policy->Root()).empty())
    policy = std::make_shared<RootPathPolicy>(in.Cwd.empty() ? "." : in.Cwd);

  std::vector<ContentPart> parts;
  std::set<std::string> image_keys;
  std::set<std::string> marked;
  bool have_image = false, have_text = false;
  auto add_image = [&](const std::string& url, const std::string& source) {
    // The data URL contains the picture itself, so the same image reached by two routes is
    // attached once. The path serves as the key only where there is no URL.
    const std::string& key = url.empty() ? source : url;
    if (!image_keys.insert(key).second) return;
    parts.push_back(ContentPart::MakeImage(url, std::string(kImageDetail), source));
    have_image = true;
  };

  for (const auto& m : in.Media) {
    if (m.URL.empty()) continue;
    add_image(m.URL, "");
  }

  auto mentions = FindMentions(t);
  for (const auto& span : mentions) {
    PK_TRY(stopped());
    auto r = ResolveMention(ctx, span.Value, in.Cwd, *policy);
    if (!r) return base::Fail(std::move(r.error()).Wrap("@" + span.Value));
    if (!r->url.empty() || !r->source.empty()) {
      add_image(r->url, r->source);
    } else if (!TrimSpace(r->text).empty()) {
      parts.push_back(ContentPart::MakeText(std::string(TrimSpace(r->text))));
      have_text = true;
    }
    // A file mentioned twice is reported once, and MarkRead may be left unset.
    if (!r->mark.empty() && marked.insert(r->mark).second && in.MarkRead) in.MarkRead(r->mark);
  }

  // Only what was resolved is stripped from the prompt: the mentions now, and each image reference
  // once it has been attached.
  std::vector<TextSpan> strip = mentions;
  PK_TRY(stopped());
  for (const auto& ref : FindImageRefs(t, in.Cwd)) {
    PK_TRY(stopped());
    bool in_mention = false;
    for (const auto& m : mentions) {
      if (Overlaps(m, ref)) in_mention = true;
    }
    if (in_mention) continue;
    auto r = ResolveImageRef(ctx, ref.Value, in.Cwd);
    if (!r && r.error().Is(kImageTooLargeCode)) {
      // The name stays in the prompt; the model is told why no image came.
      parts.push_back(ContentPart::MakeText(fmt::format(
          "[image {} is over the {}-byte limit for images sent to the model; it is not attached: {}]", ref.Value,
          kMaxImageBytes, r.error().message())));
      have_text = true;
      continue;
    }
    // Apart from an oversized image, a reference that cannot be resolved ends the build, with the
    // text the user wrote in front of the error.
    if (!r) return base::Fail(std::move(r.error()).Wrap(ref.Value));
    add_image(r->url, r->source);
    strip.push_back(ref);
  }

  // The guess is made only when nothing else was attached. Failures are skipped, as the user did
  // not name these files, and the first image that loads is the only one added.
  if (!have_image && !have_text && MentionsScreenshot(t)) {
    for (const auto& cand : FindScreenshotCandidates(in.Cwd)) {
      PK_TRY(stopped());
      auto r = ResolveImageRef(ctx, cand, in.Cwd);
      if (!r) continue;
      add_image(r->url, r->source);
      break;
    }
  }

  if (t.empty() && parts.empty()) return Err("empty prompt");

  std::string instruction = t;
  if (t.empty()) {
    instruction = std::string(kImageOnlyInstruction);
  } else if (have_image && !have_text) {
    // The prompt is reworded only when images alone were attached; with text parts it stays whole,
    // file names included. "fix @a.png" leaves "fix" and becomes "About the attached image: fix",
    // while "crop this image @a.png" already speaks of an image and becomes "crop this image".
    std::string rest(TrimSpace(StripSpans(t, strip)));
    std::string lower = Lower(rest);
    if (rest.empty()) {
      instruction = std::string(kBareImageInstruction);
    } else if (lower.find("image") != std::string::npos || lower.find(kSecondImageKeyword) != std::string::npos) {
      instruction = rest;
    } else {
      instruction = std::string(kImageLeadIn) + rest;
    }
  }
  std::string display = (t.empty() && !in.Media.empty()) ? std::string(kMediaOnlyDisplay) : t;

  if (parts.empty()) return NewTextMessage(roles::kUser, TrimSpace(display));
  Message msg = NewUserMessage(instruction, parts);
  // Content is set to what the user typed, while the reworded instruction was passed to
  // NewUserMessage along with the parts.
  if (!display.empty()) msg.Content = display;
  return msg;
}

// ---------------------------------------------------------------- around requests

std::vector<Message> LimitImages(const std::vector<Message>& messages, int max) {
  // Zero or a negative max means no limit.
  if (max <= 0) return messages;
  std::vector<Message> out = messages;
  int count = 0;
  // Messages, and the parts within each, are walked from last to first, so the newest images are
  // kept. With three images and a max of 2, the oldest one becomes a note in its old place.
  for (size_t k = out.size(); k-- > 0;) {
    Message& m = out[k];
    bool changed = false;
    std::vector<ContentPart> parts = m.Parts;
    for (size_t i = parts.size(); i-- > 0;) {
      ContentPart& p = parts[i];
      if (p.Type != part_types::kImageURL || !p.Image) continue;
      if (++count <= max) continue;
      std::string src(TrimSpace(p.Image->SourcePath));
      std::string name = src.empty() ? "image" : BaseName(src);
      p = ContentPart::MakeText(std::string(kLimitLead) + name + std::string(kLimitClose));
      changed = true;
    }
    if (changed) m.Parts = std::move(parts);
  }
  return out;
}

std::optional<int> ImageLimitFromError(const base::Error* err, int current_cap) {
  if (!err) return std::nullopt;
  const std::string& text = err->message();
  const RE2& re = ImageLimitRe();
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(text), 0, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) return std::nullopt;
  for (int g = 1; g <= groups; ++g) {
    std::string_view v = Group(m, static_cast<size_t>(g));
    if (v.empty()) continue;
    int n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too large for int, or a zero, is passed over and the next group is tried.
    if (r.ec == std::errc() && r.ptr == v.data() + v.size() && n > 0) return n;
  }
  // The wording matched but gave no usable number, so the present cap is halved, 20 to 10 for
  // example. At 1 or below there is nothing left to lower and the caller gets no value.
  if (current_cap > 1) return current_cap / 2;
  return std::nullopt;
}

base::Result<Message> ReloadImages(const Message& m) {
  if (m.Parts.empty()) return m;
  Message out = m;
  for (auto& p : out.Parts) {
    if (p.Type != part_types::kImageURL || !p.Image) continue;
    // Only an image that has a path but no data is read again; one that already carries its URL is
    // left alone.
    if (!TrimSpace(p.Image->URL).empty() || TrimSpace(p.Image->SourcePath).empty()) continue;
    const std::string src = p.Image->SourcePath;
    auto img = ReadImageFile(src);
    if (!img) {
      if (img.error().Is(base::codes::kNotFound)) {
        p = ContentPart::MakeText(std::string(kReloadLead) + BaseName(src) + std::string(kReloadClose));
        continue;
      }
      // Grown past the limit since it was attached: the session goes on.
      if (img.error().Is(kImageTooLargeCode)) {
        p = ContentPart::MakeText(std::string(kReloadLead) + BaseName(src) + std::string(kReloadTooLarge));
        continue;
      }
      // A file that is gone or has grown too big becomes a note, but any other failure, such as
      // one that is no longer an image, is returned to the caller.
      return base::Fail(std::move(img.error()).Wrap("reload image " + src));
    }
    PK_ASSIGN(std::string url, ImageDataURL(img->Bytes, img->MediaType));
    // The copied message shares its image objects with m through the pointer, so the URL goes into
    // a fresh object; writing to the shared one would change the original message too.
    auto copy = std::make_shared<ImageURL>(*p.Image);
    copy->URL = std::move(url);
    p.Image = std::move(copy);
  }
  return out;
}

base::Result<std::vector<Message>> LoadAttachments(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // The first message that fails to reload fails the whole list.
    PK_ASSIGN(auto r, ReloadImages(m));
    out.push_back(std::move(r));
  }
  return out;
}

namespace {
std::string PathFromHeader(std::string_view text, std::string_view marker) {
  auto t = TrimSpace(text);
  auto sep = t.find(" ·");
  // Without the separator, or with nothing before it, there is no path to return, and
  // AttachmentSummary falls back to "file" or "dir".
  if (sep == std::string_view::npos || sep == 0) return "";
  auto head = t.substr(0, sep);
  if (head.starts_with(marker)) head.remove_prefix(marker.size());
  return std::string(TrimSpace(head));
}
}  // namespace

std::string AttachmentSummary(const Message& m) {
  std::vector<std::string> labels;
  for (const auto& p : m.Parts) {
    if (p.Type == part_types::kText) {
      auto t = TrimSpace(p.Text);
      // The part's text was trimmed, so the marker is trimmed as well before the comparison. Text
      // parts with neither marker, such as the user's own words or a note about an image, add no
      // label.
      if (t.starts_with(TrimSpace(kFileMarker))) {
        std::string path = PathFromHeader(t, kFileMarker);
        labels.push_back(path.empty() ? "file" : path);
      } else if (t.starts_with(TrimSpace(kFolderMarker))) {
        std::string path = PathFromHeader(t, kFolderMarker);
        labels.push_back(path.empty() ? "dir" : path + "/");
      }
    } else if (p.Type == part_types::kImageURL && p.Image) {
      std::string src(TrimSpace(p.Image->SourcePath));
      labels.push_back(src.empty() ? "image" : BaseName(src));
    }
  }
  if (labels.empty()) return "";
  if (labels.size() == 1) return "Attached: " + labels[0];
  // Two parts give, for example, "Attached 2 items: a.txt, b.png".
  return fmt::format("Attached {} items: {}", labels.size(), base::Join(labels, ", "));
}

}  // namespace pelkaris::conversation
