/*
 * Turns raw settings into the values the program acts on, by laying defaults and environment
 * variables over the stored fields. The web accessors build on one another: FetchBackend can
 * follow SearchBackend, BackendKey tries a configured credential before the environment, and a
 * Firecrawl client comes out only where that back end is the one in use. McpServers joins server
 * entries with the credentials they name. Results are worked out anew on each call and nothing is
 * written back to the Config.
 */
#include "config/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <map>

#include "base/env.h"
#include "base/strings.h"
#include "config/models.h"

namespace pelkaris::config {

namespace {

// These prefixes open the second half of BackendKey's result, which tells where the key came from:
// a bearer token under the name "work" reports "credential work".
constexpr std::string_view kCredentialSource = "credential ";
constexpr std::string_view kCredentialValueSource = "credential value ";

}  // namespace

int64_t EnvCountSetting() {
  std::string v(base::TrimSpace(base::Getenv(kMaxSubagentDepthEnv)));
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot read, so the pointer test is what rejects
  // "3x". A number too large for int64_t sets ec, and zero or a negative number fails the last
  // test; each of these gives 2.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0) return 2;
  return n;
}

std::string NormalizeCrossSessionInbound(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "hold" || v == "refuse") return v;
  return "accept";
}

bool ToggleSet::Shows(std::string_view segment) const {
  return std::find(Hide.begin(), Hide.end(), segment) == Hide.end();
}

ToggleSet ToggleSet::Toggle(std::string_view segment) const {
  ToggleSet out{Hide, Command};
  // The count erased tells which way to go: a hidden segment is removed, duplicates included, and
  // so shows again, while a count of 0 means it was showing and is now hidden. The work is done on
  // a copy, so the original set stays as it was.
  size_t removed = std::erase(out.Hide, std::string(segment));
  if (removed == 0) out.Hide.push_back(std::string(segment));
  return out;
}

AttributionSettings CollectAttributionLines(const std::optional<AttributionSettings>& settings) {
  AttributionSettings out{std::string(kDefaultCommitAttribution), std::string(kDefaultPRAttribution)};
  if (settings) {
    // Presence decides, not content: an empty string that was given replaces the built-in line,
    // and only an absent member keeps it.
    if (settings->Commit) out.Commit = *settings->Commit;
    if (settings->PR) out.PR = *settings->PR;
  }
  return out;
}

const std::vector<std::string_view>& BackendEnvVars(std::string_view backend) {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {kBraveBackend, {"BRAVE_API_KEY", "BRAVE_SEARCH_API_KEY"}},
      {kFirecrawlBackend, {kFirecrawlKeyEnv}},
  };
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<std::string_view> none;
  auto it = table.find(backend);
  return it == table.end() ? none : it->second;
}

bool Config::AutoMemoryOn() const {
  std::string v(base::TrimSpace(base::Getenv(kDisableAutoMemoryEnv)));
  // The variable can only switch memory off. Any other value, such as "0", leaves the decision to
  // the setting, which counts as on when absent.
  if (v == "1" || base::EqualFold(v, "true") || base::EqualFold(v, "yes")) return false;
  return AutoMemoryEnabled.value_or(true);
}

bool Config::CompletionReviewOn() const { return CompletionReview.value_or(true); }

std::pair<std::string, std::string> Config::AttributionLines() const {
  auto lines = CollectAttributionLines(Attribution);
  return {*lines.Commit, *lines.PR};
}

std::string Config::SearchBackend() const {
  std::string v = base::ToLower(base::TrimSpace(WebSearch));
  return v.empty() ? "auto" : v;
}

std::string Config::FetchBackend() const {
  std::string v = base::ToLower(base::TrimSpace(WebFetch));
  if (v == "direct") return v;
  if (v == kFirecrawlBackend) return v;
  // Any other text, empty included, follows the search back end: Firecrawl for search means
  // Firecrawl for fetching, and everything else means "direct".
  return SearchBackend() == kFirecrawlBackend ? std::string(kFirecrawlBackend) : "direct";
}

std::string Config::CredentialFor(std::string_view backend) const {
  if (backend == kFirecrawlBackend && Firecrawl && !Firecrawl->Credential.empty()) return Firecrawl->Credential;
  if (backend == kBraveBackend && Brave && !Brave->Credential.empty()) return Brave->Credential;
  return std::string(backend);
}

std::pair<std::string, std::string> Config::BackendKey(std::string_view backend) const {
  std::string name = CredentialFor(backend);
  if (auto it = Credentials.find(name); it != Credentials.end()) {
    if (auto [token, ok] = BearerToken(it->second); ok) return {token, std::string(kCredentialSource) + name};
    auto values = CredentialSecretValues(it->second);
    // Without a bearer token, a credential serves only if it holds exactly one secret, since with
    // two there is no telling which is the key. Otherwise the environment variables are tried in
    // table order.
    if (values.size() == 1) return {values.front(), std::string(kCredentialValueSource) + name};
  }
  for (auto var : BackendEnvVars(backend)) {
    std::string v(base::TrimSpace(base::Getenv(var)));
    if (!v.empty()) return {v, std::string(var)};
  }
  return {"", ""};
}

std::pair<std::string, std::string> Config::FirecrawlKey() const { return BackendKey(kFirecrawlBackend); }

std::optional<WebClient> Config::FirecrawlClient() const {
  std::string key = FirecrawlKey().first;
  std::string url = Firecrawl ? std::string(base::TrimSpace(Firecrawl->URL)) : std::string();
  // Either half is enough for a client: a URL without a key still gives one, with the key left
  // empty.
  if (key.empty() && url.empty()) return std::nullopt;
  return WebClient{url, key};
}

std::optional<WebClient> Config::FirecrawlForSearch() const {
  if (SearchBackend() != kFirecrawlBackend) return std::nullopt;
  return FirecrawlClient();
}

std::optional<WebClient> Config::FirecrawlForFetch() const {
  if (FetchBackend() != kFirecrawlBackend) return std::nullopt;
  return FirecrawlClient();
}

base::Result<McpServerMap> Config::McpServers() const {
  McpServerMap out;
  for (const auto& [name, entry] : McpServerEntries) {
    // Credential headers are merged into a copy, so the secrets do not end up in the stored
    // McpServerEntries.
    McpServerConfig copy = entry;
    if (!copy.Credential.empty()) {
      auto c = Credentials.find(copy.Credential);
      // One entry naming an unknown credential fails the whole call; no partial map is returned.
      if (c == Credentials.end())
        return base::Fail(fmt::format("MCP server \"{}\" uses credential \"{}\", which is not configured", name,
                                      copy.Credential),
                          base::codes::kNotFound);
      auto headers = CredentialHeaderMap(c->second);
      if (!headers)
        return std::unexpected(std::move(headers.error())
                                   .Wrap(fmt::format("MCP server \"{}\" credential \"{}\"", name, copy.Credential)));
      for (auto& [h, v] : *headers) copy.Headers.emplace(h, std::move(v));  // the entry's own headers win
    }
    out[name] = std::move(copy);
  }
  return out;
}

Config DefaultConfig() {
  Config c;
  c.DefaultModel = "auto";
  c.Auto.OptimizeFor = std::string(optimize_modes::kBalance);
  c.Stream = true;
  c.ApprovalMode = ApprovalMode::kAsk;
  c.WorkMode = WorkMode::kAgent;
  c.MaxTurns = kDefaultMaxTurns;
  c.WebSearch = "auto";
  c.WebSearchURL = std::string(kDefaultWebSearchURL);
  c.AutoCompact = true;
  c.ContextLimitTokens = kDefaultContextLimit;
  c.AutoCompactAt = kDefaultAutoCompactAt;
  return c;
}

Config EmptyConfig() {
  Config c;
  c.Stream = false;
  c.AutoCompact = false;
  return c;
}

}  // namespace pelkaris::config
