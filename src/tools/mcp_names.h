#pragma once
// Model-facing names of MCP server tools. The permission rules, hooks and
// the MCP client all read a tool name through these, so "files/read",
// "mcp__files__read" and "read" on server "files" are one tool to every one
// of them.
#include <string>
#include <string_view>

namespace pelkaris::tools {

// "mcp__" + server + "__" + tool, both trimmed; "mcp" when either is empty.
std::string QualifyMcpToolName(std::string_view server, std::string_view tool);
// The tool part of a model-facing or "server/tool" name, relative to server
// (a model-facing name of that server is cut after the server's own name,
// so server names holding "__" keep their tools' names whole).
std::string SplitMcpToolName(std::string_view server, std::string_view name);

}  // namespace pelkaris::tools
