// Test-only chat launcher, so tmux tests can drive the interactive chat as a
// user would, over a real agent runtime and the scripted model server:
//   chat_harness [--cwd DIR] [--approval MODE] [--plan] [PROMPT]
// The homes come from the environment (PELKARIS_HOME, HOME), the model from
// the home's config.json. Not a product command and never installed.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "chat/model.h"
#include "commands/context.h"
#include "config/home_paths.h"
#include "config/load.h"
#include "headless/setup.h"
#include "providers/factory/factory.h"
#include "tui/program.h"

namespace {

using namespace pelkaris;

int Fail(const std::string& what) {
  std::fprintf(stderr, "chat_harness: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  headless::RunOptions opts;
  opts.approval = "ask";
  opts.approval_given = true;
  opts.HostDriven = true;  // the chat, not a one-shot run, drives the turns
  opts.new_session = true;
  bool plan = false;
  std::string prompt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cwd" && i + 1 < argc) {
      opts.cwd = argv[++i];
    } else if (a == "--approval" && i + 1 < argc) {
      opts.approval = argv[++i];
    } else if (a == "--plan") {
      plan = true;
    } else {
      prompt = a;
    }
  }

  headless::RunServices svc;
  svc.NewClient = [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
    return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
  };
  auto set_up = headless::SetUpRun(base::Context(), opts, svc);
  if (!set_up) return Fail(set_up.error().Text());
  std::unique_ptr<headless::Runner> runner = std::move(*set_up);
  if (plan) runner->Agent->Mode = "plan";

  auto home = config::HomeDir();
  if (!home) return Fail(home.error().message());
  commands::CommandContext env;
  env.paths = config::NewHomePaths(*home);
  auto cfg = config::LoadUserConfig(env.paths);
  config::Config loaded = cfg ? *cfg : config::DefaultConfig();
  // The chat brings the runtime's mode in line with the configuration
  // before each turn.
  if (plan) loaded.WorkMode = "plan";
  env.config = &loaded;
  env.session = runner->Session;
  if (runner->Store) env.store = *runner->Store;
  env.workDir = runner->Workspace;
  env.sandbox = runner->Sandbox;
  env.peers = runner->Peers;

  chat::ChatLaunch launch;
  launch.env = &env;
  std::shared_ptr<agent::AgentRuntime> agent = runner->Agent;
  launch.new_runtime = [agent] { return agent; };
  launch.exit_note = std::make_shared<std::string>();
  launch.initial_prompt = prompt;
  auto model = chat::NewChatModel(std::move(launch));

  tui::ProgramOptions po;
  po.focus_reports = true;
  po.detect_background = true;
  tui::Program program(*model, po);
  base::Status st = program.Run();
  runner->Close();
  if (!st) return Fail(st.error().message());
  return 0;
}
