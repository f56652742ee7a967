/*
 * Stores web back-end keys, describes the current web setup and runs live checks against the
 * services. A prompt answer is split into verb and back end, stored through
 * SetWebBackendCredential, and followed by requests to the chat: reopen a list and, for page
 * reading, run a credit check as a job. The same edit is applied to the user's file and then to
 * the running configuration, so the two agree on the credential. The network checks take the
 * configuration as constant input and return their failures as text.
 */
#include "commands/web_backends.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/settings.h"
#include "tools/web_client.h"
#include "tools/web_search.h"

namespace pelkaris::commands {
namespace {

constexpr auto kCreditsTimeout = std::chrono::seconds(15);
constexpr auto kTestTimeout = std::chrono::seconds(45);
constexpr int kTestLimit = 3;

// Runs on two configurations, the one loaded from the file and the running one, so it must depend
// on nothing but its arguments. A back end other than Firecrawl and Brave gets its credential
// stored but no link to it.
void ApplyCredential(config::Config& c, std::string_view backend, const std::string& name,
                     const config::Credential& cred, std::string_view kind) {
  c.Credentials[name] = cred;
  if (backend == config::kFirecrawlBackend) {
    // The section is created only when missing, because emplace on an existing one would wipe its
    // other settings, such as the server URL.
    if (!c.Firecrawl) c.Firecrawl.emplace();
    c.Firecrawl->Credential = name;
  } else if (backend == config::kBraveBackend) {
    if (!c.Brave) c.Brave.emplace();
    c.Brave->Credential = name;
  }
  if (kind == kKindCrawl) c.WebFetch = std::string(backend);
  if (kind == kKindSearch) c.WebSearch = std::string(backend);
}

std::string FormatCredits(double v) { return fmt::format("{:.0f}", v); }

}  // namespace

// A back end counts as taking a key when the configuration lists environment variables for it.
bool BackendTakesKey(std::string_view backend) { return !config::BackendEnvVars(backend).empty(); }

base::Status SetWebBackendCredential(CommandContext* ctx, std::string_view backend, std::string_view key,
                                     std::string_view kind) {
  if (!ctx || !ctx->config) return base::Fail("no configuration is loaded");
  // Trimming keeps a blank or line break pasted along with the key out of the stored token.
  std::string trimmed(base::TrimSpace(key));
  if (trimmed.empty()) return base::Fail("the key is empty; nothing was stored", "usage");
  const std::string name = ctx->config->CredentialFor(backend);
  config::Credential cred;
  cred.Type = std::string(config::auth_types::kBearer);
  // Building the parameters as JSON escapes quotes and backslashes that a key may contain.
  cred.Parameters = config::MustMarshalJSON(base::Json{{"token", trimmed}});
  // A failed update returns from here, before the running configuration is touched. The lambda may
  // capture by reference because it is used only during this call.
  PK_TRY(config::UpdateConfig(ctx->paths.ConfigFile,
                              [&](config::Config& c) { ApplyCredential(c, backend, name, cred, kind); }));
  ApplyCredential(*ctx->config, backend, name, cred, kind);
  return {};
}

CommandResult AnswerBackendPrompt(CommandContext* ctx, std::string_view prompt, std::string_view key) {
  // "use:brave" splits into the verb "use" and the back end "brave". Without a colon the whole
  // prompt is the back end and the verb stays empty, so the key is stored and no back end is
  // chosen.
  auto colon = prompt.find(':');
  std::string_view verb = colon == std::string_view::npos ? std::string_view() : prompt.substr(0, colon);
  std::string backend(colon == std::string_view::npos ? prompt : prompt.substr(colon + 1));
  std::string label = SearchBackendLabel(backend);
  if (label.empty()) label = backend;
  if (base::TrimSpace(key).empty()) return Err("No key entered; nothing was stored for " + label + ".");
  std::string kind = verb == kPromptUse ? std::string(kKindSearch) : verb == kPromptFetch ? std::string(kKindCrawl) : "";
  // The same lookup that SetWebBackendCredential makes, done before the save, so the notice names
  // the credential actually written. A null context passes here and is refused by that call.
  const std::string cred = ctx && ctx->config ? ctx->config->CredentialFor(backend) : backend;
  auto st = SetWebBackendCredential(ctx, backend, key, kind);
  if (!st) return Err("Could not store the key: " + st.error().message());
  std::string msg = fmt::format("Stored the {} key as credential \"{}\".", label, cred);
  if (kind == kKindSearch) msg += " Web search now uses " + label + ".";
  if (kind == kKindCrawl) msg += " Pages are now read through " + label + ".";
  CommandResult r = Ok(msg);
  r.Then(followups::OpenList{kind == kKindCrawl ? "fetch" : "search"});
  if (kind == kKindCrawl) {
    // A Firecrawl key for page reading: show at once whether it works.
    config::Config copy = *ctx->config;
    // The job owns its copy, taken after the key was stored: it checks the new key and does not
    // touch the running configuration from outside the chat's loop.
    r.Then(CommandJob{"Firecrawl credits", [copy](const base::Context& c) -> base::Result<std::string> {
                        std::string line = CheckFirecrawlCredits(copy, c);
                        // The check reports failure only through its wording, so this prefix must
                        // match the text CheckFirecrawlCredits returns; otherwise a failure would
                        // pass as a result.
                        if (line.starts_with("Firecrawl credits unavailable")) return base::Fail(line);
                        return line;
                      }});
  }
  return r;
}

// Names match exactly, in lower case. Callers in this file that may hold another name fall back to
// the name itself.
std::string SearchBackendLabel(std::string_view name) {
  if (name == "auto") return "auto";
  if (name == "searxng") return "SearXNG";
  if (name == "brave") return "Brave";
  if (name == "firecrawl") return "Firecrawl";
  if (name == "duckduckgo") return "DuckDuckGo";
  return {};
}

std::string SearchBackendHint(std::string_view name) {
  if (name == "auto") return "SearXNG first, then Brave when a key is set, then DuckDuckGo";
  if (name == "searxng") return "the local sidecar or the web_search_url server";
  if (name == "brave") return "Brave Search API, needs a key";
  if (name == "firecrawl") return "Firecrawl service, needs a key or a server";
  if (name == "duckduckgo") return "DuckDuckGo's HTML pages, no key";
  return {};
}

std::string FetchBackendSummary(const config::Config& cfg) {
  std::string s = "pages are read directly";
  if (cfg.FetchBackend() == config::kFirecrawlBackend) {
    s = "pages are read through Firecrawl";
    // Choosing Firecrawl is not enough: without a client this replaces the sentence, so the status
    // does not claim that pages go through it.
    if (!cfg.FirecrawlClient()) s = "Firecrawl is chosen but not set up (no key, no server)";
  }
  // The stored setting is examined, not the resolved back end, so "(automatic)" can follow any of
  // the sentences above.
  std::string_view stored = cfg.WebFetch;
  if (base::TrimSpace(stored).empty() || base::EqualFold(stored, "auto")) s += " (automatic)";
  return s;
}

std::string MaskSecret(std::string_view key) {
  // For short keys the two visible ends would give away nearly everything. A longer one such as
  // "abcdefghijkl" shows as "abc…ijkl".
  if (key.size() <= 8) return "(set, hidden)";
  return std::string(key.substr(0, 3)) + "…" + std::string(key.substr(key.size() - 4));
}

std::string DescribeWebBackends(const config::Config& cfg) {
  std::string out;
  const std::string search = cfg.SearchBackend();
  std::string label = SearchBackendLabel(search);
  if (label.empty()) label = search;
  std::string hint = SearchBackendHint(search);
  out += "Web search: " + label + (hint.empty() ? "" : " (" + hint + ")") + "\n";
  out += "Page reading: " + FetchBackendSummary(cfg) + "\n";
  for (std::string_view backend : {config::kFirecrawlBackend, config::kBraveBackend}) {
    // The key comes with the place it was found in; the source is shown as it is, the key only
    // masked.
    auto [key, source] = cfg.BackendKey(backend);
    std::string name = SearchBackendLabel(backend);
    if (!key.empty())
      out += fmt::format("{} key: {} (from {})\n", name, MaskSecret(key), source);
    else
      out += fmt::format("{} key: not set (/search key {})\n", name, backend);
  }
  if (cfg.Firecrawl && !cfg.Firecrawl->URL.empty())
    out += "Firecrawl server: " + base::StripTerminalControls(cfg.Firecrawl->URL) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string CheckFirecrawlCredits(const config::Config& cfg, const base::Context& parent) {
  auto client = cfg.FirecrawlClient();
  // Empty means nothing to report, which lets callers leave the credits line out.
  if (!client) return {};
  base::Context ctx = parent.WithTimeout(kCreditsTimeout);
  tools::WebClient web{client->BaseURL, client->APIKey, std::nullopt};
  auto credits = web.Credits(ctx);
  ctx.Cancel();
  if (!credits) return "Firecrawl credits unavailable: " + base::StripTerminalControls(credits.error().message());
  // A plan size of zero gives only the remainder, as "480 of 0 left" would make no sense.
  if (credits->Plan > 0)
    return fmt::format("Firecrawl credits: {} of {} left", FormatCredits(credits->Remaining),
                       FormatCredits(credits->Plan));
  return fmt::format("Firecrawl credits: {} left", FormatCredits(credits->Remaining));
}

std::string TestSearchBackend(const config::Config& cfg, std::string_view query_in, const base::Context& parent) {
  std::string query(base::TrimSpace(query_in));
  if (query.empty()) query = kDefaultTestQuery;
  tools::WebSearchOptions opt;
  opt.Backend = cfg.SearchBackend();
  opt.BraveKey = cfg.BackendKey(config::kBraveBackend).first;
  opt.SearxngURL = cfg.WebSearchURL;
  // Left unset when Firecrawl is not configured for searching, so the tool sees no client instead
  // of an empty one.
  if (auto fc = cfg.FirecrawlForSearch()) opt.Firecrawl = tools::WebClient{fc->BaseURL, fc->APIKey, std::nullopt};
  tools::WebSearchTool tool(std::move(opt));
  // The query is put into JSON and parsed like any tool arguments, so quotes in it need no
  // handling here.
  auto args = tools::ToolArgs::Parse(base::Json{{"query", query}, {"limit", kTestLimit}}.dump());
  if (!args) return "Test search failed: " + args.error().message();
  base::Context ctx = parent.WithTimeout(kTestTimeout);
  auto result = tool.Call(ctx, *args, tools::Caller{});
  ctx.Cancel();
  // Titles, snippets and error bodies come from outside servers.
  if (!result) return "Test search failed: " + base::StripTerminalControls(result.error().message());
  // A call can also succeed and carry an error as its text; this keeps that text from being shown
  // as search results.
  if (result->IsError) return "Test search got an error: " + base::StripTerminalControls(result->Text);
  std::string text = base::StripTerminalControls(result->Text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (cfg.SearchBackend() == config::kFirecrawlBackend) {
    // Uses parent, because ctx has already been cancelled; the check sets its own time limit.
    std::string credits = CheckFirecrawlCredits(cfg, parent);
    if (!credits.empty()) text += "\n\n" + credits;
  }
  return text;
}

}  // namespace pelkaris::commands
