#pragma once
// /search and /fetch: choose the web search back end and the way pages are
// read, ask for a back end's key, forget a stored key, point Firecrawl at a
// self-hosted server and start a test search.
//
// A change is made in the running configuration and saved into the user's
// file as exactly the key it changed ("web_search", "web_fetch",
// "credentials", "firecrawl"); the project file is never written. A back
// end that needs a key it does not have changes nothing and asks for the
// key instead (backendPrompt "<verb>:<back end>", see web_backends.h); the
// test search runs as a background job on a copy of the configuration.
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// The word of /search that forgets a stored key.
inline constexpr std::string_view kSearchRemoveWord = "remove";

CommandResult HandleSearchCommand(CommandContext* ctx, const std::vector<std::string>& words);
CommandResult HandleFetchCommand(CommandContext* ctx, const std::vector<std::string>& words);

}  // namespace pelkaris::commands
