// What the model is sent, through `pelkaris run` and the request log: the
// completion review after a compaction within the turn, and the project's
// instruction files within their bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/program_run.h"

namespace pelkaris::headless {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::RecordedRequest;

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class WhatTheModelSees : public pelkaris::testing::ProgramRunTest {
 protected:
  void Configure(Json extra_model = Json::object(), bool review = false) {
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"), "openai", extra_model,
                                            {{"completion_review", review}});
  }
  std::vector<RecordedRequest> RequestsHolding(const std::string& text) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests())
      if (Has(r.body, text)) out.push_back(r);
    return out;
  }
  void PushShell(const std::string& command) {
    PushToolCall("shell", base::DumpJson(Json{{"command", command}}));
  }
};

// The turn compacts part-way (its start folded into the summary or not):
// the review still gets the turn as the model last saw it, holding the
// calls made after the compaction.
TEST_F(WhatTheModelSees, TheReviewAfterACompactionHoldsTheTurnsCalls) {
  // Small enough that a few 3 KB tool outputs pass the threshold.
  Configure(Json{{"context_window", 9000}}, /*review=*/true);
  ModelReply summary = ModelReply::Text("The user asked for outputs; five were printed.");
  summary.agent = "You compress the earlier part";
  summary.times = 20;  // as often as the turn compacts
  server_.Push(summary);
  ModelReply verdict = ModelReply::Text(R"({"done": true, "reason": "all printed"})");
  verdict.agent = "## Transcript of the turn";
  verdict.times = 2;
  server_.Push(verdict);
  // An earlier turn: the turn under review starts well into the context.
  for (int i = 0; i < 5; ++i) PushShell("echo earlier-" + std::to_string(i));
  server_.Push(ModelReply::Text("earlier work done"));
  auto first = Run({"run", "--json", "do the earlier work"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(RequestsHolding("You compress the earlier part").size(), 0u);

  for (int i = 0; i < 6; ++i) PushShell("head -c 3000 /dev/zero | tr '\\0' a; echo before-" + std::to_string(i));
  for (int i = 0; i < 3; ++i) PushShell("echo after-compaction-" + std::to_string(i));
  server_.Push(ModelReply::Text("all printed"));
  auto r = Run({"run", "--json", "--resume", "latest", "print the outputs"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(RequestsHolding("You compress the earlier part").empty()) << "no compaction took place";
  auto reviews = RequestsHolding("## Transcript of the turn");
  ASSERT_EQ(reviews.size(), 2u);
  const std::string body = reviews[1].body;
  const std::string transcript = body.substr(body.find("## Transcript of the turn"));
  // The turn's own prompt starts it, or the summary it was folded into;
  // never a slice that begins part-way through the turn.
  const std::string start = transcript.substr(std::string("## Transcript of the turn\\n").size(), 40);
  EXPECT_TRUE(start.starts_with("user: print the outputs") || start.starts_with("user: Summary of the earlier"))
      << transcript.substr(0, 400);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Has(transcript, "after-compaction-" + std::to_string(i))) << transcript;
}

// A 2.4 MB AGENTS.md would fill every request past any window, where no
// compaction can help: it goes capped, with a note saying where it was cut.
TEST_F(WhatTheModelSees, AHugeInstructionsFileIsSentCappedWithItsNote) {
  Configure();
  std::ofstream(ws() / "AGENTS.md") << "Rules start here.\n" << std::string(2400 * 1024, 'r');
  server_.Push(ModelReply::Text("read"));
  auto r = Run({"run", "--json", "hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 1u);
  const std::string body = server_.Request(0).body;
  EXPECT_LT(body.size(), 200u * 1024) << "the request carries the whole file";
  EXPECT_TRUE(Has(body, "Rules start here."));
  EXPECT_TRUE(Has(body, "[AGENTS.md is cut here: only its first")) << body.substr(0, 300);
}

// A command printing far more than is kept: the note tells the model every
// byte it does not get, the ones the capture never stored included.
TEST_F(WhatTheModelSees, TheCutNoteCountsEveryByteLeftOut) {
  Configure();
  const uint64_t printed = 100000000;
  PushShell("head -c " + std::to_string(printed) + " /dev/zero | tr '\\0' x");
  server_.Push(ModelReply::Text("seen"));
  auto r = Run({"run", "--json", "print a lot"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server_.RequestCount(), 2u);
  std::string result;
  const auto request = server_.Request(1);
  for (const auto& m : request.json["messages"])
    if (m.value("role", "") == "tool") result = m.value("content", "");
  // The x's of the output (the first line is the exit status).
  const std::string body = result.substr(result.find('\n') + 1);
  const uint64_t shown = std::count(body.begin(), body.end(), 'x');
  EXPECT_TRUE(Has(result, "[... " + std::to_string(printed - shown) + " bytes omitted")) << result.substr(0, 200);
}

}  // namespace
}  // namespace pelkaris::headless
