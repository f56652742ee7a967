// A run's limits and reports over every agent in it, through `pelkaris
// run` against a scripted endpoint that answers per agent and prices each
// call at $100: the spending limit over children and members, the time
// limit and signals during the wait for background work, resumes that
// would wait on themselves, and every end reaching the lead.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

namespace pelkaris::teams {
namespace {

namespace fs = std::filesystem;
using base::Json;
using pelkaris::testing::ModelReply;
using Clock = std::chrono::steady_clock;

// The marker of a member's own requests: its briefing, as the request
// body writes it.
std::string MemberMark(const std::string& name) { return "You are \\\"" + name + "\\\""; }

// Each test queues its replies on server_ first, then starts the program, then checks the final
// JSON against the requests the server recorded. Queuing has to come first, because agents ask as
// soon as the run begins.
class RunLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(ws());
    // $100 for each call: 1,000 prompt tokens at $100,000 per million.
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"},
               {"price", {{"input", 100000.0}, {"output", 0.0}}}};
    // Completion review is off so that the scripts need to cover just the agents' own calls. An
    // extra review call would also shift the request counts and costs.
    Json cfg{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}};
    std::ofstream(home() / "config.json") << cfg.dump();
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }

  // Output is priced at 0, so the 10 output tokens add nothing and the cost stays a whole multiple
  // of $100.
  static ModelReply Priced(ModelReply r) {
    r.usage.input = 1000;
    r.usage.output = 10;
    return r;
  }
  // A call of tool with args, for requests of the agent (body marker) whose
  // last message holds `when`.
  static ModelReply Call(std::string agent, std::string when, std::string tool, const Json& args, int times = 1) {
    ModelReply r;
    r.tool_calls.push_back({"", std::move(tool), args.dump()});
    r.agent = std::move(agent);
    r.when = std::move(when);
    r.times = times;
    return Priced(std::move(r));
  }
  // There is no repeat count here, so a test that needs the same text several times pushes it
  // several times.
  static ModelReply Text(std::string agent, std::string when, std::string text) {
    ModelReply r = ModelReply::Text(std::move(text));
    r.agent = std::move(agent);
    r.when = std::move(when);
    return Priced(std::move(r));
  }

  platform::ProcessSpec Spec(const std::vector<std::string>& extra) const {
    platform::ProcessSpec spec;
    // "lead-task" is the prompt and also the marker of the lead's requests: its conversation keeps
    // the prompt, so later request bodies still hold it.
    spec.argv = {PELKARIS_BINARY, "run", "--json", "--approval", "yolo", "--text", "lead-task"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.env = pelkaris::testing::ProgramEnv(home(), dir_.path());
    spec.cwd = ws().string();
    // This backstop is longer than the longest --timeout a test passes (60s), so the run's own
    // limit acts first and a hang still ends.
    spec.timeout = std::chrono::milliseconds(90000);
    return spec;
  }
  // The defaults describe a run that gave no result: -1 matches no expected exit code, and final
  // stays null when the last output line is not JSON.
  struct Outcome {
    int exit_code = -1;
    Json final;
    std::string err;
    double seconds = 0;
  };
  Outcome Run(const std::vector<std::string>& extra) {
    auto start = Clock::now();
    auto r = platform::RunProcess(Spec(extra));
    Outcome o;
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns Outcome.
    EXPECT_TRUE(r.has_value());
    if (!r) return o;
    o.exit_code = r->exit_code;
    o.err = r->err;
    auto lines = base::SplitLines(r->out);
    if (!lines.empty())
      if (auto j = base::ParseJson(lines.back())) o.final = *j;
    return o;
  }
  // The spending-limit outcome: exit 3, its code, at most one call past the
  // limit per agent still at work, and the amount in the error the same as
  // the reported usage.
  void ExpectStoppedBySpend(const Outcome& o, double limit, int agents) {
    EXPECT_EQ(o.exit_code, 3) << o.final.dump() << o.err;
    ASSERT_TRUE(o.final["error"].is_object()) << o.final.dump();
    EXPECT_EQ(o.final["error"].value("code", ""), "spending_limit") << o.final.dump();
    // A missing cost reads as -1 and so fails the lower bound below.
    double cost = o.final["usage"].value("cost_usd", -1.0);
    EXPECT_GE(cost, limit);
    EXPECT_LE(cost, limit + 100.0 * agents) << "spent past the limit: " << o.final.dump();
    // This bound uses the server's own count, so calls the program forgot to report are caught
    // too. With a limit of 250 and one agent, three requests ($300) pass and four ($400) exceed
    // $350.
    EXPECT_LE(static_cast<double>(server_.RequestCount()) * 100.0, limit + 100.0 * agents) << o.final.dump();
    std::string msg = o.final["error"].value("message", "");
    size_t dollar = msg.find('$');
    // Without this stop, npos + 1 would wrap to 0 and stod would be given the whole message.
    ASSERT_NE(dollar, std::string::npos) << msg;
    // stod stops at the first character that is not part of the number, so words after the amount
    // do no harm.
    EXPECT_NEAR(std::stod(msg.substr(dollar + 1)), cost, 1e-6) << msg;
  }

  pelkaris::testing::TempDir dir_;
  pelkaris::testing::ModelServer server_;
};

TEST_F(RunLimits, AForegroundChildStopsAtTheRunsLimit) {
  server_.Push(Call("lead-task", "lead-task", "task", {{"description", "work"}, {"prompt", "child-job"}}));
  server_.Push(Call("", "child-job", "shell", {{"command", "echo child-step"}}));
  // The command prints child-step, which brings its result back to this same reply. The loop could
  // run 30 times, so the limit ends it and not the script: the lead's call makes $100, the child's
  // first $200, and its second passes 250 at $300.
  server_.Push(Call("", "child-step", "shell", {{"command", "echo child-step"}}, 30));
  server_.Push(Text("lead-task", "", "lead done"));
  Outcome o = Run({"--max-cost", "250"});
  ExpectStoppedBySpend(o, 250, 1);
}

TEST_F(RunLimits, BackgroundMembersAndLaterTurnsShareOneLimit) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}, Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(Call("lead-task", "lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(Text("lead-task", "", "the crew is at work"));
  // The markers use lower-case names although the members are created as Ann and Bob. The replies
  // match only if the briefing writes the names that way.
  for (const char* name : {"ann", "bob"}) {
    std::string step = std::string(name) + "-step";
    server_.Push(Call(MemberMark(name), std::string(name) + "-job", "shell", {{"command", "echo " + step}}));
    server_.Push(Call(MemberMark(name), step, "shell", {{"command", "echo " + step}}, 30));
  }
  // The lead reads what the members left it, as often as it is asked.
  for (int i = 0; i < 4; ++i) server_.Push(Text("lead-task", "", "heard"));
  // The lead's first two calls take $200, so four more from whichever agents are at work pass the
  // limit at $600. Two agents may be mid-call at that moment, which allows up to $750.
  Outcome o = Run({"--max-cost", "550"});
  ExpectStoppedBySpend(o, 550, 2);
}

TEST_F(RunLimits, AResumeNeverWaitsOnItself) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}, Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(Call("lead-task", "lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(Text("lead-task", "", "the crew is at work"));
  // Ann resumes herself, then Bob; Bob, a little later, resumes Ann: each
  // waits on the other.
  server_.Push(Call(MemberMark("ann"), "ann-job", "task", {{"resume", "ann"}, {"prompt", "again"}}));
  // Matching on the refusal means this reply is reached only once Ann's attempt to resume herself
  // has come back as an error.
  server_.Push(Call(MemberMark("ann"), "cannot resume itself", "task", {{"resume", "bob"}, {"prompt", "ann-asks-bob"}}));
  ModelReply bob = Call(MemberMark("bob"), "bob-job", "task", {{"resume", "ann"}, {"prompt", "bob-asks-ann"}});
  bob.delay = std::chrono::milliseconds(150);  // between events: Ann asks first
  server_.Push(bob);
  // This is where the cycle breaks: Bob's call returns at once instead of blocking, so he can end
  // his turn, take Ann's prompt and answer it, which frees Ann. His own message to her is read
  // afterwards.
  server_.Push(Text(MemberMark("bob"), "waits for you", "bob done"));
  server_.Push(Text(MemberMark("bob"), "ann-asks-bob", "bob answered ann"));
  server_.Push(Text(MemberMark("ann"), "bob answered ann", "ann done"));
  server_.Push(Text(MemberMark("ann"), "bob-asks-ann", "ann read bob"));
  for (int i = 0; i < 4; ++i) server_.Push(Text("lead-task", "", "heard"));
  Outcome o = Run({"--timeout", "60s"});
  EXPECT_EQ(o.exit_code, 0) << o.final.dump() << o.err;
  // A deadlock would last until the 60s limit, so finishing in under 30 shows that the run ended
  // by itself.
  EXPECT_LT(o.seconds, 30) << "a resume waited on itself";
  bool refused_self = false, queued = false;
  // A tool result shows up in the request that follows it, so finding these texts proves that the
  // models were told.
  for (const auto& req : server_.Requests()) {
    refused_self = refused_self || req.body.find("An agent cannot resume itself") != std::string::npos;
    queued = queued || req.body.find("left for it as a message") != std::string::npos;
  }
  EXPECT_TRUE(refused_self);
  EXPECT_TRUE(queued);
}

// The lead answers and the run waits for a background child whose model
// never answers.
void ScriptStalledChild(pelkaris::testing::ModelServer& server) {
  ModelReply lead;
  lead.tool_calls.push_back(
      {"", "task", Json{{"description", "slow"}, {"prompt", "bg-job"}, {"run_in_background", true}}.dump()});
  lead.when = "lead-task";
  server.Push(lead);
  // The answer is tied to the lead by its marker alone, so it is queued behind the call that must
  // come first.
  ModelReply answer = ModelReply::Text("waiting for it");
  answer.agent = "lead-task";
  server.Push(answer);
  ModelReply stall;
  stall.when = "bg-job";
  stall.stall = true;
  server.Push(stall);
}

TEST_F(RunLimits, ATimeLimitDuringTheWaitForBackgroundWorkIsNoSuccess) {
  ScriptStalledChild(server_);
  Outcome o = Run({"--timeout", "4s"});
  // The lead has already answered by now, yet cutting off its background child must still give 5
  // and not 0.
  EXPECT_EQ(o.exit_code, 5) << o.final.dump() << o.err;
  EXPECT_EQ(o.final["error"].value("code", ""), "timeout") << o.final.dump();
  EXPECT_LT(o.seconds, 12);
}

TEST_F(RunLimits, ASignalDuringTheWaitForBackgroundWorkIsNoSuccess) {
  ScriptStalledChild(server_);
  // The test needs the pid while the program runs, so it starts the process itself and sends the
  // output to a file to read after the exit.
  platform::Process::Options popts;
  popts.stdout_path = (dir_.path() / "out.json").string();
  auto proc = platform::Process::Start(Spec({}), popts);
  ASSERT_TRUE(proc) << proc.error().message();
  // Once the lead has answered, the run waits for the stalled child.
  for (int i = 0; i < 400 && server_.RequestCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The three requests are the lead's call, the child's stalled one and the lead's answer. The
  // loop above gives them up to 20 seconds (400 times 50 ms).
  ASSERT_GE(server_.RequestCount(), 3u);
  // A request is counted before its reply has been handled, so this pause lets the lead's answer
  // arrive and the wait begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill((*proc)->pid(), SIGTERM);
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  // A time limit exits with 5 as well; the "cancelled" text checked below tells the two apart.
  EXPECT_EQ(*st, 5);
  std::ifstream f(dir_.path() / "out.json");
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("\"cancelled\""), std::string::npos) << out;
}

TEST_F(RunLimits, MembersPingingEachOtherStopAtTheTimeLimit) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}, Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(Call("lead-task", "lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(Text("lead-task", "", "the crew is at work"));
  for (const auto& [from, to] : {std::pair{"ann", "bob"}, std::pair{"bob", "ann"}}) {
    // With 400 replies each at 100 ms apart, the members could go on for about 40 seconds, so the
    // 4s limit has to be what stops them.
    ModelReply ping = Call(MemberMark(from), "", "send_message", {{"to", to}, {"message", "ping"}}, 400);
    ping.delay = std::chrono::milliseconds(100);
    server_.Push(ping);
  }
  Outcome o = Run({"--timeout", "4s"});
  EXPECT_EQ(o.exit_code, 5) << o.final.dump() << o.err;
  EXPECT_LT(o.seconds, 9) << "members went on past the run's limit";
}

TEST_F(RunLimits, AGrandchildsUsageAndReportReachTheLead) {
  server_.Push(Call("lead-task", "lead-task", "task",
                    {{"description", "mid"}, {"prompt", "mid-job"}, {"run_in_background", true}}));
  // Mid gets the same launch notice for its leaf, so this reply carries the lead's marker to keep
  // mid from taking it.
  server_.Push(Text("lead-task", "Subagent general is running", "waiting"));
  server_.Push(Call("", "mid-job", "task",
                    {{"description", "leaf"}, {"prompt", "leaf-job"}, {"run_in_background", true}}));
  server_.Push(Text("", "Subagent general is running", "mid done"));
  ModelReply leaf = Text("", "leaf-job", "leaf-report");
  leaf.delay = std::chrono::milliseconds(150);  // between events: it ends after mid
  server_.Push(leaf);
  // This matches only if the leaf's report reaches the lead, even though mid, which launched the
  // leaf, has already ended.
  server_.Push(Text("lead-task", "leaf-report", "lead heard leaf"));
  Outcome o = Run({"--timeout", "60s"});
  EXPECT_EQ(o.exit_code, 0) << o.final.dump() << o.err;
  EXPECT_EQ(o.err.find("retry"), std::string::npos) << o.err;
  EXPECT_EQ(o.final.value("assistant_text", ""), "lead heard leaf") << o.final.dump();
  // Each reply reports 1,000 prompt tokens, so the six scripted calls (three by the lead, two by
  // mid, one by the leaf) must add up to 6,000.
  EXPECT_EQ(o.final["usage"].value("prompt_tokens", 0), static_cast<int64_t>(server_.RequestCount()) * 1000)
      << "every call is counted: " << o.final.dump();
}

TEST_F(RunLimits, AMemberThatFailsIsReportedToTheLead) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}});
  server_.Push(Call("lead-task", "lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(Text("lead-task", "", "the crew is at work"));
  ModelReply fail = ModelReply::HttpError(400, R"({"error":{"message":"bad request for ann"}})");
  fail.agent = MemberMark("ann");
  server_.Push(fail);
  // The lead can give this answer only after a message that Ann has ended, so the final text
  // checked below proves the failure was reported.
  server_.Push(Text("lead-task", "has ended", "lead heard ann"));
  Outcome o = Run({"--timeout", "60s"});
  // A member's failure is news for the lead and not a failure of the run, so the exit code stays
  // 0.
  EXPECT_EQ(o.exit_code, 0) << o.final.dump() << o.err;
  EXPECT_EQ(o.final.value("assistant_text", ""), "lead heard ann") << o.final.dump();
}

}  // namespace
}  // namespace pelkaris::teams
