#include "extensions/agents/memory.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"
#include "tools/memory.h"

namespace pelkaris::extensions::agents {

namespace fs = std::filesystem;

base::Result<AgentMemory> OpenAgentMemory(const AgentDefinition& def, std::string_view program_home,
                                          std::string_view project_root) {
  AgentMemory out;
  if (def.Memory.empty()) return out;
  std::string dir = AgentMemoryDir(def.Memory, program_home, project_root, def.Name);
  if (dir.empty()) return base::Fail(fmt::format("agent \"{}\": its name cannot name a memory folder", def.Name));
  fs::path base_dir(std::string(def.Memory == "user" ? program_home : project_root));
  auto failed = [&](std::string_view why) {
    return base::Fail(fmt::format("agent \"{}\" memory {}: {}", def.Name, dir, why), base::codes::kPermission);
  };
  // Checked before anything is created: a link on the way (a project's
  // ".pelkaris" pointing elsewhere) must not make us write outside it.
  fs::path cur = base_dir;
  for (const auto& part : fs::path(dir).lexically_relative(base_dir)) {
    cur /= part;
    std::error_code ec;
    auto st = fs::symlink_status(cur, ec);
    if (ec || !fs::exists(st)) break;
    if (fs::is_symlink(st)) return failed(cur.string() + " is a link");
    if (!fs::is_directory(st)) return failed(cur.string() + " is not a folder");
  }
  if (auto st = tools::EnsureMemoryIndexFile(dir); !st) return base::Fail(st.error().Wrap("agent memory"));
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(fs::path(dir) / tools::kMemoryIndexName, ec)))
    return failed("its index is a link");
  out.Dir = dir;
  out.Index = tools::ReadMemoryIndex(dir);
  return out;
}

std::string AgentMemoryText(std::string_view agent_name, const AgentMemory& memory) {
  if (memory.Dir.empty()) return {};
  std::string text = fmt::format(
      "As the agent \"{}\" you keep lasting notes in {} (its index is {}/{}; keep the index short and "
      "update it when you learn something worth keeping).",
      base::utf8::Sanitize(agent_name), memory.Dir, memory.Dir, tools::kMemoryIndexName);
  std::string index(base::TrimSpace(memory.Index));
  if (!index.empty()) text += "\nThe index now:\n" + base::utf8::Sanitize(index);
  return text;
}

}  // namespace pelkaris::extensions::agents
