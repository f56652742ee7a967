#pragma once
// The syntax check the file tools run on new content before writing it.
// An empty answer means "no objection": the content is valid, the file's
// kind is not examined, or no checker is installed on this machine (a
// missing checker never blocks an edit, and none is ever downloaded).
#include <chrono>
#include <string>
#include <string_view>

namespace pelkaris::tools {

inline constexpr std::chrono::seconds kSyntaxCheckTimeout{3};
inline constexpr size_t kSyntaxMessageLimit = 400;

// Chooses by the lower-cased extension of path: .go, .py, .js/.cjs/.mjs,
// .json; any other kind passes unexamined.
std::string CheckSyntax(std::string_view path, std::string_view content);

// Go through `gofmt -e`: "name:line:col: message" of the first error, and
// "(and N more errors)" when there are more. Passes when gofmt is missing.
std::string CheckGoSyntax(std::string_view path, std::string_view content);
// python3 compiles the source read from its standard input.
std::string CheckPythonSyntax(std::string_view content);
// node --check on a private temporary copy with the same extension.
std::string CheckNodeSyntax(std::string_view path, std::string_view content);
// Exactly one JSON value, white space around it allowed.
std::string CheckJsonSyntax(std::string_view content);

}  // namespace pelkaris::tools
