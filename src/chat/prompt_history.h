#pragma once
// The prompt history's file, so prompts are recalled across sessions.
//
// File: UTF-8, one JSON string literal per line ("\n" inside a prompt is
// written as an escape, so an entry always takes one line), oldest first, at
// most views::kHistoryLimit lines. Reading skips what it cannot use (a line
// that is not a JSON string, a blank entry, a line over kHistoryMaxLineBytes)
// and goes on, so one bad line never costs the newer entries at the next
// save. Saves replace the file atomically with mode 0600.
#include <string>
#include <vector>

#include "base/error.h"
#include "config/home_paths.h"
#include "views/history.h"

namespace pelkaris::chat {

inline constexpr size_t kHistoryMaxLineBytes = 4u << 20;

// The history read from `path`, saving there after each change. Never
// fails: a missing or unreadable file gives an empty history; an empty path
// one kept in memory only.
views::PromptHistory LoadPromptHistory(std::string path);
// An entry over kHistoryMaxLineBytes stays in memory only: reading would
// skip it.
base::Status SavePromptHistory(const std::string& path, const std::vector<std::string>& entries);
// Where the chat keeps the history: "prompt_history" in the program's
// own folder of the home.
std::string PromptHistoryPath(const config::HomePaths& paths);

}  // namespace pelkaris::chat
