// The chat over an assembled session: the terminal program the interactive
// branch runs until the user leaves.
#include "chat/model.h"
#include "chat/start.h"
#include "cli/interactive.h"
#include "tui/program.h"

namespace pelkaris::cli {

base::Status RunChatProgram(AssembledSession& session, const CliOptions& opts) {
  chat::ChatLaunch launch;
  launch.env = session.Env();
  launch.new_runtime = session.RuntimeFactory();
  launch.refresh_runtime = [&session](agent::AgentRuntime& rt) { session.RefreshRuntime(rt); };
  launch.exit_note = session.ExitNote();
  launch.initial_prompt = opts.Prompt;
  launch.history_path = session.HistoryPath();
  auto model = chat::NewChatModel(std::move(launch));
  tui::ProgramOptions po;
  po.focus_reports = true;
  po.detect_background = true;
  tui::Program program(*model, po);
  return program.Run();
}

}  // namespace pelkaris::cli
