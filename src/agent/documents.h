#pragma once
// What a turn produced and which documents it dealt with, as a text for the
// completion reviewer: files changed since the turn began (with page and
// element counts for documents), documents read or named in the request,
// and what is new in documents that are revisions of one another. Every
// failure is silent; the report never fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/workspace.h"

namespace pelkaris::agent {

inline constexpr size_t kChangedWalkLimit = 5000;
inline constexpr size_t kChangedListed = 20;
inline constexpr int kDocumentsInspected = 5;
inline constexpr size_t kZipMemberLimit = 64u << 20;

struct ChangedFile {
  std::string Path;
  int64_t Size = 0;
  std::filesystem::file_time_type Modified;
};

// Files below the folders (blank ones skipped) modified after `since`,
// newest first. Each walk stops after 5,000 entries, never enters skipped
// folder names below its root, and never follows symlinked folders.
std::vector<ChangedFile> CollectChangedFiles(const std::vector<std::string>& folders,
                                             std::filesystem::file_time_type since);

// "3 tables, 2 images" for an office document; "" otherwise.
std::string DocumentElementCounts(const std::string& path);
// The paragraphs of an office document's text, in part order.
std::vector<std::string> OfficeParagraphs(const std::string& path);
// Paragraphs of the newer document of at least 40 bytes that the older one
// lacks, without repeats, at most limit.
std::vector<std::string> NewParagraphs(const std::string& newer, const std::string& older, size_t limit);
// Existing files the text names (bare or single-quoted paths, "~/" for the
// home folder), relative ones anchored at base; cleaned.
std::vector<std::string> FindMentionedPaths(std::string_view text, std::string_view base);
bool IsUnderFolder(std::string_view path, std::string_view folder);

struct DocumentsReportInput {
  std::string CacheFolder;  // first walked folder; also marks workspace files
  std::string OtherFolder;
  std::filesystem::file_time_type Since;
  std::vector<std::string> ReadDocuments;  // documents recorded by the read tracker
  std::map<std::string, int> PageCounts;   // from the read tracker
  std::string Request;
};
std::string BuildDocumentsReport(const base::Context& ctx, const DocumentsReportInput& in);

}  // namespace pelkaris::agent
