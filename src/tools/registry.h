#pragma once
// The tools of one agent by name and in registration order. Some tools are
// deferred: registered and callable, but not offered to the model until it
// names them in a load_tools call (the names take effect through the
// session history, so the registry itself keeps no "loaded" state).
//
// No lock: a registry is filled by one task before use and only read after.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/tool.h"

namespace pelkaris::tools {

inline constexpr std::string_view kLoadToolsName = "load_tools";

// Tools deferred in every built-in registry, in this order.
const std::vector<std::string>& RareToolNames();

// The one former tool name Get still answers to, and its current name.
struct ToolAlias {
  std::string_view from;
  std::string_view to;
};
const ToolAlias& ToolAliasEntry();

class ToolRegistry {
 public:
  ToolRegistry() = default;
  // Not copyable or movable: a load_tools tool points at its registry.
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Stores the tool under its name; a re-registered name keeps its first
  // position and takes the new object. A null tool is ignored.
  void Register(std::shared_ptr<Tool> tool);
  // Exact name, else the alias; nullptr when neither is registered.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // One spec per registered tool, deferred ones included, in order.
  std::vector<ToolSpec> Specs() const;
  // Marks registered names as deferred; unknown names are ignored.
  void Defer(const std::vector<std::string>& names);
  void Defer(std::string_view name) { Defer(std::vector<std::string>{std::string(name)}); }
  bool IsDeferred(std::string_view name) const;
  // Deferred names in registration order.
  std::vector<std::string> Deferred() const;
  // Specs without the deferred tools that are not in loaded.
  std::vector<ToolSpec> ActiveSpecs(const std::set<std::string>& loaded) const;
  std::vector<std::string> Names() const;
  size_t size() const { return order_.size(); }
  // A new registry sharing the same tool objects minus the given names
  // (trimmed; blanks ignored), deferred marks kept, with its own load_tools.
  std::unique_ptr<ToolRegistry> Without(const std::vector<std::string>& names) const;
  // Header with the tool count, then "name: description" per tool.
  std::string FormatCatalog() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
  std::vector<std::string> order_;
  std::unordered_set<std::string> deferred_;
};

// Without for a possibly absent registry (absent gives absent).
std::unique_ptr<ToolRegistry> RegistryWithout(const ToolRegistry* reg, const std::vector<std::string>& names);

// Names requested by any number of load_tools argument texts; texts that
// do not decode are skipped; names are trimmed.
std::set<std::string> DecodeNamesArg(const std::vector<std::string>& arg_texts);

// Defers the rare tools that are registered, then registers load_tools when
// anything is deferred.
void DeferRarelyUsedTools(ToolRegistry& reg);

// First sentence on one line, at most limit characters (ending in "…" when cut).
std::string OneLineSummary(std::string_view text, size_t limit);

// load_tools: lets the model bring deferred tools into its offered set.
class LoadToolsTool : public Tool {
 public:
  explicit LoadToolsTool(const ToolRegistry* reg) : reg_(reg) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return std::string(kLoadToolsName); }
  base::Json Parameters() const override;

 private:
  const ToolRegistry* reg_;
};

}  // namespace pelkaris::tools
