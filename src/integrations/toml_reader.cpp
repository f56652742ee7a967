/*
 * Reads the MCP servers out of a TOML file into the program's own map. ReadCodexServers returns
 * nullopt when the file cannot be used and an empty map when it parses but lists no usable server.
 */
#include "integrations/toml_reader.h"

// One translation unit of the parser, compiled in: no shared library to
// load at every start, and parse errors as values rather than exceptions.
#define TOML_HEADER_ONLY 1
// Must be set before the include below; it makes toml::parse return a result to test instead of
// throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "integrations/import_files.h"

namespace pelkaris::integrations {

namespace {

// A missing key and a value of another type both give nullopt; a number is not turned into text.
std::optional<std::string> StringOf(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  if (auto s = n->value<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<config::McpServerMap> ReadCodexServers(const std::string& path) {
  bool truncated = false;
  auto text = base::ReadRegularFileLimited(path, kMaxImportFile, &truncated);
  // A file cut at the size limit is rejected, since its first part could parse and silently lack
  // servers.
  if (!text || truncated) return std::nullopt;
  toml::parse_result parsed = toml::parse(*text, path);
  if (!parsed) {
    const auto& err = parsed.error();
    base::LogInfo("import: {} is not TOML (line {}, column {}: {})", path, err.source().begin.line,
                  err.source().begin.column, base::StripTerminalControls(err.description()));
    return std::nullopt;
  }
  config::McpServerMap servers;
  const toml::table* all = parsed.table()["mcp_servers"].as_table();
  if (all == nullptr) return servers;
  for (const auto& [key, node] : *all) {
    const toml::table* t = node.as_table();
    if (t == nullptr) continue;
    config::McpServerConfig s;
    if (auto c = StringOf(t->get("command"))) s.Command = *c;
    // Elements that are not strings are left out: ["-y", 3, "pkg"] gives "-y" and "pkg".
    if (const toml::array* args = t->get_as<toml::array>("args"))
      for (const auto& a : *args)
        if (auto v = a.value<std::string>()) s.Args.push_back(*v);
    if (const toml::table* env = t->get_as<toml::table>("env"))
      for (const auto& [name, value] : *env)
        if (auto v = value.value<std::string>()) s.Env[std::string(name.str())] = *v;
    if (auto u = StringOf(t->get("url"))) {
      s.URL = *u;
      s.Type = "http";
    }
    // An entry needs a command or a URL that is not blank; others are skipped without failing the
    // import.
    if (base::TrimSpace(s.Command).empty() && base::TrimSpace(s.URL).empty()) continue;
    servers[std::string(key.str())] = std::move(s);
  }
  return servers;
}

}  // namespace pelkaris::integrations
