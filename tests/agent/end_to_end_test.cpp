// Whole turns against the local model server, once per API style, with the
// real clients, the real file tools and the real permission policy.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/builtin_tools.h"
#include "agent/policy_gate.h"
#include "agent/runtime.h"
#include "conversation/store.h"
#include "permissions/policy.h"
#include "providers/anthropic/anthropic.h"
#include "providers/openai/chat_completions.h"
#include "providers/responses/responses.h"
#include "support/model_server.h"
#include "support/runtime_peer.h"
#include "support/temp_dir.h"

namespace pelkaris::agent {
namespace {

namespace conv = conversation;
namespace fs = std::filesystem;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
using pelkaris::testing::ScriptedToolCall;

constexpr std::string_view kPatch =
    "*** Begin Patch\n*** Update File: a.txt\n@@\n-alpha\n+ALPHA\n*** End Patch\n";

template <class Client>
void Quicken(Client& c) {
  c.core().Sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); };
  // Long enough that a loaded machine never looks like a stall.
  c.core().IdleTimeout = std::chrono::milliseconds(2000);
  c.core().MaxRetries = 1;
}

std::shared_ptr<conv::ChatClient> ClientFor(const std::string& style, const ModelServer& server) {
  std::string base = server.URL("/v1");
  if (style == "openai") {
    auto c = std::make_shared<providers::openai::ChatCompletionsClient>(base, "sk-test");
    Quicken(*c);
    return c;
  }
  if (style == "responses") {
    auto c = std::make_shared<providers::responses::ResponsesClient>(base, providers::AuthHook());
    Quicken(*c);
    return c;
  }
  auto c = std::make_shared<providers::anthropic::AnthropicClient>(base, "sk-ant-test");
  Quicken(*c);
  return c;
}

// Collapses runs of streamed pieces so the order of the other kinds shows.
std::vector<std::string> Shape(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string k = e.Kind;
    if (k == kinds::kStatus) k += "(" + e.Text.substr(0, e.Text.find(' ')) + ")";
    if (k == kinds::kAssistantDone) k += e.Text.empty() ? "(empty)" : "(text)";
    if (k == kinds::kToolStart || k == kinds::kToolEnd) k += "(" + e.ToolCallID + ")";
    bool piece = e.Kind == kinds::kAssistantDelta || e.Kind == kinds::kReasoningDelta || e.Kind == kinds::kToolDraft;
    if (piece && !out.empty() && out.back() == k) continue;
    out.push_back(k);
  }
  return out;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  EndToEnd() {
    dir_.Write("work/a.txt", "alpha\nbeta\n");
    dir_.Write("work/b.txt", "bravo\n");
    root_ = (dir_.path() / "work").string();
    policy_ = std::make_shared<permissions::PermissionPolicy>(config::ApprovalMode::kAsk);
    std::string root = root_;
    policy_->SetWorkspaceRoot([root] { return root; });
    BuiltinToolDeps deps;
    deps.Workspace = std::make_shared<tools::WorkspaceContext>(root_);
    deps.Paths.Workspace = deps.Workspace;
    tools::PathResolver paths = deps.Paths;
    policy_->SetInWorkspace([paths](std::string_view p) { return paths.InWorkspace(p); });
    deps.Reads = std::make_shared<tools::ReadTracker>();
    deps.Jobs = std::make_shared<shell::ShellJobManager>((dir_.path() / "jobs").string());

    AgentWiring w;
    w.Client = ClientFor(GetParam(), server_);
    w.Tools = BuildHeadlessToolRegistry(deps, false);
    w.Policy = MakePolicyGate(policy_);
    w.Reads = deps.Reads;
    w.Workspace = deps.Workspace;
    w.Session = std::make_shared<conv::Session>(conv::NewSession(root_, "test-model"));
    w.Store = std::make_shared<conv::SessionStore>();
    w.Store->Dir = (dir_.path() / "sessions").string();
    w.Model = "test-model";
    rt_ = std::make_unique<AgentRuntime>(std::move(w));
  }

  EventSink Sink(std::function<void(const AgentEvent&)> also = {}) {
    return [this, also](AgentEvent ev) {
      if (ev.Kind == kinds::kPermission) {
        approvals_.push_back(ev.Approvals);
        ev.ApprovalReply->TrySend({{std::string(kAllow), std::string(kScopeSession)}});
      }
      if (also) also(ev);
      events_.push_back(std::move(ev));
    };
  }

  pelkaris::testing::TempDir dir_;
  std::string root_;
  ModelServer server_;
  std::shared_ptr<permissions::PermissionPolicy> policy_;
  std::unique_ptr<AgentRuntime> rt_;
  std::vector<AgentEvent> events_;
  std::vector<std::vector<ApprovalRequest>> approvals_;
};

TEST_P(EndToEnd, ParallelReadsApprovedPatchStallRetryAndAnswer) {
  ModelReply calls;
  calls.text = "Reading both files, then fixing a.txt.";
  calls.tool_calls = {ScriptedToolCall{"call_a", "read_file", R"({"path":"a.txt"})"},
                      ScriptedToolCall{"call_b", "read_file", R"({"path":"b.txt"})"},
                      ScriptedToolCall{"call_p", "apply_patch", base::DumpJson(base::Json{{"patch", kPatch}})}};
  calls.usage = {.input = 6000, .output = 40};
  server_.Push(calls);
  ModelReply stalled = ModelReply::Text("I am think");
  stalled.stall = true;
  server_.Push(stalled);
  ModelReply done = ModelReply::Text("All done: a.txt now starts with ALPHA.");
  done.usage = {.input = 6400, .output = 12};
  server_.Push(done);

  auto st = rt_->RunUserTurn(base::Context(), conv::NewUserMessage("Capitalise the first line of a.txt"), Sink());
  ASSERT_TRUE(st) << st.error().message();

  std::vector<std::string> want = {
      "usage", "status(Waiting)", "assistant_delta", "tool_draft", "usage", "assistant_done(text)",
      "permission", "tool_start(call_a)", "tool_start(call_b)", "tool_start(call_p)",
      "tool_end(call_a)", "tool_end(call_b)", "tool_end(call_p)",
      // The stalled stream: its partial answer is closed, then retried once.
      "usage", "status(Waiting)", "assistant_delta", "assistant_done(empty)", "status(The)",
      "usage", "status(Waiting)", "assistant_delta", "usage", "assistant_done(text)"};
  EXPECT_EQ(Shape(events_), want);

  // Only the patch needed the user.
  ASSERT_EQ(approvals_.size(), 1u);
  ASSERT_EQ(approvals_[0].size(), 1u);
  EXPECT_EQ(approvals_[0][0].Name, "apply_patch");
  EXPECT_EQ(approvals_[0][0].Summary, "a.txt");

  // The session holds the reply's tool results in reply order.
  const auto& msgs = rt_->Wiring().Session->Messages;
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[1].ToolCalls.size(), 3u);
  EXPECT_EQ(msgs[2].ToolCallID, msgs[1].ToolCalls[0].ID);
  EXPECT_NE(msgs[2].Content.find("alpha"), std::string::npos);
  EXPECT_EQ(msgs[3].ToolCallID, msgs[1].ToolCalls[1].ID);
  EXPECT_NE(msgs[3].Content.find("bravo"), std::string::npos);
  EXPECT_EQ(msgs[4].ToolCallID, msgs[1].ToolCalls[2].ID);
  EXPECT_FALSE(msgs[4].Content.starts_with("ERROR")) << msgs[4].Content;
  EXPECT_EQ(msgs[5].Content, "All done: a.txt now starts with ALPHA.");

  EXPECT_EQ(dir_.Read("work/a.txt"), "ALPHA\nbeta\n");

  // The "session" answer allows this kind of write again, and nothing wider.
  std::string args = base::DumpJson(base::Json{{"patch", kPatch}});
  EXPECT_EQ(policy_->Decide("apply_patch", args), "allow");
  std::string other = base::DumpJson(
      base::Json{{"patch", "*** Begin Patch\n*** Update File: b.txt\n@@\n-bravo\n+BRAVO\n*** End Patch\n"}});
  EXPECT_EQ(policy_->Decide("apply_patch", other), "ask");
  EXPECT_EQ(policy_->Decide("shell", R"({"command":"rm -rf build"})"), "ask");

  // The calls, the stalled stream and its retry, which carried the results.
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_NE(server_.Request(2).body.find("ALPHA"), std::string::npos);
  rt_->FlushSaves();
  auto loaded = rt_->Wiring().Store->Load(rt_->Wiring().Session->ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Messages.size(), 6u);
}

TEST_P(EndToEnd, TurnLimitStopsTheLoop) {
  for (int i = 0; i < 3; ++i) {
    ModelReply r;
    r.tool_calls = {ScriptedToolCall{"r" + std::to_string(i), "read_file", R"({"path":"b.txt"})"}};
    server_.Push(r);
  }
  AgentRuntimeTestPeer::Wiring(*rt_).MaxTurns = 2;
  auto st = rt_->RunUserTurn(base::Context(), conv::NewUserMessage("keep reading"), Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMaxTurnsReached(st.error()));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_NE(events_.back().Kind, kinds::kError);
}

TEST_P(EndToEnd, CancelMidStreamStopsAndKeepsTheSession) {
  ModelReply slow = ModelReply::Text("A long answer that never finishes streaming.");
  slow.stall = true;
  server_.Push(slow);
  // The idle limit is far away: only the cancellation can end this stream.
  AgentRuntimeTestPeer::Wiring(*rt_).Client = ClientFor(GetParam(), server_);
  if (auto* c = dynamic_cast<providers::openai::ChatCompletionsClient*>(rt_->Wiring().Client.get())) c->core().IdleTimeout = std::chrono::minutes(5);
  if (auto* c = dynamic_cast<providers::responses::ResponsesClient*>(rt_->Wiring().Client.get())) c->core().IdleTimeout = std::chrono::minutes(5);
  if (auto* c = dynamic_cast<providers::anthropic::AnthropicClient*>(rt_->Wiring().Client.get())) c->core().IdleTimeout = std::chrono::minutes(5);
  base::Context root;
  base::Context ctx = root.WithCancel();
  auto st = rt_->RunUserTurn(ctx, conv::NewUserMessage("tell me everything"), Sink([ctx](const AgentEvent& ev) {
                              if (ev.Kind == kinds::kAssistantDelta) ctx.Cancel();
                            }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::codes::kCancelled)) << st.error().message();
  for (const auto& e : events_) EXPECT_NE(e.Kind, kinds::kError);
  rt_->FlushSaves();
  auto loaded = rt_->Wiring().Store->Load(rt_->Wiring().Session->ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_GE(loaded->Messages.size(), 2u);
  EXPECT_EQ(loaded->Messages[0].Content, "tell me everything");
  EXPECT_EQ(loaded->Messages[1].Role, "assistant");
}

INSTANTIATE_TEST_SUITE_P(Styles, EndToEnd, ::testing::Values("openai", "responses", "anthropic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pelkaris::agent
