#pragma once
// One headless run or protocol session, built from RunOptions: home and
// workspace, merged configuration, model and chat client, session, tools,
// permission policy, hooks and the agent that runs the turns.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime.h"
#include "base/context.h"
#include "config/bootstrap.h"
#include "config/config.h"
#include "conversation/chat.h"
#include "conversation/session.h"
#include "conversation/store.h"
#include "extensions/agents/registry.h"
#include "headless/inbox.h"
#include "headless/run_options.h"
#include "headless/run_output.h"
#include "session/models.h"
#include "session/process_log.h"
#include "shell/sandbox.h"
#include "teams/peer_hub.h"
#include "teams/subagents.h"

namespace pelkaris::headless {

// What the program entry supplies to every set-up.
struct RunServices {
  session::ClientFactory NewClient;                  // required unless Client is set
  std::shared_ptr<conversation::ChatClient> Client;  // ready-made client (tests, hosts)
  config::TransportConfigurer ConfigureTransport;    // empty: the network is left alone
  int WarnFd = 2;                                    // where set-up warnings go
  std::shared_ptr<session::ProcessLog> Log;          // empty: each set-up opens its own log
  // Picks the model per turn when the model is "auto"; empty: such a run
  // stays on the model "auto" resolves to at set-up.
  session::ModelRouter Router;
  // With no model configured, fail rather than use the built-in default
  // endpoint (a run sends its prompt at once; the chat can still offer
  // its setup).
  bool RequireConfiguredModel = false;
};

class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() { Close(); }

  std::shared_ptr<agent::AgentRuntime> Agent;
  std::shared_ptr<conversation::Session> Session;
  std::shared_ptr<conversation::SessionStore> Store;
  std::string Workspace;
  std::shared_ptr<shell::SandboxSelector> Sandbox;
  std::shared_ptr<RunInbox> Inbox;
  // What the deny rules keep from the files a prompt mentions.
  base::ReadGatePtr Gate;
  std::shared_ptr<teams::SubagentHost> Subagents;
  std::shared_ptr<teams::PeerHub> Peers;  // null: no peer hub for this run
  std::string ResolvedModel;
  // The configuration names no model; the run uses the built-in default.
  bool NoModelConfigured = false;
  std::string ConfigFile;
  // The agent definitions of the run, and the one it runs as ("" for none).
  std::shared_ptr<extensions::agents::AgentDefinitions> Agents;
  std::string AgentName;

  // Runs the close operations, last registered first; a second call does nothing.
  void Close();
  void OnClose(std::function<void()> fn) { closers_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> closers_;
};

bool IsNotFoundError(const base::Error& e);

// Fails only with a RunError (its exit code 2, 3 or 4).
// The run's workspace: --cwd made absolute (an existing folder), else the
// current folder.
base::Result<std::string> RunWorkspace(const RunOptions& opts);
std::expected<std::unique_ptr<Runner>, RunError> SetUpRun(const base::Context& ctx, RunOptions opts,
                                                          const RunServices& svc);

}  // namespace pelkaris::headless
