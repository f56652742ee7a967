#pragma once
// The MCP server tables of the codex tool's TOML configuration, read with a
// small line reader rather than a TOML parser: only tables named
// `mcp_servers.NAME` (and their `.env` sub-tables) are looked at, and of
// those only `command`, `args`, `env` and `url`; everything else in the file
// is passed over. Values are single-line strings, arrays of strings and
// inline tables of strings. Deliberate differences from TOML: multi-line
// arrays and strings are not read (such an `args` comes back empty), and a
// malformed value is taken as its trimmed text instead of failing the file.
// Nothing here reports an error.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace pelkaris::integrations {

// The servers-table prefix the reader looks for.
inline constexpr std::string_view kCodexServersPrefix = "mcp_servers.";
// Longest line read, line end included; a longer one ends the reading.
inline constexpr size_t kMaxTomlLine = 64 * 1024;

// The servers of the file, by name; only servers with a command or a url are
// kept. nullopt when the file cannot be opened (or is no regular file).
std::optional<config::McpServerMap> ReadCodexServers(const std::string& path);

// A double-quoted literal decoded (backslash escapes: a b f n r t v \ ",
// \xHH, \ooo, \uXXXX, \UXXXXXXXX), a single-quoted one taken as written;
// anything else, a literal that does not decode included, comes back
// trimmed and unchanged.
std::string ParseTOMLString(std::string_view value);
// A key or table name: trimmed, then ParseTOMLString.
std::string ParseTOMLKey(std::string_view key);
// ["a", 'b'] -> {"a", "b"}; empty parts are dropped.
std::vector<std::string> ParseTOMLArray(std::string_view value);
// { A = "1", B = '2' } -> {A: 1, B: 2}; a later key wins, parts without "=" drop.
std::map<std::string, std::string> ParseTOMLInlineTable(std::string_view value);
// The text cut at commas outside quotes; the last part is always there, so
// "" gives {""} and "a," gives {"a", ""}.
std::vector<std::string> SplitTopLevel(std::string_view text);

}  // namespace pelkaris::integrations
