/*
 * Keeps the tools of a session by name and decides which of them are offered. tools_ maps names to
 * shared tools, order_ holds the registration order that listings follow, and deferred_ marks
 * tools held back. ActiveSpecs leaves out deferred tools unless the caller's set of loaded names
 * has them; DecodeNamesArg builds such a set from argument texts. LoadToolsTool checks names and
 * reports, but changes nothing in the registry. It works through a raw pointer, so the registry
 * must outlive it.
 */
#include "tools/registry.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::tools {

// Names that a registry does not have do no harm here, because Defer skips them.
const std::vector<std::string>& RareToolNames() {
  static const std::vector<std::string> names = {"team",          "send_message",  "list_agents", "monitor",
                                                 "lsp",           "enter_worktree", "exit_worktree"};
  return names;
}

const ToolAlias& ToolAliasEntry() {
  // The file-writing tool was first offered as "create_file".
  static const ToolAlias alias{"create_file", "write_file"};
  return alias;
}

void ToolRegistry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  // A second tool of the same name replaces the first but keeps its place, so order_ holds no
  // duplicates. The name was copied before the move because order_ needs it afterwards.
  auto [it, inserted] = tools_.insert_or_assign(name, std::move(tool));
  if (inserted) order_.push_back(name);
}

// A tool registered under the old name itself wins; the alias is tried after that, and works if
// its target is registered. Listings do not show the alias.
std::shared_ptr<Tool> ToolRegistry::Get(std::string_view name) const {
  if (auto it = tools_.find(std::string(name)); it != tools_.end()) return it->second;
  const ToolAlias& a = ToolAliasEntry();
  if (name == a.from) {
    if (auto it = tools_.find(std::string(a.to)); it != tools_.end()) return it->second;
  }
  return nullptr;
}

// The result runs parallel to order_, one entry per name; ActiveSpecs depends on that.
std::vector<ToolSpec> ToolRegistry::Specs() const {
  std::vector<ToolSpec> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) {
    const auto& t = tools_.at(name);
    ToolSpec s;
    s.Name = t->Name();
    s.Description = t->Description();
    s.Parameters = t->Parameters();
    out.push_back(std::move(s));
  }
  return out;
}

// Tools must be registered first: a name unknown at this moment is dropped and not remembered for
// later.
void ToolRegistry::Defer(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (tools_.contains(n)) deferred_.insert(n);
  }
}

bool ToolRegistry::IsDeferred(std::string_view name) const { return deferred_.contains(std::string(name)); }

std::vector<std::string> ToolRegistry::Deferred() const {
  std::vector<std::string> out;
  // Walks order_ rather than the set, so the list comes out in registration order.
  for (const std::string& n : order_)
    if (deferred_.contains(n)) out.push_back(n);
  return out;
}

std::vector<ToolSpec> ToolRegistry::ActiveSpecs(const std::set<std::string>& loaded) const {
  std::vector<ToolSpec> all = Specs();
  std::vector<ToolSpec> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Index i means the same tool in both lists, see Specs.
    const std::string& n = order_[i];
    if (deferred_.contains(n) && !loaded.contains(n)) continue;
    out.push_back(std::move(all[i]));
  }
  return out;
}

std::vector<std::string> ToolRegistry::Names() const { return order_; }

// Builds a new registry that shares the tool objects and leaves this one unchanged. Order and
// deferred marks carry over for the tools that stay.
std::unique_ptr<ToolRegistry> ToolRegistry::Without(const std::vector<std::string>& names) const {
  std::unordered_set<std::string> drop;
  for (const std::string& n : names) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty()) drop.insert(std::string(t));
  }
  auto copy = std::make_unique<ToolRegistry>();
  for (const std::string& n : order_) {
    if (drop.contains(n)) continue;
    auto it = tools_.find(n);
    if (it == tools_.end()) continue;
    copy->Register(it->second);
    if (deferred_.contains(n)) copy->deferred_.insert(n);
  }
  // The shared load tool still points at the old registry, so it would list dropped tools and
  // dangle once that registry is gone. Assigning in the map keeps its place in the order, and the
  // address stays valid when the unique_ptr is handed on.
  if (copy->tools_.contains(std::string(kLoadToolsName)))
    copy->tools_[std::string(kLoadToolsName)] = std::make_shared<LoadToolsTool>(copy.get());
  return copy;
}

std::unique_ptr<ToolRegistry> RegistryWithout(const ToolRegistry* reg, const std::vector<std::string>& names) {
  if (!reg) return nullptr;
  return reg->Without(names);
}

std::string ToolRegistry::FormatCatalog() const {
  if (order_.empty()) return "No tools are registered.";
  std::string out = "Tools (" + std::to_string(order_.size()) + "):\n";
  for (const std::string& n : order_) {
    std::string desc(base::TrimSpace(tools_.at(n)->Description()));
    // The ellipsis takes three bytes in UTF-8, so 97 plus 3 stays within the 100.
    if (desc.size() > 100) desc = std::string(base::utf8::CutAt(desc, 97)) + "…";
    out += "- " + n + ": " + desc + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::set<std::string> DecodeNamesArg(const std::vector<std::string>& arg_texts) {
  std::set<std::string> out;
  for (const std::string& text : arg_texts) {
    std::vector<std::string> names;
    // A text that does not decode is skipped, and the names from the others still count.
    if (!DecodeArgs(text, {{"names", &names}})) continue;
    for (const std::string& n : names) out.insert(std::string(base::TrimSpace(n)));
  }
  return out;
}

void DeferRarelyUsedTools(ToolRegistry& reg) {
  reg.Defer(RareToolNames());
  // The load tool is added only when something was deferred, so call this after the rare tools are
  // registered.
  if (!reg.Deferred().empty()) reg.Register(std::make_shared<LoadToolsTool>(&reg));
}

std::string OneLineSummary(std::string_view text, size_t limit) {
  std::string s = base::ReplaceAll(text, "\n", " ");
  s = std::string(base::TrimSpace(s));
  // Keeps the first sentence with its full stop. Newlines were turned into spaces before, so a
  // sentence that ends at a line break is found too.
  if (size_t p = s.find(". "); p != std::string::npos) s.resize(p + 1);
  if (base::utf8::RuneCount(s) > limit) {
    // Leaves room for the ellipsis: "abcdef" with limit 4 becomes "abc…". The test for zero keeps
    // the unsigned subtraction from wrapping.
    s = std::string(base::utf8::TruncateRunes(s, limit > 0 ? limit - 1 : 0)) + "…";
  }
  return s;
}

// Built anew on each call, so it follows the registry's current deferred list.
std::string LoadToolsTool::Description() const {
  std::string out =
      "Load tools that are available but not offered yet. After loading, the named tools can be called from the "
      "next step on. Loadable tools:\n";
  if (reg_) {
    for (const std::string& n : reg_->Deferred()) {
      auto t = reg_->Get(n);
      if (!t) continue;
      out += "- " + n + ": " + OneLineSummary(t->Description(), 110) + "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Json LoadToolsTool::Parameters() const {
  base::Json props = base::Json::object();
  props["names"] = StringArrayParam("Names of the tools to load.");
  return ObjectSchema(std::move(props), {"names"});
}

base::Result<ToolResult> LoadToolsTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  std::vector<std::string> names;
  PK_TRY(args.Decode({{"names", &names}}));
  std::vector<std::string> loaded, unknown;
  for (const std::string& raw : names) {
    std::string n(base::TrimSpace(raw));
    if (reg_ && reg_->IsDeferred(n)) {
      loaded.push_back(n);
    } else if (n.empty()) {
      continue;
    } else if (reg_ && reg_->Get(n)) {
      // A tool that is already on offer counts as loaded, so asking for it again is no error.
      loaded.push_back(n);
    } else {
      unknown.push_back(n);
    }
  }
  // One unknown name fails the whole call, even if others were valid; the reply lists what can be
  // loaded.
  if (!unknown.empty()) {
    std::vector<std::string> deferred = reg_ ? reg_->Deferred() : std::vector<std::string>{};
    std::string avail = deferred.empty() ? "(none)" : base::Join(deferred, ", ");
    return ToolResult::Error("Unknown tool name(s): " + base::Join(unknown, ", ") +
                             ". Tools that can be loaded: " + avail);
  }
  // Reached with an empty list or with nothing but blank names, which the loop skips.
  if (loaded.empty()) return ToolResult::Error("Give at least one tool name in \"names\".");
  return ToolResult::Ok("Loaded " + base::Join(loaded, ", ") + ". They can be called from the next step on.");
}

}  // namespace pelkaris::tools
