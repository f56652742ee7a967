/*
 * Turns a document path and a page selection into a tool result: the text of those pages plus
 * pictures of them. ReadDocument drives the flow: it picks the cache folder, converts to PDF
 * unless the path ends in .pdf, counts pages, settles the range, then extracts text and renders
 * pictures. The steps share state through files in the cache folder, where a finished PDF, a
 * marker file or an existing sheet spares the work next time. A failed conversion ends the read;
 * failed text or pictures only leave a note in the result.
 */
#include "tools/documents.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <re2/re2.h>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"
#include "base/secrets.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/attachments.h"
#include "platform/process.h"
#include "tools/file_tools.h"
#include "tools/image.h"

namespace pelkaris::tools {

namespace {

// Cuts at the last dot only, so "report.v2.docx" gives "report.v2". A leading dot starts no
// extension: ".docx" stays whole. ConvertToPdf relies on this to predict the name LibreOffice
// gives its output.
std::string Stem(std::string_view path) {
  std::string name = BaseName(path);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A fresh private folder below parent, removed again when it goes out of scope.
class WorkDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer. On
  // failure path_ stays empty, which ok() reports.
  explicit WorkDir(const std::string& parent, std::string_view prefix) {
    std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  // Results must be renamed out before the scope ends, since whatever is left in the folder goes
  // with it. A failed removal is ignored and does not change the caller's result.
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    base::fs::remove_all(path_, ec);
  }
  // Two copies would both own the folder, and the first one destroyed would delete it under the
  // other.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Only r.out is quoted, so callers either merge stderr into it or, as ExtractPdfText does, copy
// r.err there first.
std::string RunFailure(std::string_view program, const platform::ProcessResult& r) {
  std::string why;
  if (r.timed_out) {
    // Only the office limit is spelled out, as in "soffice timed out after 180s":
    // kOfficeConvertTimeout belongs to that run, while the other programs have limits of their
    // own.
    why = program == "soffice" || program == "libreoffice"
              ? std::string(program) + " timed out after " + std::to_string(kOfficeConvertTimeout.count()) + "s"
              : std::string(program) + " timed out";
  } else if (r.cancelled) {
    why = std::string(program) + " was cancelled";
  } else if (r.term_signal) {
    why = std::string(program) + " was killed by signal " + std::to_string(r.term_signal);
  } else {
    why = std::string(program) + ": exit status " + std::to_string(r.exit_code);
  }
  std::string out(base::TrimSpace(r.out));
  return why + ": " + out;
}

// Common start for the program runs here; the caller adds its timeout and, where wanted,
// merge_stderr.
platform::ProcessSpec ProgramSpec(std::vector<std::string> argv) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = base::ChildEnvironment();
  spec.max_output = 4 << 20;
  return spec;
}

// stat follows symlinks, so a link to a regular file counts; a folder or a dangling link does not.
bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder that cannot be opened gives an empty list, the same as no match. readdir has no fixed
// order, hence the sort; pdftoppm pads page numbers with zeros, so name order is page order.
std::vector<std::string> ListWithPrefix(const std::string& dir, const std::string& prefix, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(dir + "/" + std::string(n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The whole trimmed string must be a number, so "3x" and "" fail. from_chars takes no leading '+',
// which is why it is dropped by hand, and it reports a value too large for int as an error. A
// minus sign gets through, so callers check the range themselves.
bool ParseInt(std::string_view s, int* out) {
  s = base::TrimSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Goes by the extension alone, without touching the disk.
bool IsDocumentPath(std::string_view path) {
  static const std::vector<std::string> exts = {".pdf", ".docx", ".doc", ".odt", ".rtf", ".pptx",
                                                ".ppt", ".odp",  ".xlsx", ".xls", ".ods"};
  std::string e = base::LowerExtension(path);
  return !e.empty() && std::find(exts.begin(), exts.end(), e) != exts.end();
}

// The order of names is the preference: ConvertToPdf gets libreoffice only when soffice is not
// found.
std::optional<std::string> FindProgram(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (auto p = platform::LookPath(n)) return *p;
  return std::nullopt;
}

// Size and modification time are part of the key, so a change in either leads to a new folder
// instead of the PDF and pictures of the earlier content.
base::Result<std::string> DocumentCacheDir(const std::string& cache_base, const std::string& resolved) {
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return base::FailErrno("stat " + resolved, errno);
  std::string base_dir(base::TrimSpace(cache_base));
  if (base_dir.empty()) {
    base_dir = UserTempPath("pelkaris-docs");
    if (!EnsurePrivateDir(base_dir)) return base::Fail("cannot use the document cache folder " + base_dir, base::codes::kPermission);
  }
  // The cast comes first so that the product is computed in 64 bits: 1 second and 5 nanoseconds
  // give 1000000005. Nanoseconds tell apart two saves within one second where the file system
  // records them.
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string key = resolved + "\n" + std::to_string(int64_t(st.st_size)) + "\n" + std::to_string(mtime_ns);
  std::string dir = base_dir + "/renders/" + base::Sha256Hex(key).substr(0, 12);
  PK_TRY(base::EnsureDir(dir, 0700));
  return dir;
}

base::Result<std::string> ConvertToPdf(const base::Context& ctx, const std::string& source,
                                       const std::string& cache_dir) {
  const std::string stem = Stem(source);
  const std::string target = cache_dir + "/" + stem + ".pdf";
  // Checked before the search for a converter, so a cached PDF still serves when no office program
  // is installed.
  if (FileExists(target)) return target;
  auto prog = FindProgram({"soffice", "libreoffice"});
  if (!prog) return base::Fail("no office converter is installed (soffice or libreoffice)", base::codes::kNotFound);
  // LibreOffice instances started side by side fail now and then even with
  // separate profiles, and each takes hundreds of megabytes: one conversion
  // at a time per process, and a read that waited finds the PDF the other
  // one made.
  static std::mutex office_mu;
  std::lock_guard<std::mutex> one_at_a_time(office_mu);
  if (FileExists(target)) return target;
  const std::string name = BaseName(*prog);
  // A fresh LibreOffice profile now and then fails to come up (exit status
  // 1 before any work): one more try with another fresh profile, not more,
  // since a document that cannot be converted fails the same way each time.
  base::Error failure("", std::string(base::codes::kIo));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each conversion gets its own profile and output folder: another
    // process may convert the same document.
    WorkDir work(cache_dir, "convert");
    if (!work.ok()) return base::FailErrno("create a conversion folder in " + cache_dir, errno);
    const std::string profile = work.path() + "/profile";
    const std::string outdir = work.path() + "/out";
    platform::ProcessSpec spec = ProgramSpec({*prog, "-env:UserInstallation=file://" + profile, "--headless",
                                           "--convert-to", "pdf", "--outdir", outdir, source});
    // The converter's messages must land in run->out, as RunFailure and the no-PDF error below
    // quote nothing else.
    spec.merge_stderr = true;
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOfficeConvertTimeout);
    auto run = platform::RunProcess(spec, ctx);
    if (!run) return std::unexpected(run.error());
    // A timeout or a cancel is not tried again: a second try could hold the lock for another 180
    // seconds.
    if (run->timed_out || run->cancelled) return base::Fail(RunFailure(name, *run), base::codes::kIo);
    const std::string produced = outdir + "/" + stem + ".pdf";
    // Exit status 0 alone does not count as success; the PDF itself must be there.
    if (run->exit_code == 0 && FileExists(produced)) {
      // The work folder lies inside cache_dir, so the rename stays on one file system and target
      // appears complete or not at all.
      if (std::rename(produced.c_str(), target.c_str()) != 0) return base::FailErrno("move " + produced, errno);
      return target;
    }
    if (run->exit_code != 0) {
      failure = base::Error(RunFailure(name, *run), std::string(base::codes::kIo));
    } else {
      std::string out(base::TrimSpace(run->out));
      failure = base::Error("the office converter wrote no PDF" + (out.empty() ? "" : ": " + out), std::string(base::codes::kIo));
    }
  }
  // Reached only after both tries; failure holds the message of the last one.
  return base::Fail(failure);
}

// Reads the "Pages:" line of pdfinfo's report, where (?m) lets ^ match at each line start. A
// number too large for int fails the match and also gives 0. Callers take 0 as "unknown", not as
// an empty document.
int PdfPageCount(const base::Context& ctx, const std::string& pdf) {
  if (!FindProgram({"pdfinfo"})) return 0;
  platform::ProcessSpec spec = ProgramSpec({"pdfinfo", pdf});
  spec.timeout = std::chrono::seconds(120);
  auto run = platform::RunProcess(spec, ctx);
  if (!run || run->exit_code != 0 || run->timed_out || run->cancelled) return 0;
  static const RE2 re(R"((?m)^Pages:\s+(\d+))");
  int pages = 0;
  if (!RE2::PartialMatch(run->out, re, &pages)) return 0;
  return pages;
}

namespace {

// The longest side of the pages first..last in points; 0 when unknown.
double PdfLongestPageSide(const base::Context& ctx, const std::string& pdf, int first, int last) {
  if (!FindProgram({"pdfinfo"})) return 0;
  platform::ProcessSpec spec = ProgramSpec({"pdfinfo", "-f", std::to_string(first), "-l", std::to_string(last), pdf});
  spec.timeout = std::chrono::seconds(120);
  auto run = platform::RunProcess(spec, ctx);
  if (!run || run->exit_code != 0 || run->timed_out || run->cancelled) return 0;
  // With -f and -l pdfinfo prints a size line for each page. "Page 1 size: 595.28 x 841.89 pts"
  // gives w = 595.28 and h = 841.89, so longest becomes 841.89. FindAndConsume moves input past
  // each match, which ends the loop after the last size line.
  static const RE2 re(R"((?m)^Page\s+\d+\s+size:\s+([0-9.]+)\s+x\s+([0-9.]+))");
  re2::StringPiece input(run->out);
  double w = 0, h = 0, longest = 0;
  while (RE2::FindAndConsume(&input, re, &w, &h)) longest = std::max({longest, w, h});
  return longest;
}

}  // namespace

// An empty selection means pages 1-8. With a known count the end is cut to it: "4-9" of 5 pages
// gives 4-5. A page_count of 0 means unknown, and the range then stands as asked.
base::Result<PageRange> ParsePageRange(std::string_view spec_in, int page_count) {
  std::string_view spec = base::TrimSpace(spec_in);
  PageRange r;
  if (spec.empty()) {
    r = {kDefaultFirstPage, kDefaultLastPage};
  } else {
    size_t dash = spec.find('-');
    // Without a dash, substr(0, npos) is the whole string, so "3" gives 3-3. "-5" has an empty
    // first part and "3-" an empty second one; both are refused.
    bool ok = ParseInt(spec.substr(0, dash), &r.first);
    if (dash == std::string_view::npos) {
      r.last = r.first;
    } else {
      ok = ok && ParseInt(spec.substr(dash + 1), &r.last);
    }
    if (!ok || r.first < 1 || r.first > r.last)
      return base::Fail("invalid page selection \"" + std::string(spec) + "\": give a page such as 3 or a range such as 2-5",
                        base::codes::kInvalid);
  }
  if (page_count > 0) {
    if (r.first > page_count)
      return base::Fail("the document has only " + std::to_string(page_count) + " pages", base::codes::kInvalid);
    r.last = std::min(r.last, page_count);
  }
  // Comes after the cut to page_count: "1-500" of a 10-page document is accepted as 1-10, but
  // refused when the count is unknown.
  if (r.last - r.first + 1 > kMaxPagesPerRead)
    return base::Fail("at most " + std::to_string(kMaxPagesPerRead) + " pages can be read at once",
                      base::codes::kInvalid);
  return r;
}

base::Result<std::string> ExtractPdfText(const base::Context& ctx, const std::string& pdf, int first, int last) {
  auto prog = FindProgram({"pdftotext"});
  if (!prog) return base::Fail("the PDF text extractor (pdftotext) is not installed", base::codes::kNotFound);
  // The final "-" sends the text to stdout, and -layout keeps the arrangement of the page. stderr
  // is not merged here, since warnings would mix with the page text.
  platform::ProcessSpec spec = ProgramSpec({*prog, "-layout", "-f", std::to_string(first), "-l", std::to_string(last),
                                         pdf, "-"});
  spec.timeout = std::chrono::seconds(120);
  auto run = platform::RunProcess(spec, ctx);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out || run->cancelled || run->exit_code != 0) {
    // RunFailure quotes out, which here may hold page text; the copy puts the error output in its
    // place.
    platform::ProcessResult r = *run;
    r.out = r.err;
    return base::Fail(RunFailure("pdftotext", r), base::codes::kIo);
  }
  return std::move(run->out);
}

// Lays the pictures out in at most two columns, filled row by row. All are decoded before any is
// drawn, because the cell size comes from the largest width and the largest height among them.
base::Status ComposeContactSheet(const std::string& sheet_path, const std::vector<std::string>& pictures) {
  std::vector<RgbImage> imgs;
  int max_w = 0, max_h = 0;
  for (const auto& p : pictures) {
    PK_ASSIGN(RgbImage img, DecodePngFile(p));
    // The renderer keeps to this; a picture left by anything else does too.
    if (img.width > kMaxRenderSide || img.height > kMaxRenderSide)
      return base::Fail("picture " + p + " is larger than " + std::to_string(kMaxRenderSide) + " pixels a side",
                        base::codes::kInvalid);
    max_w = std::max(max_w, img.width);
    max_h = std::max(max_h, img.height);
    imgs.push_back(std::move(img));
  }
  if (imgs.empty()) return base::Fail("no pictures for a contact sheet", base::codes::kInvalid);
  constexpr int kPad = 12;
  const int cell_w = max_w + kPad, cell_h = max_h + kPad;
  const int cols = std::min<int>(2, int(imgs.size()));
  // Rounds up: three pictures in two columns make (3 + 1) / 2 = 2 rows, with the last cell left
  // blank.
  const int rows = (int(imgs.size()) + cols - 1) / cols;
  RgbImage sheet;
  // Each cell carries its padding on the right and below, so one more kPad makes the left and top
  // edges. Four pictures of 496 x 702 give cells of 508 x 714 and a sheet of 1028 x 1440.
  sheet.width = cols * cell_w + kPad;
  sheet.height = rows * cell_h + kPad;
  // Three bytes per pixel, filled with mid grey so that gaps and page edges show. With the side
  // limit above, a sheet of four is at most 4036 x 4036 pixels, about 49 MB.
  sheet.pixels.assign(size_t(sheet.width) * size_t(sheet.height) * 3, 128);
  for (size_t k = 0; k < imgs.size(); ++k) {
    const RgbImage& img = imgs[k];
    // In two columns k = 3 is column 1, row 1; with cells of 508 x 714 its corner is (520, 726).
    const int x0 = kPad + int(k % size_t(cols)) * cell_w;
    const int y0 = kPad + int(k / size_t(cols)) * cell_h;
    for (int y = 0; y < img.height; ++y) {
      // Copied row by row, because a sheet row is longer than a picture row. A picture smaller
      // than the cell sits at its top left.
      const uint8_t* src = img.pixels.data() + size_t(y) * size_t(img.width) * 3;
      uint8_t* dst = sheet.pixels.data() + (size_t(y0 + y) * size_t(sheet.width) + size_t(x0)) * 3;
      std::copy(src, src + size_t(img.width) * 3, dst);
    }
  }
  return WriteJpegFile(sheet_path, sheet, 80);
}

// Expects a range already settled by ParsePageRange. Pictures are cached per resolution and range,
// so pages 1-2 and 2-3 are rendered separately although they overlap.
base::Result<std::vector<std::string>> RenderPdfPages(const base::Context& ctx, const std::string& pdf,
                                                      const std::string& cache_dir, int first, int last) {
  auto prog = FindProgram({"pdftoppm"});
  if (!prog) return base::Fail("the PDF page renderer (pdftoppm) is not installed", base::codes::kNotFound);
  const int n = last - first + 1;
  // A page may say it is metres wide: such pages are drawn at a lower
  // resolution, and every picture is cut at kMaxRenderSide pixels whatever
  // the page says (the renderer then never holds more than that).
  int dpi = n <= 2 ? 110 : 60;
  // A point is 1/72 inch, so 2000 * 72 / longest is the resolution at which the longest side just
  // fits. An A4 page (842 points) would allow 171 and stays at 110 or 60; a side of 7200 points
  // gives 20. An unknown size keeps the default.
  if (double longest = PdfLongestPageSide(ctx, pdf, first, last); longest > 0)
    dpi = std::clamp(int(kMaxRenderSide * 72.0 / longest), 1, dpi);
  const std::string res = std::to_string(dpi);
  const std::string side = std::to_string(kMaxRenderSide);
  const std::string prefix_name = "page-r" + res + "-" + std::to_string(first) + "-" + std::to_string(last);
  const std::string prefix = cache_dir + "/" + prefix_name;
  // The marker says a render finished; pictures without it may be the
  // leftovers of an interrupted run.
  const std::string marker = prefix + ".done";
  std::vector<std::string> pngs;
  // The added "-" keeps range 1-1 from matching the files of 1-10, and the suffix leaves out the
  // .jpg sheets, which share the prefix.
  if (FileExists(marker)) pngs = ListWithPrefix(cache_dir, prefix_name + "-", ".png");
  // A marker whose pictures are gone leads here too, so they are drawn again.
  if (pngs.empty()) {
    WorkDir work(cache_dir, "render");
    if (!work.ok()) return base::FailErrno("create a render folder in " + cache_dir, errno);
    platform::ProcessSpec spec = ProgramSpec({*prog, "-r", res, "-W", side, "-H", side, "-png", "-f",
                                           std::to_string(first), "-l", std::to_string(last), pdf,
                                           work.path() + "/" + prefix_name});
    spec.merge_stderr = true;
    spec.timeout = std::chrono::seconds(300);
    auto run = platform::RunProcess(spec, ctx);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out || run->cancelled || run->exit_code != 0)
      return base::Fail(RunFailure("pdftoppm", *run), base::codes::kIo);
    for (const auto& p : ListWithPrefix(work.path(), prefix_name + "-", ".png")) {
      std::string dest = cache_dir + "/" + BaseName(p);
      if (std::rename(p.c_str(), dest.c_str()) != 0) return base::FailErrno("move " + p, errno);
    }
    // Must come after the last rename. If the moves stop halfway there is no marker, and the next
    // call renders again and replaces the leftovers.
    PK_TRY(base::WriteFileAtomic(marker, "", 0600, 0700));
    pngs = ListWithPrefix(cache_dir, prefix_name + "-", ".png");
  }
  if (n <= 2) return pngs;
  std::vector<std::string> sheets;
  // Six pages make one sheet of four and one of two; k numbers the sheets from 1.
  for (size_t i = 0, k = 1; i < pngs.size(); i += kPagesPerSheet, ++k) {
    std::string sheet = prefix + "-sheet-" + std::to_string(k) + ".jpg";
    if (!FileExists(sheet)) {
      std::vector<std::string> group(pngs.begin() + long(i),
                                     pngs.begin() + long(std::min(pngs.size(), i + kPagesPerSheet)));
      PK_TRY(ComposeContactSheet(sheet, group));
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// given is the name shown in messages, resolved the path that is opened. reads may be null, and
// then nothing is noted.
ToolResult ReadDocument(const base::Context& ctx, const PathResolver& paths, ReadTracker* reads,
                        const std::string& given, const std::string& resolved, std::string_view pages) {
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return ToolResult::Error(base::ErrnoError("stat " + given, errno).message());
  auto cache = DocumentCacheDir(paths.ToolDir, resolved);
  if (!cache) return ToolResult::Error("cannot prepare the document cache: " + cache.error().message());
  std::string pdf = resolved;
  bool converted = false;
  if (base::LowerExtension(resolved) != ".pdf") {
    auto out = ConvertToPdf(ctx, resolved, *cache);
    if (!out) return ToolResult::Error("cannot convert " + given + " to PDF: " + out.error().message());
    pdf = *out;
    converted = true;
  }
  const int count = PdfPageCount(ctx, pdf);
  // Noted before the range is checked, so this happens even when the page selection is then
  // refused.
  if (reads) reads->NoteDocument(resolved, count);
  auto range = ParsePageRange(pages, count);
  if (!range) return ToolResult::Error(range.error().message());
  const int first = range->first, last = range->last;

  std::string text = "Document " + given;
  if (count > 0) text += ", " + std::to_string(count) + " pages";
  text += ", showing pages " + std::to_string(first) + "-" + std::to_string(last);
  if (converted) text += " (converted to PDF: " + pdf + ")";
  text += "\n";
  // The suggested range spans at most 20 pages, so ParsePageRange will accept it: after page 8 of
  // 50 it reads "9-28". Keep the 20 in step with kMaxPagesPerRead.
  if (count > 0 && last < count)
    text += "More pages follow: read again with pages \"" + std::to_string(last + 1) + "-" +
            std::to_string(std::min(count, last + 20)) + "\".\n";
  auto page_text = ExtractPdfText(ctx, pdf, first, last);
  if (!page_text) {
    text += "[The page text could not be extracted: " + page_text.error().message() + "]\n";
  } else if (!base::TrimSpace(*page_text).empty()) {
    // Registered secrets stay out of what the model sees, in documents too.
    std::string body = base::RedactSecrets(*page_text);
    text += "--- Page text ---\n";
    if (body.size() > kDocumentTextLimit) {
      text += std::string(base::utf8::CutAt(body, kDocumentTextLimit));
      text += "\n[The page text was cut at " + std::to_string(kDocumentTextLimit) + " bytes.]\n";
    } else {
      text += body;
    }
  }
  std::vector<std::string> files;
  auto pics = RenderPdfPages(ctx, pdf, *cache, first, last);
  if (!pics) {
    text += "\n[Page pictures are not available: " + pics.error().message() + "]";
  } else if (!pics->empty()) {
    // A page picture over the request's limit goes smaller, or is dropped
    // with a note: it must not fail every later request of the session.
    for (const auto& pic : *pics) {
      // Note and path are handled apart: a picture can be attached with a note, and an empty path
      // means it is left out.
      ImageForModel sent = PrepareImageForModel(pic, *cache, conversation::kMaxImageBytes);
      if (!sent.note.empty()) text += "\n[" + base::BaseName(pic) + ": " + sent.note + "]";
      if (!sent.path.empty()) files.push_back(std::move(sent.path));
    }
  }
  if (!files.empty()) {
    // Must match the switch in RenderPdfPages, which makes contact sheets for more than two pages.
    if (last - first + 1 > 2)
      text += "\nAttached " + std::to_string(files.size()) + " contact sheet(s) with up to " +
              std::to_string(kPagesPerSheet) + " pages each.";
    else
      text += "\nThe page pictures are attached.";
  }
  // Runs after the last addition, since file names and program messages can hold invalid bytes as
  // well as the page text.
  if (!base::utf8::IsValid(text)) text = base::utf8::Sanitize(text);
  ToolResult r = ToolResult::Ok(std::move(text));
  // Copied rather than moved, because files.size() is still needed for the preview below.
  r.ExtraA = files;
  r.Display.Kind = "read";
  r.Display.Subject = given;
  r.Display.Summary = "Read document " + given;
  r.Display.Preview = "pages " + std::to_string(first) + "-" + std::to_string(last) + " of " +
                      (count > 0 ? std::to_string(count) : std::string("?")) + ", " + std::to_string(files.size()) +
                      " picture(s)";
  return r;
}

// For an office file this can run a full conversion and wait for the process-wide lock. The PDF
// stays in the cache, so a later ReadDocument with the same cache base reuses it.
int DocumentPageCount(const base::Context& ctx, const std::string& path, const std::string& cache_base) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !IsDocumentPath(path)) return 0;
  auto cache = DocumentCacheDir(cache_base, path);
  if (!cache) return 0;
  if (base::LowerExtension(path) == ".pdf") return PdfPageCount(ctx, path);
  auto pdf = ConvertToPdf(ctx, path, *cache);
  if (!pdf) return 0;
  return PdfPageCount(ctx, *pdf);
}

}  // namespace pelkaris::tools
