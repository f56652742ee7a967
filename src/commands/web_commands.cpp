/*
 * Parses the words typed after /search and /fetch, changes the running configuration through
 * ctx->config and returns the reply text. The two handlers check ctx and its configuration first,
 * so the helpers below them dereference both without checking again. Some results also carry a
 * follow-up: a key prompt, a list to open or a job to run. Choosing a back end or removing a key
 * changes memory before the file, so a failed save still leaves the session changed; setting the
 * Firecrawl server saves first and changes nothing when that fails.
 */
#include "commands/web_commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "commands/web_backends.h"
#include "config/load.h"
#include "tools/web_url.h"

namespace pelkaris::commands {
namespace {

constexpr std::string_view kNoConfig = "No configuration is loaded, so the web settings cannot change.";
constexpr std::string_view kSearchUsage =
    "Usage: /search [status | auto | searxng | brave | firecrawl | duckduckgo | key NAME | remove NAME | "
    "url URL|default | test [QUERY]]";
constexpr std::string_view kKeyUsage = "Usage: /search key brave|firecrawl";
constexpr std::string_view kRemoveUsage = "Usage: /search remove brave|firecrawl";
constexpr std::string_view kUrlUsage = "Usage: /search url http(s)://HOST[:PORT]|default (the Firecrawl server)";
constexpr std::string_view kFetchUsage = "Usage: /fetch [auto | direct | firecrawl]";
// Starts with a space because it is appended straight after a sentence that already ends in a full
// stop.
constexpr std::string_view kSaved = " Saved for later sessions.";

// The comparison is exact, so callers must pass a lowercased word. A name added here also belongs
// in kSearchUsage.
bool IsSearchBackend(std::string_view name) {
  return name == "auto" || name == "searxng" || name == "brave" || name == "firecrawl" || name == "duckduckgo";
}

// A name for which SearchBackendLabel returns an empty text is shown as it was given, so messages
// never have a gap where the name belongs.
std::string Label(std::string_view name) {
  std::string l = SearchBackendLabel(name);
  return l.empty() ? std::string(name) : l;
}

// The reply text is empty because the follow-up does the talking. Callers return this before
// touching the configuration, so abandoning the prompt leaves the settings as they were.
CommandResult KeyPrompt(std::string_view verb, std::string_view backend) {
  CommandResult r = Ok("");
  r.Then(followups::AskBackendKey{std::string(verb) + ":" + std::string(backend)});
  return r;
}

// The change already applies to this session; the note says it is not kept.
CommandResult SaveFailed(std::string_view done, const base::Error& e) {
  return Err(fmt::format("{} for this session only: saving it failed: {}", done, e.message()));
}

bool IsLoopbackHost(std::string_view url) {
  auto u = tools::ParseWebURL(url);
  if (!u) return false;
  std::string host = base::ToLower(u->host);
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

CommandResult ChooseSearchBackend(CommandContext* ctx, const std::string& name) {
  config::Config& cfg = *ctx->config;
  // BackendKey returns the key and its source; an empty key means none was found. Firecrawl with
  // its own server address may run without a key, so that case goes on to the switch instead of
  // prompting.
  if (BackendTakesKey(name) && cfg.BackendKey(name).first.empty()) {
    const bool self_hosted = name == config::kFirecrawlBackend && cfg.Firecrawl && !cfg.Firecrawl->URL.empty();
    if (!self_hosted) return KeyPrompt(kPromptUse, name);
  }
  cfg.WebSearch = name;
  const std::string label = Label(name);
  auto st = config::SaveSettings(ctx->paths.ConfigFile, cfg, {"web_search"});
  if (!st) return SaveFailed("Web search uses " + label, st.error());
  std::string msg = "Web search now uses " + label + ".";
  // This runs after WebSearch is set, so FetchBackend answers for the new choice. The extra
  // sentence appears only when web_fetch is blank, since then the user has not picked Firecrawl
  // for pages explicitly.
  if (name == config::kFirecrawlBackend && cfg.FetchBackend() == config::kFirecrawlBackend &&
      base::TrimSpace(cfg.WebFetch).empty())
    msg += " Pages are read through Firecrawl too now.";
  return Ok(msg + std::string(kSaved));
}

CommandResult RemoveKey(CommandContext* ctx, const std::string& name) {
  config::Config& cfg = *ctx->config;
  // The credential name is resolved once, before the erase, so memory and file lose the same
  // entry. Erasing a name that is not in the map does nothing.
  const std::string cred = cfg.CredentialFor(name);
  cfg.Credentials.erase(cred);
  const std::string label = Label(name);
  auto st = config::UpdateConfig(ctx->paths.ConfigFile, [&](config::Config& c) { c.Credentials.erase(cred); });
  if (!st) return SaveFailed("Removed the stored " + label + " key", st.error());
  std::string msg = "Removed the stored " + label + " key.";
  // The lookup is repeated after the erase: a key found now comes from somewhere other than the
  // entry just removed, and the user is told where.
  if (auto [key, source] = cfg.BackendKey(name); !key.empty()) msg += " A key from " + source + " still applies.";
  // Web search must not stay pinned to the back end whose key was just removed. This is a second,
  // separate save: if it fails, the key is already gone from the file and only the return to
  // "auto" is unsaved.
  if (cfg.SearchBackend() == name) {
    cfg.WebSearch = "auto";
    auto again = config::SaveSettings(ctx->paths.ConfigFile, cfg, {"web_search"});
    if (!again)
      return Err(msg + " Web search is back on automatic choice for this session only: saving that failed: " +
                 again.error().message());
    msg += " Web search is back on automatic choice.";
  }
  return Ok(msg);
}

CommandResult SetFirecrawlServer(CommandContext* ctx, const std::string& value_in) {
  // An empty address stands for the hosted service, so "default" clears a stored one. The word and
  // the http prefixes are matched in lower case only.
  std::string value = value_in == "default" ? std::string() : value_in;
  if (!value.empty() && !value.starts_with("http://") && !value.starts_with("https://"))
    return Err(value + " is not an http:// or https:// address; nothing changed.");
  auto st = config::UpdateConfig(ctx->paths.ConfigFile, [&](config::Config& c) {
    // The section is created only when absent, so a credential already set in it survives a change
    // of address.
    if (!c.Firecrawl) c.Firecrawl.emplace();
    c.Firecrawl->URL = value;
  });
  if (!st) return Err("Could not save the Firecrawl server: " + st.error().message());
  config::Config& cfg = *ctx->config;
  if (!cfg.Firecrawl) cfg.Firecrawl.emplace();
  cfg.Firecrawl->URL = value;
  std::string msg = "Firecrawl server: " + (value.empty() ? std::string("the hosted Firecrawl service") : value) + ".";
  if (value.starts_with("http://") && !IsLoopbackHost(value))
    msg += " Note: over http:// the Firecrawl key travels unencrypted.";
  return Ok(msg);
}

// words[0] is "test" itself, so words must not be empty. {"test", "rust", "async"} gives the query
// "rust async"; "test" alone gives an empty query.
CommandResult TestSearch(CommandContext* ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest(words.begin() + 1, words.end());
  std::string query = base::Join(rest, " ");
  const std::string label = Label(ctx->config->SearchBackend());
  CommandResult r = Ok("Testing web search with " + label + "…");
  // The job owns its copy of the configuration and the query, so it does not depend on ctx still
  // existing, and later setting changes do not alter a test already queued.
  config::Config copy = *ctx->config;
  r.Then(CommandJob{"Test search (" + label + ")", [copy, query](const base::Context& c) -> base::Result<std::string> {
                      std::string text = TestSearchBackend(copy, query, c);
                      // TestSearchBackend reports success and failure alike as text, so the
                      // opening words decide which it was. Rewording those messages there means
                      // changing these prefixes too, or failures would pass as successes.
                      if (text.starts_with("Test search failed") || text.starts_with("Test search got"))
                        return base::Fail(text);
                      return text;
                    }});
  return r;
}

}  // namespace

CommandResult HandleSearchCommand(CommandContext* ctx, const std::vector<std::string>& words) {
  if (!ctx || !ctx->config) return Err(std::string(kNoConfig));
  if (words.empty()) {
    // The bare command shows the same text as "status" but also opens the selection list.
    CommandResult r = Ok(DescribeWebBackends(*ctx->config));
    r.Then(followups::OpenList{"search"});
    return r;
  }
  // Only the command word is folded here. The address for "url" is passed on as typed, because the
  // case of a path can matter.
  const std::string first = base::ToLower(words[0]);
  if (first == "status") return Ok(DescribeWebBackends(*ctx->config));
  if (IsSearchBackend(first)) return ChooseSearchBackend(ctx, first);
  if (first == "key") {
    // The size test comes first, so words[1] is read only when it exists.
    if (words.size() != 2 || !BackendTakesKey(base::ToLower(words[1]))) return Err(std::string(kKeyUsage));
    return KeyPrompt(kPromptKey, base::ToLower(words[1]));
  }
  if (first == kSearchRemoveWord) {
    if (words.size() != 2 || !BackendTakesKey(base::ToLower(words[1]))) return Err(std::string(kRemoveUsage));
    return RemoveKey(ctx, base::ToLower(words[1]));
  }
  if (first == "url") {
    if (words.size() != 2) return Err(std::string(kUrlUsage));
    return SetFirecrawlServer(ctx, words[1]);
  }
  if (first == "test") return TestSearch(ctx, words);
  return Err(std::string(kSearchUsage));
}

CommandResult HandleFetchCommand(CommandContext* ctx, const std::vector<std::string>& words) {
  if (!ctx || !ctx->config) return Err(std::string(kNoConfig));
  config::Config& cfg = *ctx->config;
  if (words.empty()) {
    CommandResult r = Ok(DescribeWebBackends(cfg));
    r.Then(followups::OpenList{"fetch"});
    return r;
  }
  const std::string word = base::ToLower(words[0]);
  if (word != "auto" && word != "direct" && word != config::kFirecrawlBackend) return Err(std::string(kFetchUsage));
  // Without a usable Firecrawl client the choice is not stored; the user is asked for a key under
  // the fetch verb instead.
  if (word == config::kFirecrawlBackend && !cfg.FirecrawlClient()) return KeyPrompt(kPromptFetch, word);
  // Set before saving because SaveSettings and FetchBackendSummary both read cfg and must see the
  // new value.
  cfg.WebFetch = word;
  auto st = config::SaveSettings(ctx->paths.ConfigFile, cfg, {"web_fetch"});
  if (!st) return SaveFailed("Page reading: " + FetchBackendSummary(cfg), st.error());
  return Ok("Page reading: " + FetchBackendSummary(cfg) + "." + std::string(kSaved));
}

}  // namespace pelkaris::commands
