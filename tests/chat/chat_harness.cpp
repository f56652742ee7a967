// Test-only chat launcher, so tmux tests can drive the interactive chat as a
// user would, over a real agent runtime and the scripted model server:
//   chat_harness [--cwd DIR] [--approval MODE] [--plan] [--fake-service NAME] [PROMPT]
// --fake-service registers a sidecar that answers at once (running, two
// log lines), so /service can be driven without a container engine.
// The homes come from the environment (PELKARIS_HOME, HOME), the model from
// the home's config.json. Not a product command and never installed.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "chat/model.h"
#include "chat/prompt_history.h"
#include "chat/start.h"
#include "commands/context.h"
#include "config/home_paths.h"
#include "config/load.h"
#include "headless/setup.h"
#include "integrations/service.h"
#include "providers/factory/factory.h"
#include "tui/program.h"
#include "views/history.h"

namespace {

using namespace pelkaris;

class FakeService : public integrations::Service {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}
  bool Autostart() const override { return false; }
  std::string Description() const override { return "a fake sidecar of the test harness"; }
  std::string Endpoint() const override { return "http://127.0.0.1:9"; }
  std::string Name() const override { return name_; }
  base::Status Down(const base::Context&) override { return {}; }
  base::Status Ensure(const base::Context&) override { return {}; }
  base::Status Up(const base::Context&) override { return {}; }
  base::Result<std::string> Logs(const base::Context&, int) override {
    return std::string("fake log line one\nfake log line two");
  }
  base::Result<integrations::ServiceStatus> Status(const base::Context&) override {
    integrations::ServiceStatus s;
    s.Name = name_;
    s.State = std::string(integrations::service_states::kRunning);
    s.Reachable = true;
    s.Endpoint = Endpoint();
    s.DockerAvailable = true;
    return s;
  }

 private:
  std::string name_;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "chat_harness: %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  headless::RunOptions opts;
  opts.approval = config::ApprovalMode::kAsk;
  opts.approval_given = true;
  opts.HostDriven = true;  // the chat, not a one-shot run, drives the turns
  opts.new_session = true;
  bool plan = false;
  std::string prompt;
  std::vector<std::string> fake_services;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cwd" && i + 1 < argc) {
      opts.cwd = argv[++i];
    } else if (a == "--approval" && i + 1 < argc) {
      auto mode = config::ApprovalModeFrom(argv[++i], "--approval");
      if (!mode) return Fail(mode.error().message());
      opts.approval = *mode;
    } else if (a == "--plan") {
      plan = true;
    } else if (a == "--fake-service" && i + 1 < argc) {
      fake_services.push_back(argv[++i]);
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
  if (plan) runner->Agent->SetMode(config::WorkMode::kPlan);

  auto home = config::HomeDir();
  if (!home) return Fail(home.error().message());
  commands::CommandContext env;
  env.paths = config::NewHomePaths(*home);
  auto cfg = config::LoadUserConfig(env.paths);
  config::Config loaded = cfg ? *cfg : config::DefaultConfig();
  // The chat brings the runtime's mode in line with the configuration
  // before each turn.
  if (plan) loaded.WorkMode = config::WorkMode::kPlan;
  env.config = &loaded;
  env.session = runner->Session;
  if (runner->Store) env.store = *runner->Store;
  env.work_dir = runner->Workspace;
  env.sandbox = runner->Sandbox;
  env.peers = runner->Peers;
  if (!fake_services.empty()) {
    env.services = std::make_shared<integrations::ServiceRegistry>();
    for (const auto& name : fake_services) env.services->Register(std::make_shared<FakeService>(name));
  }

  chat::ChatLaunch launch;
  launch.env = &env;
  std::shared_ptr<agent::AgentRuntime> agent = runner->Agent;
  launch.new_runtime = [agent] { return agent; };
  launch.exit_note = std::make_shared<std::string>();
  launch.initial_prompt = prompt;
  launch.history_path = chat::PromptHistoryPath(env.paths);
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
