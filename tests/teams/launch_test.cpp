// Launching, waiting for, detaching and resuming subagents on a real agent
// runtime, with a model that answers from a function of the request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/runtime.h"
#include "agent/standard_link.h"
#include "base/strings.h"
#include "conversation/message.h"
#include "conversation/prompt_builder.h"
#include "extensions/agents/registry.h"
#include "extensions/mcp/manager.h"
#include "support/temp_dir.h"
#include "teams/subagents.h"
#include "teams/task_tool.h"

using namespace pelkaris;
using namespace pelkaris::teams;
namespace conv = pelkaris::conversation;

namespace {

// Answers each request with reply(last message text, ctx); may block.
class FnClient : public conv::ChatClient {
 public:
  using Reply = std::function<std::string(const std::string& last, const base::Context& ctx)>;
  explicit FnClient(Reply r) : reply_(std::move(r)) {}
  // The request is recorded under the lock, but reply_ runs outside it: a reply may block for a
  // long time, and Lasts(), All() and requests from other children must still get through
  // meanwhile.
  base::Result<conv::ChatResponse> Chat(const base::Context& ctx, const conv::ChatRequest& req) override {
    std::string last = req.Messages.empty() ? "" : req.Messages.back().DisplayText();
    {
      std::lock_guard lk(mu_);
      lasts_.push_back(last);
      all_.push_back(req.Messages);
    }
    std::string text = reply_(last, ctx);
    // The context is checked after the reply, so a cancelled request fails whatever text the reply
    // returned. Replies that wait can therefore return anything once they are cancelled.
    if (ctx.Done()) return base::Fail(ctx.Err());
    conv::ChatResponse r;
    r.Message.Role = std::string(conv::roles::kAssistant);
    if (text.starts_with("CALL:")) {
      // "CALL:name" asks for one call of that tool.
      conv::ToolCall c;
      c.ID = "call-" + std::to_string(lasts_.size());
      c.Type = "function";
      c.Function.Name = text.substr(5);
      c.Function.Arguments = "{}";
      r.Message.ToolCalls.push_back(c);
      text.clear();
    }
    r.Message.Content = text;
    r.FinishReason = "stop";
    return r;
  }
  // Make() sets Stream to false, so a runtime that streamed all the same would show up as an error
  // here.
  base::Status ChatStream(const base::Context&, const conv::ChatRequest&, const conv::StreamSink&) override {
    return base::Fail("no streaming here");
  }
  std::vector<std::string> Lasts() const {
    std::lock_guard lk(mu_);
    return lasts_;
  }
  std::vector<std::vector<conv::Message>> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  Reply reply_;
  mutable std::mutex mu_;
  std::vector<std::string> lasts_;
  std::vector<std::vector<conv::Message>> all_;
};

// Every call needs the user's approval.
class AskGate : public agent::PermissionGate {
 public:
  uint32_t Classify(std::string_view, std::string_view) override { return 0; }
  std::string Decide(std::string_view, std::string_view) override { return "ask"; }
  std::vector<std::string> RuleKeysForCall(std::string_view, std::string_view) override { return {}; }
  std::string SuggestRule(std::string_view t, std::string_view) override { return std::string(t); }
  void RememberSession(std::string_view, std::string_view) override {}
  base::Status RememberAllow(std::string_view) override { return {}; }
  base::Status RememberDeny(std::string_view) override { return {}; }
  config::ApprovalMode CurrentMode() override { return config::ApprovalMode::kAsk; }
  bool MayPersistAllow(std::string_view) override { return false; }
  bool AllowedInMode(config::WorkMode, std::string_view, std::string_view) override { return true; }
};

class ProbeTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context&, const tools::ToolArgs&, const tools::Caller&) override {
    // The word reaches the model as a tool result; the approval test looks for it to tell a call
    // that ran from one that was refused.
    return tools::ToolResult::Ok("PROBED");
  }
  std::string Description() const override { return "probe"; }
  std::string Name() const override { return "probe"; }
  base::Json Parameters() const override { return tools::ObjectSchema(base::Json::object()); }
};

// Each test starts with a host whose model answers "ok", and calls Make() again when it needs
// another reply, other options or changed wiring. client, rt, shared and host are replaced
// together, so pointers taken from them before a second Make() belong to the old session. The
// temporary directory stays the same.
class Launch : public ::testing::Test {
 protected:
  static std::string Ok(const std::string&, const base::Context&) { return "ok"; }
  void SetUp() override { Make(Ok); }
  void TearDown() override {
    // The ToolSet callback holds a pointer to this fixture, so the host is shut down while the
    // members are still alive.
    if (host) host->Shutdown();
  }

  // A lead runtime over a client answering with `reply`, its wiring changed
  // by `tweak`, and its host.
  void Make(FnClient::Reply reply, HostOptions options = {}, const std::function<void(agent::AgentWiring&)>& tweak = {}) {
    if (host) host->Shutdown();
    client = std::make_shared<FnClient>(std::move(reply));
    agent::AgentWiring w;
    w.Client = client;
    w.Stream = false;
    w.Model = "m1";
    w.Session = std::make_shared<conv::Session>(conv::NewSession(dir.path().string(), "test"));
    w.Tools = std::make_shared<tools::ToolRegistry>();
    if (tweak) tweak(w);
    shared = std::make_shared<SessionServices>();
    shared->Workspace = dir.path().string();
    shared->ToolSet = [this](bool read_only) {
      std::lock_guard lk(mu);
      tool_sets.push_back(read_only);
      auto reg = std::make_shared<tools::ToolRegistry>();
      reg->Register(std::make_shared<ProbeTool>());
      return reg;
    };
    auto hosted = SubagentHost::Start(std::move(w), shared, std::move(options));
    rt = hosted.Agent;
    host = hosted.Host;
  }

  // A refusal is expected inside the outcome, as IsError with a text; a failed Result counts as a
  // test failure. The empty outcome returned then only keeps the caller from reading a missing
  // value.
  SubagentOutcome Go(SubagentRequest req, const base::Context& ctx = base::Context()) {
    auto r = host->LaunchSubagent(ctx, req, LaunchCaller{});
    EXPECT_TRUE(r.has_value());
    return r ? *r : SubagentOutcome{};
  }

  // One project agent definition, written and discovered as the session's.
  void UseAgent(const std::string& name, const std::string& file_text) {
    std::filesystem::path agents_dir = dir.path() / "agents";
    std::filesystem::create_directories(agents_dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Discover() reads the directory.
    std::ofstream(agents_dir / (name + ".md")) << file_text;
    auto defs = std::make_shared<extensions::agents::AgentDefinitions>();
    ASSERT_TRUE(defs->Discover({{agents_dir.string(), "project"}}));
    shared->Agents = defs;
  }
  pelkaris::testing::TempDir dir;
  std::shared_ptr<FnClient> client;
  std::shared_ptr<agent::AgentRuntime> rt;
  std::shared_ptr<SessionServices> shared;
  std::shared_ptr<SubagentHost> host;
  std::mutex mu;
  std::vector<bool> tool_sets;
};

}  // namespace

TEST_F(Launch, TypeLookupWithAliases) {
  struct Case {
    const char* type;
    const char* want;  // "" for the unknown-type error
  } cases[] = {{"", "general"}, {"Browser", "explore"}, {"EXPLORE", "explore"}, {"general-purpose", "general"},
               {"wizard", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SubagentRequest req;
    req.Prompt = "p";
    req.SubagentType = c.type;
    SubagentOutcome o = Go(req);
    if (*c.want) {
      EXPECT_FALSE(o.IsError) << o.Text;
      // The label is the definition's own name, not the word asked for: "Browser" reports
      // "explore". Case is ignored, and an empty type means "general".
      EXPECT_EQ(o.Label, c.want);
      EXPECT_EQ(o.Status, "completed");
    } else {
      EXPECT_TRUE(o.IsError);
      EXPECT_NE(o.Text.find("\"wizard\""), std::string::npos);
    }
  }
  // The unknown type started nothing.
  EXPECT_EQ(host->Registry().List().size(), 4u);
}

TEST_F(Launch, ReadOnlyFollowsModeAndDefinition) {
  // want is what the tool set factory must be told. Plan and ask mode make a general agent
  // read-only, plan mode leaves a shell agent as it is, and the request's own flag makes either
  // read-only.
  struct Case {
    config::WorkMode mode;
    const char* type;
    bool readonly;
    bool want;
  } cases[] = {
      {config::WorkMode::kAgent, "general", false, false}, {config::WorkMode::kPlan, "general", false, true}, {config::WorkMode::kAsk, "general", false, true},
      {config::WorkMode::kPlan, "shell", false, false},    {config::WorkMode::kAgent, "general", true, true}, {config::WorkMode::kPlan, "shell", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(config::WordOf(c.mode)) + " " + c.type);
    rt->SetMode(c.mode);
    // The list grows with every launch, so it is emptied first; the size check then proves that
    // one launch builds one tool set.
    tool_sets.clear();
    SubagentRequest req;
    req.Prompt = "p";
    req.SubagentType = c.type;
    req.ReadOnly = c.readonly;
    EXPECT_FALSE(Go(req).IsError);
    ASSERT_EQ(tool_sets.size(), 1u);
    EXPECT_EQ(tool_sets[0], c.want);
  }
}

TEST_F(Launch, ModelComesFromTheFactoryUnlessInherited) {
  std::vector<std::string> asked;
  auto other = std::make_shared<FnClient>([](const std::string&, const base::Context&) { return std::string("other"); });
  shared->Models = std::make_shared<FunctionModelFactory>([&](std::string_view name) -> base::Result<ModelChoice> {
    // asked keeps each name the factory was given, in order. The last check needs it to show that
    // "INHERIT" never got here.
    asked.emplace_back(name);
    if (name == "missing") return base::Fail("no such model");
    return ModelChoice{other, "m2", std::nullopt, 0, nullptr};
  });
  SubagentRequest req;
  req.Prompt = "p";
  // Even in capitals this word keeps the parent's model, so the answer "ok" comes from the
  // fixture's client.
  req.Model = "INHERIT";
  EXPECT_NE(Go(req).Text.find("ok"), std::string::npos);
  req.Model = "fast";
  EXPECT_NE(Go(req).Text.find("other"), std::string::npos);
  req.Model = "missing";
  SubagentOutcome bad = Go(req);
  EXPECT_TRUE(bad.IsError);
  EXPECT_NE(bad.Text.find("no such model"), std::string::npos);
  EXPECT_EQ(asked, (std::vector<std::string>{"fast", "missing"}));
}

TEST_F(Launch, CancelledCallerStillGetsTheChildsReport) {
  std::atomic<bool> asked{false};
  Make([&](const std::string&, const base::Context& ctx) {
    asked = true;
    ctx.SleepFor(std::chrono::seconds(30));
    return std::string();
  });
  // Only this context is cancelled, from the stopper thread and after the model was asked, so the
  // cancel meets a child in mid-request and not a launch that has yet to begin.
  base::Context turn = base::Context().WithCancel();
  std::thread stopper([&] {
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    turn.Cancel();
  });
  SubagentRequest req;
  req.Prompt = "p";
  SubagentOutcome o = Go(req, turn);
  stopper.join();
  // Go() still returns a filled outcome with the child's id. The status is "error" here, whereas a
  // run ended through Registry().Stop() is recorded as "stopped".
  EXPECT_EQ(o.Status, "error");
  EXPECT_TRUE(o.IsError);
  auto snap = host->Registry().Get(o.ID);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->Running());
  EXPECT_EQ(snap->Status, "error");
}

TEST_F(Launch, DetachedForegroundChildReportsAsANote) {
  std::atomic<bool> release{false}, asked{false};
  Make([&](const std::string&, const base::Context& ctx) {
    asked = true;
    while (!release && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string("late answer");
  });
  std::thread detacher([&] {
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Background() returns how many foreground children it moved to the background, one here. It
    // has to wait for asked: before the launch is under way there would be no child to move.
    EXPECT_EQ(host->Registry().Background(), 1);
  });
  SubagentRequest req;
  req.Prompt = "p";
  // This returns while the child is still held by release, which is set only further down;
  // "running" therefore describes a live child, not a stale status.
  SubagentOutcome o = Go(req);
  detacher.join();
  EXPECT_EQ(o.Status, "running");
  EXPECT_EQ(host->RunningBackgroundSubagents(), 1u);
  release = true;
  host->WaitBackgroundSubagents(base::Context().WithTimeout(std::chrono::seconds(20)));
  ASSERT_EQ(host->AppendNotes(*rt->Wiring().Session), 1u);
  EXPECT_NE(rt->Wiring().Session->Messages.back().DisplayText().find("late answer"), std::string::npos);
  // A note is handed over once: the first call appended it to the session, the second finds
  // nothing.
  EXPECT_EQ(host->AppendNotes(*rt->Wiring().Session), 0u);
}

TEST_F(Launch, ConcurrentResumesNeverShareATurn) {
  std::atomic<int> inside{0}, most{0};
  Make([&](const std::string&, const base::Context&) {
    // now is the number of turns under way, this one included; most keeps the highest seen. The
    // pause below holds each turn open for 30 ms to give an overlapping one time to be counted.
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inside;
    return std::string("answer");
  });
  SubagentRequest first;
  first.Prompt = "p";
  std::string id = Go(first).ID;
  SubagentRequest again;
  again.Resume = id;
  again.Prompt = "more";
  std::vector<std::thread> ts;
  std::atomic<int> completed{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto r = host->LaunchSubagent(base::Context(), again, LaunchCaller{});
      if (r && r->Status == "completed") ++completed;
    });
  for (auto& t : ts) t.join();
  // Resumes of a busy subagent wait for their turn and are not refused, so all four complete, one
  // after the other.
  EXPECT_EQ(completed, 4);
  EXPECT_EQ(most, 1);
  // Each resumed turn added its prompt to the one session.
  int prompts = 0;
  for (const auto& m : host->Registry().Transcript(id))
    if (m.Role == "user" && m.DisplayText() == "more") ++prompts;
  EXPECT_EQ(prompts, 4);
}

TEST_F(Launch, ResumeWithoutPromptReportsAndStopEndsAResumedRun) {
  std::atomic<bool> asked{false};
  Make([&](const std::string& last, const base::Context& ctx) {
    if (last == "block") {
      asked = true;
      ctx.SleepFor(std::chrono::seconds(30));
      return std::string();
    }
    return std::string("first");
  });
  SubagentRequest first;
  first.Prompt = "p";
  first.Description = "job";
  std::string id = Go(first).ID;
  SubagentRequest report;
  // A resume can name the subagent by its agent name as well as by id. With no prompt it hands
  // back the stored answer and asks the model nothing.
  report.Resume = "general";
  SubagentOutcome r = Go(report);
  EXPECT_EQ(r.Text, "first");
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(client->Lasts().size(), 1u);  // nothing ran

  std::thread stopper([&] {
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stop must come from a second thread, because Go() below does not return while the resumed
    // turn runs. Waiting for asked makes sure it is the resumed run that is hit, as the first has
    // already ended.
    EXPECT_TRUE(host->Registry().Stop(id));
  });
  SubagentRequest block;
  block.Resume = id;
  block.Prompt = "block";
  SubagentOutcome stopped = Go(block);
  stopper.join();
  EXPECT_EQ(host->Registry().Get(id)->Status, "stopped");
  (void)stopped;

  SubagentRequest nobody;
  nobody.Resume = "nobody";
  SubagentOutcome none = Go(nobody);
  EXPECT_TRUE(none.IsError);
  EXPECT_NE(none.Text.find("\"nobody\""), std::string::npos);
}

TEST_F(Launch, DepthLimitComesFirst) {
  auto two_deep = [](agent::AgentWiring& w) { w.SpawnDepth = 2; };
  Make(Ok, {}, two_deep);
  SubagentRequest req;
  // No subagent has this name, yet the error speaks of the limit 2: the depth is checked before
  // the resume target is looked up.
  req.Resume = "anything";
  SubagentOutcome o = Go(req);
  EXPECT_TRUE(o.IsError);
  EXPECT_NE(o.Text.find("2"), std::string::npos);
  HostOptions three;
  // The runtime's own depth must lie below the limit: at depth 2 a limit of 3 lets it launch, a
  // limit of 2 does not.
  three.MaxDepth = 3;
  Make(Ok, three, two_deep);
  req.Resume.clear();
  req.Prompt = "p";
  EXPECT_FALSE(Go(req).IsError);
}

TEST_F(Launch, SubtaskForksTheConversation) {
  // A prompt is built, so what the child is told of its place shows.
  Make(Ok, {}, [](agent::AgentWiring& w) {
    w.Conv = agent::StandardConversationLink(std::make_shared<conv::PromptBuilder>(), nullptr);
  });
  rt->Wiring().Session->AppendUser("EARLIER-CONTEXT");
  {
    // A turn of the parent holds the session: no fork meanwhile.
    std::lock_guard turn(*shared->SessionMu);
    // StartSubtask() is called on the thread that holds the lock, so it must fail at once; waiting
    // for the session would never end. The braces release the lock before the real fork.
    EXPECT_FALSE(host->StartSubtask("check the logs"));
  }
  auto task = host->StartSubtask("  check the logs\nand more  ");
  ASSERT_TRUE(task.has_value()) << task.error().message();
  EXPECT_EQ(task->Description, "check the logs");
  EXPECT_TRUE(task->Subtask);
  EXPECT_TRUE(task->Background);
  // The parent learns of the subtask; the child saw the earlier conversation.
  EXPECT_NE(rt->Wiring().Session->Messages.back().DisplayText().find(task->ID), std::string::npos);
  host->WaitBackgroundSubagents(base::Context().WithTimeout(std::chrono::seconds(20)));
  auto all = client->All();
  // One request in all, the child's, so all[0] is what the subtask was sent; the parent's model
  // was not asked.
  ASSERT_EQ(all.size(), 1u);
  bool saw = false;
  bool told = false;
  for (const auto& m : all[0]) {
    saw = saw || m.DisplayText() == "EARLIER-CONTEXT";
    told = told || m.DisplayText().find("subtask forked from the conversation above") != std::string::npos;
  }
  EXPECT_TRUE(saw);
  // The child is told what it is, in its own context only.
  EXPECT_TRUE(told);
  EXPECT_TRUE(host->Registry().HasNotes(rt->Wiring().Session->ID));
  EXPECT_FALSE(host->StartSubtask("   "));
}

TEST_F(Launch, ApprovalsReachTheRightAnswerer) {
  Make([](const std::string& last, const base::Context&) {
    // The reply depends on the last message alone: a tool result holding PROBED means the call
    // ran, a refusal text means it did not, and anything else, such as the first prompt, asks for
    // the tool. Without the refusal branch a denied child would ask again and again.
    if (last.find("PROBED") != std::string::npos) return std::string("probe ran");
    if (last.find("denied") != std::string::npos || last.find("refused") != std::string::npos ||
        last.find("ERROR") != std::string::npos)
      return std::string("probe refused");
    return std::string("CALL:probe");
  }, {}, [](agent::AgentWiring& w) { w.Policy = std::make_shared<AskGate>(); });
  SubagentRequest req;
  req.Prompt = "use the probe";

  // Foreground: the parent's sink gets the request and answers it.
  int asked_parent = 0;
  LaunchCaller caller;
  caller.Emit = [&](agent::AgentEvent ev) {
    if (ev.Kind != "permission") return;
    ++asked_parent;
    ev.ApprovalReply->TrySend({{"allow", "once"}});
  };
  auto fg = host->LaunchSubagent(base::Context(), req, caller);
  ASSERT_TRUE(fg);
  EXPECT_EQ(asked_parent, 1);
  EXPECT_NE(fg->Text.find("probe ran"), std::string::npos) << fg->Text;

  // Background without a viewer: refused at once, never left waiting.
  req.RunInBackground = true;
  auto bg = host->LaunchSubagent(base::Context(), req, caller);
  ASSERT_TRUE(bg);
  host->WaitBackgroundSubagents(base::Context().WithTimeout(std::chrono::seconds(20)));
  EXPECT_EQ(host->Registry().Get(bg->ID)->Result, "probe refused");
  // The same caller, sink included, was passed again; the count of 1 shows that a background child
  // does not ask the parent.
  EXPECT_EQ(asked_parent, 1);

  // Background with a viewer: one request on the queue; the viewer answers.
  auto queue = host->Registry().Attach();
  auto viewed = host->LaunchSubagent(base::Context(), req, caller);
  ASSERT_TRUE(viewed);
  std::optional<agent::AgentEvent> ev;
  // Other events are skipped. An empty result ends the loop after 20 seconds without one, and the
  // assertion below then reports that no request came.
  while ((ev = queue->Recv(base::Context().WithTimeout(std::chrono::seconds(20))))) {
    if (ev->Kind == "permission") break;
  }
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Source, viewed->ID);
  EXPECT_EQ(ev->ToolName, "probe");
  ev->ApprovalReply->TrySend({{"allow", "once"}});
  host->WaitBackgroundSubagents(base::Context().WithTimeout(std::chrono::seconds(20)));
  EXPECT_EQ(host->Registry().Get(viewed->ID)->Result, "probe ran");

  // Stopping a task that waits for its viewer releases it.
  auto waiting = host->LaunchSubagent(base::Context(), req, caller);
  ASSERT_TRUE(waiting);
  while ((ev = queue->Recv(base::Context().WithTimeout(std::chrono::seconds(20)))))
    if (ev->Kind == "permission") break;
  ASSERT_TRUE(ev);
  // The request is left unanswered on purpose, so Stop() alone has to end the wait.
  ASSERT_TRUE(host->Registry().Stop(waiting->ID));
  host->WaitBackgroundSubagents(base::Context().WithTimeout(std::chrono::seconds(20)));
  EXPECT_EQ(host->Registry().Get(waiting->ID)->Status, "stopped");
  EXPECT_EQ(asked_parent, 1);
}

TEST_F(Launch, AgentWithMemoryReadsItsOwnIndex) {
  namespace fs = std::filesystem;
  UseAgent("keeper", "---\nname: keeper\ndescription: keeps notes\nmemory: project\n---\nYou keep notes.\n");
  auto builder = std::make_shared<conv::PromptBuilder>();
  builder->WorkDir = dir.path().string();
  shared->Builder = builder;
  // For memory "project" the folder is looked for under the builder's WorkDir, in a directory
  // named after the agent; the index has to exist before the launch that reads it.
  fs::path memory = dir.path() / ".pelkaris" / "agent-memory" / "keeper";
  fs::create_directories(memory);
  std::ofstream(memory / "MEMORY.md") << "KEEPER-MEMORY-NOTE\n";

  SubagentRequest req;
  req.Prompt = "p";
  req.SubagentType = "keeper";
  SubagentOutcome o = Go(req);
  ASSERT_FALSE(o.IsError) << o.Text;
  auto all = client->All();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_FALSE(all[0].empty());
  // Memory comes in the first message of the request, the agent's instructions in the last one.
  EXPECT_NE(all[0][0].DisplayText().find("KEEPER-MEMORY-NOTE"), std::string::npos);
  // The agent's instructions lead its prompt.
  EXPECT_NE(all[0].back().DisplayText().find("You keep notes."), std::string::npos);
}

// An agent with MCP servers of its own gets one manager for the session:
// a later launch and a resume reuse it instead of starting the servers again.
TEST_F(Launch, AnAgentsOwnMcpServersAreStartedOncePerSession) {
  UseAgent("tooler",
           "---\nname: tooler\ndescription: has a server\nmcpServers:\n  probe:\n    command: /bin/true\n---\n"
           "You use tools.\n");
  int made = 0;
  shared->McpFactory = [&](const config::McpServerMap& servers) {
    ++made;
    auto m = std::make_shared<extensions::mcp::McpManager>(dir.path().string());
    m->MergeServers(servers);
    return m;
  };
  SubagentRequest req;
  req.Prompt = "p";
  req.SubagentType = "tooler";
  SubagentOutcome first = Go(req);
  ASSERT_FALSE(first.IsError) << first.Text;
  SubagentOutcome second = Go(req);
  ASSERT_FALSE(second.IsError) << second.Text;
  SubagentRequest again;
  again.Prompt = "more";
  again.Resume = first.ID;
  SubagentOutcome resumed = Go(again);
  ASSERT_FALSE(resumed.IsError) << resumed.Text;
  EXPECT_EQ(made, 1);
}

TEST(SubagentHelpers, TextBlocksDescriptionsAndFinalText) {
  EXPECT_EQ(JoinTextBlocks({}), "");
  EXPECT_EQ(JoinTextBlocks({" ", "\n"}), "");
  // Blank blocks are dropped and the rest joined unchanged by an empty line: "a", two newlines,
  // then "\nb\n" with its own newlines kept, which gives three in a row.
  EXPECT_EQ(JoinTextBlocks({"a", "   ", "\nb\n"}), "a\n\n\nb\n");
  EXPECT_EQ(JoinTextBlocks({" a "}), " a ");

  EXPECT_EQ(SubtaskDescription("one\ntwo"), "one");
  std::string sixty(60, 'x');
  EXPECT_EQ(SubtaskDescription(sixty), sixty);
  // Sixty characters fit. At 61 the text is cut to 59 and the ellipsis brings it back to 60.
  EXPECT_EQ(SubtaskDescription(sixty + "é"), std::string(59, 'x') + "…");

  // The configuration's env map can switch teams off too.
  EXPECT_TRUE(TeamsDisabled({{"PELKARIS_DISABLE_AGENT_TEAMS", " 1 "}}));
  EXPECT_FALSE(TeamsDisabled({{"PELKARIS_DISABLE_AGENT_TEAMS", "  "}}));

  conv::Session s;
  EXPECT_EQ(FinalAssistantText(&s), "");
  EXPECT_EQ(FinalAssistantText(nullptr), "");
  conv::Message a;
  a.Role = "assistant";
  a.Content = " earlier ";
  s.AppendAssistant(a);
  a.Content = "  ";
  s.AppendAssistant(a);
  EXPECT_EQ(FinalAssistantText(&s), "earlier");
}

TEST(TaskTool, RefusesWithoutPromptOrHost) {
  TaskTool tool;
  auto args = tools::ToolArgs::Parse(R"({"prompt":"  ","resume":" "})");
  ASSERT_TRUE(args);
  // Missing input is an answer for the model, a result with IsError; an argument of the wrong
  // type, as "yes" for readonly below, fails the call itself.
  auto r = tool.Call(base::Context(), *args, tools::Caller{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  auto bad = tools::ToolArgs::Parse(R"({"readonly":"yes"})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(tool.Call(base::Context(), *bad, tools::Caller{}));
}

namespace pelkaris::teams {
namespace {

// The depth from the environment: a count beyond any sane nesting is
// clamped, never wrapped by the cast into a limit of one.
TEST(SpawnDepthFromEnv, HugeValuesAreClampedAndJunkFallsBack) {
  // 4294967297 is 2^32 + 1, which a 32-bit cast would turn into 1, and 2147483648 is one above the
  // largest 32-bit int; both must give the upper limit. Zero, negative numbers, junk and an empty
  // value fall back to 2.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"3", 3}, {"4294967297", static_cast<int>(kMaxSpawnDepthLimit)},
               {"2147483648", static_cast<int>(kMaxSpawnDepthLimit)}, {"0", 2}, {"-1", 2}, {"x", 2}, {"", 2}};
  for (const auto& c : cases) {
    pelkaris::testing::ScopedEnv env("PELKARIS_MAX_SUBAGENT_SPAWN_DEPTH", c.value);
    EXPECT_EQ(MaxSpawnDepthFromEnv(), c.want) << c.value;
  }
  EXPECT_EQ(LevelsText(1), "1 level");
  EXPECT_EQ(LevelsText(3), "3 levels");
}

}  // namespace
}  // namespace pelkaris::teams
