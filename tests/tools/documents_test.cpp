/*
 * Exercises document reading from page range parsing up to finished page pictures, using PDFs
 * built in memory and small RTF files. The fixture tests go through Read, which runs a new
 * ReadFileTool over one temp folder of sources and a second one that receives the rendered
 * pictures. What carries over between two reads in a test is therefore the cache on disk and the
 * shared ReadTracker. These tests are skipped when the poppler programs are absent, while the
 * range, extension and contact sheet tests call their functions directly and need no outside
 * program.
 */
#include "tools/documents.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "tools/image.h"
#include "tools/read_file.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

// A small valid PDF with one line of text per page; media_box gives the
// page size in points.
std::string MakePdf(int pages, const std::string& media_box = "0 0 200 100") {
  // An object's number is its index here plus one, so the push order is fixed: catalog 1, page
  // tree 2, font 3, then a page and its content stream by turns. Page k (from 0) is object 4 + 2k
  // and its stream 5 + 2k, so three pages give the kids "4 0 R 6 0 R 8 0 R". An object inserted in
  // between would break these references.
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int k = 0; k < pages; ++k) kids += std::to_string(4 + 2 * k) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int k = 0; k < pages; ++k) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * k) + " 0 R >>");
    std::string content = "BT /F1 18 Tf 20 40 Td (Page " + std::to_string(k + 1) + ") Tj ET";
    // Length counts the content bytes alone, not the newlines that set them off from the stream
    // keywords; "Page 1" gives 36.
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the "N 0 obj" line; the
    // first one is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The count is one more than the objects because the table starts with the free entry for object
  // 0.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // A cross-reference entry has to be exactly 20 bytes, since readers find entry N by
    // multiplication: 10 digits, a space, 5 digits, a space, the letter, a space and a newline.
    // The space before the newline is part of that width.
    snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The three programs are looked up separately because a PATH can hold some of them without the
// others, as WithoutThePageCounter arranges.
bool HavePoppler() {
  return platform::LookPath("pdfinfo") && platform::LookPath("pdftotext") && platform::LookPath("pdftoppm");
}

class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so the members below may
    // stay unset.
    if (!HavePoppler()) GTEST_SKIP() << "poppler-utils not installed";
    paths.Root = dir.path().string();
    paths.ToolDir = cache.path().string();
    reads = std::make_shared<ReadTracker>();
  }
  // A failed call is reported with EXPECT, not ASSERT, because ASSERT can't be used in a function
  // that returns a value. The caller then gets a default ToolResult and goes on.
  ToolResult Read(base::Json args) {
    ReadFileTool tool(paths, reads);
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
  }
  // Drops the folders, which differ from run to run because the cache is a temp folder, and leaves
  // names that can be compared with fixed text.
  static std::vector<std::string> Names(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fs::path(f).filename().string());
    return out;
  }

  testing::TempDir dir, cache;
  PathResolver paths;
  std::shared_ptr<ReadTracker> reads;
};

TEST(PageRangeTest, Table) {
  // A count of 0 means that the number of pages is unknown: a blank spec then gives the first
  // window, 1-8, and "30-40" passes uncut. With a known count the end is trimmed, so "5-30" of 10
  // pages becomes 5-10. Of 50 pages the same spec still spans 26 and is refused with a message
  // naming the limit of 20.
  struct Case {
    const char* spec;
    int count;
    int first, last;  // 0: refused
    const char* error_has;
  };
  const Case cases[] = {
      {"", 3, 1, 3, ""},        {"  ", 0, 1, 8, ""},       {"2", 10, 2, 2, ""},
      {"5-30", 10, 5, 10, ""},  {"5-30", 50, 0, 0, "20"},  {"12", 10, 0, 0, "10"},
      {"0", 10, 0, 0, "\"0\""}, {"3-", 10, 0, 0, "3-"},    {"-3", 10, 0, 0, "-3"},
      {"4-2", 10, 0, 0, "4-2"}, {"30-40", 0, 30, 40, ""},  {" 2 - 4 ", 9, 2, 4, ""},
  };
  for (const Case& c : cases) {
    auto r = ParsePageRange(c.spec, c.count);
    // For a refusal the message must quote the offending spec or the limit it broke, so that the
    // caller can correct the request.
    if (c.first == 0) {
      ASSERT_FALSE(r) << c.spec;
      EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.spec << ": " << r.error().message();
    EXPECT_EQ(r->first, c.first) << c.spec;
    EXPECT_EQ(r->last, c.last) << c.spec;
  }
}

TEST(IsDocumentPathTest, Extensions) {
  for (const char* p : {"a.pdf", "b.DOCX", "c.odt", "d.rtf", "e.pptx", "f.xls", "dir\\g.ods"})
    EXPECT_TRUE(IsDocumentPath(p)) << p;
  // Only an extension at the very end of the path counts: a bare "pdf", a folder called x.pdf and
  // a further suffix are all turned down.
  for (const char* p : {"a.txt", "pdf", "x.pdf/notes", "x.pdf.bak", ""}) EXPECT_FALSE(IsDocumentPath(p)) << p;
}

TEST_F(DocumentsTest, PdfPageWindowsAndPictures) {
  dir.Write("three.pdf", MakePdf(3));
  dir.Write("fifty.pdf", MakePdf(50));

  ToolResult three = Read({{"path", "three.pdf"}});
  ASSERT_FALSE(three.IsError) << three.Text;
  EXPECT_NE(three.Text.find("3 pages"), std::string::npos) << three.Text;
  EXPECT_NE(three.Text.find("pages 1-3"), std::string::npos);
  for (const char* p : {"Page 1", "Page 2", "Page 3"}) EXPECT_NE(three.Text.find(p), std::string::npos);
  EXPECT_EQ(three.Text.find("More pages"), std::string::npos);
  // Three pages share one JPEG sheet, whose name carries the page range and the sheet number.
  EXPECT_EQ(Names(three.ExtraA), std::vector<std::string>{"page-r60-1-3-sheet-1.jpg"});
  // The tracker keeps the page count under the full path, not the relative one that was passed in;
  // at() throws if the entry is missing.
  EXPECT_EQ(reads->Documents().at((dir.path() / "three.pdf").string()), 3);

  ToolResult fifty = Read({{"path", "fifty.pdf"}});
  ASSERT_FALSE(fifty.IsError) << fifty.Text;
  EXPECT_NE(fifty.Text.find("pages 1-8"), std::string::npos);
  // Without a range the first 8 pages are shown, and the text proposes the next request. "9-28" is
  // 20 pages, the most that one request may ask for.
  EXPECT_NE(fifty.Text.find("\"9-28\""), std::string::npos);
  EXPECT_EQ(fifty.ExtraA.size(), 2u);
  EXPECT_EQ(fifty.Text.find("Page 9"), std::string::npos);

  // A single page comes as a PNG of its own, not as a sheet, and two pages give two pictures. The
  // range in the name stays in two-number form, so page 2 is "2-2".
  ToolResult one = Read({{"path", "fifty.pdf"}, {"pages", "2"}});
  EXPECT_EQ(one.ExtraA.size(), 1u);
  EXPECT_TRUE(one.ExtraA[0].ends_with(".png"));
  EXPECT_NE(one.ExtraA[0].find("page-r110-2-2"), std::string::npos);
  EXPECT_EQ(Read({{"path", "fifty.pdf"}, {"pages", "1-2"}}).ExtraA.size(), 2u);

  ToolResult refused = Read({{"path", "fifty.pdf"}, {"pages", "5-30"}});
  EXPECT_TRUE(refused.IsError);
  EXPECT_NE(refused.Text.find("20"), std::string::npos);

  // The sheet really is a JPEG of two cells side by side.
  std::string sheet = cache.Read(fs::relative(three.ExtraA[0], cache.path()).string());
  auto h = ReadImageHeader(sheet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, "jpeg");
}

TEST_F(DocumentsTest, CacheIsReusedPerVersion) {
  auto pdf = dir.Write("doc.pdf", MakePdf(2));
  ToolResult a = Read({{"path", "doc.pdf"}});
  ASSERT_EQ(a.ExtraA.size(), 2u);
  // An unchanged write time on the picture after the second read shows that it was not drawn
  // again.
  auto stamp = fs::last_write_time(a.ExtraA[0]);
  ToolResult b = Read({{"path", "doc.pdf"}});
  EXPECT_EQ(a.ExtraA, b.ExtraA);
  EXPECT_EQ(fs::last_write_time(b.ExtraA[0]), stamp);
  // Moving the write time of the PDF is enough to make it a new version, even though its bytes are
  // the same. The new pictures must go to another folder, so that stale ones can't be returned.
  fs::last_write_time(pdf, fs::last_write_time(pdf) + std::chrono::seconds(5));
  ToolResult c = Read({{"path", "doc.pdf"}});
  ASSERT_EQ(c.ExtraA.size(), 2u);
  EXPECT_NE(fs::path(c.ExtraA[0]).parent_path(), fs::path(a.ExtraA[0]).parent_path());
  struct stat st;
  ASSERT_EQ(stat(fs::path(c.ExtraA[0]).parent_path().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions: the owner has
  // full access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DocumentsTest, ConcurrentReadsOfOneDocument) {
  dir.Write("same.pdf", MakePdf(6));
  // The vector has its full size before the threads start, so each thread writes its own slot and
  // nothing is reallocated under it. The index is captured by value because the loop goes on
  // changing it.
  std::vector<ToolResult> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Read({{"path", "same.pdf"}}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(r.ExtraA, results[0].ExtraA);
    EXPECT_EQ(r.ExtraA.size(), 2u);
  }
  // A readable header in each picture shows that no thread left a garbled start of file behind
  // while the others were drawing the same pages.
  for (const auto& f : results[0].ExtraA) EXPECT_TRUE(ReadImageHeader(cache.Read(fs::relative(f, cache.path()).string())));
}

TEST_F(DocumentsTest, WithoutThePageCounter) {
  testing::TempDir bin;
  // The links must be made while the normal PATH is still in force, since LookPath searches it.
  // Afterwards PATH holds this folder alone, so pdfinfo can't be found. The skip check in SetUp
  // has already run by then.
  for (const char* p : {"pdftotext", "pdftoppm"}) fs::create_symlink(*platform::LookPath(p), bin.path() / p);
  testing::ScopedEnv path("PATH", bin.path().c_str());
  dir.Write("t.pdf", MakePdf(3));
  ToolResult r = Read({{"path", "t.pdf"}, {"pages", "30-40"}});
  ASSERT_FALSE(r.IsError) << r.Text;  // the range is not cut without a count
  EXPECT_NE(r.Text.find("pages 30-40"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find(" pages,"), std::string::npos);
  // The document has 3 pages, so a window of 30-40 has nothing to draw. That is a result without
  // pictures, not an error.
  EXPECT_TRUE(r.ExtraA.empty());
  // An unknown page count is recorded as 0, and the document still counts as read.
  EXPECT_EQ(reads->Documents().at((dir.path() / "t.pdf").string()), 0);
}

TEST_F(DocumentsTest, OfficeConverterFailures) {
  dir.Write("notes.rtf", "{\\rtf1\\ansi Hello\\par}");
  testing::TempDir bin;
  {
    // With an empty folder as PATH no converter is found, and the message has to name both the
    // document and the missing program.
    testing::ScopedEnv path("PATH", bin.path().c_str());
    ToolResult none = Read({{"path", "notes.rtf"}});
    ASSERT_TRUE(none.IsError);
    EXPECT_NE(none.Text.find("notes.rtf"), std::string::npos);
    EXPECT_NE(none.Text.find("soffice"), std::string::npos) << none.Text;
  }
  // The stub stands first on the PATH below, so it wins over an installed LibreOffice and the test
  // behaves alike with or without one. Its error output and its exit status 3 must both reach the
  // message.
  auto stub = bin.Write("soffice", "#!/bin/sh\necho 'conversion exploded' >&2\nexit 3\n");
  fs::permissions(stub, fs::perms(0755));
  testing::ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  // The same file is read again after the first failure, which shows that the failure was not
  // remembered: the converter is really started this time.
  ToolResult failed = Read({{"path", "notes.rtf"}});
  ASSERT_TRUE(failed.IsError);
  EXPECT_NE(failed.Text.find("notes.rtf"), std::string::npos);
  EXPECT_NE(failed.Text.find("conversion exploded"), std::string::npos) << failed.Text;
  EXPECT_NE(failed.Text.find("exit status 3"), std::string::npos);
}

TEST_F(DocumentsTest, OfficeDocumentThroughLibreOffice) {
  if (!platform::LookPath("soffice")) GTEST_SKIP() << "LibreOffice not installed";
  dir.Write("memo.rtf", "{\\rtf1\\ansi Quarterly memo from the office\\par}");
  ToolResult r = Read({{"path", "memo.rtf"}});
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_NE(r.Text.find("Quarterly memo"), std::string::npos) << r.Text;
  EXPECT_NE(r.Text.find("converted to PDF"), std::string::npos);
  EXPECT_EQ(r.ExtraA.size(), 1u);
  EXPECT_EQ(DocumentPageCount(base::Context(), (dir.path() / "memo.rtf").string(), cache.path().string()), 1);
  // Two reads of a fresh document at once both succeed: the second waits
  // for the first conversion instead of starting LibreOffice beside it.
  dir.Write("twin.rtf", "{\\rtf1\\ansi Twin document\\par}");
  ToolResult t1, t2;
  std::thread a([&] { t1 = Read({{"path", "twin.rtf"}}); });
  std::thread b([&] { t2 = Read({{"path", "twin.rtf"}}); });
  a.join();
  b.join();
  EXPECT_FALSE(t1.IsError) << t1.Text;
  EXPECT_FALSE(t2.IsError) << t2.Text;
  EXPECT_NE(t2.Text.find("Twin document"), std::string::npos);
  // No private conversion folders are left behind.
  for (const auto& e : fs::recursive_directory_iterator(cache.path()))
    EXPECT_EQ(e.path().filename().string().find("convert-"), std::string::npos) << e.path();
}

// Writes a plain picture through libpng's simplified interface. That interface needs the struct
// zeroed and its version set before use. The ASSERT ends this helper only, so a caller goes on
// after a failure.
void WritePng(const fs::path& p, int w, int h, uint8_t shade) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(w);
  img.height = png_uint_32(h);
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3, shade);
  // A row stride of 0 lets libpng take the rows as tightly packed, which matches the buffer of w *
  // h * 3 bytes: 600 for a 10 by 20 picture.
  ASSERT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, px.data(), 0, nullptr));
}

TEST_F(DocumentsTest, HugePagesAreDrawnSmall) {
  // Five metres a side, as a hostile file may claim.
  dir.Write("poster.pdf", MakePdf(3, "0 0 14400 14400"));
  // One page and three pages take different routes, a separate picture and a sheet, so both need a
  // size limit. This page is also very wide and flat.
  dir.Write("one.pdf", MakePdf(1, "0 0 14400 200"));
  for (const char* name : {"poster.pdf", "one.pdf"}) {
    ToolResult r = Read({{"path", name}});
    ASSERT_FALSE(r.IsError) << r.Text;
    ASSERT_EQ(r.ExtraA.size(), 1u);
    auto h = ReadImageHeader(cache.Read(fs::relative(r.ExtraA[0], cache.path()).string()));
    ASSERT_TRUE(h);
    // The bound is a sheet of two cells per side, each at most kMaxRenderSide, with a gap of 12
    // around them. A separate page fits well within it.
    EXPECT_LE(h->width, 2 * (kMaxRenderSide + 12) + 12) << name;
    EXPECT_LE(h->height, 2 * (kMaxRenderSide + 12) + 12) << name;
    EXPECT_GT(h->width, 100) << name;  // drawn smaller, not cut to a corner
  }
}

TEST(ContactSheetTest, GridOfCells) {
  testing::TempDir tmp;
  WritePng(tmp.path() / "1.png", 10, 20, 0);
  WritePng(tmp.path() / "2.png", 30, 5, 255);
  WritePng(tmp.path() / "3.png", 7, 7, 40);
  std::string sheet = (tmp.path() / "s.jpg").string();
  ASSERT_TRUE(ComposeContactSheet(sheet, {(tmp.path() / "1.png").string(), (tmp.path() / "2.png").string(),
                                          (tmp.path() / "3.png").string()}));
  auto h = ReadImageHeader(tmp.Read("s.jpg"));
  ASSERT_TRUE(h);
  // Cells take the largest width and the largest height, here from different pictures: 30 from the
  // second and 20 from the first. Three pictures need two columns and two rows, which makes the
  // sheet 96 by 76.
  EXPECT_EQ(h->width, 2 * (30 + 12) + 12);
  EXPECT_EQ(h->height, 2 * (20 + 12) + 12);
  tmp.Write("bad.png", "not a png");
  EXPECT_FALSE(ComposeContactSheet(sheet, {(tmp.path() / "bad.png").string()}));
}

TEST_F(DocumentsTest, PageCount) {
  dir.Write("p.pdf", MakePdf(4));
  dir.Write("n.txt", "x");
  const std::string base = cache.path().string();
  EXPECT_EQ(DocumentPageCount(base::Context(), (dir.path() / "p.pdf").string(), base), 4);
  // A file that is no document and a file that does not exist both count as 0 pages instead of
  // giving an error.
  EXPECT_EQ(DocumentPageCount(base::Context(), (dir.path() / "n.txt").string(), base), 0);
  EXPECT_EQ(DocumentPageCount(base::Context(), (dir.path() / "gone.pdf").string(), base), 0);
}

}  // namespace
}  // namespace pelkaris::tools
