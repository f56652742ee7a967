// Cold tool listing over several stdio MCP servers: each must be spawned and
// greeted, so visiting them one after another would cost the sum. The
// manager visits them at once; compare the two figures:
//   mcp_bench --benchmark_filter=Cold
// ColdListTen should stay close to ColdListOne (the slowest single server).
//
// A large answer over stdio: the reader looks at each byte once, so the time
// per MiB stays flat from 1 to 15 MiB (the frame limit is 16):
//   mcp_bench --benchmark_filter=StdioAnswer
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "extensions/mcp/manager.h"

namespace {

using namespace pelkaris;
namespace fs = std::filesystem;

config::McpServerMap Servers(int n) {
  fs::path fixture = fs::path(PELKARIS_SOURCE_DIR) / "tests/extensions/mcp/data/fixture_server.mjs";
  config::McpServerMap servers;
  for (int i = 0; i < n; ++i) {
    config::McpServerConfig e;
    e.Command = "node";
    e.Args = {fixture.string()};
    servers["s" + std::to_string(i)] = e;
  }
  return servers;
}

void ColdList(benchmark::State& state) {
  auto servers = Servers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    extensions::mcp::McpManager m("");
    m.MergeServers(servers);
    auto tools = m.ListTools(base::Context(), "");
    if (!tools || tools->size() != servers.size() * 4) state.SkipWithError("listing failed");
    m.Close();
  }
}
BENCHMARK(ColdList)->Name("ColdListOne")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ColdList)->Name("ColdListTen")->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void StdioAnswer(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  config::McpServerConfig e;
  e.Command = "python3";
  e.Args = {(fs::path(PELKARIS_SOURCE_DIR) / "tests/support/bin/mcp_fault_server.py").string()};
  extensions::mcp::McpManager m("");
  m.MergeServers({{"fault", e}});
  for (auto _ : state) {
    auto r = m.Call(base::Context(), "fault", "sized", base::Json{{"bytes", bytes}});
    if (!r || static_cast<int64_t>(r->Result.Text.size()) != bytes) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  m.Close();
}
BENCHMARK(StdioAnswer)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
