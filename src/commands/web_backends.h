#pragma once
// What the /search and /fetch commands share with the chat's web settings
// screens: storing a back end's API key as a credential (and optionally
// choosing that back end), the status text with keys masked, back-end
// labels, the Firecrawl credit check and a test search.
//
// Keys go only into the configuration: no text made here holds one
// unmasked. SetWebBackendCredential and the text builders run on the
// chat's loop; CheckFirecrawlCredits and TestSearchBackend make network
// calls (15 s and 45 s at most) and are run off it, on a copy of the
// configuration.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "commands/context.h"
#include "config/config.h"

namespace pelkaris::commands {

// Kinds of SetWebBackendCredential: also choose the back end for searching
// or for reading pages; any other kind only stores the key.
inline constexpr std::string_view kKindSearch = "search";
inline constexpr std::string_view kKindCrawl = "crawl";
// Verbs of a key prompt ("<verb>:<back end>" in an AskBackendKey follow-up):
// store the key and search with the back end, only store it, or store it and
// read pages with it.
inline constexpr std::string_view kPromptUse = "use";
inline constexpr std::string_view kPromptKey = "key";
inline constexpr std::string_view kPromptFetch = "fetch";
inline constexpr std::string_view kDefaultTestQuery = "Pelkaris terminal coding agent";

// The back ends that take an API key (the configuration's key table).
bool BackendTakesKey(std::string_view backend);

// Stores the trimmed key as a bearer credential under the name the back end
// links (its own name when it links none), links it from the back end's
// settings and applies the kind: the user file first, then the running
// configuration. A blank key or a failed save changes nothing.
base::Status SetWebBackendCredential(CommandContext* ctx, std::string_view backend, std::string_view key,
                                     std::string_view kind);

// The chat's answer to a key prompt: prompt is the request's text, key
// what the user typed (never echoed). The notice names the back end and the
// credential, never the key. After a key for page reading, a job checks the
// Firecrawl credits with it.
CommandResult AnswerBackendPrompt(CommandContext* ctx, std::string_view prompt, std::string_view key);

std::string DescribeWebBackends(const config::Config& cfg);
// "auto", "SearXNG", "Brave", "Firecrawl", "DuckDuckGo"; "" for others.
std::string SearchBackendLabel(std::string_view name);
std::string SearchBackendHint(std::string_view name);
std::string FetchBackendSummary(const config::Config& cfg);
// Up to 8 bytes: a placeholder; longer: the first 3 and last 4 bytes.
std::string MaskSecret(std::string_view key);

// "" when Firecrawl is not set up, else the credits line or the failure.
std::string CheckFirecrawlCredits(const config::Config& cfg, const base::Context& ctx = {});
// Up to 3 results of a search through a tool built from cfg alone.
std::string TestSearchBackend(const config::Config& cfg, std::string_view query, const base::Context& ctx = {});

}  // namespace pelkaris::commands
