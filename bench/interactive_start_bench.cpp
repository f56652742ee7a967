// The interactive start up to the chat's first frame: the session assembly
// in a project with the built-in skills and three configured MCP servers
// that are not connected yet, the chat model and its first drawn frame
// (target: under 20 ms); and the same for the resume of a 10,000-message
// session, whose transcript is rebuilt from the store (target: under 150 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "chat/model.h"
#include "chat/start.h"
#include "cli/interactive.h"
#include "config/bootstrap.h"
#include "config/merge.h"
#include "conversation/store.h"
#include "providers/factory/factory.h"
#include "support/temp_dir.h"
#include "tui/program.h"

namespace {

using namespace pelkaris;
namespace fs = std::filesystem;

// A throwaway home and project to start in, with the merged configuration already loaded. Members
// are built in the order declared, so dir must stay first: the environment overrides and the
// project path are derived from it. Destruction runs the other way, so the overrides end before
// the directory object does.
struct Home {
  testing::TempDir dir;
  testing::ScopedEnv home{"PELKARIS_HOME", (dir.path() / "phome").c_str()};
  testing::ScopedEnv user{"HOME", dir.path().c_str()};
  testing::ScopedEnv peers{"PELKARIS_DISABLE_CROSS_SESSION", "1"};
  fs::path project = dir.path() / "project";
  config::HomePaths paths;
  config::Config cfg;

  Home() {
    fs::create_directories(dir.path() / "phome");
    fs::create_directories(project);
    base::Json servers = base::Json::object();
    // The entries are srv0, srv1 and srv2. Their command exits at once with a failure status, so
    // the benchmark needs no real server on the machine.
    for (int i = 0; i < 3; ++i)
      servers["srv" + std::to_string(i)] = base::Json{{"command", "/bin/false"}, {"args", base::Json::array()}};
    base::Json c{{"default_model", "main"},
                 {"models", {{"main", {{"endpoint", "http://127.0.0.1:9/v1"}, {"model", "m"}}}}},
                 {"mcpServers", servers}};
    // The temporary stream closes at the end of this statement, so the file is written out before
    // BootstrapIn is pointed at its directory.
    std::ofstream(dir.path() / "phome" / "config.json") << c.dump();
    auto boot = config::BootstrapIn((dir.path() / "phome").string(), nullptr);
    paths = boot->Paths;
    cfg = *config::LoadMergedConfig(paths, project.string(), config::ProjectTrust::kNotAsked);
  }

  cli::InteractiveDeps Deps() const {
    cli::InteractiveDeps d;
    d.NewClient = [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
      return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
    };
    // -1 is no valid descriptor, so the session is given no terminal to write to.
    d.OutFd = d.ErrFd = -1;
    return d;
  }
};

// The chat over the session, sized, and its first frame.
std::string FirstFrame(cli::AssembledSession& s, const cli::CliOptions& opts) {
  chat::ChatLaunch launch;
  launch.env = s.Env();
  launch.new_runtime = s.RuntimeFactory();
  launch.exit_note = s.ExitNote();
  launch.initial_prompt = opts.Prompt;
  // The handle is local: the frame goes back as a string of its own, and the handle is released
  // before the caller tears the session down.
  auto model = chat::NewChatModel(std::move(launch));
  (void)model->Init();
  (void)model->Update(tui::WindowSizeMsg{100, 40});
  return model->View();
}

void BM_AssembleSession(benchmark::State& state) {
  Home h;
  for (auto _ : state) {
    auto s = cli::AssembleInteractive({}, cli::StartupState{h.paths, h.project.string(), h.cfg, config::ProjectTrust::kTrusted}, h.Deps());
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(FirstFrame(**s, {}));
    state.PauseTiming();
    s.value()->Shutdown();
    // Reset while the clock is paused; left to the end of the loop body, the destruction would run
    // after ResumeTiming and count as start time.
    s.value().reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AssembleSession)->Unit(benchmark::kMillisecond);

void BM_ResumeLongSession(benchmark::State& state) {
  Home h;
  conversation::SessionStore store;
  store.Dir = h.paths.SessionsDir;
  auto s = conversation::NewSession(h.project.string(), "main");
  // Each pass appends four messages (prompt, reply with a tool call, tool result, closing reply),
  // so i advances by four: 0, 4, up to 9996 makes 2,500 passes and 10,000 messages.
  for (int i = 0; i < 10000; i += 4) {
    s.AppendUser("prompt " + std::to_string(i));
    conversation::Message a;
    a.Role = "assistant";
    a.Content = std::string(200, 'a');
    conversation::ToolCall c;
    c.ID = "call" + std::to_string(i);
    c.Function.Name = "shell";
    c.Function.Arguments = R"({"command":"make test"})";
    a.ToolCalls.push_back(c);
    s.AppendAssistant(a);
    conversation::Message t;
    t.Role = "tool";
    // Ties the result to its call; c was copied into the reply above, so its ID is still intact
    // here.
    t.ToolCallID = c.ID;
    t.Content = "Exit status 0\n" + std::string(400, 'o');
    s.AppendTool(t);
    conversation::Message done;
    done.Role = "assistant";
    done.Content = "done";
    s.AppendAssistant(done);
  }
  // Saved once, ahead of the timed loop, under the home's sessions directory; the iterations then
  // resume it by ID.
  if (!store.Save(s)) state.SkipWithError("save");
  cli::CliOptions opts;
  opts.ResumeID = s.ID;
  for (auto _ : state) {
    auto is = cli::AssembleInteractive(opts, cli::StartupState{h.paths, h.project.string(), h.cfg, config::ProjectTrust::kTrusted}, h.Deps());
    if (!is) state.SkipWithError(is.error().message().c_str());
    benchmark::DoNotOptimize(FirstFrame(**is, opts));
    state.PauseTiming();
    is.value().reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResumeLongSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
