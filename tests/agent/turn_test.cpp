/*
 * Drives whole agent turns against a scripted model client and checks what comes out: the returned
 * status, the event log, the number of model calls and the session, in memory and reloaded from
 * disk. A test queues replies or errors on the client, sets up the harness wiring (tools, hooks,
 * routing, pricing, inbox) and then calls Run. Scripts are used up in order, so spare ones are
 * queued where a limit has to be what stops the loop. Saves may still be pending when Run returns,
 * so tests call FlushSaves before loading the file. The last tests cover the standard conversation
 * link and the session saver.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/model_errors.h"
#include "base/utf8.h"
#include "agent/standard_link.h"
#include "providers/errors.h"
#include "agent_fixture.h"

namespace pelkaris::agent::testing {
namespace {

// Ignores its arguments and succeeds, for tests where it matters only that a tool exists or that
// the loop goes round again.
std::shared_ptr<FuncTool> Noop(std::string name = "noop") {
  return std::make_shared<FuncTool>(name, [](const base::Context&, const tools::ToolArgs&, const tools::Caller&) {
    return tools::ToolResult::Ok("done");
  });
}

TEST(Turn, FinalAnswerEventsAndSavedSession) {
  Harness h;
  conv::Usage u;
  u.PromptTokens = 40;
  u.CompletionTokens = 5;
  u.TotalTokens = 45;
  h.client->Push(TextReply("Hello there", u));
  ASSERT_TRUE(h.Run("hi"));
  auto kinds = h.log.Kinds();
  // The first usage event precedes the reply and the second carries the reported counts, which is
  // why index 5 is checked below. The 11-character answer arrives in three deltas.
  std::vector<std::string> want = {"usage", "status", "assistant_delta", "assistant_delta", "assistant_delta",
                                   "usage", "assistant_done"};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(h.log.events.back().Text, "Hello there");
  EXPECT_EQ(h.log.events[5].PromptTokens, 40);
  EXPECT_EQ(h.Transcript(), (std::vector<std::string>{"user:hi", "assistant:Hello there"}));
  EXPECT_EQ(h.wiring.Session->Title, "hi");
  EXPECT_EQ(h.wiring.Session->Usage.Requests, 1);
  // Without this the load could run before the background write has finished.
  h.rt.FlushSaves();
  auto loaded = h.wiring.Store->Load(h.wiring.Session->ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Messages.size(), 2u);
  // No tools registered: the request carries no parallel flag.
  EXPECT_FALSE(h.client->Requests()[0].ParallelToolCalls.has_value());
}

// An empty answer must not produce an empty delta event. With a tool registered the request also
// carries the parallel flag, unlike in the test above.
TEST(Turn, NonStreamingEmptyAnswerHasNoDelta) {
  Harness h;
  h.wiring.Stream = false;
  h.UseTools({Noop()});
  h.client->Push(TextReply(""));
  ASSERT_TRUE(h.Run("hi"));
  EXPECT_TRUE(h.log.OfKind(kinds::kAssistantDelta).empty());
  EXPECT_EQ(h.client->Requests()[0].ParallelToolCalls, std::optional<bool>(true));
}

TEST(Turn, ZeroMaxTurnsMeansEighty) {
  Harness h;
  h.UseTools({Noop()});
  h.gate->safe = {"noop"};
  // Two more replies than the limit, so the 80 calls come from the cap and not from the script
  // running out. Each call gets its own ID.
  for (int i = 0; i < 82; ++i) h.client->Push(ToolReply({Call("c" + std::to_string(i), "noop", "{}")}));
  auto st = h.Run("loop");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMaxTurnsReached(st.error()));
  EXPECT_NE(st.error().message().find("80"), std::string::npos);
  EXPECT_EQ(h.client->Calls(), 80u);
  // Reaching the cap is told through the returned status; the log does not end with an error
  // event.
  EXPECT_NE(h.log.events.back().Kind, kinds::kError);
}

// With one stall the second attempt answers. With two, the second stall ends the turn and the
// queued "ok" is never requested, hence 2 calls.
TEST(Turn, StallIsRetriedOnce) {
  for (int stalls : {1, 2}) {
    Harness h;
    for (int i = 0; i < stalls; ++i) {
      Script s;
      s.error = base::Error("stream idle", "stream_idle");
      h.client->Push(s);
    }
    h.client->Push(TextReply("ok"));
    auto st = h.Run("hi");
    auto done = h.log.OfKind(kinds::kAssistantDone);
    if (stalls == 1) {
      ASSERT_TRUE(st);
      // The failed attempt is closed by an assistant_done with empty text, so a listener sees two
      // of them for one answer.
      ASSERT_EQ(done.size(), 2u);
      EXPECT_EQ(done[0].Text, "");
      EXPECT_EQ(done[1].Text, "ok");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(h.log.events.back().Kind, kinds::kError);
      EXPECT_EQ(h.client->Calls(), 2u);
    }
  }
}

TEST(Turn, StreamTheProviderReportsFailedIsRetriedOnce) {
  // What a Responses endpoint's response.failed with server_error becomes.
  Harness h;
  Script s;
  s.error = providers::ErrStreamFailed("server_error: the server had an error");
  h.client->Push(s);
  h.client->Push(TextReply("ok"));
  auto st = h.Run("hi");
  ASSERT_TRUE(st) << st.error().message();
  auto done = h.log.OfKind(kinds::kAssistantDone);
  // One for the failed attempt and one for the answer, as with a stall.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].Text, "ok");
  EXPECT_EQ(h.client->Calls(), 2u);
}

// The router names m1, m2 and m3 in turn, and each fails. The exclusion list grows to m1 and then
// m1, m2; the third failure ends the turn instead of asking for a fourth model.
TEST(Turn, RoutedModelsAreExcludedAtMostTwice) {
  Harness h;
  std::vector<std::vector<std::string>> seen;
  int n = 0;
  h.wiring.RouteModel = [&](const RouteRequest& rr) -> base::Result<RouteDecision> {
    seen.push_back(rr.Excluded);
    RouteDecision d;
    d.Model = "m" + std::to_string(++n);
    // This is the name that comes back in Excluded on the next routing request once the call has
    // failed.
    d.ExcludeOnFailure = d.Model;
    return d;
  };
  for (int i = 0; i < 3; ++i) {
    Script s;
    s.error = conv::ErrProviderUnavailable().Wrap("retries used up");
    h.client->Push(s);
  }
  auto st = h.Run("hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetriesExhausted(st.error()));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(h.log.events.back().Kind, kinds::kError);
  EXPECT_EQ(h.client->Requests()[1].Model, "m2");
}

// The hook blocks each time it is asked. The first answer plus eight forced continuations make 9
// calls; the ninth block is no longer obeyed and the turn ends as a success. Twelve replies are
// queued so that the script cannot be what ends it.
TEST(Turn, StopHookBlocksAreCappedAtEight) {
  Harness h;
  auto hooks = std::make_shared<ScriptedHooks>();
  hooks->stop = [](bool) { return StopHookOutcome{1, true, "keep going"}; };
  h.wiring.Hooks = hooks;
  for (int i = 0; i < 12; ++i) h.client->Push(TextReply("answer"));
  ASSERT_TRUE(h.Run("hi"));
  EXPECT_EQ(h.client->Calls(), 9u);
  EXPECT_EQ(hooks->stop_calls, 9);
}

// The hook has to run before the prompt is recorded: a refusal leaves neither a message nor a
// rewind mark, and the model is not called.
TEST(Turn, PromptRefusedByHookLeavesSessionUnchanged) {
  Harness h;
  auto hooks = std::make_shared<ScriptedHooks>();
  hooks->prompt = [](std::string_view) -> base::Result<std::string> { return base::Fail("blocked by policy"); };
  h.wiring.Hooks = hooks;
  auto st = h.Run("do it");
  ASSERT_FALSE(st);
  EXPECT_TRUE(h.wiring.Session->Messages.empty());
  EXPECT_TRUE(h.wiring.Session->Rewinds.empty());
  ASSERT_EQ(h.log.events.size(), 1u);
  EXPECT_EQ(h.log.events[0].Kind, kinds::kError);
  EXPECT_EQ(h.client->Calls(), 0u);
}

// The inbox must be drained again after a final answer, before the turn ends. Here the second
// drain yields a message, so the loop goes on and the model answers it in the same turn.
TEST(Turn, FollowUpsDuringFinalAnswerStartAnotherRound) {
  Harness h;
  int drains = 0;
  h.wiring.InboxDrain = [&](const base::Context&) -> base::Result<std::vector<conv::Message>> {
    // Loop start, then after the first final answer: one message arrives.
    if (++drains == 2) return std::vector<conv::Message>{conv::NewUserMessage("also add tests")};
    return std::vector<conv::Message>{};
  };
  h.client->Push(TextReply("first"));
  h.client->Push(TextReply("second"));
  ASSERT_TRUE(h.Run("start"));
  EXPECT_EQ(h.client->Calls(), 2u);
  EXPECT_EQ(h.Transcript(), (std::vector<std::string>{"user:start", "assistant:first", "user:also add tests",
                                                       "assistant:second"}));
}

// The failure is both returned and logged. Exactly one error event is expected, so the layers it
// passes through must not each report it.
TEST(Turn, InboxFailureIsReportedOnce) {
  Harness h;
  h.wiring.InboxDrain = [](const base::Context&) -> base::Result<std::vector<conv::Message>> {
    return base::Fail("inbox folder unreadable");
  };
  auto st = h.Run("x");
  ASSERT_FALSE(st);
  ASSERT_EQ(h.log.OfKind(kinds::kError).size(), 1u);
  EXPECT_EQ(h.log.OfKind(kinds::kError)[0].Text, "inbox: inbox folder unreadable");
}

// Text arrived but the closing event did not, so the turn must fail and not take "partial" as the
// answer.
TEST(Turn, StreamWithoutFinalEventFails) {
  Harness h;
  Script s = TextReply("partial");
  s.no_done = true;
  h.client->Push(s);
  auto st = h.Run("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kStreamEndedEarlyCode));
  EXPECT_EQ(h.log.events.back().Kind, kinds::kError);
}

// Cancelling is not an error to show: the status carries the cancelled code and no error event is
// logged. What had streamed so far is kept in the session.
TEST(Turn, CancelMidStreamEndsQuietlyAndKeepsTheSessionLoadable) {
  Harness h;
  base::Context root;
  base::Context ctx = root.WithCancel();
  Script s = TextReply("This answer is long and gets interrupted");
  // Cancels from inside the stream. The lambda holds a copy of the context, and cancelling the
  // copy also ends the run, since copies share their state.
  s.during = [ctx](const base::Context&) { ctx.Cancel(); };
  h.client->Push(s);
  auto st = h.Run("write a story", ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::codes::kCancelled));
  for (const auto& ev : h.log.events) EXPECT_NE(ev.Kind, kinds::kError);
  h.rt.FlushSaves();
  auto loaded = h.wiring.Store->Load(h.wiring.Session->ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_GE(loaded->Messages.size(), 2u);
  EXPECT_EQ(loaded->Messages[0].Content, "write a story");
  EXPECT_EQ(loaded->Messages[1].Role, "assistant");
  // The part received before the cancel is stored as the assistant's message, so the prompt is not
  // left without a reply.
  EXPECT_EQ(loaded->Messages[1].Content, "This");
}

// A tool call that was interrupted still needs its result in the session, or the stored call would
// have no answer.
TEST(Turn, CancelWhileAToolRunsRecordsItsResult) {
  Harness h;
  base::Context root;
  base::Context ctx = root.WithCancel();
  std::thread canceller;
  h.UseTools({std::make_shared<FuncTool>("wait", [&](const base::Context& c, auto&, auto&) {
    // The user interrupts while the tool is running.
    canceller = std::thread([ctx] { ctx.Cancel(); });
    // SleepFor returns false when the context is cancelled, so the 60 seconds are an upper bound
    // and not the time the test takes.
    if (c.SleepFor(std::chrono::seconds(60))) return tools::ToolResult::Ok("slept");
    return tools::ToolResult::Error("stopped: " + c.Err().message());
  })});
  h.gate->safe = {"wait"};
  h.gate->decide = {{"wait", "allow"}};
  h.client->Push(ToolReply({Call("w", "wait", "{}")}));
  auto st = h.Run("wait a minute", ctx);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::codes::kCancelled));
  h.rt.FlushSaves();
  auto loaded = h.wiring.Store->Load(h.wiring.Session->ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The prompt, the assistant's tool call and the tool's result.
  ASSERT_EQ(loaded->Messages.size(), 3u);
  EXPECT_TRUE(loaded->Messages[2].Content.starts_with("ERROR: stopped: context canceled")) << loaded->Messages[2].Content;
}

// Broken bytes come in through the prompt, the model's text, a tool's output and a hook's added
// context. They include stray bytes and characters cut short, such as the first two bytes of a
// three-byte one. Session messages and events must both come out valid.
TEST(Turn, InvalidUtf8NeverReachesTheSession) {
  Harness h;
  h.UseTools({std::make_shared<FuncTool>("cat", [](auto&, auto&, auto&) {
    return tools::ToolResult::Ok("binary \xff\xfe then \xE2\x82");
  })});
  h.gate->safe = {"cat"};
  h.gate->decide = {{"cat", "allow"}};
  auto hooks = std::make_shared<ScriptedHooks>();
  hooks->post = [](std::string_view, std::string_view, bool) {
    HookOutcome o;
    o.AdditionalContext = "hook says \xC3";
    return o;
  };
  h.wiring.Hooks = hooks;
  h.client->Push(ToolReply({Call("c", "cat", R"({"path":"\xF0\x9F"})")}, "reading \xC3("));
  h.client->Push(TextReply("cut \xE2\x82"));
  ASSERT_TRUE(h.Run("show me \xFF"));
  for (const auto& m : h.wiring.Session->History) {
    EXPECT_TRUE(base::utf8::IsValid(m.Content)) << m.Content;
    for (const auto& tc : m.ToolCalls) EXPECT_TRUE(base::utf8::IsValid(tc.Function.Arguments));
  }
  for (const auto& e : h.log.events) {
    EXPECT_TRUE(base::utf8::IsValid(e.Summary)) << e.Kind;
    EXPECT_TRUE(base::utf8::IsValid(e.Text)) << e.Kind;
    EXPECT_TRUE(base::utf8::IsValid(e.Arguments)) << e.Kind;
  }
  h.rt.FlushSaves();
  EXPECT_TRUE(h.wiring.Store->Load(h.wiring.Session->ID));
}

// 100 prompt tokens at $1000 per million cost $0.10, above the limit of $0.05. The cost is known
// only once the reply is in, so spending can pass the limit by one call; the two remaining scripts
// stay unused.
TEST(Turn, SpendLimitStopsTheTurn) {
  Harness h;
  h.UseTools({Noop()});
  h.gate->safe = {"noop"};
  h.wiring.Pricing = config::ModelPrice{1000.0, 1000.0, 0};  // $ per million tokens
  h.wiring.Spend = std::make_shared<SpendMeter>(0.05);
  conv::Usage u;
  u.PromptTokens = 100;
  u.TotalTokens = 100;
  for (int i = 0; i < 3; ++i) {
    Script s = ToolReply({Call("c" + std::to_string(i), "noop", "{}")});
    s.response->Usage = u;
    h.client->Push(s);
  }
  auto st = h.Run("go");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsSpendLimitReached(st.error()));
  EXPECT_EQ(h.client->Calls(), 1u);  // $0.10 after the first call
  EXPECT_NEAR(h.wiring.Session->Usage.CostUSD, 0.1, 1e-9);
}

TEST(Turn, UsagePricingAndCachedTokens) {
  Harness h;
  h.wiring.Pricing = config::ModelPrice{2.0, 10.0, 0.5};
  conv::Usage u;
  u.PromptTokens = 1000;
  // Clamped to 1000, so the whole prompt is charged at the cached rate of 0.5 and the rate of 2.0
  // adds nothing. The cost is (0.5 * 1000 + 10 * 100) / 1e6 = $0.0015.
  u.CachedTokens = 4000;  // clamped to the prompt count
  u.CompletionTokens = 100;
  u.TotalTokens = 1100;
  h.client->Push(TextReply("ok", u));
  ASSERT_TRUE(h.Run("x"));
  auto usage = h.log.OfKind(kinds::kUsage);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_TRUE(usage[1].CostKnown);
  EXPECT_NEAR(usage[1].CallCost, (0.5 * 1000 + 10.0 * 100) / 1e6, 1e-12);

  Harness free_model;
  // All-zero prices count as unknown, not as free: the cost is marked unknown and the request is
  // counted as unpriced.
  free_model.wiring.Pricing = config::ModelPrice{0, 0, 0};
  free_model.client->Push(TextReply("ok", u));
  ASSERT_TRUE(free_model.Run("x"));
  EXPECT_FALSE(free_model.log.OfKind(kinds::kUsage)[1].CostKnown);
  EXPECT_EQ(free_model.wiring.Session->Usage.UnpricedRequests, 1);
}

// Uses the test peer to build the request without calling the model, and to set the counts a real
// reply would have left behind.
TEST(Turn, EstimateCountsImagesAndThenOnlyNewMessages) {
  Harness h;
  auto img = conv::ContentPart::MakeImage("data:image/png;base64,AAAA");
  conv::Message with = conv::NewUserMessage("", {img, img});
  conv::Message without = conv::NewUserMessage("");
  h.wiring.Session->AppendUserMessage(without);
  auto plain = AgentRuntimeTestPeer::BuildTurnMessages(h.rt, without, [](AgentEvent) {});
  // Emptied so that the second estimate covers the image message alone.
  h.wiring.Session->Messages.clear();
  h.wiring.Session->AppendUserMessage(with);
  auto images = AgentRuntimeTestPeer::BuildTurnMessages(h.rt, with, [](AgentEvent) {});
  ASSERT_TRUE(plain && images);
  EXPECT_EQ(plain->Chars, 0);
  // Two images at 1200 characters each; at four characters per token that makes 600 tokens.
  EXPECT_EQ(images->Chars, 2400);
  EXPECT_EQ(images->Tokens, 600);
  // After a reported count only the messages added since are estimated.
  AgentRuntimeTestPeer::LastPromptTokens(h.rt) = 5000;
  // Says the reported 5000 tokens already cover the first message. Only the 8 new characters are
  // estimated, as 2 tokens, which gives 5002.
  AgentRuntimeTestPeer::LastMessageCount(h.rt) = 1;
  h.wiring.Session->AppendUser("12345678");
  auto incremental = AgentRuntimeTestPeer::BuildTurnMessages(h.rt, with, [](AgentEvent) {});
  ASSERT_TRUE(incremental);
  EXPECT_EQ(incremental->Tokens, 5002);
}

// Running this call could write half a file. It is refused, and the note takes the place of the
// tool's result so that the model learns why and can go on.
TEST(Turn, TruncatedToolCallsAreRefusedWithANote) {
  Harness h;
  bool ran = false;
  h.UseTools({std::make_shared<FuncTool>("write_file", [&](auto&, auto&, auto&) {
    ran = true;
    return tools::ToolResult::Ok("written");
  })});
  h.gate->safe = {"write_file"};
  Script cut = ToolReply({Call("w1", "write_file", R"({"path":"a.txt","content":"abc)")});
  // Marks the reply as stopped by the output limit, to match the arguments that break off inside a
  // string.
  cut.response->FinishReason = "length";
  h.client->Push(cut);
  h.client->Push(TextReply("retrying later"));
  ASSERT_TRUE(h.Run("write"));
  EXPECT_FALSE(ran);
  auto t = h.Transcript();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_NE(t[2].find("cut off by the output limit"), std::string::npos) << t[2];
  EXPECT_EQ(h.log.OfKind(kinds::kToolEnd)[0].Summary, "denied");
}

// Arguments may be repaired when the values are complete and just the wrapping is wrong: a missing
// closing bracket is added, a code fence is removed. If the text ends where a value could have
// gone on, the call must not run with a guess.
TEST(Turn, MalformedArgumentsAreRepairedOnlyWhenNothingWasCut) {
  struct Case {
    std::string raw;
    std::string runs_with;  // empty: the call is not run
  } cases[] = {
      {R"({"pattern":"TODO")", R"({"pattern":"TODO"})"},
      {"```json\n{\"pattern\":\"TODO\"}\n```", R"({"pattern":"TODO"})"},
      {R"({"paths":["a","b"])", R"({"paths":["a","b"]})"},
      {R"({"pattern":"TO)", ""},            // an open string may be a cut value
      {R"({"pattern":"TODO","max":30)", ""},  // so may a number
      {R"({"pattern":"TODO",)", ""},
      {R"({"paths":["a","b)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Harness h;
    // Stays empty if the tool is not run, which is what the refused cases expect.
    std::string got;
    h.UseTools({std::make_shared<FuncTool>("grep", [&](auto&, const tools::ToolArgs& a, auto&) {
      got = a.Raw();
      return tools::ToolResult::Ok("no match");
    })});
    h.gate->safe = {"grep"};
    h.client->Push(ToolReply({Call("g1", "grep", c.raw)}));
    h.client->Push(TextReply("none"));
    ASSERT_TRUE(h.Run("find todos"));
    EXPECT_EQ(got, c.runs_with);
    if (!c.runs_with.empty()) {
      // The session keeps the repaired text, so later requests send valid JSON and not the raw
      // form.
      EXPECT_EQ(h.wiring.Session->Messages[1].ToolCalls[0].Function.Arguments, c.runs_with);
    }
  }
}

}  // namespace
}  // namespace pelkaris::agent::testing

namespace pelkaris::agent::testing {
namespace {

// The standing context and the goal belong in the system message that opens the request, while the
// user's text stays last and unchanged.
TEST(StandardLink, RequestsOpenWithTheSystemPromptAndTheTurnsInputs) {
  Harness h;
  auto builder = std::make_shared<conv::PromptBuilder>();
  builder->WorkDir = h.dir.path().string();
  h.wiring.Conv = StandardConversationLink(builder, nullptr);
  h.wiring.ExtraContext = "Standing context line.";
  h.wiring.Session->SetGoal("all tests pass");
  h.wiring.Mode = config::WorkMode::kAsk;
  h.client->Push(TextReply("answer"));
  ASSERT_TRUE(h.Run("what does main.cc do?"));
  auto req = h.client->Requests()[0];
  ASSERT_FALSE(req.Messages.empty());
  EXPECT_EQ(req.Messages[0].Role, "system");
  EXPECT_NE(req.Messages[0].Content.find("Standing context line."), std::string::npos);
  EXPECT_NE(req.Messages[0].Content.find("all tests pass"), std::string::npos);
  EXPECT_EQ(req.Messages.back().Content, "what does main.cc do?");
  // Taken after the turn, so the history it measures includes the exchange just made.
  auto size = h.rt.ContextBreakdown();
  EXPECT_FALSE(size.PromptSections.empty());
  EXPECT_GT(size.HistoryChars, 0);
}

// The first save marks the session as on disk before Save returns. Later saves may still be
// waiting, so what counts is that the last state wins: messages 0 to 49, all 50 of them.
TEST(SessionSaver, FirstSaveClaimsTheFileAndLaterSavesEndAtTheNewestState) {
  pelkaris::testing::TempDir dir;
  auto store = std::make_shared<conv::SessionStore>();
  store->Dir = (dir.path() / "sessions").string();
  conv::Session s = conv::NewSession(dir.path().string(), "m");
  {
    // The inner scope matters: the saver has to be destroyed before the load, or the newest
    // messages might not be in the file yet.
    SessionSaver saver(store);
    saver.Save(s);
    EXPECT_TRUE(s.OnDisk);
    for (int i = 0; i < 50; ++i) {
      s.AppendUser("message " + std::to_string(i));
      saver.Save(s);
    }
  }  // the destructor finishes the waiting write
  auto loaded = store->Load(s.ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->Messages.size(), 50u);
  EXPECT_EQ(loaded->Messages.back().Content, "message 49");
}

}  // namespace
}  // namespace pelkaris::agent::testing
