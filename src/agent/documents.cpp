/*
 * Gathers what a turn changed, read or named on disk and turns it into one plain text. The turn's
 * folders, start time, tracked reads and prompt are packed into an input record, and the report is
 * then built in three blocks: changed files, documents read or named, and new paragraphs between
 * documents of the same extension. The first two blocks also collect the documents that the third
 * compares pair by pair. Office files are opened as zip archives and searched with regular
 * expressions, not parsed as XML.
 */
#include "agent/documents.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "agent/runtime.h"
#include "agent/summary.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/shared_library.h"
#include "tools/documents.h"
#include "tools/file_tools.h"

namespace pelkaris::agent {

namespace fs = std::filesystem;

namespace {

// Matched against the bare folder name at any depth, with case taken into account. A folder passed
// in as a walk's root is not checked, so a root named "vendor" is still walked.
const std::set<std::string>& SkippedFolders() {
  static const std::set<std::string> kSkip = {".git", "node_modules", "vendor", ".venv", "venv", "__pycache__",
                                              ".cache"};
  return kSkip;
}

// The fields are views, so the rows must refer to text that lives as long as the tables; the
// string literals used below do.
struct PartRule {
  std::string_view part;  // ending in "/": any .xml below it; else the exact name
  std::string_view expr;
  std::string_view label;
};

// Null means the extension has no rules. The extension is lowercased first, so "Plan.DOCX" gets
// the docx rules. The tables are static, so the returned pointer stays valid, and their row order
// is the order of the counts in the report.
const std::vector<PartRule>* RulesFor(const std::string& path) {
  static const std::vector<PartRule> kDocx = {
      {"word/document.xml", "<w:tbl>", "tables"},
      {"word/document.xml", "<w:p[ >]", "paragraphs"},
      {"word/document.xml", "<pic:pic[ >]", "images"},
      {"word/charts/", "<c:chartSpace[ >]", "charts"},
  };
  static const std::vector<PartRule> kPptx = {
      {"ppt/slides/", "<p:sld[ >]", "slides"},
      {"ppt/slides/", "<a:tbl>", "tables"},
      {"ppt/slides/", "<p:pic>", "images"},
  };
  static const std::vector<PartRule> kXlsx = {
      {"xl/workbook.xml", "<sheet [^>]+>", "sheets"},
      {"xl/drawings/", "<xdr:pic>", "images"},
  };
  std::string ext = base::ToLower(fs::path(path).extension().string());
  if (ext == ".docx") return &kDocx;
  if (ext == ".pptx") return &kPptx;
  if (ext == ".xlsx") return &kXlsx;
  return nullptr;
}

// "ppt/slides/" takes "ppt/slides/slide1.xml" but not "ppt/slides/_rels/slide1.xml.rels", which
// ends in ".rels". A pattern without the final slash must equal the whole name.
bool MatchDocumentPart(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('/')) return name.starts_with(pattern) && name.ends_with(".xml");
  return name == pattern;
}

// The pointer types are taken from the libzip header through decltype, which does not evaluate its
// operand and so creates no link-time need for the library.
struct ZipLibrary {
  decltype(&::zip_open) open;
  decltype(&::zip_close) close;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
};

// libzip is loaded when a turn first looks into an office document.
const ZipLibrary* Zip() {
  // A function-local static runs this once, even with several threads calling. A failed load is
  // remembered as well, so later calls return null without trying again.
  static const std::optional<ZipLibrary> loaded = []() -> std::optional<ZipLibrary> {
    auto lib = platform::SharedLibrary::Open("libzip.so.4", "libzip4");
    if (!lib) return std::nullopt;
    ZipLibrary z{};
    bool ok = lib->Bind(z.open, "zip_open") && lib->Bind(z.close, "zip_close") &&
              lib->Bind(z.get_num_entries, "zip_get_num_entries") && lib->Bind(z.get_name, "zip_get_name") &&
              lib->Bind(z.fopen_index, "zip_fopen_index") && lib->Bind(z.fread, "zip_fread") &&
              lib->Bind(z.fclose, "zip_fclose");
    // One missing symbol rejects the whole table, so callers that get a table can use each pointer
    // without checking it.
    if (!ok) return std::nullopt;
    return z;
  }();
  return loaded ? &*loaded : nullptr;
}

// Every member of the archive, in archive order, handed over with its
// bytes (up to the member limit) when want(name) says so. Without libzip
// there are no members: the report stays silent about them.
template <class Want, class Fn>
void ForEachMember(const std::string& path, Want want, Fn fn) {
  const ZipLibrary* zip = Zip();
  if (!zip) return;
  int err = 0;
  zip_t* za = zip->open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return;
  zip_int64_t n = zip->get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip->get_name(za, static_cast<zip_uint64_t>(i), 0);
    // The name is tested before the member is opened, so unwanted members are never decompressed.
    if (!raw || !want(std::string_view(raw))) continue;
    zip_file_t* zf = zip->fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) continue;
    std::string data;
    char buf[65536];
    zip_int64_t got;
    // The size is checked before each read, so a huge member stops costing time and memory at the
    // limit. The last chunk may overshoot it, which the resize below cuts back. A read error ends
    // the loop too, and the bytes read so far are still handed over.
    while (data.size() < kZipMemberLimit && (got = zip->fread(zf, buf, sizeof buf)) > 0) {
      data.append(buf, static_cast<size_t>(got));
    }
    if (data.size() > kZipMemberLimit) data.resize(kZipMemberLimit);
    zip->fclose(zf);
    fn(std::string_view(raw), data);
  }
  zip->close(za);
}

// Each match moves the start of the remaining text past itself, so matches are counted without
// overlap.
int CountMatches(const RE2& re, std::string_view text) {
  int n = 0;
  re2::StringPiece rest(text.data(), text.size());
  while (RE2::FindAndConsume(&rest, re)) {
    ++n;
    if (rest.empty()) break;
  }
  return n;
}

std::string SizeText(int64_t bytes) {
  if (bytes >= 1 << 20) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20));
  if (bytes >= 1 << 10) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / (1 << 10));
  return fmt::format("{} B", bytes);
}

}  // namespace

// A blank folder is turned away before any cleaning, so no path counts as lying under a folder
// that was never set.
bool IsUnderFolder(std::string_view path, std::string_view folder) {
  if (base::TrimSpace(folder).empty()) return false;
  return tools::IsWithinLexically(tools::CleanPath(path), tools::CleanPath(folder));
}

// A file reached through two of the folders is listed once for each. Files that cannot be examined
// are passed over.
std::vector<ChangedFile> CollectChangedFiles(const std::vector<std::string>& folders, fs::file_time_type since) {
  std::vector<ChangedFile> out;
  for (const auto& folder : folders) {
    if (base::TrimSpace(folder).empty()) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    size_t visited = 0;
    // Stepping with an error code keeps the iterator from throwing. An error ends the walk of this
    // folder only; files already found are kept and the next folder is still walked.
    for (; !ec && it != end; it.increment(ec)) {
      if (++visited > kChangedWalkLimit) break;
      std::error_code e2;
      // The entry itself is judged, not what it links to, so a symlink is neither a directory nor
      // a regular file here and is left out.
      auto st = it->symlink_status(e2);
      if (e2) {
        it.disable_recursion_pending();
        continue;
      }
      if (fs::is_directory(st)) {
        if (SkippedFolders().count(it->path().filename().string())) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      auto mtime = fs::last_write_time(it->path(), e2);
      if (e2) continue;
      auto size = fs::file_size(it->path(), e2);
      if (e2) continue;
      if (mtime > since) out.push_back({it->path().string(), static_cast<int64_t>(size), mtime});
    }
  }
  // Files with equal times keep the order in which they were found, so those from the first folder
  // stay ahead.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChangedFile& a, const ChangedFile& b) { return a.Modified > b.Modified; });
  return out;
}

// Labels with a count of zero are left out, so a document without any of the elements gives an
// empty string, as does an archive that cannot be opened.
std::string DocumentElementCounts(const std::string& path) {
  const auto* rules = RulesFor(path);
  if (!rules) return {};
  // Compiled once per call and kept at the same index as the rules and the counts; the three must
  // stay in step.
  std::vector<std::unique_ptr<RE2>> exprs;
  for (const auto& r : *rules) exprs.push_back(std::make_unique<RE2>(r.expr));
  std::vector<int> counts(rules->size(), 0);
  ForEachMember(
      path,
      [&](std::string_view name) {
        return std::any_of(rules->begin(), rules->end(),
                           [&](const PartRule& r) { return MatchDocumentPart(r.part, name); });
      },
      [&](std::string_view name, const std::string& data) {
        // One part can serve several rules: a single read of word/document.xml feeds tables,
        // paragraphs and images. Counts add up over parts, so two slides with 1 and 2 pictures
        // give "3 images".
        for (size_t i = 0; i < rules->size(); ++i) {
          if (MatchDocumentPart((*rules)[i].part, name)) counts[i] += CountMatches(*exprs[i], data);
        }
      });
  std::vector<std::string> parts;
  for (size_t i = 0; i < rules->size(); ++i) {
    if (counts[i] > 0) parts.push_back(fmt::format("{} {}", counts[i], (*rules)[i].label));
  }
  return base::Join(parts, ", ");
}

// Covers docx and pptx only; a workbook has element counts but gives no paragraphs here, and so
// never appears in the revisions block.
std::vector<std::string> OfficeParagraphs(const std::string& path) {
  std::string ext = base::ToLower(fs::path(path).extension().string());
  std::string_view prefix, para_end, text_tag;
  if (ext == ".docx") {
    prefix = "word/document.xml", para_end = "</w:p>", text_tag = "w:t";
  } else if (ext == ".pptx") {
    prefix = "ppt/slides/", para_end = "</a:p>", text_tag = "a:t";
  } else {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> parts;
  ForEachMember(
      path, [&](std::string_view name) { return MatchDocumentPart(prefix, name); },
      [&](std::string_view name, const std::string& data) { parts.emplace_back(std::string(name), data); });
  // Sorting by part name makes the result independent of the order in which the archive stores its
  // slides.
  std::sort(parts.begin(), parts.end());
  // The tag name must be followed by ">" or by a space and attributes, so "<w:t>" and "<w:t
  // xml:space=...>" match while "<w:tab>" and "<w:tbl>" do not.
  const RE2 text_re("<" + std::string(text_tag) + "(?: [^>]*)?>([^<]*)</" + std::string(text_tag) + ">");
  std::vector<std::string> out;
  for (const auto& [_, xml] : parts) {
    // Cutting at the closing paragraph tag gathers all text runs of one paragraph in one chunk.
    // The words are rejoined with single spaces, so extra spaces inside a run do not make a
    // paragraph look different.
    for (const std::string& chunk : base::Split(xml, para_end)) {
      re2::StringPiece rest(chunk);
      std::string piece;
      std::vector<std::string> words;
      while (RE2::FindAndConsume(&rest, text_re, &piece)) {
        for (auto& w : base::Fields(piece)) words.push_back(std::move(w));
      }
      if (!words.empty()) out.push_back(base::Join(words, " "));
    }
  }
  return out;
}

// Compares whole paragraphs as exact text: one changed word makes the paragraph new, while a
// paragraph that merely moved is not reported.
std::vector<std::string> NewParagraphs(const std::string& newer, const std::string& older, size_t limit) {
  auto old_list = OfficeParagraphs(older);
  std::set<std::string> known(old_list.begin(), old_list.end());
  std::vector<std::string> out;
  for (auto& p : OfficeParagraphs(newer)) {
    if (out.size() >= limit) break;
    if (p.size() < 40 || known.count(p)) continue;
    // The text goes into the set before it is moved to the result; the other way round, an emptied
    // string would be recorded and repeats would get through.
    known.insert(p);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> FindMentionedPaths(std::string_view text, std::string_view base) {
  // The first group is a single-quoted span, the second a bare path. A bare path needs an
  // extension of 1 to 8 letters or digits, so Makefile is found only in quotes, and the full stop
  // after "see a.docx." stays outside the match.
  static const RE2 kSpan(R"re('((?:[^'\n]|'\\'')+)'|((?:~|\.{1,2})?/?[A-Za-z0-9_@%+=,.\-]+(?:/[A-Za-z0-9_@%+=,.\- ]*[A-Za-z0-9_@%+=,.\-])*\.[A-Za-z0-9]{1,8}))re");
  std::set<std::string> found;
  re2::StringPiece rest(text.data(), text.size());
  std::string quoted, bare;
  while (RE2::FindAndConsume(&rest, kSpan, &quoted, &bare)) {
    // A match fills one group and leaves the other empty. Inside quotes, the shell form '\''
    // stands for one apostrophe and is turned back into it.
    std::string span = !quoted.empty() ? base::ReplaceAll(quoted, "'\\''", "'") : bare;
    if (span.empty()) continue;
    // Only the tilde is replaced: "~/a.txt" keeps "/a.txt" behind the home folder. A form such as
    // "~name/a.txt" is not expanded.
    if (span == "~" || span.starts_with("~/")) span = base::HomeDir() + span.substr(1);
    std::string abs = span.starts_with("/") ? tools::CleanPath(span) : tools::JoinPath(base, span);
    std::error_code ec;
    // The pattern is loose and also hits things like version numbers; asking the disk drops
    // whatever is not an existing file. The set removes repeats and sorts the paths.
    if (fs::is_regular_file(abs, ec)) found.insert(abs);
  }
  return {found.begin(), found.end()};
}

std::string BuildDocumentsReport(const base::Context& ctx, const DocumentsReportInput& in) {
  std::string out;
  std::vector<std::string> folders = {in.CacheFolder};
  // Equal folders are walked once, since a second walk would list each file twice.
  if (in.OtherFolder != in.CacheFolder) folders.push_back(in.OtherFolder);
  auto changed = CollectChangedFiles(folders, in.Since);
  std::vector<std::string> report_docs;
  if (!changed.empty()) {
    out += "Files changed during this turn:\n";
    int inspected = 0;
    for (size_t i = 0; i < changed.size(); ++i) {
      // With 23 changed files, 20 are listed and this line says "and 3 more".
      if (i == kChangedListed) {
        out += fmt::format("- and {} more changed files not listed\n", changed.size() - kChangedListed);
        break;
      }
      const auto& f = changed[i];
      out += fmt::format("- {} ({}", f.Path, SizeText(f.Size));
      // Page and element counts are the costly part, so only the first five documents, the most
      // recently changed, get them. Later ones are listed with their size alone.
      if (tools::IsDocumentPath(f.Path) && inspected < kDocumentsInspected) {
        ++inspected;
        report_docs.push_back(f.Path);
        if (int pages = tools::DocumentPageCount(ctx, f.Path, in.CacheFolder); pages >= 1) {
          out += fmt::format(", {} pages", pages);
        }
        if (std::string counts = DocumentElementCounts(f.Path); !counts.empty()) out += ", " + counts;
      }
      if (IsUnderFolder(f.Path, in.CacheFolder)) out += ", in the workspace";
      out += ")\n";
    }
  }

  // A set, so a document both read and named in the request appears once.
  std::set<std::string> docs(in.ReadDocuments.begin(), in.ReadDocuments.end());
  for (auto& p : FindMentionedPaths(in.Request, in.CacheFolder)) {
    if (tools::IsDocumentPath(p)) docs.insert(p);
  }
  if (!docs.empty()) {
    if (!out.empty()) out += "\n";
    out += "Documents read or named in this turn:\n";
    for (const auto& d : docs) {
      std::vector<std::string> clauses;
      // Page counts already recorded during the turn are reused here; nothing is counted again.
      if (auto it = in.PageCounts.find(d); it != in.PageCounts.end() && it->second >= 1) {
        clauses.push_back(fmt::format("{} pages", it->second));
      }
      if (std::string counts = DocumentElementCounts(d); !counts.empty()) clauses.push_back(counts);
      out += fmt::format("- {} ({})\n", d, base::Join(clauses, ", "));
      // A document already taken from the changed files is not added twice, which would repeat its
      // comparisons.
      if (std::find(report_docs.begin(), report_docs.end(), d) == report_docs.end()) report_docs.push_back(d);
    }
  }

  // Revisions: documents of the same kind, newest first against the others.
  std::string revisions;
  // Visits each pair once: three documents give at most three comparisons.
  for (size_t i = 0; i < report_docs.size(); ++i) {
    for (size_t j = i + 1; j < report_docs.size(); ++j) {
      const std::string& a = report_docs[i];
      const std::string& b = report_docs[j];
      // Extensions are compared without case. The same file reached under two paths is skipped, as
      // it cannot differ from itself.
      if (base::ToLower(fs::path(a).extension().string()) != base::ToLower(fs::path(b).extension().string()) ||
          tools::SameFile(a, b)) {
        continue;
      }
      std::error_code e1, e2;
      auto ta = fs::last_write_time(a, e1), tb = fs::last_write_time(b, e2);
      if (e1 || e2) continue;
      // On equal times the document that comes earlier in the list is treated as the newer one.
      const std::string& newer = ta >= tb ? a : b;
      const std::string& older = ta >= tb ? b : a;
      auto fresh = NewParagraphs(newer, older, 10);
      if (fresh.empty()) continue;
      revisions += fmt::format("New in {} compared with {} ({} paragraphs):\n", tools::BaseName(newer),
                               tools::BaseName(older), fresh.size());
      for (const auto& p : fresh) revisions += "- " + ShortenSummary(p, 160) + "\n";
    }
  }
  if (!revisions.empty()) {
    if (!out.empty()) out += "\n";
    out += revisions;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Without a workspace or a session both folders stay empty, and the walk skips them as blank. With
// only a session, both are its working folder, which is then walked once.
std::string AgentRuntime::TurnDocumentsReport(const base::Context& ctx) {
  DocumentsReportInput in;
  if (Workspace) {
    in.CacheFolder = Workspace->Path();
    in.OtherFolder = Workspace->Base();
  } else if (Session) {
    in.CacheFolder = in.OtherFolder = Session->Cwd;
  }
  // The file clock and the system clock differ in epoch; convert the turn's
  // start once.
  in.Since = fs::file_time_type::clock::now() -
             std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::system_clock::now() -
                                                                      turn_.StartWall);
  if (Reads) {
    in.PageCounts = Reads->Documents();
    // The tracker's map serves twice: its keys are the documents read, its values their page
    // counts.
    for (const auto& [path, _] : in.PageCounts) in.ReadDocuments.push_back(path);
  }
  in.Request = turn_.Prompt;
  return BuildDocumentsReport(ctx, in);
}

}  // namespace pelkaris::agent
