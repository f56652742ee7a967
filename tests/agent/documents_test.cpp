#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "agent/documents.h"
#include "support/temp_dir.h"

namespace pelkaris::agent {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::TempDir;

// A minimal office file: a zip with the given members.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string DocxBody(const std::vector<std::string>& paragraphs, int tables) {
  std::string xml = "<w:document><w:body>";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  for (int i = 0; i < tables; ++i) xml += "<w:tbl><w:tr/></w:tbl>";
  return xml + "</w:body></w:document>";
}

fs::file_time_type Past() { return fs::file_time_type::clock::now() - std::chrono::hours(1); }

TEST(Documents, ElementCountsOfOfficeFiles) {
  TempDir dir;
  WriteZip(dir.path() / "three.docx", {{"word/document.xml", DocxBody({"a", "b"}, 3)}});
  WriteZip(dir.path() / "none.docx", {{"word/styles.xml", "<w:tbl>"}});
  WriteZip(dir.path() / "deck.pptx", {{"ppt/slides/slide1.xml", "<p:sld ><p:pic></p:pic></p:sld>"},
                                      {"ppt/slides/slide2.xml", "<p:sld ><a:tbl></a:tbl></p:sld>"},
                                      {"ppt/slides/_rels/slide1.xml.rels", "<p:sld >"}});
  dir.Write("fake.docx", "not a zip");
  EXPECT_EQ(DocumentElementCounts((dir.path() / "three.docx").string()), "3 tables, 2 paragraphs");
  EXPECT_EQ(DocumentElementCounts((dir.path() / "none.docx").string()), "");
  EXPECT_EQ(DocumentElementCounts((dir.path() / "deck.pptx").string()), "2 slides, 1 tables, 1 images");
  EXPECT_EQ(DocumentElementCounts((dir.path() / "fake.docx").string()), "");
  EXPECT_EQ(DocumentElementCounts((dir.path() / "notes.txt").string()), "");
}

TEST(Documents, ChangedFilesNewestFirstWithinLimits) {
  TempDir dir;
  auto since = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  dir.Write("old.txt", "old");
  fs::last_write_time(dir.path() / "old.txt", Past());
  for (int i = 0; i < 25; ++i) {
    auto p = dir.Write("out/f" + std::to_string(i) + ".txt", "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(1) + std::chrono::milliseconds(i));
  }
  dir.Write("node_modules/pkg/index.js", "skipped");
  auto changed = CollectChangedFiles({dir.path().string(), "  "}, since);
  ASSERT_EQ(changed.size(), 25u);
  EXPECT_TRUE(changed.front().Path.ends_with("f24.txt"));
  EXPECT_TRUE(changed.back().Path.ends_with("f0.txt"));

  // A walked folder whose name is in the skip set is still walked.
  auto inside = CollectChangedFiles({(dir.path() / "node_modules").string()}, since);
  EXPECT_EQ(inside.size(), 1u);

  DocumentsReportInput in;
  in.CacheFolder = in.OtherFolder = dir.path().string();
  in.Since = since;
  std::string report = BuildDocumentsReport(base::Context(), in);
  EXPECT_NE(report.find("f24.txt"), std::string::npos);
  EXPECT_EQ(report.find("f4.txt"), std::string::npos);
  EXPECT_NE(report.find("and 5 more"), std::string::npos) << report;
  EXPECT_EQ(report.find("index.js"), std::string::npos);
  EXPECT_NE(report.find("in the workspace"), std::string::npos);
}

TEST(Documents, EmptyTurnGivesEmptyReport) {
  TempDir dir;
  dir.Write("a.txt", "x");
  fs::last_write_time(dir.path() / "a.txt", Past());
  DocumentsReportInput in;
  in.CacheFolder = dir.path().string();
  in.Since = fs::file_time_type::clock::now();
  in.Request = "what does a.txt say?";
  EXPECT_EQ(BuildDocumentsReport(base::Context(), in), "");
}

TEST(Documents, ReadAndNamedDocumentsWithRevisions) {
  TempDir dir;
  std::string shared = "This opening paragraph is the same in both versions of the report.";
  std::string added = "This closing paragraph was written for the second version only.";
  WriteZip(dir.path() / "report v1.docx", {{"word/document.xml", DocxBody({shared, "short"}, 1)}});
  WriteZip(dir.path() / "report-v2.docx", {{"word/document.xml", DocxBody({shared, added, added}, 1)}});
  fs::last_write_time(dir.path() / "report v1.docx", Past());
  fs::last_write_time(dir.path() / "report-v2.docx", Past() + std::chrono::minutes(1));
  DocumentsReportInput in;
  in.CacheFolder = in.OtherFolder = dir.path().string();
  in.Since = fs::file_time_type::clock::now();
  in.ReadDocuments = {(dir.path() / "report-v2.docx").string()};
  in.PageCounts = {{(dir.path() / "report-v2.docx").string(), 2}};
  in.Request = "compare 'report v1.docx' with the new one";
  std::string report = BuildDocumentsReport(base::Context(), in);
  EXPECT_NE(report.find("report v1.docx (1 tables, 2 paragraphs)"), std::string::npos) << report;
  EXPECT_NE(report.find("report-v2.docx (2 pages, 1 tables, 3 paragraphs)"), std::string::npos) << report;
  EXPECT_NE(report.find("New in report-v2.docx compared with report v1.docx (1 paragraphs)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("- " + added), std::string::npos);
}

TEST(Documents, MentionedPathsAndFolders) {
  TempDir dir;
  dir.Write("docs/it's here.pdf", "%PDF");
  dir.Write("src/main.cc", "int main(){}");
  std::string base = dir.path().string();
  auto found = FindMentionedPaths("see src/main.cc, 'docs/it'\\''s here.pdf' and missing/x.txt", base);
  EXPECT_EQ(found, (std::vector<std::string>{base + "/docs/it's here.pdf", base + "/src/main.cc"}));
  EXPECT_TRUE(IsUnderFolder("/work/a/b.txt", "/work/a"));
  EXPECT_TRUE(IsUnderFolder("/work/a/../a/b.txt", "/work/a/"));
  EXPECT_FALSE(IsUnderFolder("/work/ab/c.txt", "/work/a"));
  EXPECT_FALSE(IsUnderFolder("/work/a/b.txt", " "));
}

}  // namespace
}  // namespace pelkaris::agent
