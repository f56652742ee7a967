/*
 * Pins down how user text becomes an approval or work mode, and how the mode tables relate to each
 * other. Parsing turns a word into an optional mode, the From variants turn a failed parse into a
 * labelled error, and RowOf supplies the next and rank values behind cycling and strictness. The
 * last test runs the same words through DecodeConfig and back out through ConfigToJson.
 */
#include "config/modes.h"

#include <gtest/gtest.h>

#include <set>

#include "config/codec.h"
#include "config/config.h"

namespace pelkaris::config {
namespace {

TEST(Modes, EveryWordAndSynonymReadsAsItsModeAndNothingElseDoes) {
  struct Case {
    const char* in;
    std::optional<ApprovalMode> want;
  } cases[] = {
      {"  YOLO ", ApprovalMode::kYolo},  {"force", ApprovalMode::kYolo},       {"Manual", ApprovalMode::kAsk},
      {"ask", ApprovalMode::kAsk},       {"smart", ApprovalMode::kAuto},       {"allowlist", ApprovalMode::kAllowlist},
      {"allow-list", ApprovalMode::kAllowlist},                                {"", std::nullopt},
      {"   ", std::nullopt},             {"Sometimes", std::nullopt},          {"yo lo", std::nullopt},
  };
  // Case and outer spaces are ignored, but inner ones count: "  YOLO " reads as yolo while "yo lo"
  // gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseApprovalMode(c.in), c.want) << "[" << c.in << "]";
  EXPECT_EQ(ParseWorkMode(" Plan "), WorkMode::kPlan);
  EXPECT_EQ(ParseWorkMode("ASK"), WorkMode::kAsk);
  EXPECT_EQ(ParseWorkMode("build"), std::nullopt);
  EXPECT_EQ(ParseWorkMode(""), std::nullopt);

  // The second argument is the label that opens the message, so the same parser can blame a flag
  // or a settings key.
  auto refused = ApprovalModeFrom("sometimes", "--approval");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--approval: unknown approval mode \"sometimes\": use ask, auto, allowlist or yolo");
  EXPECT_EQ(WorkModeFrom("build", "work_mode").error().message(),
            "work_mode: unknown work mode \"build\": use agent, plan or ask");
}

TEST(Modes, EachWordNamesOneModeAndTheCyclesVisitEveryMode) {
  std::set<std::string_view> words;
  for (const auto& row : ApprovalModes()) {
    // insert().second is false for a word already in the set, so a synonym claimed by two modes,
    // or equal to a main word, fails here.
    EXPECT_TRUE(words.insert(row.word).second) << row.word;
    for (auto w : row.synonyms) EXPECT_TRUE(words.insert(w).second) << w;
    EXPECT_EQ(ParseApprovalMode(row.word), row.mode);
  }
  std::vector<std::string_view> approval_cycle, work_cycle;
  // Five steps over four modes: the last entry must be the first again. Bounding by size ends the
  // loop even if a next link is wrong.
  for (ApprovalMode m = ApprovalMode::kAsk; approval_cycle.size() < 5; m = RowOf(m).next)
    approval_cycle.push_back(WordOf(m));
  EXPECT_EQ(approval_cycle, (std::vector<std::string_view>{"ask", "auto", "allowlist", "yolo", "ask"}));
  for (WorkMode m = WorkMode::kAgent; work_cycle.size() < 4; m = RowOf(m).next) work_cycle.push_back(WordOf(m));
  EXPECT_EQ(work_cycle, (std::vector<std::string_view>{"agent", "plan", "ask", "agent"}));
}

TEST(Modes, StrictnessRunsFromYoloToAllowlist) {
  // A child keeps the stricter of its own mode and its parent's.
  auto effective = [](ApprovalMode requested, ApprovalMode parent) {
    return RowOf(requested).rank > RowOf(parent).rank ? requested : parent;
  };
  EXPECT_EQ(effective(ApprovalMode::kYolo, ApprovalMode::kAsk), ApprovalMode::kAsk);
  EXPECT_EQ(effective(ApprovalMode::kAllowlist, ApprovalMode::kAuto), ApprovalMode::kAllowlist);
  EXPECT_EQ(effective(ApprovalMode::kAuto, ApprovalMode::kYolo), ApprovalMode::kAuto);
}

TEST(Modes, SettingsReadTheirModesOnceAndRefuseWordsNoModeHas) {
  struct Case {
    const char* json;
    bool ok;
    ApprovalMode approval;
    WorkMode work;
  } cases[] = {
      {R"({"approval_mode": " Force ", "work_mode": "PLAN"})", true, ApprovalMode::kYolo, WorkMode::kPlan},
      {R"({"approval_mode": ""})", true, ApprovalMode::kAsk, WorkMode::kAgent},
      {R"({})", true, ApprovalMode::kAsk, WorkMode::kAgent},
      {R"({"approval_mode": "sometimes"})", false, ApprovalMode::kAsk, WorkMode::kAgent},
      {R"({"work_mode": "build"})", false, ApprovalMode::kAsk, WorkMode::kAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg = DefaultConfig();
    auto st = DecodeConfig(base::Json::parse(c.json), cfg);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    // Refused rows carry modes only to fill the struct; they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(cfg.ApprovalMode, c.approval);
    EXPECT_EQ(cfg.WorkMode, c.work);
    // Synonyms are not kept: " Force " comes back out as "yolo".
    EXPECT_EQ(ConfigToJson(cfg)["approval_mode"], WordOf(c.approval));
  }
}

}  // namespace
}  // namespace pelkaris::config
