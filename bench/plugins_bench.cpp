// Every start reads the enabled plugins and merges what they contribute:
//   plugins_bench --benchmark_filter=Collect   (20 enabled plugins; budget 5 ms)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "extensions/plugins/contents.h"

namespace {

using namespace pelkaris;
namespace fs = std::filesystem;
namespace plugins = pelkaris::extensions::plugins;
using base::Json;

// A store of 20 enabled plugins, each with a skill, an agent, a command, a
// hook and an MCP server.
struct Store {
  fs::path root;
  Store() {
    // An empty directory of its own, so the benchmark does not touch the plugins installed for the
    // user.
    root = *base::MakeTempDir("pelkaris-plugins-bench");
    Json state = Json::object();
    for (int i = 0; i < 20; ++i) {
      std::string name = "plugin-" + std::to_string(i);
      fs::path d = root / name;
      fs::create_directories(d / ".pelkaris-plugin");
      fs::create_directories(d / "skills/s" / name);
      fs::create_directories(d / "agents");
      fs::create_directories(d / "commands");
      fs::create_directories(d / "hooks");
      // These streams are temporaries, so each file is flushed and closed by the end of its own
      // statement.
      std::ofstream(d / ".pelkaris-plugin/plugin.json") << Json{{"name", name}, {"version", "1.0"}}.dump();
      std::ofstream(d / "skills/s" / name / "SKILL.md") << "---\nname: x\ndescription: d\n---\n";
      std::ofstream(d / "agents/a.md") << "---\nname: a" << i << "\ndescription: d\n---\nPrompt\n";
      std::ofstream(d / "commands/c.md") << "Do it\n";
      std::ofstream(d / "hooks/hooks.json")
          << R"({"hooks":{"PreToolUse":[{"matcher":"shell","hooks":[{"type":"command","command":"${PELKARIS_PLUGIN_ROOT}/check"}]}]}})";
      // The server name carries the index, s0 to s19. With one shared name the merged map would
      // hold fewer than the 20 servers that Collect checks for.
      std::ofstream(d / ".mcp.json") << R"({"mcpServers":{"s)" << i << R"(":{"type":"stdio","command":"${PELKARIS_PLUGIN_ROOT}/srv"}}})";
      state[name] = Json{{"source", name}, {"enabled", true}, {"installed", "2026-01-01T00:00:00.000000+00:00"}};
    }
    // Written after the loop, when state holds the entries of all 20 plugins.
    std::ofstream(root / "installed.json") << state.dump(2);
  }
  ~Store() {
    // The error code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and shared after that, so repeated runs of Collect reuse the same files.
Store& Fixture() {
  static Store s;
  return s;
}

void Collect(benchmark::State& state) {
  Store& s = Fixture();
  // Both start empty, so the merged servers counted below come from the plugins alone.
  config::HookMap hooks;
  config::McpServerMap servers;
  for (auto _ : state) {
    // A new manager per iteration, so no state held in the object carries over from the last one.
    auto enabled = plugins::PluginManager(s.root.string()).Enabled();
    auto merged = plugins::CollectPluginHooksAndServers(enabled, hooks, servers);
    auto skills = plugins::PluginSkillRoots(enabled);
    auto agents = plugins::PluginAgentRoots(enabled);
    if (enabled.size() != 20 || merged.Servers.size() != 20 || skills.size() != 20 || agents.size() != 20)
      state.SkipWithError("collection failed");
  }
}
BENCHMARK(Collect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
