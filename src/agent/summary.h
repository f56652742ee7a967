#pragma once
// One-line summaries of tool calls for "tool_start" events and approval
// prompts, and the shared cutter for summaries, results and notes.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelkaris::agent {

// Trimmed; longer than max bytes: cut back to a character boundary at or
// below max, then "…" (so up to max + 3 bytes).
std::string ShortenSummary(std::string_view s, size_t max);

// What a call is about: the shell command (never cut), the path, query,
// URL, skill name, task description, team action, message recipient; the
// arguments cut to 200 bytes otherwise.
std::string ToolCallSummary(std::string_view name, std::string_view arguments);

// The first file named by a patch (add, update, delete or move header);
// "patch" when there is none.
std::string PatchSummary(std::string_view patch);

}  // namespace pelkaris::agent
