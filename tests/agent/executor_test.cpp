/*
 * Checks how a batch of tool calls from one assistant reply is approved, run and recorded. Apart
 * from the batch-planning test, each test sets up a harness with fake tools, a scripted gate and
 * canned approval answers, then hands calls straight to the executor without a model round.
 * Results come back by two routes: events reach the log through its sink, and tool messages land
 * in the session, so the tests compare both. Gate rules, hooks and wiring have to be set before
 * the calls are executed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent_tools.h"
#include "agent/summary.h"
#include "agent_fixture.h"

namespace pelkaris::agent::testing {
namespace {

using tools::ToolResult;

// The text "ran with" is the marker by which other tests tell a call that really ran from one that
// was refused. The handler holds its own copy of the name, because it is invoked after this
// function has returned.
std::shared_ptr<FuncTool> Echo(std::string name) {
  return std::make_shared<FuncTool>(name, [name](const base::Context&, const tools::ToolArgs& a, const tools::Caller&) {
    return ToolResult::Ok(name + " ran with " + a.Raw());
  });
}

// Runs ExecuteToolCalls directly on a session that already holds the
// assistant message with the calls.
base::Status Execute(Harness& h, std::vector<conv::ToolCall> calls, std::map<std::string, std::string> notes = {}) {
  conv::Message m = conv::NewTextMessage(conv::roles::kAssistant, "");
  m.ToolCalls = calls;
  // The assistant message has to be in the session before execution, so that the tool messages
  // that follow have calls to answer.
  h.wiring.Session->AppendAssistant(m);
  return AgentRuntimeTestPeer::ExecuteToolCalls(h.rt, base::Context(), calls, notes, h.log.Sink());
}

// Joins call id and content into one string, so a single comparison checks that a result belongs
// to its call and stands in the right order. A call "3" with content "ok" becomes "3=ok".
std::vector<std::string> ToolMessages(Harness& h) {
  std::vector<std::string> out;
  for (const auto& m : h.wiring.Session->Messages) {
    if (m.Role == conv::roles::kTool) out.push_back(m.ToolCallID + "=" + m.Content);
  }
  return out;
}

// The last answer repeats when there are fewer answers than open calls. With allow and then deny
// for three calls, the first runs and the second and third are both denied; a single allow lets
// all three run.
TEST(Executor, AnswersApplyToOpenCallsInOrder) {
  struct Case {
    std::vector<ApprovalAnswer> answers;
    std::vector<bool> ran;
  } cases[] = {
      {{{"allow", "once"}}, {true, true, true}},
      {{{"allow", "once"}, {"deny", "once"}}, {true, false, false}},
      {{{"deny", "once"}, {"allow", "once"}, {"allow", "once"}}, {false, true, true}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.UseTools({Echo("a")});
    h.log.approval = c.answers;
    ASSERT_TRUE(Execute(h, {Call("1", "a", "{}"), Call("2", "a", "{}"), Call("3", "a", "{}")}));
    auto perms = h.log.OfKind(kinds::kPermission);
    // All three open calls travel in one permission event, so the user is asked once for the whole
    // batch.
    ASSERT_EQ(perms.size(), 1u);
    EXPECT_EQ(perms[0].Approvals.size(), 3u);
    auto msgs = ToolMessages(h);
    ASSERT_EQ(msgs.size(), 3u);
    // A denied call still leaves a tool message, so the text, not the number of messages, shows
    // whether it ran.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(msgs[i].find("ran with") != std::string::npos, c.ran[i]) << msgs[i];
    }
  }
}

// An "always" answer lands in the gate's allowed or denied list, a "session" answer in its session
// rules, and a "once" answer nowhere. The tool name and key form the rule, so tool "a" with key
// "git" gives "a(git)".
TEST(Executor, RememberedRulesFollowTheScope) {
  struct Case {
    std::string decision, scope, key;
    std::vector<std::pair<std::string, std::string>> session;
    std::vector<std::string> allowed, denied;
  } cases[] = {
      {"allow", "always", "git", {}, {"a(git)"}, {}},
      {"allow", "always", "make && rm", {}, {}, {}},  // compound: runs, stored nowhere
      {"allow", "always", "", {}, {}, {}},            // only the "(*)" suggestion: never stored
      {"deny", "always", "curl", {}, {}, {"a(curl)"}},
      {"deny", "session", "rm", {{"a(rm)", "deny"}}, {}, {}},
      // A session answer covers the call's own keys and nothing wider.
      {"allow", "session", "ls", {{"a(ls)", "allow"}}, {}, {}},
      {"allow", "once", "ls", {}, {}, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.UseTools({Echo("a")});
    h.log.approval = std::vector<ApprovalAnswer>{{c.decision, c.scope}};
    // The key is pasted into the JSON without escaping, so keys in the table must not contain
    // quotes or backslashes. An empty key gives "{}", a call with no key at all.
    std::string args = c.key.empty() ? "{}" : R"({"key":")" + c.key + R"("})";
    ASSERT_TRUE(Execute(h, {Call("1", "a", args)}));
    // All three stores are compared in every case, so a rule written to the wrong scope fails the
    // test even if the right one also received it.
    EXPECT_EQ(h.gate->session_rules, c.session) << c.scope << " " << c.key;
    EXPECT_EQ(h.gate->allowed, c.allowed) << c.scope << " " << c.key;
    EXPECT_EQ(h.gate->denied, c.denied) << c.scope << " " << c.key;
  }
}

// Covers three outcomes in one batch: a refused call, a tool that returns an error, and a success.
// No tool named "no" is registered, yet its result reads as denied and not as unknown, because the
// deny rule is applied before a missing tool could matter.
TEST(Executor, DeniedAndFailingCallsAreRecordedDifferently) {
  Harness h;
  // At 800 characters the error is well over the 500 limit used for the event summary below, so
  // shortening has to take place.
  std::string big(800, 'e');
  h.UseTools({Echo("ok"), std::make_shared<FuncTool>("bad", [&](auto&, auto&, auto&) { return ToolResult::Error(big); })});
  h.gate->safe = {"ok", "bad"};
  h.gate->decide["ok"] = "allow";
  h.gate->decide["bad"] = "allow";
  h.gate->decide["no"] = "deny";
  ASSERT_TRUE(Execute(h, {Call("1", "no", "{}"), Call("2", "bad", "{}"), Call("3", "ok", "{}")}));
  auto starts = h.log.OfKind(kinds::kToolStart);
  // The denied call emits an end event but no start event, which gives two starts for three ends.
  // The first start therefore belongs to call "2".
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].ToolCallID, "2");
  auto ends = h.log.OfKind(kinds::kToolEnd);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].Summary, "denied");
  // The "ERROR: " prefix is added before shortening, so it counts towards the 500 limit.
  EXPECT_EQ(ends[1].Summary, ShortenSummary("ERROR: " + big, 500));
  EXPECT_TRUE(ends[1].Summary.ends_with("…"));
  auto msgs = ToolMessages(h);
  EXPECT_TRUE(msgs[0].starts_with("1=The user denied")) << msgs[0];
  EXPECT_TRUE(msgs[1].starts_with("2=ERROR: eee"));
  EXPECT_EQ(msgs[2], "3=ok ran with {}");
}

// The gate lists the tool as safe and also denies it by rule. The rule has to win silently: the
// tool does not start and the user is not asked.
TEST(Executor, ExplicitDenyBeatsASafeCall) {
  Harness h;
  h.UseTools({Echo("read_file")});
  h.gate->safe = {"read_file"};
  h.gate->decide["read_file"] = "deny";
  ASSERT_TRUE(Execute(h, {Call("1", "read_file", "{}")}));
  EXPECT_TRUE(h.log.OfKind(kinds::kToolStart).empty());
  EXPECT_TRUE(h.log.OfKind(kinds::kPermission).empty());
}

TEST(Executor, ModeRefusalNamesTheMode) {
  Harness h;
  h.UseTools({Echo("shell")});
  // The gate refuses the tool for the current mode, and the mode set on the wiring supplies the
  // name that the message shows to the model.
  h.gate->not_in_mode = {"shell"};
  h.wiring.Mode = config::WorkMode::kPlan;
  ASSERT_TRUE(Execute(h, {Call("1", "shell", "{}")}));
  EXPECT_NE(ToolMessages(h)[0].find("plan mode"), std::string::npos);
}

// The first call blocks until the second has started, while the second returns at once. Execution
// order and reply order can therefore differ, and the recorded messages have to follow the reply.
TEST(Executor, ParallelCallsRecordInReplyOrderAfterAllStarted) {
  Harness h;
  // Atomic because the two handlers may increment and read it from different threads.
  std::atomic<int> started{0};
  size_t starts_seen_by_first_call = 0;
  auto slow = std::make_shared<FuncTool>("slow", [&](const base::Context&, const tools::ToolArgs&, const tools::Caller& c) {
    ++started;
    {
      // The event log is shared with the sink, so its mutex is held while the events are counted.
      // A count of 2 means that both start events were emitted before this handler looked.
      std::lock_guard lk(h.log.mu);
      starts_seen_by_first_call = 0;
      for (const auto& e : h.log.events) starts_seen_by_first_call += e.Kind == kinds::kToolStart;
    }
    // Waits until the other call of the batch has run: both run at once.
    for (int i = 0; i < 2000 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ToolResult::Ok("slow " + c.call_id);
  });
  auto fast = std::make_shared<FuncTool>("fast", [&](const base::Context&, const tools::ToolArgs&, const tools::Caller& c) {
    ++started;
    return ToolResult::Ok("fast " + c.call_id);
  });
  h.UseTools({slow, fast});
  h.gate->safe = {"slow", "fast"};
  h.gate->parallel = {"slow", "fast"};
  h.gate->decide = {{"slow", "allow"}, {"fast", "allow"}};
  ASSERT_TRUE(Execute(h, {Call("s", "slow", "{}"), Call("f", "fast", "{}")}));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(starts_seen_by_first_call, 2u);
  // "s" comes first because it was first in the reply, even though "f" does not wait for anything
  // and can finish earlier.
  EXPECT_EQ(ToolMessages(h), (std::vector<std::string>{"s=slow s", "f=fast f"}));
}

// Neighbouring calls flagged as parallel share a batch, and an unflagged call gets a batch of its
// own that splits its neighbours. For true, false, true, true the result is {0}, {1}, {2, 3}: call
// 0 may not join calls 2 and 3 across the barrier at 1. No calls give no batches, not one empty
// batch.
TEST(Executor, CallBatchesFollowTheParallelFlags) {
  using B = std::vector<std::vector<size_t>>;
  EXPECT_EQ(PlanCallBatches({true, false, true, true}), (B{{0}, {1}, {2, 3}}));
  EXPECT_EQ(PlanCallBatches({false, false}), (B{{0}, {1}}));
  EXPECT_EQ(PlanCallBatches({true, true, true}), (B{{0, 1, 2}}));
  EXPECT_EQ(PlanCallBatches({}), B{});
}

TEST(Executor, ImagesOfAllCallsGoIntoOneUserMessage) {
  Harness h;
  auto pic = std::make_shared<FuncTool>("pic", [](auto&, auto&, auto&) {
    ToolResult r = ToolResult::Ok("image read");
    // The blank second entry has to be skipped; counted as an image, it would raise the total
    // below from three to four.
    r.ExtraA = {"/tmp/shots/a.png", "  "};
    return r;
  });
  auto inline_pic = std::make_shared<FuncTool>("mcp", [](auto&, auto&, auto&) {
    ToolResult r = ToolResult::Ok("two images");
    r.ExtraB = {"data:image/png;base64,AAA", "data:image/jpeg;base64,BBB"};
    // Only one entry for two inline images: the shorter list must not cause the second image to be
    // dropped.
    r.ExtraC = {"image/png"};
    return r;
  });
  h.UseTools({pic, inline_pic});
  h.gate->safe = {"pic", "mcp"};
  h.gate->decide = {{"pic", "allow"}, {"mcp", "allow"}};
  ASSERT_TRUE(Execute(h, {Call("1", "pic", "{}"), Call("2", "mcp", "{}")}));
  const auto& msgs = h.wiring.Session->Messages;
  // Four messages: the assistant message with the calls, two tool results, and one user message
  // that carries the images of both calls.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].Role, "user");
  EXPECT_NE(msgs[3].Content.find("a.png, image/png, image"), std::string::npos) << msgs[3].Content;
  size_t images = 0;
  for (const auto& p : msgs[3].Parts) {
    if (p.Type == conv::part_types::kImageURL) {
      ++images;
      EXPECT_EQ(p.Image->Detail, "high");
    }
  }
  // One image from the file path plus two inline ones.
  EXPECT_EQ(images, 3u);
  EXPECT_EQ(msgs[3].Parts[1].Image->SourcePath, "/tmp/shots/a.png");
}

// All five calls are refused if the reviewer is asked, but it is asked only three times. The two
// left over go to the user in one permission event, where the single "allow" covers both, so call
// 4 runs.
TEST(Executor, AutoReviewerRefusesAtMostThreeTimesPerTurn) {
  Harness h;
  h.UseTools({Echo("a")});
  h.gate->mode = config::ApprovalMode::kAuto;
  int asked = 0;
  h.wiring.AutoReviewer = [&](const base::Context&, const ReviewerRequest& rq) -> base::Result<ReviewerAnswer> {
    ++asked;
    EXPECT_EQ(rq.Tool, "a");
    // The reason is left empty on purpose: the refusal message has to make sense without one.
    return ReviewerAnswer{false, ""};
  };
  h.log.approval = std::vector<ApprovalAnswer>{{"allow", "once"}};
  std::vector<conv::ToolCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(Call(std::to_string(i), "a", "{}"));
  ASSERT_TRUE(Execute(h, calls));
  EXPECT_EQ(asked, 3);
  auto perms = h.log.OfKind(kinds::kPermission);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].Approvals.size(), 2u);
  auto msgs = ToolMessages(h);
  EXPECT_NE(msgs[0].find("automatic reviewer refused"), std::string::npos) << msgs[0];
  EXPECT_NE(msgs[4].find("ran with"), std::string::npos);

  Harness manual;
  manual.UseTools({Echo("a")});
  manual.gate->mode = config::ApprovalMode::kAsk;
  manual.wiring.AutoReviewer = [&](const base::Context&, const ReviewerRequest&) -> base::Result<ReviewerAnswer> {
    // A non-fatal failure is used because the fatal gtest macros cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "reviewer asked outside auto mode";
    return ReviewerAnswer{};
  };
  manual.log.approval = std::vector<ApprovalAnswer>{{"allow", "once"}};
  ASSERT_TRUE(Execute(manual, {Call("1", "a", "{}")}));
}

// First checks the name that hooks are given. For "mcp" the action is trimmed and compared without
// regard to case, so " Call " on server S and tool T gives "mcp__S__T". Another action, or
// arguments that don't parse, leave the name as it is, and so does a tool other than "mcp". The
// second half runs one call whose input a hook rewrites and one that a hook refuses.
TEST(Executor, HooksSeeQualifiedMcpNamesAndShapeResults) {
  EXPECT_EQ(HookToolName("mcp", R"({"action":" Call ","server":"S","tool":"T"})"), "mcp__S__T");
  EXPECT_EQ(HookToolName("mcp", R"({"action":"list","server":"S"})"), "mcp");
  EXPECT_EQ(HookToolName("mcp", "not json"), "mcp");
  EXPECT_EQ(HookToolName("shell", R"({"action":"call"})"), "shell");

  Harness h;
  std::string seen_args;
  auto tool = std::make_shared<FuncTool>("edit", [&](auto&, const tools::ToolArgs& a, auto&) {
    seen_args = a.Raw();
    return ToolResult::Ok("edited");
  });
  h.UseTools({tool, Echo("blocked")});
  h.gate->safe = {"edit", "blocked"};
  h.gate->decide = {{"edit", "allow"}, {"blocked", "allow"}};
  auto hooks = std::make_shared<ScriptedHooks>();
  hooks->pre = [](std::string_view name, std::string_view) {
    HookOutcome o;
    if (name == "blocked") {
      // Upper case on purpose: the decision has to be recognised whatever its case.
      o.PermissionDecision = "DENY";
      o.DecisionReason = "not on Fridays";
    } else {
      o.UpdatedInput = R"({"path":"b.txt"})";
      o.AdditionalContext = "pre note";
    }
    return o;
  };
  hooks->post = [](std::string_view, std::string_view, bool) {
    HookOutcome o;
    o.Ran = 2;
    o.AdditionalContext = "post note";
    return o;
  };
  h.wiring.Hooks = hooks;
  ASSERT_TRUE(Execute(h, {Call("1", "edit", R"({"path":"a.txt"})"), Call("2", "blocked", "{}")}));
  // The tool received the hook's replacement arguments, not the "a.txt" from the model's call.
  EXPECT_EQ(seen_args, R"({"path":"b.txt"})");
  auto msgs = ToolMessages(h);
  // The tool's own output comes first, then the pre hook's note, then the post hook's, with a
  // blank line between them.
  EXPECT_EQ(msgs[0], "1=edited\n\npre note\n\npost note");
  EXPECT_TRUE(msgs[1].starts_with("2=ERROR: A PreToolUse hook refused this call:\nnot on Fridays")) << msgs[1];
  // The post hook runs for the refused call as well, which is why two status events are expected
  // below.
  EXPECT_EQ(hooks->post_names, (std::vector<std::string>{"edit", "blocked"}));
  int hook_status = 0;
  for (const auto& e : h.log.OfKind(kinds::kStatus)) hook_status += e.Text.find("hooks ran") != std::string::npos;
  EXPECT_EQ(hook_status, 2);
}

// A catalog that knows only "pdf" and fails for other names, so one class serves both the success
// and the error path of the activation tool.
class OneSkill : public SkillCatalog {
 public:
  std::vector<std::string> SuggestForTask(std::string_view, const std::vector<std::string>&, std::string_view) override {
    return {};
  }
  base::Result<std::string> Activate(std::string_view name) override {
    if (name != "pdf") return base::Fail("no skill named " + std::string(name));
    return std::string("Use pdftotext.");
  }
  base::Status ModelMayActivate(std::string_view) override { return {}; }
};

// The three executions share one harness, because the record of active skills has to outlive a
// single batch. " pdf " with spaces counts as the same skill, and its result must not repeat the
// instructions, which are already in the session.
TEST(Executor, SecondSkillActivationGetsAShortNotice) {
  Harness h;
  h.UseTools({std::make_shared<ActivateSkillTool>(std::make_shared<OneSkill>())});
  h.gate->safe = {"activate_skill"};
  h.gate->decide = {{"activate_skill", "allow"}};
  ASSERT_TRUE(Execute(h, {Call("1", "activate_skill", R"({"name":"pdf"})")}));
  ASSERT_TRUE(Execute(h, {Call("2", "activate_skill", R"({"name":" pdf "})")}));
  ASSERT_TRUE(Execute(h, {Call("3", "activate_skill", R"({"name":"zip"})")}));
  auto msgs = ToolMessages(h);
  EXPECT_NE(msgs[0].find("Use pdftotext."), std::string::npos);
  EXPECT_NE(msgs[1].find("already active"), std::string::npos);
  EXPECT_EQ(msgs[1].find("Use pdftotext."), std::string::npos);
  EXPECT_TRUE(msgs[2].starts_with("3=ERROR: no skill named zip"));
}

// Six calls may run at once, and each has to see its own call id along with the agent's name and
// depth. The binding is fetched from the context handed to the handler and must point to this
// harness's runtime, which gives "builder/1/bound" for each id.
TEST(Executor, EachParallelCallIsBoundToItsOwnCallAndAgent) {
  Harness h;
  h.wiring.TeamMember = "builder";
  h.wiring.SpawnDepth = 1;
  std::mutex mu;
  std::map<std::string, std::string> seen;
  auto probe = std::make_shared<FuncTool>("probe", [&](const base::Context& ctx, auto&, const tools::Caller& c) {
    const CallBinding* b = CallBindingOf(ctx);
    // Handlers on different threads write to the same map.
    std::lock_guard lk(mu);
    seen[c.call_id] = c.agent_name + "/" + std::to_string(c.depth) + "/" + (b && b->Runtime == &h.rt ? "bound" : "unbound");
    return ToolResult::Ok("ok");
  });
  h.UseTools({probe});
  h.gate->safe = {"probe"};
  h.gate->parallel = {"probe"};
  h.gate->decide = {{"probe", "allow"}};
  std::vector<conv::ToolCall> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(Call("c" + std::to_string(i), "probe", "{}"));
  ASSERT_TRUE(Execute(h, calls));
  // Six distinct keys show that no two calls were given the same id.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [id, v] : seen) EXPECT_EQ(v, "builder/1/bound") << id;
}

// An empty reply reaches the tool as no value at all, so a tool needs to test only the optional
// and not also for an empty string.
TEST(Executor, PromptsWaitForAnswersAndTreatEmptyAsNone) {
  for (std::string reply : {"hunter2", ""}) {
    Harness h;
    std::optional<std::string> got;
    auto tool = std::make_shared<FuncTool>("sudo", [&](const base::Context& ctx, auto&, const tools::Caller& c) {
      got = c.prompt_secret(ctx, "Password:", true);
      return ToolResult::Ok(got ? "have password" : "no password");
    });
    h.UseTools({tool});
    h.gate->safe = {"sudo"};
    h.gate->decide = {{"sudo", "allow"}};
    h.log.answer = reply;
    ASSERT_TRUE(Execute(h, {Call("1", "sudo", "{}")}));
    auto pw = h.log.OfKind(kinds::kPassword);
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_TRUE(pw[0].Flag1);
    EXPECT_EQ(got.has_value(), !reply.empty());
    // The typed password never shows in the session.
    for (const auto& m : h.wiring.Session->History) EXPECT_EQ(m.Content.find("hunter2"), std::string::npos);
  }
}

// Cancels at the moment the permission event goes out, with no answer scripted. Execution still
// has to succeed and record a denial for both calls, so that neither is left without a result.
TEST(Executor, CancelWhileWaitingDeniesEveryOpenCall) {
  Harness h;
  h.UseTools({Echo("a")});
  base::Context root;
  base::Context ctx = root.WithCancel();
  // The callback cancels its own copy of the context; the test relies on this being seen through
  // the context given to the executor.
  h.log.also = [ctx](const AgentEvent& ev) {
    if (ev.Kind == kinds::kPermission) ctx.Cancel();
  };
  conv::Message m = conv::NewTextMessage(conv::roles::kAssistant, "");
  m.ToolCalls = {Call("1", "a", "{}"), Call("2", "a", "{}")};
  h.wiring.Session->AppendAssistant(m);
  // Goes to the test peer directly because the shared helper always passes a fresh context, which
  // could not be cancelled from here.
  ASSERT_TRUE(AgentRuntimeTestPeer::ExecuteToolCalls(h.rt, ctx, m.ToolCalls, {}, h.log.Sink()));
  auto msgs = ToolMessages(h);
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& s : msgs) EXPECT_NE(s.find("denied"), std::string::npos) << s;
}

// The gate allows the call, so the error can come only from the tool lookup. It is recorded as a
// result for the model, and the execution itself still succeeds.
TEST(Executor, UnknownToolIsAnErrorResult) {
  Harness h;
  h.gate->safe = {"ghost"};
  h.gate->decide = {{"ghost", "allow"}};
  ASSERT_TRUE(Execute(h, {Call("1", "ghost", "{}")}));
  EXPECT_EQ(ToolMessages(h)[0], "1=ERROR: Unknown tool: ghost");
}

}  // namespace
}  // namespace pelkaris::agent::testing
