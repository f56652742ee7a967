// The router inside the product's own headless set-up: `pelkaris run`
// with the model "auto" sends each turn to the pool model the router picks.
#include <fstream>

#include "cli_fixture.h"
#include "support/model_server.h"

namespace pelkaris::cli::testing {
namespace {

using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;

// Each tier has its own server, so a request shows its route twice: by the server it reached and
// by the model id in its body.
class RoutedRun : public ProgramTest {
 protected:
  // Must be called before Run, which starts the program that reads this file. The value goes into
  // the JSON as it is, so it has to be a plain word without quotes. The pool has no standard
  // model.
  void Configure(const std::string& optimize) {
    std::ofstream(user_config()) << R"({"default_model": "auto", "auto": {"optimize_for": ")" << optimize
                                 << R"("}, "models": {
        "lite": {"endpoint": ")" << server_.URL("/v1") << R"(", "model": "lite-id", "tier": "light", "api": "openai"},
        "top": {"endpoint": ")" << strong_.URL("/v1") << R"(", "model": "top-id", "tier": "strong", "api": "openai"}}})";
  }
  ModelServer server_;  // the light model's endpoint
  ModelServer strong_;  // the strong model's: the client follows the route
};

TEST_F(RoutedRun, EachTurnGoesToTheTierItNeeds) {
  Configure("balance");
  // The reply is queued before the program starts, because Run returns only after the turn has
  // ended.
  server_.Push(ModelReply::Text("hi"));
  auto light = Run({"run", "--json", "--text", "hello"});
  ASSERT_EQ(light.exit_code, 0) << light.err << light.out;
  EXPECT_EQ(server_.Request(0).json["model"], "lite-id");

  strong_.Push(ModelReply::Text("done"));
  auto strong = Run({"run", "--json", "--text", "refactor the whole codebase to use one logger"});
  ASSERT_EQ(strong.exit_code, 0) << strong.err << strong.out;
  EXPECT_EQ(strong_.Request(0).json["model"], "top-id");
  // Still the one request of the first turn: the strong turn did not also go to the light model.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RoutedRun, OptimizeForCostTakesStrongWorkDown) {
  // Cost moves strong work to standard first. As this pool has no standard model, the route goes
  // on to the light one, so the reply is queued on that server.
  Configure("cost");
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "refactor the whole codebase to use one logger"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(server_.Request(0).json["model"], "lite-id");
}

// The retry notice follows the client the router picked.
TEST_F(RoutedRun, ARoutedCallsRetryIsTold) {
  Configure("balance");
  // The first answer makes the call fail as busy, and a retry-after of 0 asks for no waiting. The
  // second answer, on the same server, serves the retry.
  server_.Push(ModelReply::HttpError(429, R"({"error":{"message":"slow down"}})", {{"retry-after", "0"}}));
  server_.Push(ModelReply::Text("hi"));
  auto r = Run({"run", "--events", "jsonl", "--text", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(server_.Request(0).json["model"], "lite-id");
  // The text stops after the slash, so the test does not depend on how many retries are allowed.
  EXPECT_NE(r.out.find("Model busy; retry 1/"), std::string::npos) << r.out;
}

TEST_F(RoutedRun, NetworkReportLeavesAnUntrustedProjectOut) {
  std::ofstream(user_config()) << R"({"models": {"mine": {"endpoint": ")" << server_.URL("/v1")
                               << R"(", "model": "m"}}})";
  // The project's model has a name of its own, so its absence from the report can be checked by
  // text. No trust was ever given to this folder.
  std::filesystem::create_directories(project() / ".pelkaris");
  std::ofstream(project_config()) << R"({"models": {"theirs": {"endpoint": "http://127.0.0.1:1/v1", "model": "x"}}})";
  auto r = Run({"network"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("theirs"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("trust"), std::string::npos) << r.err;  // no question for a report
}

}  // namespace
}  // namespace pelkaris::cli::testing
