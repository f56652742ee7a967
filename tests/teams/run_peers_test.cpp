// Peer sessions and teams through the program as a user runs it: real
// `pelkaris run` processes against the local model server, whose replies
// are picked by what each request's last message says. Two processes in
// one workspace find each other through the shared home, one messages the
// other and asks to be told when it is idle; a headless lead runs a team.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

ModelReply TextWhen(std::string when, std::string text) {
  ModelReply r = ModelReply::Text(std::move(text));
  r.when = std::move(when);
  return r;
}

ModelReply CallWhen(std::string when, std::string tool, Json args) {
  ModelReply r;
  r.tool_calls.push_back({"", std::move(tool), args.dump()});
  r.when = std::move(when);
  return r;
}

class RunPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(ws());
    Json model{{"endpoint", server_.URL("/v1")}, {"model", "m1"}, {"api", "openai"}};
    Json cfg{{"default_model", "test"}, {"models", Json{{"test", model}}}, {"completion_review", false}};
    std::ofstream(home() / "config.json") << cfg.dump();
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path peers() const { return home() / ".pelkaris" / "peers"; }

  // Peers on: the test environment turns them off for every other test.
  platform::ProcessSpec Spec(std::string text) const {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY, "run", "--json", "--approval", "yolo", "--text", std::move(text)};
    spec.env = pelkaris::testing::ProgramEnv(home(), dir_.path());
    std::erase_if(*spec.env, [](const std::string& e) { return e.starts_with("PELKARIS_DISABLE_CROSS_SESSION="); });
    spec.cwd = ws().string();
    spec.timeout = std::chrono::milliseconds(120000);
    return spec;
  }

  static Json Outcome(const base::Result<platform::ProcessResult>& r) {
    EXPECT_TRUE(r.has_value());
    if (!r) return Json();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    auto lines = base::SplitLines(r->out);
    if (lines.empty()) return Json();
    auto j = base::ParseJson(lines.back());
    EXPECT_TRUE(j.has_value()) << r->out << r->err;
    return j ? *j : Json();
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

  bool WaitFor(const std::function<bool()>& done, int seconds = 60) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  size_t Registrations() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(peers(), ec))
      if (e.path().extension() == ".json") ++n;
    return n;
  }

  pelkaris::testing::TempDir dir_;
  ModelServer server_;
};

}  // namespace

TEST_F(RunPeers, TwoRunsMessageEachOtherAndTheSenderHearsWhenTheOtherIsIdle) {
  fs::path go = dir_.path() / "go";
  fs::path went = dir_.path() / "went";
  // B waits in a command until A has sent its message; then it reads the
  // message and ends its turn.
  server_.Push(CallWhen("B-task", "shell", {{"command", "until [ -f '" + go.string() + "' ]; do sleep 0.05; done"}}));
  server_.Push(TextWhen("[Message from another Pelkaris session", "B done"));
  // A lists the agents, messages B asking for an idle notice, and waits in
  // a command until B has ended; the notice arrives before its next request.
  server_.Push(CallWhen("A-task", "list_agents", Json::object()));
  server_.Push(CallWhen("peer session ws (id", "send_message",
                        {{"to", "ws"}, {"message", "hello from A"}, {"notify_when_idle", true}}));
  server_.Push(CallWhen("Message delivered to ws",
                        "shell", {{"command", "until [ -f '" + went.string() + "' ]; do sleep 0.05; done"}}));
  server_.Push(TextWhen("[Notice from another Pelkaris session", "A done"));

  // A registration left by a session that is gone.
  fs::create_directories(peers());
  fs::permissions(peers(), fs::perms(0700));
  std::ofstream(peers() / "gone.json") << Json{{"id", "gone"}, {"name", "ws"}, {"socket", (peers() / "gone.sock").string()}, {"pid", 999999999}}.dump();

  base::Result<platform::ProcessResult> rb, ra;
  std::thread b([&] { rb = platform::RunProcess(Spec("B-task")); });
  ASSERT_TRUE(WaitFor([&] { return !LastMessagesWith("B-task").empty() && Registrations() == 1; }))
      << "B registered and the stale registration went";
  std::thread a([&] { ra = platform::RunProcess(Spec("A-task")); });
  bool sent = WaitFor([&] { return !LastMessagesWith("Message delivered to ws").empty(); });
  std::ofstream(go) << "";
  b.join();
  std::ofstream(went) << "";
  a.join();
  ASSERT_TRUE(sent);

  Json jb = Outcome(rb), ja = Outcome(ra);
  EXPECT_EQ(jb["assistant_text"], "B done") << jb.dump();
  EXPECT_EQ(ja["assistant_text"], "A done") << ja.dump();
  // What B's model saw: the message, labelled as another session's, from "ws-2".
  auto at_b = LastMessagesWith("[Message from another Pelkaris session");
  ASSERT_EQ(at_b.size(), 1u);
  std::string seen = base::DumpJson(at_b[0]);
  EXPECT_NE(seen.find(R"(\"ws-2\")"), std::string::npos) << seen;
  EXPECT_NE(seen.find("hello from A"), std::string::npos) << seen;
  EXPECT_EQ(at_b[0]["role"], "user");
  // A's listing named B; A's notice came from B by name.
  EXPECT_EQ(LastMessagesWith("peer session ws (id").size(), 1u);
  auto notice = LastMessagesWith("[Notice from another Pelkaris session, \\\"ws\\\"]");
  EXPECT_EQ(notice.size(), 1u);
  // Both hubs cleaned up after themselves.
  EXPECT_EQ(Registrations(), 0u);
}

TEST_F(RunPeers, HeadlessLeadRunsATeam) {
  Json members = Json::array({Json{{"name", "Ann"}, {"role", "writer"}, {"prompt", "ann-job"}},
                              Json{{"name", "idle-one"}, {"role", "none"}},
                              Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(CallWhen("lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  // Members report to the lead through send_message and finish.
  server_.Push(CallWhen("ann-job", "send_message", {{"to", "lead"}, {"message", "ann reporting"}}));
  server_.Push(TextWhen("Sent to the lead from ann", "ann finished"));
  server_.Push(TextWhen("bob-job", "bob finished"));
  server_.Push(CallWhen("Team crew (team-1) created", "team", {{"action", "add_task"}, {"content", "write docs"}}));
  server_.Push(CallWhen("Added task T1", "team", {{"action", "claim"}, {"name", "ann"}, {"task_id", "T1"}}));
  server_.Push(CallWhen("claimed by ann", "team", {{"action", "update_task"}, {"task_id", "T1"}, {"status", "completed"}}));
  server_.Push(CallWhen("Task T1 is completed", "team", {{"action", "status"}}));
  server_.Push(CallWhen("write docs", "send_message", {{"to", "bob"}, {"message", "lead-for-bob"}}));
  // Queued after the lead's reply: the lead's next request also quotes the message.
  server_.Push(CallWhen("Sent to bob", "team", {{"action", "dismiss"}}));
  server_.Push(TextWhen("lead-for-bob", "bob got it"));
  server_.Push(TextWhen("Dismissed team team-1", "lead done"));

  auto r = platform::RunProcess(Spec("lead-task"));
  Json j = Outcome(r);
  EXPECT_EQ(j["assistant_text"], "lead done") << j.dump() << (r ? r->err : "");

  auto created = LastMessagesWith("Team crew (team-1) created");
  ASSERT_EQ(created.size(), 1u);
  std::string text = base::DumpJson(created[0]);
  EXPECT_NE(text.find("- ann started"), std::string::npos) << text;
  EXPECT_NE(text.find("skipped a member without prompt (idle-one)"), std::string::npos) << text;
  EXPECT_NE(text.find("- bob started"), std::string::npos) << text;
  // The members got the briefing and their own prompt.
  auto ann_first = LastMessagesWith("ann-job");
  ASSERT_FALSE(ann_first.empty());
  EXPECT_NE(base::DumpJson(ann_first[0]).find("Your assignment"), std::string::npos);
  // The lead messaged bob, who was resumed with it.
  EXPECT_EQ(LastMessagesWith("lead-for-bob").size(), 2u) << "the lead's tool call result and bob's resumed prompt";
  EXPECT_EQ(LastMessagesWith("Dismissed team team-1").size(), 1u);
}

// What members send the lead reaches it: the run starts a turn for the
// lead's inbox after the members are done, and each report is seen once.
TEST_F(RunPeers, AHeadlessLeadHearsEveryMembersReportOnce) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}, Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(CallWhen("lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(TextWhen("Team crew (team-1) created", "waiting for the crew"));
  server_.Push(CallWhen("ann-job", "send_message", {{"to", "lead"}, {"message", "ann-report"}}));
  server_.Push(TextWhen("Sent to the lead from ann", "ann finished"));
  server_.Push(CallWhen("bob-job", "send_message", {{"to", "lead"}, {"message", "bob-report"}}));
  server_.Push(TextWhen("Sent to the lead from bob", "bob finished"));
  server_.Push(TextWhen("from bob to lead", "both reports read"));

  auto r = platform::RunProcess(Spec("lead-task"));
  Json j = Outcome(r);
  EXPECT_EQ(j["assistant_text"], "both reports read") << j.dump() << (r ? r->err : "");
  // Every briefing names the whole team, whoever started first.
  for (const char* job : {"ann-job", "bob-job"}) {
    auto first = LastMessagesWith(job);
    ASSERT_FALSE(first.empty()) << job;
    EXPECT_NE(base::DumpJson(first[0]).find("Team members: ann, bob"), std::string::npos) << first[0].dump();
  }
  auto heard = LastMessagesWith("from ann to lead: ann-report");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(base::DumpJson(heard[0]).find("from bob to lead: bob-report"), std::string::npos);
  // Nowhere twice: not in one request, not across the lead's requests.
  size_t seen = 0;
  for (const auto& req : server_.Requests()) {
    const std::string body = req.body;
    size_t n = 0;
    for (size_t at = body.find("ann-report"); at != std::string::npos; at = body.find("ann-report", at + 1)) ++n;
    EXPECT_LE(n, 2u) << body;  // ann's own call and its result at most
    if (body.find("from ann to lead") != std::string::npos) ++seen;
  }
  EXPECT_EQ(seen, 1u);
}

// No pattern of messages makes a run wait on itself: a member writing to
// itself is refused, two members writing to each other while both work
// get queued messages they read after, and the run ends on its own.
TEST_F(RunPeers, MembersWritingToThemselvesAndEachOtherNeverWaitForEver) {
  Json members = Json::array({Json{{"name", "Ann"}, {"prompt", "ann-job"}}, Json{{"name", "Bob"}, {"prompt", "bob-job"}}});
  server_.Push(CallWhen("lead-task", "team", {{"action", "create"}, {"name", "crew"}, {"members", members}}));
  server_.Push(TextWhen("Team crew (team-1) created", "the crew is at work"));
  ModelReply ann = CallWhen("ann-job", "send_message", {{"to", "ann"}, {"message", "note-to-self"}});
  server_.Push(ann);
  ModelReply ann_next = CallWhen("That is you", "send_message", {{"to", "bob"}, {"message", "ping-for-bob"}});
  ann_next.delay = std::chrono::milliseconds(200);  // bob is at work by then
  server_.Push(ann_next);
  ModelReply bob = CallWhen("bob-job", "send_message", {{"to", "ann"}, {"message", "ping-for-ann"}});
  bob.delay = std::chrono::milliseconds(200);
  server_.Push(bob);
  server_.Push(TextWhen("Queued for bob", "ann done"));
  server_.Push(TextWhen("Queued for ann", "bob done"));
  // Whichever of them is at work when the other writes gets the message
  // queued, read at its next turn; one that is idle is woken with it.
  server_.Push(TextWhen("from bob to ann: ping-for-ann", "ann read bob"));
  server_.Push(TextWhen("from ann to bob: ping-for-bob", "bob read ann"));
  server_.Push(TextWhen("Message from ann:", "bob read ann"));
  server_.Push(TextWhen("Message from bob:", "ann read bob"));
  server_.Push(TextWhen("Sent to ann", "bob done"));
  server_.Push(TextWhen("Sent to bob", "ann done"));
  // The members' ends reach the lead, which then answers.
  server_.Push(TextWhen("has ended", "the crew is done"));

  auto r = platform::RunProcess(Spec("lead-task"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(LastMessagesWith("That is you").empty());
  // Each ping reached its member once, queued or as the prompt that woke it.
  EXPECT_EQ(LastMessagesWith("to ann: ping-for-ann").size() + LastMessagesWith("bob:\\nping-for-ann").size(), 1u);
  EXPECT_EQ(LastMessagesWith("to bob: ping-for-bob").size() + LastMessagesWith("ann:\\nping-for-bob").size(), 1u);
}
