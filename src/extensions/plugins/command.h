#pragma once
// `pelkaris plugin …`: list, install, search, marketplaces, remove, enable
// and disable, from the shell. Exit codes: 0 done (and the usage text), 1 a
// sub-command failed (one line on standard error), 2 an unknown sub-command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/plugins/contents.h"
#include "extensions/plugins/store.h"

namespace pelkaris::extensions::plugins {

// The arguments after "plugin"; the store is the plugins folder of the home.
int PluginCommand(const std::vector<std::string>& args, int out_fd, int err_fd);

struct PluginCommandEnv {
  std::optional<PluginManager> Manager;  // default: the home's plugins folder
  int InFd = 0;                          // where the install confirmation is read
  std::optional<bool> Interactive;       // default: whether InFd is a terminal
};
int PluginCommand(const std::vector<std::string>& args, int out_fd, int err_fd, const PluginCommandEnv& env);

// "2 skills, 1 agent, 1 MCP server"; a fixed text when there is nothing.
std::string FormatPluginComponentCounts(const PluginContents& c);
// Name, version and author, description, counts and lists, and what the
// plugin would run or connect to.
std::string FormatPluginDetails(const InstalledPlugin& p, const PluginContents& c);
// Name matches first, then matches anywhere in the text; input order kept.
std::vector<CatalogPlugin> SearchCatalog(const std::vector<CatalogPlugin>& plugins, std::string_view query);
// White space collapsed; more than n code points become n-1 and "…".
std::string TruncateText(std::string_view text, size_t n);

}  // namespace pelkaris::extensions::plugins
