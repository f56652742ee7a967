/*
 * Checks the footer's text, the rules that hide parts of it, and the small formatters for labels,
 * costs, intervals and titles. Sample gives one idle input, each test changes the fields it is
 * about, and Lines renders the result and strips the styling so that plain text is compared. The
 * first line holds mode, model, approval and location; the second holds files, cost, context use,
 * badges and key hints. A status line from a command is placed above both, which shifts their
 * indexes by one.
 */
#include "views/footer.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

// The loop in HideRulesAndEdgeCases recognises the all-hidden case by comparing lengths with this
// list, so it has to name every segment the footer can draw. A segment left out here would still
// be drawn, and the case that expects no footer would fail.
const std::vector<std::string> kAllSegments = {"mode",  "model",  "approval", "location", "context",
                                               "files", "badges", "cost",     "keys"};

// Fields not set here keep their defaults, and several cases rely on that: no cost is reported, no
// files are changed, no context tokens are used and the chat is idle.
FooterInput Sample() {
  FooterInput in;
  in.columns = 100;
  in.work_mode = config::WorkMode::kAgent;
  in.approval_mode = config::ApprovalMode::kAsk;
  in.model = "fast-model";
  in.folder = "/srv/proj";
  in.branch = "feature/x";
  in.idle_hint = "/ commands · @ files · ctrl+r history";
  in.busy_hint = "esc to stop · ctrl+b background tasks";
  return in;
}

std::vector<std::string> Lines(const FooterInput& in) {
  // An empty render becomes an empty vector explicitly, so the no-footer case does not depend on
  // how SplitLines treats an empty string.
  std::string s = tui::StripAnsi(RenderFooter(in));
  return s.empty() ? std::vector<std::string>{} : base::SplitLines(s);
}

TEST(Footer, ShowsModeModelApprovalAndLocationThenUsage) {
  auto in = Sample();
  in.files_changed = 1;
  in.cost_known = true;
  in.cost = 0.004;
  auto lines = Lines(in);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Agent · fast-model · ask before changes")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/srv/proj (feature/x)")) << lines[0];
  // At 100 columns the line is 96 cells wide, so the location on the right ends four cells short
  // of the edge.
  EXPECT_EQ(tui::StringWidth(lines[0]), 96);
  EXPECT_NE(lines[1].find("1 file changed"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("$0.0040"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("0% context"), std::string::npos) << lines[1];
}

TEST(Footer, HideRulesAndEdgeCases) {
  struct Case {
    std::string name;
    std::vector<std::string> hide;
    // May be null when the sample input needs no change beyond the hide list; the loop tests it
    // before calling.
    std::function<void(FooterInput&)> tweak;
    std::function<void(const std::vector<std::string>&)> check;
  };
  const Case cases[] = {
      {"everything hidden, no command: no footer", kAllSegments, nullptr, [](auto& l) { EXPECT_TRUE(l.empty()); }},
      {"location hidden: no right part",
       {"location"},
       nullptr,
       [](auto& l) { EXPECT_EQ(l[0].find("/srv/proj"), std::string::npos); }},
      {"hide is case-sensitive", {"Mode"}, nullptr, [](auto& l) { EXPECT_TRUE(l[0].starts_with("Agent")); }},
      {"plan and ask",
       {},
       [](FooterInput& in) { in.work_mode = config::WorkMode::kPlan; },
       [](auto& l) { EXPECT_TRUE(l[0].starts_with("Plan")); }},
      {"no model",
       {},
       [](FooterInput& in) { in.model.clear(); },
       [](auto& l) { EXPECT_TRUE(l[0].starts_with("Agent · —")); }},
      {"narrow terminal drops a right part that does not fit",
       {},
       [](FooterInput& in) { in.columns = 10; },
       [](auto& l) { EXPECT_EQ(l[0].find("srv"), std::string::npos); }},
      {"no files: the count 0 with files",
       {},
       nullptr,
       [](auto& l) { EXPECT_NE(l[1].find("0 files changed"), std::string::npos); }},
      {"no cost until reported", {}, nullptr, [](auto& l) { EXPECT_EQ(l[1].find('$'), std::string::npos); }},
      {"64000 of the default 128000 is 50%",
       {},
       [](FooterInput& in) { in.context_tokens = 64000; },
       [](auto& l) { EXPECT_NE(l[1].find("50% context"), std::string::npos) << l[1]; }},
      {"busy with keys hidden still hints",
       {"keys"},
       [](FooterInput& in) { in.busy = true; },
       [](auto& l) { EXPECT_NE(l[1].find("esc to stop"), std::string::npos); }},
      {"idle with keys hidden: no hint",
       {"keys"},
       nullptr,
       [](auto& l) { EXPECT_EQ(l[1].find("commands"), std::string::npos); }},
      {"approval card up: no hint",
       {},
       [](FooterInput& in) {
         // Being busy alone would show "esc to stop", so both flags are set to prove that the
         // approval card suppresses the hint.
         in.approval_overlay = true;
         in.busy = true;
       },
       [](auto& l) { EXPECT_EQ(l[1].find("esc to stop"), std::string::npos); }},
      {"badges",
       {},
       [](FooterInput& in) {
         in.goal_set = true;
         in.loop_armed = true;
         // 90 seconds is shown as 1m30s, and the badges keep a fixed order: goal, loop, worktree,
         // background tasks.
         in.loop_interval = std::chrono::seconds(90);
         in.worktree_name = "wt1";
         in.running_subagents = 1;
       },
       [](auto& l) {
         EXPECT_NE(l[1].find("goal · loop 1m30s · worktree wt1 · 1 background task"), std::string::npos) << l[1];
       }},
      {"a status line comes first",
       {},
       [](FooterInput& in) {
         in.footer.Command = "cmd";
         in.status_line.text = "from the command";
       },
       [](auto& l) { EXPECT_EQ(l[0], "from the command"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Sample();
    in.footer.Hide = c.hide;
    if (c.tweak) c.tweak(in);
    auto lines = Lines(in);
    // Only the all-hidden case may have no lines, so it is checked before the size assertion
    // below. One hidden segment, as in {"Mode"}, gives 1 against 9 and goes on.
    if (!c.hide.empty() && c.hide.size() == kAllSegments.size()) {
      c.check(lines);
      continue;
    }
    // The checks index l[0] and l[1], so a shorter result has to stop the test here.
    ASSERT_GE(lines.size(), 2u);
    c.check(lines);
  }
}

TEST(Footer, LabelsAndJoin) {
  EXPECT_EQ(tui::StripAnsi(ApprovalLabel(config::ApprovalMode::kAuto, true)), "auto-approve · sandboxed");
  EXPECT_EQ(tui::StripAnsi(ApprovalLabel(config::ApprovalMode::kAsk, true)), "sandboxed, ask outside");
  EXPECT_EQ(tui::StripAnsi(ApprovalLabel(config::ApprovalMode::kYolo, true)), "yolo: no approvals");
  // Two cells on each side and a gap of two make exactly 6. At width 5 only one cell would be left
  // between them, so the right part is dropped whole. An empty right part adds no padding.
  EXPECT_EQ(JoinLeftRight("ab", "cd", 6), "ab  cd");
  EXPECT_EQ(JoinLeftRight("ab", "cd", 5), "ab");
  EXPECT_EQ(JoinLeftRight("ab", "", 40), "ab");
  // Folder and branch names may contain terminal sequences; both the title sequence and the screen
  // clear vanish, while the ordinary "y" after the first one stays.
  EXPECT_EQ(WorkspaceLabel("/x/\x1b]0;t\x07y", "b\x1b[2J"), "/x/y (b)");
}

TEST(FooterText, SmallFormats) {
  struct Case {
    std::string got, want;
  };
  // The cut lengths count bytes, and "…" takes three in UTF-8: 60 letters become 45 + 3 = 48,
  // while 48 letters fit unchanged. In the same way 81 become 77 + 3 = 80. ActivityVerb turns a
  // blank or "ready" state into "Working".
  const Case cases[] = {
      {FormatLoopInterval(std::chrono::minutes(5)), "5m0s"},
      {FormatLoopInterval(std::chrono::hours(2)), "2h0m0s"},
      {FormatLoopInterval(std::chrono::seconds(30)), "30s"},
      {FormatCost(0.004), "$0.0040"},
      {FormatCost(1.5), "$1.50"},
      {FormatCost(0), "$0.00"},
      {ActivityVerb(""), "Working"},
      {ActivityVerb("  READY "), "Working"},
      {ActivityVerb("Running tests"), "Running"},
      {ActivityVerb("reading"), "Reading"},
      {ActivityVerb("reading files"), "reading files"},
      {ActivityVerb(std::string(60, 'q')), std::string(45, 'q') + "…"},
      {ActivityVerb(std::string(48, 'q')), std::string(48, 'q')},
      {CollapseWhitespace("a\n\n  b\x1b"), "a b"},
      {CollapseWhitespace(std::string(81, 'x')), std::string(77, 'x') + "…"},
      {WindowTitleText("  "), "Pelkaris"},
      {WindowTitleText("fix\nthe bug"), "Pelkaris · fix the bug"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A detached HEAD shows as the short commit the chat found.
TEST(Footer, ADetachedHeadShowsItsCommit) {
  auto in = Sample();
  in.folder = "/work/tree";
  // The commit arrives in the branch field and is shown in the same parentheses as a branch name.
  in.branch = "1a2b3c4";
  EXPECT_TRUE(Lines(in)[0].ends_with("(1a2b3c4)")) << Lines(in)[0];
}

}  // namespace
}  // namespace pelkaris::views
