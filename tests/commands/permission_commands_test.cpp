// /permissions over a real permission policy and its rules file in a
// temporary home: each line in turn, with the listing, the OK flag and the
// rules as a fresh load of the file sees them.
#include "commands/permission_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "permissions/policy.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

// An empty part is found in every text, so rows with an empty text_has make no claim about the
// wording.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PermissionsCommand, LinesInTurnAgainstTheRulesFile) {
  TempDir home;
  // With HOME on the temporary folder, the rules path is shown as ~/.pelkaris/permissions.json,
  // which the footer check relies on.
  ScopedEnv env("HOME", home.path().c_str());
  const std::string path = (home.path() / ".pelkaris" / "permissions.json").string();
  std::filesystem::create_directories(home.path() / ".pelkaris");
  config::Config cfg;
  cfg.ApprovalMode = config::ApprovalMode::kAuto;
  CommandContext ctx;
  ctx.config = &cfg;
  ctx.paths.PermissionsFile = path;
  // The folder exists but the rules file does not yet, so this load has to yield an empty policy
  // and not an error.
  ctx.permissions = *permissions::LoadPermissionPolicy(path, config::ApprovalMode::kAuto);

  // allow and deny hold the complete lists expected after the row's line, not the change it makes.
  struct Row {
    std::vector<std::string> words;
    bool ok;
    std::string text_has;  // also checked: the lists a fresh load reads
    std::vector<std::string> allow, deny;
  };
  // The rows build on each other through one policy and one file, so their order matters: a
  // refused line repeats the lists of the row before it. Words are rejoined with a space, so
  // {"Shell(git", "push)"} becomes the rule Shell(git push). Denying that rule twice leaves one
  // entry, and removing a rule that was never saved fails.
  const std::vector<Row> rows = {
      {{}, true, "  no rule saved\nAlways denied:\n  nothing\n", {}, {}},
      {{"allow"}, false, "Usage", {}, {}},
      {{"ALLOW", "Shell(git)"}, true, "Always allowed:\n  Shell(git)\n", {"Shell(git)"}, {}},
      // A shell rule with arguments would allow far more than it says.
      {{"allow", "Shell(git", "push)"}, false, "Shell(git push)", {"Shell(git)"}, {}},
      {{"deny", "Shell(git", "push)"}, true, "Always denied:\n  Shell(git push)\n", {"Shell(git)"}, {"Shell(git push)"}},
      {{"deny", "Shell(git", "push)"}, true, "", {"Shell(git)"}, {"Shell(git push)"}},
      {{"rm", "Read(x)"}, false, "Read(x)", {"Shell(git)"}, {"Shell(git push)"}},
      {{"deny", "Read(x)"}, true, "  Shell(git push)\n  Read(x)\n", {"Shell(git)"}, {"Shell(git push)", "Read(x)"}},
      {{"Delete", "Read(x)"}, true, "", {"Shell(git)"}, {"Shell(git push)"}},
      {{"allow", "Shell(git", "push)"}, false, "", {"Shell(git)"}, {"Shell(git push)"}},
      {{"frobnicate", "Read(x)"}, false, "Usage", {"Shell(git)"}, {"Shell(git push)"}},
      {{"remove", "Shell(git)"}, true, "Always allowed:\n  no rule saved\n", {}, {"Shell(git push)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(base::Join(row.words, " "));
    CommandResult r = PermissionsCommand(&ctx, row.words);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.ok, row.ok) << r.text;
    EXPECT_TRUE(Has(r.text, row.text_has)) << r.text;
    if (r.ok) {
      EXPECT_TRUE(r.text.starts_with("Approval mode: auto\n")) << r.text;
      EXPECT_TRUE(r.text.ends_with("Rules file: ~/.pelkaris/permissions.json")) << r.text;
    }
    // Loading the file anew shows what was really saved, where ctx.permissions could only show the
    // state in memory. The mode passed here plays no part, as only the rules are compared.
    auto reread = permissions::LoadPermissionPolicy(path, config::ApprovalMode::kAsk);
    // The result is dereferenced below, so a failed load has to end the test here.
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->Rules().allow, row.allow);
    EXPECT_EQ((*reread)->Rules().deny, row.deny);
  }
}

TEST(PermissionsCommand, RemovingFromBothListsAndMissingPolicy) {
  TempDir home;
  const std::string path = (home.path() / "rules.json").string();
  CommandContext ctx;
  ctx.paths.PermissionsFile = path;
  ctx.permissions = *permissions::LoadPermissionPolicy(path, config::ApprovalMode::kAsk);
  ASSERT_TRUE(PermissionsCommand(&ctx, {"allow", "Read(notes.md)"}).ok);
  ASSERT_TRUE(PermissionsCommand(&ctx, {"deny", "Read(notes.md)"}).ok);
  // The same rule now stands in both lists, and a single rm has to clear it from both.
  CommandResult r = PermissionsCommand(&ctx, {"rm", "Read(notes.md)"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(ctx.permissions->Rules().allow.empty());
  EXPECT_TRUE(ctx.permissions->Rules().deny.empty());
  // Without a configuration the policy's own mode heads the listing.
  EXPECT_TRUE(r.text.starts_with("Approval mode: ask\n")) << r.text;

  // A context with no policy gives a handled failure, and its text is the same one the listing
  // function returns.
  CommandContext bare;
  r = PermissionsCommand(&bare, {});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(PermissionsListing(&bare), r.text);
}

TEST(PermissionsCommand, AFailedWriteIsAnError) {
  TempDir home;
  // A regular file cannot have children, so the rules path below it can never be written, whatever
  // rights the test runs with.
  auto blocker = home.Write("file", "x");
  CommandContext ctx;
  // The policy is constructed directly instead of loaded, so the bad path first matters when the
  // deny rule is saved.
  ctx.permissions = std::make_shared<permissions::PermissionPolicy>(config::ApprovalMode::kAsk, (blocker / "rules.json").string());
  CommandResult r = PermissionsCommand(&ctx, {"deny", "Read(x)"});
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok) << r.text;
}

}  // namespace
}  // namespace pelkaris::commands
