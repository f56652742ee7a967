/*
 * Checks how command-line arguments for a run become a RunOptions, or an error message that names
 * what was wrong. Arguments pass through ParseRunFlags and then NormalizeRunOptions, and the Check
 * helper joins the two for most tests. ApprovalFinalizer is a separate later step, called directly
 * where the default approval mode matters. Tables of cases cover prompt text and rejections, while
 * the remaining tests look at single values, help requests and the help text.
 */
#include "headless/run_options.h"

#include <gtest/gtest.h>

using namespace pelkaris::headless;

namespace {
// Parses and normalises like the run command does; "" when both succeed.
std::string Check(const std::vector<std::string>& args, RunOptions* out = nullptr) {
  auto o = ParseRunFlags(args);
  if (!o) return o.error().message();
  if (auto st = NormalizeRunOptions(*o); !st) return st.error().message();
  // Written only when both steps succeed; after an error the caller's options keep their earlier
  // values.
  if (out) *out = *o;
  return "";
}
}  // namespace

TEST(RunFlags, PromptWordsAndTextForms) {
  // Bare words replace the --text value, so "a" then b gives "b", but words after -- are appended
  // to it, giving "a b c". --text takes the next argument even when it looks like a flag, and
  // outer spaces are trimmed.
  struct Case { std::vector<std::string> args; std::string text; } cases[] = {
      {{"--json", "fix", "the", "tests"}, "fix the tests"},
      {{"--json", "--text", "a", "--", "b", "c"}, "a b c"},
      {{"--json", "--text", "a", "b"}, "b"},
      {{"--json", "--text", "--json"}, "--json"},
      {{"--json", "--text=  spaced  "}, "spaced"},
  };
  for (auto& c : cases) {
    RunOptions o;
    EXPECT_EQ(Check(c.args, &o), "");
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.output_mode, OutputMode::kJson);
  }
}

TEST(RunFlags, RejectionsNameTheFlagOrValue) {
  // Needles with inner quotes require the message to repeat the rejected value as typed. Unlike
  // --text, --tools doesn't take a following flag as its value, so "--tools --json" is an error.
  // 1e999 is too large for a double and is refused just as inf is.
  struct Case { std::vector<std::string> args; std::string needle; } cases[] = {
      {{"fix", "--json"}, "output mode"},  // the flag became prompt text
      {{"--json", "--events", "jsonl", "--text", "x"}, "not both"},
      {{"--events", "json", "--text", "x"}, "\"json\""},
      {{"--tools", "--json"}, "--tools"},
      {{"--json", "--max-cost", "0", "--text", "x"}, "\"0\""},
      {{"--json", "--max-cost", "-1", "--text", "x"}, "\"-1\""},
      {{"--json", "--max-cost", "inf", "--text", "x"}, "\"inf\""},
      {{"--json", "--max-cost", "1e999", "--text", "x"}, "\"1e999\""},
      {{"--json", "--max-cost", "nan", "--text", "x"}, "\"nan\""},
      {{"--json", "--timeout", "-5m", "--text", "x"}, "\"-5m\""},
      {{"--json", "--new", "--resume", "abc", "--text", "x"}, "exclude"},
      {{"--json", "--resume", "a", "--external-id", "b", "--text", "x"}, "exclude"},
      {{"--json", "--approval", "ask", "--text", "x"}, "\"ask\""},
      {{"--json", "--approval", "sometimes", "--text", "x"}, "\"sometimes\""},
      {{"--json", "--bogus", "--text", "x"}, "\"--bogus\""},
      {{"--json", "--model"}, "--model"},
      {{"--json"}, "prompt"},
  };
  for (auto& c : cases) {
    std::string err = Check(c.args);
    EXPECT_NE(err.find(c.needle), std::string::npos) << "args[0]=" << c.args[0] << " err=" << err;
  }
}

TEST(RunFlags, ValuesListsAndModes) {
  RunOptions o;
  // A list flag splits on commas and keeps taking words up to the next flag, so --tools yields
  // three names. The --allow pattern keeps its comma, since Write(a,b) is one rule. The cost may
  // carry a dollar sign, and mode and model names ignore case.
  ASSERT_EQ(Check({"--tools", "shell,grep", "read_file", "--json", "--max-cost", "$2.50", "--timeout", "0",
                   "--approval", "Allowlist", "--allow", "Write(a,b)", "--disallowed-tools=x, y", "--model", " AUTO ",
                   "--no-sandbox", "--text", "go"},
                  &o),
            "");
  EXPECT_EQ(o.tools, (std::vector<std::string>{"shell", "grep", "read_file"}));
  EXPECT_EQ(o.disallowed_tools, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.allow_patterns, (std::vector<std::string>{"Write(a,b)"}));
  EXPECT_DOUBLE_EQ(o.max_cost, 2.5);
  // A timeout of 0 is accepted and stored as a set value, distinct from no timeout at all.
  ASSERT_TRUE(o.timeout.has_value());
  EXPECT_EQ(o.timeout->count(), 0);
  EXPECT_EQ(o.approval, pelkaris::config::ApprovalMode::kAllowlist);
  EXPECT_EQ(o.model, "auto");
  // Comparing with a filled optional makes an unset sandbox fail here, as it isn't equal to false.
  EXPECT_EQ(o.sandbox, std::optional<bool>(false));
}

TEST(RunFlags, HelpAndApprovalDefaults) {
  // Help comes back through the error path, even after another flag, so callers have to test
  // IsHelpRequest before treating the error as a bad argument.
  for (auto h : {"-h", "--help", "help"}) {
    auto o = ParseRunFlags({"--json", h});
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsHelpRequest(o.error()));
  }
  RunOptions o;
  ASSERT_EQ(Check({"--json", "x"}, &o), "");
  // With no --approval flag and no host, this step settles the mode on kYolo.
  ASSERT_TRUE(ApprovalFinalizer(o));
  EXPECT_EQ(o.approval, pelkaris::config::ApprovalMode::kYolo);
  // A host asks its user: ask stays, and no mode is made up for it.
  RunOptions host;
  host.HostDriven = true;
  // The same mode is refused when it comes from the --approval flag without a host.
  host.approval = pelkaris::config::ApprovalMode::kAsk;
  ASSERT_TRUE(NormalizeRunOptions(host));
  ASSERT_TRUE(ApprovalFinalizer(host));
  EXPECT_EQ(host.approval, pelkaris::config::ApprovalMode::kAsk);
  RunOptions unset;
  unset.HostDriven = true;
  ASSERT_TRUE(ApprovalFinalizer(unset));
  EXPECT_FALSE(unset.approval);
}

TEST(RunFlags, HelpShowsListValuesAndWhereTheTimeLimitExits) {
  const std::string& help = RunHelpText();
  for (std::string flag : {"--tools", "--disallowedTools"}) EXPECT_NE(help.find(flag + " NAME[,NAME...]"), std::string::npos) << flag;
  auto five = help.find("\n  5  ");
  ASSERT_NE(five, std::string::npos);
  // Cuts out the one line for exit code 5, without its newlines: with five at 10 and the next
  // newline at 40, it takes 29 characters from 11. If no newline follows, substr stops at the end
  // of the text.
  std::string line = help.substr(five + 1, help.find('\n', five + 1) - five - 1);
  EXPECT_NE(line.find("--timeout"), std::string::npos) << line;
}
