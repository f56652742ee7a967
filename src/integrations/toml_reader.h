#pragma once
// The MCP servers of the codex tool's TOML configuration (`mcp_servers.NAME`
// tables, written as headers, inline or dotted), read with a TOML 1.0
// parser: of each server `command`, `args`, `env` and `url`, as that tool
// reads them; everything else in the file is passed over. A file that is not
// TOML gives nothing (the parser's reason is logged), never part of what it
// holds: a line inside a multi-line string is text, not a key.
#include <optional>
#include <string>

#include "config/config.h"

namespace pelkaris::integrations {

// The servers of the file, by name; only servers with a command or a url are
// kept, and an entry with a url is of type "http". nullopt when the file
// cannot be opened (or is no regular file, or is larger than an import
// reads) or is not TOML.
std::optional<config::McpServerMap> ReadCodexServers(const std::string& path);

}  // namespace pelkaris::integrations
