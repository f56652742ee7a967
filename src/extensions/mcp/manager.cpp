/*
 * Keeps one client per configured server name, opened on first use and shared between callers, and
 * sends listings and calls through it. Call and ListTools get theirs from Client, which reuses a
 * live one or has Connect make it; if the request then fails, Failed decides whether that client
 * is dropped. mu_ guards the maps of entries, clients, failures and read-only marks, and is
 * released before connecting, sending a request or closing, since those can block. IsReadOnly
 * answers from marks that ListTools leaves behind, so it is false for a tool not yet listed.
 */
#include "extensions/mcp/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "extensions/mcp/http_client.h"
#include "extensions/mcp/stdio_client.h"

namespace pelkaris::extensions::mcp {

namespace {

std::string TransportShown(const config::McpServerConfig& e) { return e.Type.empty() ? "stdio" : e.Type; }

// For display only: arguments are joined without quoting, so the text can't be split back into
// words. Command "npx" with arguments "-y" and "srv" gives "npx -y srv". A URL wins over a command
// when an entry has both.
std::string Target(const config::McpServerConfig& e) {
  if (!e.URL.empty()) return e.URL;
  std::vector<std::string> words{e.Command};
  words.insert(words.end(), e.Args.begin(), e.Args.end());
  return std::string(base::TrimSpace(base::Join(words, " ")));
}

}  // namespace

McpManager::McpManager(std::string cwd, Connector connect) : cwd_(std::move(cwd)), connect_(std::move(connect)) {}

McpManager::~McpManager() { Close(); }

// Adds to the entries already held; servers not named in the map stay as they are. A named server
// loses its open client even if the new entry equals the old one, and the next use connects again.
void McpManager::MergeServers(const config::McpServerMap& entries) {
  if (entries.empty()) return;
  std::vector<std::shared_ptr<McpClient>> replaced;
  {
    std::lock_guard lk(mu_);
    for (const auto& [raw_name, entry] : entries) {
      std::string name(base::TrimSpace(raw_name));
      // No entry is ever stored under an empty name, which leaves "" free to mean every server in
      // ListTools.
      if (name.empty()) continue;
      entries_[name] = entry;
      if (auto it = clients_.find(name); it != clients_.end()) {
        replaced.push_back(std::move(it->second));
        clients_.erase(it);
      }
    }
  }
  // Closing a stdio client waits for its process; not under the lock.
  for (auto& c : replaced) c->Close();
}

std::vector<std::string> McpManager::ServerNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

// Connected means that a client is held; Alive is not asked here, so a stdio server whose process
// died still shows as connected until its next use.
std::vector<McpServerInfo> McpManager::Servers() const {
  std::lock_guard lk(mu_);
  std::vector<McpServerInfo> out;
  for (const auto& [name, entry] : entries_) {
    auto it = clients_.find(name);
    auto failed = failures_.find(name);
    out.push_back({name, TransportShown(entry), Target(entry), it != clients_.end() && it->second,
                   failed == failures_.end() ? std::string() : failed->second});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::string McpManager::Status() const {
  std::lock_guard lk(mu_);
  if (entries_.empty()) return "No MCP servers are configured.";
  std::string out = "MCP servers:\n";
  for (const auto& [name, entry] : entries_) {
    bool connected = clients_.count(name) > 0;
    auto failed = failures_.find(name);
    // A held client wins over a recorded failure, so an old reason is not shown for a server that
    // has since been connected.
    std::string state = connected                  ? std::string("connected")
                        : failed != failures_.end() ? "failed: " + failed->second
                                                    : std::string("not connected");
    out += fmt::format("{} ({}) {}\n", name, TransportShown(entry), state);
    if (!entry.Command.empty()) out += fmt::format("  · {}\n", entry.Command);
    if (!entry.URL.empty()) out += fmt::format("  · {}\n", entry.URL);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<std::unique_ptr<McpClient>> McpManager::Connect(const base::Context& ctx, const std::string& name,
                                                            const config::McpServerConfig& entry) {
  // A connector passed to the constructor takes over completely: the checks on type, url and
  // command below don't run for it.
  if (connect_) return connect_(ctx, name, entry);
  // Only this comparison ignores case and outer spaces; listings show the type as written. " HTTP"
  // connects over HTTP.
  std::string transport = base::ToLower(base::TrimSpace(entry.Type));
  if (transport.empty()) {
    // Without this check an entry holding just a url would fall through to stdio and fail with a
    // misleading complaint about a missing command.
    if (!base::TrimSpace(entry.URL).empty())
      return base::Fail(fmt::format("mcp server {}: an entry with a url must give its type (\"http\")", name),
                        base::codes::kInvalid);
    transport = "stdio";
  }
  if (transport == "http" || transport == "sse" || transport == "streamable-http") {
    auto c = McpHttpClient::Connect(ctx, entry);
    if (!c) return base::Fail(c.error().Wrap(fmt::format("mcp server {}", name)));
    return std::unique_ptr<McpClient>(std::move(*c));
  }
  if (transport == "stdio") {
    if (base::TrimSpace(entry.Command).empty())
      return base::Fail(fmt::format("mcp server {}: no command to start", name), base::codes::kInvalid);
    auto c = McpStdioClient::Start(ctx, cwd_, entry);
    if (!c) return base::Fail(c.error().Wrap(fmt::format("mcp server {}", name)));
    return std::unique_ptr<McpClient>(std::move(*c));
  }
  return base::Fail(fmt::format("mcp server {}: unsupported transport \"{}\"", name, transport),
                    base::codes::kInvalid);
}

// Returns a client for the name, connecting if none is alive. The lock is taken twice, before and
// after connecting, so whatever was read the first time may have changed by the second.
base::Result<std::shared_ptr<McpClient>> McpManager::Client(const base::Context& ctx, const std::string& name) {
  config::McpServerConfig entry;
  std::shared_ptr<McpClient> dead;
  {
    std::lock_guard lk(mu_);
    if (auto it = clients_.find(name); it != clients_.end()) {
      if (it->second->Alive()) return it->second;
      // Its process is gone: forget it so this use starts it again.
      dead = std::move(it->second);
      clients_.erase(it);
    }
    auto e = entries_.find(name);
    if (e == entries_.end())
      return base::Fail(fmt::format("mcp server {} is not configured", name), base::codes::kNotFound);
    // Copied because MergeServers may replace the entry while the connection is being made; the
    // copy is also what the second lock compares against.
    entry = e->second;
  }
  if (dead) dead->Close();
  // Runs unlocked, so a slow handshake doesn't hold up Status or calls to other servers. The price
  // is that two callers may connect to one server at the same time, which is settled below.
  auto connected = Connect(ctx, name, entry);
  if (!connected) {
    // When the caller's context has ended, the error may say nothing about the server, so it isn't
    // recorded as the server's failure.
    if (!ctx.Done()) {
      std::lock_guard lk(mu_);
      failures_[name] = connected.error().message();
    }
    return base::Fail(std::move(connected.error()));
  }
  std::unique_ptr<McpClient> fresh = std::move(*connected);
  fresh->SetServerName(name);
  std::shared_ptr<McpClient> stored(std::move(fresh));
  std::shared_ptr<McpClient> extra;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(name);
    if (it != clients_.end() && it->second->Alive()) {
      // Another caller connected first: keep theirs, so no second process
      // is left running.
      extra = std::move(stored);
      stored = it->second;
    } else if (entries_.count(name) && entries_.at(name) == entry) {
      // Recorded only while the entry is still the one connected from; otherwise a client of the
      // old configuration would serve later calls. This caller gets its client either way.
      clients_[name] = stored;
      failures_.erase(name);
    }
  }
  if (extra) extra->Close();
  return stored;
}

base::Result<std::vector<McpToolInfo>> McpManager::ListTools(const base::Context& ctx, const std::string& server) {
  std::vector<std::string> names = server.empty() ? ServerNames() : std::vector<std::string>{server};
  // Servers are visited at once: a cold start spawns and greets each, and the
  // slowest one, not the sum, should set the wait.
  struct Outcome {
    base::Result<std::vector<McpToolInfo>> tools;
  };
  // Sized before any thread starts and not resized afterwards: each visit writes only the element
  // of its own index, so the outcomes need no lock.
  std::vector<Outcome> outcomes(names.size(), Outcome{base::Fail("not visited")});
  auto visit = [&](size_t i) {
    auto client = Client(ctx, names[i]);
    if (!client) {
      outcomes[i].tools = base::Fail(client.error());
      return;
    }
    outcomes[i].tools = (*client)->ListTools(ctx);
    // The client goes along with the error so that Failed can tell whether it is still the current
    // one.
    if (!outcomes[i].tools) Failed(names[i], *client, outcomes[i].tools.error());
  };
  if (names.size() == 1) {
    visit(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) threads.emplace_back(visit, i);
    // All threads must end before the outcomes are read, and before the locals that visit captures
    // by reference go away.
    for (auto& t : threads) t.join();
  }

  std::vector<McpToolInfo> all;
  std::vector<std::string> failures;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!outcomes[i].tools) {
      failures.push_back(fmt::format("{}: {}", name, outcomes[i].tools.error().message()));
      // A server that failed is skipped before its read-only marks are touched, so those of its
      // last good listing remain.
      continue;
    }
    std::optional<config::McpToolFilter> filter;
    {
      std::lock_guard lk(mu_);
      // The filter is read after the visit and copied, so the filtering itself runs without the
      // lock.
      if (auto e = entries_.find(name); e != entries_.end()) filter = e->second.Tools;
    }
    std::vector<McpToolInfo> kept;
    for (auto& t : *outcomes[i].tools)
      if (McpToolFilterAllows(filter, t.Name)) kept.push_back(std::move(t));
    {
      std::lock_guard lk(mu_);
      // Old marks go first, so a tool that has stopped being read-only, or is now filtered out,
      // loses its mark.
      std::erase_if(read_only_, [&](const auto& p) { return p.first == name; });
      for (const auto& t : kept)
        if (t.ReadOnly) read_only_.emplace(name, t.Name);
    }
    for (auto& t : kept) all.push_back(std::move(t));
  }
  // One server's failure doesn't hide the tools of the others: with tools from "a" and an error
  // from "b", the result is a's tools. With no servers at all it is an empty list, not an error.
  if (all.empty() && !failures.empty()) return base::Fail(base::Join(failures, "; "));
  return all;
}

base::Result<std::vector<McpToolInfo>> McpManager::SearchTools(const base::Context& ctx, std::string_view query) {
  PK_ASSIGN(auto tools, ListTools(ctx, ""));
  std::string q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return tools;
  std::vector<McpToolInfo> out;
  for (auto& t : tools)
    if (base::ToLower(t.FullName + " " + t.Description + " " + t.Name).find(q) != std::string::npos)
      out.push_back(std::move(t));
  return out;
}

// Cleans up server and tool names the same way as Call, so both forms of a name lead to the same
// mark.
bool McpManager::IsReadOnly(std::string_view server, std::string_view tool) const {
  std::string s(base::TrimSpace(server));
  std::string t = SplitMcpToolName(s, tool);
  std::lock_guard lk(mu_);
  return read_only_.count({s, t}) > 0;
}

base::Result<ShapedCall> McpManager::Call(const base::Context& ctx, std::string_view server, std::string_view tool,
                                          const base::Json& arguments) {
  std::string s(base::TrimSpace(server));
  std::string t = SplitMcpToolName(s, tool);
  {
    std::lock_guard lk(mu_);
    // Checked before connecting, so a refused tool doesn't start its server. An unknown server
    // passes here and is reported by Client.
    if (auto e = entries_.find(s); e != entries_.end() && !McpToolFilterAllows(e->second.Tools, t))
      return base::Fail(fmt::format("mcp server {}: tool {} is not allowed by the server's tool filter", s, t),
                        base::codes::kPermission);
  }
  PK_ASSIGN(auto client, Client(ctx, s));
  auto called = client->CallTool(ctx, t, arguments);
  if (!called) Failed(s, client, called.error());
  return called;
}

void McpManager::Failed(const std::string& name, const std::shared_ptr<McpClient>& client, const base::Error& error) {
  // The server answered (an error of its own): the connection is sound. A
  // call cancelled by the user says nothing about the server either.
  if (error.Is("mcp_server_error") || error.Is(base::codes::kCancelled)) return;
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    // The client is compared, not just the name: another caller may already have dropped this one
    // and connected anew, and that fresh connection must survive a late failure of the old one.
    if (auto it = clients_.find(name); it != clients_.end() && it->second == client) {
      clients_.erase(it);
      dropped = true;
    }
    failures_[name] = error.message();
  }
  // Closing waits for a stdio process; not under the lock.
  if (dropped) client->Close();
}

base::Result<size_t> McpManager::Reconnect(const base::Context& ctx, const std::string& server) {
  std::shared_ptr<McpClient> old;
  {
    std::lock_guard lk(mu_);
    if (!entries_.count(server))
      return base::Fail(fmt::format("mcp server {} is not configured", server), base::codes::kNotFound);
    if (auto it = clients_.find(server); it != clients_.end()) {
      old = std::move(it->second);
      clients_.erase(it);
    }
  }
  if (old) old->Close();
  // Listing is what connects again, through Client. The count is taken after the tool filter.
  PK_ASSIGN(auto tools, ListTools(ctx, server));
  return tools.size();
}

// Entries are kept, so a later use connects again. A second Close finds no clients and does
// nothing, which lets the destructor call it after an explicit one.
void McpManager::Close() {
  std::map<std::string, std::shared_ptr<McpClient>> clients;
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
  for (auto& [name, c] : clients)
    if (c) c->Close();
}

}  // namespace pelkaris::extensions::mcp
