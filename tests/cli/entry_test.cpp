/*
 * Checks how the command line becomes a CliOptions value, how the usage text is laid out, which
 * words count as management commands and how the environment marks a running instance.
 * ParseCommandLine has three outcomes that the tests keep apart: an error, options to run with, or
 * an empty success once it has written its answer to the given descriptor. The nesting tests work
 * on real environment variables, held in ScopedEnv objects.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace pelkaris::cli {
namespace {

using Words = std::vector<std::string>;

// Sets only the fields a row names and leaves the rest at their defaults, so the comparison also
// catches an option that was set by mistake.
CliOptions Opts(std::function<void(CliOptions&)> fill) {
  CliOptions o;
  fill(o);
  return o;
}

TEST(ParseCommandLine, EveryRowOfTheWordTable) {
  struct Case {
    Words args;
    CliOptions want;
  };
  // A prompt alone sets NewSession, but one that follows a session id does not: "resume abc fix
  // it" gives the id abc and the prompt "fix it". The word after resume is the id unless it is a
  // flag, so "resume --force" falls back to latest. After "--" nothing is read as a flag, which
  // makes "-- --help" a prompt.
  const Case cases[] = {
      {{}, CliOptions{}},
      {{"ls"}, Opts([](auto& o) { o.List = true; })},
      {{"--list", "new"}, Opts([](auto& o) { o.List = true; o.NewSession = true; })},
      {{"install"}, Opts([](auto& o) { o.InstallArgs = Words{}; })},
      {{"upgrade", "0.1.60"}, Opts([](auto& o) { o.InstallArgs = Words{"0.1.60"}; })},
      {{"--force", "install"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kYolo; o.InstallArgs = Words{}; })},
      {{"continue"}, Opts([](auto& o) { o.ResumeID = "latest"; })},
      {{"--continue"}, Opts([](auto& o) { o.ResumeID = "latest"; })},
      {{"-c"}, Opts([](auto& o) { o.ResumeID = "latest"; })},
      {{"--last"}, Opts([](auto& o) { o.ResumeID = "latest"; })},
      {{"resume"}, Opts([](auto& o) { o.ResumeID = "latest"; })},
      {{"resume", "abc"}, Opts([](auto& o) { o.ResumeID = "abc"; })},
      {{"--resume", "abc"}, Opts([](auto& o) { o.ResumeID = "abc"; })},
      {{"resume", "--force"}, Opts([](auto& o) { o.ResumeID = "latest"; o.ApprovalMode = config::ApprovalMode::kYolo; })},
      {{"resume", "abc", "fix", "it"}, Opts([](auto& o) { o.ResumeID = "abc"; o.Prompt = "fix it"; })},
      {{"--resume=xyz"}, Opts([](auto& o) { o.ResumeID = "xyz"; })},
      {{"models", "list"}, Opts([](auto& o) { o.ManagementCommandLine = Words{"models", "list"}; })},
      {{"--force", "model", "list"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kYolo; o.ManagementCommandLine = Words{"model", "list"}; })},
      {{"cred", "ls"}, Opts([](auto& o) { o.ManagementCommandLine = Words{"cred", "ls"}; })},
      {{"credential"}, Opts([](auto& o) { o.ManagementCommandLine = Words{"credential"}; })},
      {{"credentials", "x"}, Opts([](auto& o) { o.ManagementCommandLine = Words{"credentials", "x"}; })},
      {{"config", "path"}, Opts([](auto& o) { o.ManagementCommandLine = Words{"config", "path"}; })},
      {{"service", "up", "searxng"}, Opts([](auto& o) { o.ServiceArgs = Words{"up", "searxng"}; })},
      {{"-f"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kYolo; })},
      {{"--yolo"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kYolo; })},
      {{"import", "--dry-run"}, Opts([](auto& o) { o.ImportArgs = Words{"--dry-run"}; })},
      {{"plugin"}, Opts([](auto& o) { o.PluginArgs = Words{}; })},
      {{"plugins", "list"}, Opts([](auto& o) { o.PluginArgs = Words{"list"}; })},
      {{"network"}, Opts([](auto& o) { o.Network = true; })},
      {{"--auto"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kAuto; })},
      {{"--auto-review"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kAuto; })},
      {{"--approval", "Allowlist"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kAllowlist; })},
      {{"--approval=ask"}, Opts([](auto& o) { o.ApprovalMode = config::ApprovalMode::kAsk; })},
      {{"--"}, CliOptions{}},
      {{"--", "--help"}, Opts([](auto& o) { o.Prompt = "--help"; o.NewSession = true; })},
      {{"resume", "r1", "--", "a", "b"}, Opts([](auto& o) { o.ResumeID = "r1"; o.Prompt = "a b"; })},
      {{"new", "fix", "it"}, Opts([](auto& o) { o.NewSession = true; o.Prompt = "fix it"; })},
      // Flags after the first prompt word belong to the prompt.
      {{"fix", "the", "build", "--force"}, Opts([](auto& o) { o.Prompt = "fix the build --force"; o.NewSession = true; })},
      // Words are case-sensitive: "Model" is a prompt.
      {{"Model", "list"}, Opts([](auto& o) { o.Prompt = "Model list"; o.NewSession = true; })},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // No file is open at descriptor -1; these rows must return options, not print an answer.
    auto r = ParseCommandLine(c.args, -1);
    ASSERT_TRUE(r) << r.error().message();
    // The Result holds an optional: empty would mean that the answer was already printed.
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == c.want);
  }
}

TEST(ParseCommandLine, ErrorsAndPrintedAnswers) {
  auto bogus = ParseCommandLine({"--bogus"}, -1);
  ASSERT_FALSE(bogus);
  EXPECT_NE(bogus.error().message().find("--bogus"), std::string::npos);
  EXPECT_NE(bogus.error().message().find(UsageText()), std::string::npos);
  EXPECT_FALSE(ParseCommandLine({"update"}, -1));
  EXPECT_FALSE(ParseCommandLine({"--approval"}, -1));
  // A word no mode has stops the start rather than running in a mode
  // nobody chose.
  for (const Words& w : {Words{"--approval", "sometimes"}, Words{"--approval=yolo!"}}) {
    // "yolo!" begins with a valid mode, so a prefix match would let it through; the whole word has
    // to fit.
    auto r = ParseCommandLine(w, -1);
    ASSERT_FALSE(r) << w.back();
    EXPECT_NE(r.error().message().find("use ask, auto, allowlist or yolo"), std::string::npos) << r.error().message();
  }
  // Flags are still read after new, so an unknown one is an error and not the start of a prompt.
  EXPECT_FALSE(ParseCommandLine({"new", "-x"}, -1));
  EXPECT_FALSE(ParseCommandLine({"network", "whatever"}, -1)) << "a word after network sends no request";

  testing::TempDir dir;
  for (const Words& w : {Words{"--help"}, Words{"-h"}, Words{"help"}, Words{"new", "--version"}, Words{"-v"},
                         Words{"network", "--help"}}) {
    SCOPED_TRACE(w.back());
    FILE* f = std::tmpfile();
    auto r = ParseCommandLine(w, fileno(f));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // The parser wrote through the descriptor, which shares its file position with f, so reading
    // has to go back to the start.
    std::rewind(f);
    char buf[64] = {};
    // At most 63 bytes go into the zeroed buffer, so the text stays null-terminated. Long usage
    // text is cut to its head, while the version line must fit whole to compare equal.
    ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
    std::fclose(f);
    std::string head(buf);
    if (w.back() == "--version" || w.back() == "-v")
      EXPECT_EQ(head, VersionLine());
    else if (w.front() == "network")
      EXPECT_EQ(head.rfind("Usage: pelkaris network\n", 0), 0u) << head;
    else
      EXPECT_EQ(head.rfind("pelkaris — semi-autonomous agent CLI\n", 0), 0u) << head;
  }
}

TEST(Usage, DescriptionsShareOneColumnAndNameTheConfigFiles) {
  const std::string& u = UsageText();
  EXPECT_NE(u.find("  pelkaris model …"), std::string::npos);
  EXPECT_NE(u.find("pelkaris config path"), std::string::npos);
  EXPECT_NE(u.find("Config (user ~/.pelkaris/config.json, project .pelkaris/config.json):"), std::string::npos);
  // Forms hold no double blank; the description follows two or more.
  size_t col = std::string::npos;
  size_t pos = u.find("Usage:\n") + 7;
  int rows = 0;
  // An empty line ends the list of forms: there the character at pos is itself a newline.
  while (pos < u.size() && u[pos] != '\n') {
    size_t end = u.find('\n', pos);
    std::string line = u.substr(pos, end - pos);
    // The search starts at 2 to skip the row's own indent. The next double blank ends the form,
    // and the first non-blank after it begins the description.
    size_t text_at = line.find_first_not_of(' ', line.find("  ", 2));
    size_t cps = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). The "…" in a
    // form is three bytes but adds one, as it does on screen.
    for (size_t i = 0; i < text_at; ++i) cps += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (col == std::string::npos) col = cps;
    EXPECT_EQ(cps, col) << line;
    pos = end + 1;
    ++rows;
  }
  // Guards against a loop that ends early and compares next to nothing.
  EXPECT_GE(rows, 20);
  EXPECT_NE(col, std::string::npos);
}

TEST(Nesting, ManagementWordsPassInsideASession) {
  EXPECT_FALSE(IsManagementInvocation({}));
  for (const char* w : {"version", "--version", "-v", "-h", "help", "--help", "model", "models", "cred", "credential",
                        "credentials", "config"})
    EXPECT_TRUE(IsManagementInvocation({w})) << w;
  for (const char* w : {"run", "acp", "new", "network", "Model"}) EXPECT_FALSE(IsManagementInvocation({w})) << w;
}

TEST(Nesting, MarkerSetOnceAndRefusedAfter) {
  // Both variables start out unset; a test run launched from inside a session could otherwise
  // begin as nested.
  testing::ScopedEnv marker(kNestingEnv, nullptr);
  testing::ScopedEnv mode(kModeEnv, nullptr);
  EXPECT_FALSE(IsNestedInstance());
  // A mode of blanks is recorded as "cli".
  ASSERT_TRUE(GuardNesting("  ", false));
  EXPECT_STREQ(std::getenv(kNestingEnv), "1");
  EXPECT_STREQ(std::getenv(kModeEnv), "cli");
  EXPECT_TRUE(IsNestedInstance());
  // The second argument lets a nested start through; the same call with false is refused.
  EXPECT_TRUE(GuardNesting("run", true));
  EXPECT_STREQ(std::getenv(kModeEnv), "cli");  // not rewritten
  EXPECT_FALSE(GuardNesting("run", false));
  ::setenv(kNestingEnv, "  ", 1);
  // A marker that holds only blanks counts as not set.
  EXPECT_FALSE(IsNestedInstance());
}

TEST(QuitRequested, KnownThroughWrapping) {
  EXPECT_EQ(ErrQuitRequested().message(), "quit");
  EXPECT_TRUE(IsQuitRequested(ErrQuitRequested().Wrap("setup")));
  // The text alone is not enough: another error that also reads "quit" is no quit request.
  EXPECT_FALSE(IsQuitRequested(base::Error("quit")));
}

}  // namespace
}  // namespace pelkaris::cli
