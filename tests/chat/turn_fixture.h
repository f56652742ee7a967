#pragma once
// A chat model over a real AgentRuntime: the chat-completions client
// against the local model server, the built-in file tools on a temporary
// workspace and a permission policy in "ask" mode (so patches wait for an
// approval). Drive() plays the loop's part for the turn's messages: it
// reads the event queue in batches exactly as the reader command does and
// hands each batch, and at the end the result, to the model.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/builtin_tools.h"
#include "agent/policy_gate.h"
#include "agent/runtime.h"
#include "chat/model.h"
#include "chat/start.h"
#include "chat/turn.h"
#include "commands/context.h"
#include "conversation/session.h"
#include "permissions/policy.h"
#include "providers/openai/chat_completions.h"
#include "shell/jobs.h"
#include "support/model_server.h"
#include "support/temp_dir.h"
#include "tools/workspace.h"
#include "tui/key_messages.h"

namespace pelkaris::chat::testing {

using tui::testing::Named;
using tui::testing::Rune;

class ChatTurnTest : public ::testing::Test {
 protected:
  ChatTurnTest() {
    dir_.Write("work/a.txt", "alpha\nbeta\n");
    root_ = (dir_.path() / "work").string();
    policy_ = std::make_shared<permissions::PermissionPolicy>(config::ApprovalMode::kAsk);
    std::string root = root_;
    policy_->SetWorkspaceRoot([root] { return root; });
    deps_.Workspace = std::make_shared<tools::WorkspaceContext>(root_);
    deps_.Paths.Workspace = deps_.Workspace;
    tools::PathResolver paths = deps_.Paths;
    policy_->SetInWorkspace([paths](std::string_view p) { return paths.InWorkspace(p); });
    deps_.Reads = std::make_shared<tools::ReadTracker>();
    deps_.Jobs = std::make_shared<shell::ShellJobManager>((dir_.path() / "jobs").string());

    env_.work_dir = root_;
    env_.workspace = deps_.Workspace;
    env_.read_tracker = deps_.Reads;
    env_.session = std::make_shared<conversation::Session>(conversation::NewSession(root_, "test-model"));

    ChatLaunch launch;
    launch.env = &env_;
    launch.new_runtime = [this] { return MakeRuntime(); };
    m_ = NewChatModel(std::move(launch), [this] { return now_; });
    m_->ready = true;
    m_->width = 80;
    m_->height = 24;
  }

  std::shared_ptr<agent::AgentRuntime> MakeRuntime() {
    auto client = std::make_shared<providers::openai::ChatCompletionsClient>(server_.URL("/v1"), "sk-test");
    client->core().Sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); };
    client->core().IdleTimeout = std::chrono::milliseconds(20000);
    client->core().MaxRetries = 1;
    agent::AgentWiring w;
    w.Client = client;
    w.Tools = agent::BuildHeadlessToolRegistry(deps_, false);
    w.Policy = agent::MakePolicyGate(policy_);
    w.Reads = deps_.Reads;
    w.Workspace = deps_.Workspace;
    w.Session = env_.session;
    w.Model = "test-model";
    w.MaxTurns = max_turns_;
    auto rt = std::make_shared<agent::AgentRuntime>(std::move(w));
    ++runtimes_made_;
    return rt;
  }

  // Called after every batch the model handled; return false to stop
  // driving (the turn keeps running).
  using OnBatch = std::function<bool(const std::vector<agent::AgentEvent>&)>;

  // Plays the reader until the chat is idle with no turn left (queued
  // prompts are sent and driven too), or on_batch says stop.
  void Drive(const OnBatch& on_batch = {}) {
    for (int guard = 0; guard < 10000; ++guard) {
      if (!m_->turn.done) return;
      auto q = m_->turn.events;
      auto done = m_->turn.done;
      auto batch = ReadEventBatch(*q);
      if (batch) {
        (void)m_->Update(AgentEventBatchMsg{m_->turn.seq, *batch});
        if (on_batch && !on_batch(*batch)) return;
        continue;
      }
      auto result = done->Recv();
      ASSERT_TRUE(result.has_value());
      (void)m_->Update(TurnDoneMsg{m_->turn.seq, std::move(*result)});
    }
    FAIL() << "the turn did not end";
  }

  // Entries of one kind, their texts in order.
  std::vector<std::string> Texts(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : m_->scroll.entries)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  size_t Count(std::string_view kind) const { return Texts(kind).size(); }

  void Advance(std::chrono::milliseconds d) { now_ += d; }

  pelkaris::testing::TempDir dir_;
  std::string root_;
  pelkaris::testing::ModelServer server_;
  std::shared_ptr<permissions::PermissionPolicy> policy_;
  agent::BuiltinToolDeps deps_;
  commands::CommandContext env_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  int runtimes_made_ = 0;
  int max_turns_ = 0;
  std::unique_ptr<ChatModel> m_;
};

}  // namespace pelkaris::chat::testing
