// Subagents through the program as a user runs it: `pelkaris run --json`
// against the local model server, whose replies are picked by what each
// request's last message says, so the parent and its children can ask at
// the same time. Hooks are small shell scripts that append their JSON
// input to files, read back with jq.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
namespace fs = std::filesystem;

namespace {

ModelReply When(std::string when, ModelReply r) {
  r.when = std::move(when);
  return r;
}

ModelReply TextWhen(std::string when, std::string text) { return When(std::move(when), ModelReply::Text(std::move(text))); }

ModelReply CallWhen(std::string when, std::string tool, Json args) {
  ModelReply r;
  r.tool_calls.push_back({"", std::move(tool), args.dump()});
  return When(std::move(when), std::move(r));
}

class RunSubagents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(ws());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path file(std::string_view name) const { return dir_.path() / name; }

  // A hook that appends its input (one JSON object) to a file; `tail` runs after.
  Json Hook(std::string_view out, std::string_view matcher = "", std::string tail = {}) const {
    std::string cmd = "cat >> '" + file(out).string() + "'; echo >> '" + file(out).string() + "'" + tail;
    return Json::array({Json{{"matcher", matcher}, {"hooks", Json::array({Json{{"type", "command"}, {"command", cmd}}})}}});
  }

  void Configure(Json hooks = Json::object()) {
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    // No completion review: the scripts hold only the agents' own replies.
    Json cfg{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}};
    if (!hooks.empty()) cfg["hooks"] = std::move(hooks);
    std::ofstream(home() / "config.json") << cfg.dump();
  }

  platform::ProcessSpec Spec(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = pelkaris::testing::ProgramEnv(home(), dir_.path());
    spec.env->insert(spec.env->end(), extra_env.begin(), extra_env.end());
    spec.cwd = ws().string();
    spec.timeout = std::chrono::milliseconds(120000);
    return spec;
  }

  Json Run(std::string text, std::vector<std::string> extra_env = {}, int want_code = 0) {
    auto r = platform::RunProcess(Spec({"run", "--json", "--text", std::move(text)}, std::move(extra_env)));
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, want_code) << r->err;
    auto lines = base::SplitLines(r->out);
    EXPECT_EQ(lines.size(), 1u) << r->out << r->err;
    if (lines.empty()) return Json();
    auto j = base::ParseJson(lines.back());
    EXPECT_TRUE(j.has_value()) << r->out;
    return j ? *j : Json();
  }

  // jq over the JSON objects a hook appended to a file.
  std::string Jq(std::string_view filter, std::string_view name) const {
    platform::ProcessSpec spec;
    spec.argv = {"jq", "-s", "-c", std::string(filter), file(name).string()};
    spec.timeout = std::chrono::milliseconds(20000);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return std::string(base::TrimSpace(r->out));
  }

  // Requests whose last message holds the text.
  std::vector<Json> LastMessagesWith(std::string_view text) const {
    std::vector<Json> out;
    for (const auto& req : server_.Requests()) {
      const Json* msgs = base::Find(req.json, "messages");
      if (!msgs || !msgs->is_array() || msgs->empty()) continue;
      if (base::DumpJson(msgs->back()).find(text) != std::string::npos) out.push_back(msgs->back());
    }
    return out;
  }

  pelkaris::testing::TempDir dir_;
  ModelServer server_;
};

}  // namespace

TEST_F(RunSubagents, ForegroundTaskReturnsItsReport) {
  Configure({{"SubagentStart", Hook("start.json")},
             {"SubagentStop", Hook("stop.json")},
             {"UserPromptSubmit", Hook("prompt.json")}});
  server_.Push(CallWhen("DELEGATE-FG", "task", {{"description", "count"}, {"prompt", "CHILD-ONE count the files"}}));
  server_.Push(TextWhen("CHILD-ONE", "child says 42"));
  server_.Push(TextWhen("child says 42", "The child found 42."));
  Json j = Run("DELEGATE-FG please");
  EXPECT_TRUE(j["error"].is_null()) << j.dump();
  EXPECT_EQ(j["assistant_text"], "The child found 42.");
  ASSERT_EQ(j["tool_trace"].size(), 1u);
  EXPECT_EQ(j["tool_trace"][0]["tool"], "task");
  EXPECT_EQ(j["tool_trace"][0]["ok"], true);
  std::string report = j["tool_trace"][0]["detail"];
  EXPECT_NE(report.find("Done ("), std::string::npos) << report;
  EXPECT_NE(report.find("child says 42"), std::string::npos) << report;
  EXPECT_EQ(server_.Pending(), 0u);
  // The child's own request holds its prompt and not the parent's conversation.
  auto child = LastMessagesWith("CHILD-ONE");
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(child[0]["role"], "user");

  // The hooks saw one start and one stop of the general agent, and only
  // the user's own prompt (a subagent's prompt runs no prompt hooks).
  EXPECT_EQ(Jq("[.[].agent_type]", "start.json"), R"(["general"])");
  EXPECT_EQ(Jq("[.[] | [.agent_type, .failed, (.agent_result | contains(\"42\"))]]", "stop.json"),
            R"([["general",false,true]])");
  EXPECT_EQ(Jq("[.[].prompt]", "prompt.json"), R"(["DELEGATE-FG please"])");
  // Start and stop name the same subagent.
  EXPECT_EQ(Jq(".[0].agent_description", "start.json"), Jq(".[0].agent_description", "stop.json"));
}

TEST_F(RunSubagents, BackgroundReportReachesTheNextRequestOnce) {
  Configure();
  server_.Push(CallWhen("DELEGATE-BG", "task",
                        {{"description", "bg"}, {"prompt", "CHILD-BG look around"}, {"run_in_background", true}}));
  ModelReply slow = TextWhen("CHILD-BG", "bg report 7");
  slow.delay = std::chrono::milliseconds(150);
  server_.Push(slow);
  server_.Push(TextWhen("in the background", "Waiting for the report."));
  server_.Push(TextWhen("bg report 7", "The report says 7."));
  Json j = Run("DELEGATE-BG now");
  EXPECT_TRUE(j["error"].is_null()) << j.dump();
  EXPECT_EQ(j["assistant_text"], "The report says 7.");
  std::string detail = j["tool_trace"][0]["detail"];
  EXPECT_NE(detail.find("in the background"), std::string::npos) << detail;
  // One user message carries the note, and no request saw it twice.
  auto with_note = LastMessagesWith("bg report 7");
  ASSERT_FALSE(with_note.empty());
  EXPECT_EQ(with_note.back()["role"], "user");
  for (const auto& req : server_.Requests()) {
    const Json* msgs = base::Find(req.json, "messages");
    int notes = 0;
    for (const auto& m : *msgs)
      if (m["role"] == "user" && base::DumpJson(m).find("bg report 7") != std::string::npos) ++notes;
    EXPECT_LE(notes, 1);
  }
}

TEST_F(RunSubagents, NinthBackgroundTaskAndTooDeepLaunchAreErrors) {
  Configure();
  ModelReply many;
  for (int i = 0; i < 9; ++i)
    many.tool_calls.push_back({"", "task",
                               Json{{"prompt", "CHILD-" + std::to_string(i) + " wait"}, {"run_in_background", true}}.dump()});
  server_.Push(When("DELEGATE-MANY", many));
  for (int i = 0; i < 9; ++i) {
    // Each child asks for one more subagent, which the depth limit of 1 refuses.
    server_.Push(CallWhen("CHILD-" + std::to_string(i) + " wait", "task", {{"prompt", "GRANDCHILD"}}));
    ModelReply done = TextWhen("nest at most 1", "child " + std::to_string(i) + " done");
    done.delay = std::chrono::milliseconds(400);
    server_.Push(done);
  }
  // The parent's next request (it may end with a notice of the turn loop).
  server_.Push(ModelReply::Text("Eight are working."));
  ModelReply reported = TextWhen("finished", "All reported.");
  reported.times = 8;
  server_.Push(reported);
  Json j = Run("DELEGATE-MANY", {"PELKARIS_MAX_SUBAGENT_SPAWN_DEPTH=1"});
  EXPECT_TRUE(j["error"].is_null()) << j.dump();
  EXPECT_EQ(j["assistant_text"], "All reported.");
  // The calls run side by side: any one of them may be the ninth.
  ASSERT_EQ(j["tool_trace"].size(), 9u);
  int running = 0, refused = 0;
  for (const auto& t : j["tool_trace"]) {
    if (t["ok"] == true) ++running;
    if (t["ok"] == false && t["detail"].get<std::string>().find("8 background subagents are already running") !=
                                std::string::npos)
      ++refused;
  }
  EXPECT_EQ(running, 8);
  EXPECT_EQ(refused, 1);
  // The grandchildren never ran: every refusal went back to its child.
  EXPECT_TRUE(LastMessagesWith("GRANDCHILD").empty());
  EXPECT_EQ(LastMessagesWith("nest at most 1").size(), 8u);
  int reports = 0;
  for (int i = 0; i < 9; ++i) reports += !LastMessagesWith("child " + std::to_string(i) + " done").empty();
  EXPECT_EQ(reports, 8);
}

TEST_F(RunSubagents, CancelledTurnStillFinishesTheForegroundChild) {
  Configure({{"SubagentStop", Hook("stop.json")}});
  server_.Push(CallWhen("DELEGATE-STALL", "task", {{"prompt", "CHILD-STALL"}}));
  ModelReply stall = TextWhen("CHILD-STALL", "never");
  stall.stall = true;
  server_.Push(stall);
  platform::Process::Options o;
  o.pipe_stdin = false;
  o.pipe_stderr = false;
  o.stdout_path = file("out.txt").string();
  o.stderr_path = file("err.txt").string();
  auto p = platform::Process::Start(Spec({"run", "--json", "--text", "DELEGATE-STALL"}), o);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(30)));
  ::kill((*p)->pid(), SIGTERM);
  auto code = (*p)->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 5);
  // The child finished once; whether as failed depends on how much of the
  // stalled reply had arrived (an answer cut short still counts as one).
  EXPECT_EQ(Jq("[.[].agent_type]", "stop.json"), R"(["general"])");
  server_.Stop();
}

TEST_F(RunSubagents, ResumeReportsAndKeepsTheDenyHook) {
  Configure({{"PreToolUse", Hook("pre.json", "shell", "; echo blocked-by-hook >&2; exit 2")}});
  server_.Push(CallWhen("DELEGATE-RESUME", "task", {{"prompt", "CHILD-R first"}}));
  server_.Push(TextWhen("CHILD-R first", "first result R1"));
  // An empty prompt only reports the last result.
  server_.Push(CallWhen("Done (", "task", {{"resume", "general"}, {"prompt", ""}}));
  server_.Push(CallWhen("first result R1", "task", {{"resume", "general"}, {"prompt", "CHILD-R2 list files"}}));
  server_.Push(CallWhen("CHILD-R2", "shell", {{"command", "ls"}}));
  server_.Push(TextWhen("blocked-by-hook", "the hook stopped me"));
  server_.Push(TextWhen("the hook stopped me", "Resumed child was blocked."));
  Json j = Run("DELEGATE-RESUME");
  EXPECT_TRUE(j["error"].is_null()) << j.dump();
  EXPECT_EQ(j["assistant_text"], "Resumed child was blocked.");

  ASSERT_EQ(j["tool_trace"].size(), 3u) << j.dump();
  EXPECT_EQ(j["tool_trace"][1]["detail"], "first result R1");
  EXPECT_NE(j["tool_trace"][2]["detail"].get<std::string>().find("the hook stopped me"), std::string::npos);
  EXPECT_EQ(Jq("[.[].tool_name]", "pre.json"), R"(["shell"])");
  EXPECT_EQ(server_.Pending(), 0u);
}

TEST_F(RunSubagents, UnknownTypeAndMissingResumeAreErrors) {
  Configure();
  server_.Push(CallWhen("DELEGATE-BAD", "task", {{"prompt", "x"}, {"subagent_type", "wizard"}}));
  server_.Push(CallWhen("Unknown subagent type", "task", {{"resume", "nobody"}, {"prompt", "y"}}));
  server_.Push(TextWhen("No subagent matches", "Both failed."));
  Json j = Run("DELEGATE-BAD");
  EXPECT_EQ(j["assistant_text"], "Both failed.");
  ASSERT_EQ(j["tool_trace"].size(), 2u);
  EXPECT_EQ(j["tool_trace"][0]["ok"], false);
  EXPECT_NE(j["tool_trace"][0]["detail"].get<std::string>().find("\"wizard\""), std::string::npos);
  EXPECT_EQ(j["tool_trace"][1]["ok"], false);
  EXPECT_NE(j["tool_trace"][1]["detail"].get<std::string>().find("\"nobody\""), std::string::npos);
}

// A report that arrives while the parent's turn is still going is put into
// the conversation before the next request, and the events say so.
TEST_F(RunSubagents, AReportArrivingMidTurnIsAnnouncedInTheEvents) {
  Configure();
  server_.Push(CallWhen("DELEGATE-MID", "task",
                        {{"description", "bg"}, {"prompt", "CHILD-MID look"}, {"run_in_background", true}}));
  server_.Push(TextWhen("CHILD-MID", "mid report 5"));
  server_.Push(CallWhen("in the background", "shell", {{"command", "sleep 1"}}));
  server_.Push(TextWhen("mid report 5", "Heard 5."));
  server_.Push(TextWhen("exit code", "Heard 5."));
  auto r = platform::RunProcess(Spec({"run", "--events", "jsonl", "--approval", "yolo", "--text", "DELEGATE-MID"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("1 subagent report received."), std::string::npos) << r->out;
}

// What a child spends counts for the run: its tokens are in the run's
// usage, and a --max-cost between the parent's own spending and the total
// stops the run.
TEST_F(RunSubagents, AChildsSpendingCountsTowardTheRunAndItsLimit) {
  Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"},
             {"price", Json{{"input", 10000}, {"output", 0}}}};
  std::ofstream(home() / "config.json")
      << Json{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}}.dump();
  // 100 prompt tokens a call at $10,000 per million: $1 a call.
  for (auto reply : {CallWhen("DELEGATE-PAY", "task", {{"description", "pay"}, {"prompt", "CHILD-PAY look"}}),
                     TextWhen("CHILD-PAY", "child paid"), TextWhen("child paid", "parent done")}) {
    reply.usage.input = 100;
    server_.Push(reply);
  }
  auto r = platform::RunProcess(Spec({"run", "--json", "--max-cost", "1.5", "--text", "DELEGATE-PAY"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3) << r->out << r->err;
  auto j = base::ParseJson(std::string(base::TrimSpace(r->out)));
  ASSERT_TRUE(j.has_value()) << r->out;
  EXPECT_EQ((*j)["error"]["code"], "spending_limit") << j->dump();
  // Two calls were made, the parent's and the child's: both are counted.
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ((*j)["usage"]["prompt_tokens"], 200) << j->dump();
}

// A subagent asked to run on "auto" is routed by the automatic router, even
// under a parent on a fixed model.
TEST_F(RunSubagents, AChildOnAutoIsRoutedWhileTheParentKeepsItsModel) {
  Json fixed{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
  Json strong{{"endpoint", server_.URL("/v1")}, {"model", "strong-model"}, {"api", "openai"}};
  std::ofstream(home() / "config.json") << Json{{"default_model", "test"},
                                                {"auto", Json{{"pool", Json::array({"strong"})}}},
                                                {"models", Json{{"test", fixed}, {"strong", strong}}},
                                                {"completion_review", false}}
                                               .dump();
  server_.Push(CallWhen("DELEGATE-AUTO", "task", {{"description", "routed"}, {"prompt", "CHILD-AUTO go"}, {"model", "auto"}}));
  server_.Push(TextWhen("CHILD-AUTO", "routed child done"));
  server_.Push(TextWhen("routed child done", "parent done"));
  Json j = Run("DELEGATE-AUTO");
  EXPECT_EQ(j["assistant_text"], "parent done") << j.dump();
  std::vector<std::string> models;
  for (const auto& req : server_.Requests()) models.push_back(req.json.value("model", ""));
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], "m1");
  EXPECT_EQ(models[1], "strong-model");  // the child, routed
  EXPECT_EQ(models[2], "m1");
}
