#pragma once
// PDF and office documents for read_file: the text of a page range plus
// pictures of those pages. Office files are converted to PDF first
// (LibreOffice), pages are counted, extracted and rendered by poppler's
// pdfinfo, pdftotext and pdftoppm. Results live in a cache folder per
// document version and are reused; every conversion works in private
// temporary folders and moves its results into place, so two calls on the
// same document never collide.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::tools {

inline constexpr std::chrono::seconds kOfficeConvertTimeout{180};
inline constexpr int kDefaultFirstPage = 1;
inline constexpr int kDefaultLastPage = 8;
inline constexpr int kMaxPagesPerRead = 20;
inline constexpr size_t kDocumentTextLimit = 40000;
inline constexpr int kPagesPerSheet = 4;
// Longest side of a rendered page picture, in pixels.
inline constexpr int kMaxRenderSide = 2000;

bool IsDocumentPath(std::string_view path);

// First of the names the search path resolves, as a full path.
std::optional<std::string> FindProgram(const std::vector<std::string>& names);

// base/renders/<12 hex digits of SHA-256 over path, size and mtime>,
// created 0700. base "" uses a private per-user folder in the system's
// temporary folder.
base::Result<std::string> DocumentCacheDir(const std::string& cache_base, const std::string& resolved);

base::Result<std::string> ConvertToPdf(const base::Context& ctx, const std::string& source,
                                       const std::string& cache_dir);
// 0 when there is no count (no pdfinfo, a failed run, no page line).
int PdfPageCount(const base::Context& ctx, const std::string& pdf);

struct PageRange {
  int first = 0;
  int last = 0;
};
base::Result<PageRange> ParsePageRange(std::string_view spec, int page_count);

base::Result<std::string> ExtractPdfText(const base::Context& ctx, const std::string& pdf, int first, int last);
// PNG files for one or two pages, otherwise JPEG contact sheets of four.
base::Result<std::vector<std::string>> RenderPdfPages(const base::Context& ctx, const std::string& pdf,
                                                      const std::string& cache_dir, int first, int last);
base::Status ComposeContactSheet(const std::string& sheet_path, const std::vector<std::string>& pictures);

// The read_file result for a document.
ToolResult ReadDocument(const base::Context& ctx, const PathResolver& paths, ReadTracker* reads,
                        const std::string& given, const std::string& resolved, std::string_view pages);

// 0 when the file is missing, not a document, or cannot be counted.
int DocumentPageCount(const base::Context& ctx, const std::string& path, const std::string& cache_base);

}  // namespace pelkaris::tools
