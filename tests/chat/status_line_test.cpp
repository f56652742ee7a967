/*
 * Checks the status line from payload to footer: BuildStatusPayload turns the chat's state into
 * JSON, RunStatusLine feeds that to a shell command, and the result is either a text or an error.
 * The scheduling tests go through StatusLineState, which RunStatusLineCommand marks as in flight
 * and ApplyStatusLineResult frees again, so a start must be followed by a result before the next
 * start. Commands really run here, so the tests need a shell and jq and take a few seconds.
 */
#include "chat/status_line.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"
#include "tui/run_cmd.h"
#include "tui/text.h"

namespace pelkaris::chat {
namespace {

using Clock = std::chrono::steady_clock;

StatusPayloadInput SampleInput() {
  StatusPayloadInput in;
  in.session_id = "s-1";
  in.cwd = "/w";
  in.project_dir = "/p";
  in.model_id = "gpt-x";
  in.model_name = "fast";
  in.version = "0.1.0";
  in.work_mode = config::WorkMode::kPlan;
  in.approval_mode = config::ApprovalMode::kAsk;
  in.branch = "feature/x";
  in.files_changed = 2;
  in.busy = true;
  return in;
}

TEST(StatusPayload, SortedCompactAndEscaped) {
  auto in = SampleInput();
  in.branch = "a<b>&c\u2028d";
  auto [payload, key] = BuildStatusPayload(in);
  EXPECT_EQ(payload, key);
  // Holds only while no sample value contains a blank, since one inside a string would be found
  // too.
  EXPECT_EQ(payload.find(' '), std::string::npos) << payload;
  EXPECT_EQ(payload.find('<'), std::string::npos);
  EXPECT_EQ(payload.find('&'), std::string::npos);
  EXPECT_EQ(payload.find("\u2028"), std::string::npos);
  EXPECT_NE(payload.find(R"("branch":"a\u003cb\u003e\u0026c\u2028d")"), std::string::npos) << payload;
  // Sorted: branch before busy before mode.
  size_t branch = payload.find("\"branch\""), busy = payload.find("\"busy\""), mode = payload.find("\"mode\"");
  EXPECT_LT(branch, busy);
  EXPECT_LT(busy, mode);
  auto parsed = base::ParseJson(payload);
  ASSERT_TRUE(parsed.has_value());
  // Counts the top-level members only, so a new one in the payload has to be counted here as well.
  EXPECT_EQ(parsed->size(), 9u);
  EXPECT_EQ((*parsed)["state"]["mode"], "Plan");
  EXPECT_EQ((*parsed)["state"]["branch"], "a<b>&c\u2028d");
  EXPECT_EQ((*parsed)["cwd"], "/w");
}

TEST(StatusLineRun, ShowsJqOutputOfThePayload) {
  auto [payload, key] = BuildStatusPayload(SampleInput());
  auto r = RunStatusLine("jq -c .state", payload);
  EXPECT_EQ(r.error, "");
  auto parsed = base::ParseJson(r.text);
  ASSERT_TRUE(parsed.has_value()) << r.text;
  EXPECT_EQ((*parsed)["branch"], "feature/x");
  EXPECT_EQ((*parsed)["mode"], "Plan");
  EXPECT_EQ((*parsed)["busy"], true);
}

TEST(StatusLineRun, FailuresGiveTheirFirstLine) {
  struct Case {
    std::string command;
    std::string want;
  };
  // Stderr wins over the exit status, which is reported only when the command printed nothing. The
  // last case passes no limit and so meets the default of 2 s.
  const Case cases[] = {
      {"echo boom >&2; echo second >&2; exit 3", "boom"},
      {"exit 4", "exit status 4"},
      {"sleep 5", "timed out after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunStatusLine(c.command, "{}");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.error, c.want);
  }
}

TEST(StatusLineRun, AGrandchildDoesNotHoldThePipe) {
  // Neither a grandchild sleeping in the foreground nor one left running in
  // the background may keep the run (and the footer) waiting: the group
  // ends at the limit, or as soon as the shell is done.
  auto start = Clock::now();
  auto fg = RunStatusLine("sleep 5; echo x", "{}", std::chrono::milliseconds(500));
  EXPECT_EQ(fg.error, "timed out after 0.5s");
  auto bg = RunStatusLine("(sleep 5; echo late) & echo now", "{}", std::chrono::milliseconds(3000));
  EXPECT_EQ(bg.error, "");
  EXPECT_EQ(bg.text, "now");
  // Waiting out either 5 s sleep would break this bound. A background run held to its own 3 s
  // limit would end near 3.5 s and pass, so the empty error above is needed to rule that out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
}

TEST(StatusLineTickRule, RunsOnChangeAfterHalfASecondAndEvery15s) {
  views::StatusLineState st;
  auto in = SampleInput();
  // Later times are offsets from t0 handed in as arguments, so 15 s pass without waiting.
  auto t0 = Clock::now();
  EXPECT_TRUE(RunStatusLineCommand(st, "   ", in, t0).empty());  // blank: the loop ends
  EXPECT_FALSE(st.in_flight);
  auto result = tui::testing::RunCmdFor<StatusLineResult>(RunStatusLineCommand(st, "echo ran", in, t0));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "ran");
  // Running the command does not end the run; only applying its result does.
  EXPECT_TRUE(st.in_flight);
  const std::string first_key = st.payload_key;
  // In flight: only the tick.
  RunStatusLineCommand(st, "true", in, t0 + std::chrono::seconds(20));
  // At 20 s a rerun would be due, yet the unchanged start time shows that none began.
  EXPECT_EQ(st.started_at, t0);
  ApplyStatusLineResult(st, {"out", ""});
  EXPECT_FALSE(st.in_flight);
  struct Step {
    std::chrono::milliseconds at;
    bool busy;
    bool runs;
  };
  // The run at t0 had busy true, so false is a change. The 600 ms run resets the start time: 1600
  // is 1 s later with the same payload, and 15700 is 15.1 s later.
  const Step steps[] = {
      {std::chrono::milliseconds(300), false, false},   // changed, but under 500 ms
      {std::chrono::milliseconds(600), false, true},    // changed: runs
      {std::chrono::milliseconds(1600), false, false},  // unchanged
      {std::chrono::milliseconds(15700), false, true},  // 15 s since the last start
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    in.busy = s.busy;
    auto before = st.started_at;
    RunStatusLineCommand(st, "true", in, t0 + s.at);
    EXPECT_EQ(st.started_at != before, s.runs);
    // Without this, the run started at 600 ms would still be in flight and block the one at 15700.
    if (st.in_flight) ApplyStatusLineResult(st, {"out", ""});
  }
  EXPECT_NE(st.payload_key, first_key);
}

// A result replaces what the footer showed, a failure the text and a
// success the failure, and the next run may start.
TEST(StatusLineApply, AResultReplacesTheLastAndEndsTheRun) {
  views::StatusLineState st;
  st.text = "stale output";
  st.in_flight = true;
  ApplyStatusLineResult(st, {"", "boom"});
  EXPECT_FALSE(st.in_flight);
  EXPECT_EQ(st.text, "");
  EXPECT_EQ(tui::StripAnsi(views::RenderStatusLine("cmd", st)), "status line: boom");
  ApplyStatusLineResult(st, {"fresh", ""});
  // Compared without stripping, unlike the error: output is shown with no prefix or styling added.
  EXPECT_EQ(views::RenderStatusLine("cmd", st), "fresh");
}

TEST(StatusLineCommand, ComesFromTheUserFileOnly) {
  pelkaris::testing::TempDir dir;
  config::HomePaths paths;
  paths.ConfigFile = dir.Write("config.json", R"({"footer": {"command": "  jq -c .state  "}})").string();
  EXPECT_EQ(StatusLineCommandFromUserFile(paths), "jq -c .state");
  paths.ConfigFile = (dir.path() / "missing.json").string();
  EXPECT_EQ(StatusLineCommandFromUserFile(paths), "");
  paths.ConfigFile = dir.Write("bad.json", "{not json").string();
  // A missing or malformed file both read as no command, and a blank command ends the tick loop.
  EXPECT_EQ(StatusLineCommandFromUserFile(paths), "");
}

}  // namespace
}  // namespace pelkaris::chat
