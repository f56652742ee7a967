// Text from files and from the model (stored chats, rules files, task
// labels, prompts) reaches the transcript without its terminal control
// sequences: a model name cannot retitle the window or move the cursor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/permission_commands.h"
#include "commands/rewind_commands.h"
#include "commands/task_commands.h"
#include "commands/usage_report.h"
#include "conversation/session_json.h"
#include "permissions/policy.h"
#include "support/temp_dir.h"
#include "teams/registry.h"

namespace pelkaris::commands {
namespace {

namespace conv = conversation;
using pelkaris::testing::TempDir;

// ESC ] 0 ; up to BEL sets the window title, and ESC [ 2 J clears the screen. The word in front is
// ordinary text and must survive; the title text is part of its sequence and must disappear with
// it.
constexpr const char* kEvil = "evil\x1b]0;pwned\x07\x1b[2J";

TEST(ControlSequences, AreStrippedFromOutsideText) {
  TempDir dir;
  struct Row {
    std::string name;
    std::function<CommandResult()> run;
  };
  // Each row builds its own context, plants kEvil in a different source and returns the command's
  // result, so the loop below can hold them all to the same checks. The lambdas capture by
  // reference and must run while dir is alive.
  const std::vector<Row> rows = {
      {"/usage: a model name in a stored chat",
       [&] {
         conv::Session s = conv::NewSession("/w", "m");
         s.ID = "stored";
         s.Usage.Add(kEvil, conv::Usage{10, 1, 11, 0, 0}, 0.5, true);
         s.Usage.Add("other", conv::Usage{10, 1, 11, 0, 0}, 0.5, true);
         // The same session, under the ID "stored", is both in the store folder and the current
         // chat of the context.
         dir.Write("sessions/stored.json", conv::EncodeSession(s));
         CommandContext ctx;
         ctx.store.Dir = (dir.path() / "sessions").string();
         ctx.session = std::make_shared<conv::Session>(s);
         return RunUsageCommand(&ctx, conv::Timestamp::Now());
       }},
      {"/permissions: a rule in the rules file",
       [&] {
         // Both lists start empty, so the rule added below is the deny rule the notice has to
         // show.
         auto path = dir.Write("rules.json", std::string(R"({"allow": [], "deny": []})"));
         CommandContext ctx;
         ctx.permissions = *permissions::LoadPermissionPolicy(path.string(), config::ApprovalMode::kAsk);
         (void)ctx.permissions->RememberDeny(std::string("Read(") + kEvil + ")");
         return PermissionsCommand(&ctx, {});
       }},
      {"/tasks: a task label",
       [&] {
         CommandContext ctx;
         ctx.subagents = std::make_shared<teams::SubagentRegistry>();
         auto rec = std::make_shared<teams::SubagentRecord>();
         rec->ID = "t";
         rec->AgentName = "worker";
         rec->Description = kEvil;
         rec->StartedAt = std::chrono::system_clock::now();
         (void)ctx.subagents->Register(rec);
         return TasksCommand(&ctx);
       }},
      {"/rewind: the rewound prompt",
       [&] {
         CommandContext ctx;
         ctx.session = std::make_shared<conv::Session>(conv::NewSession("/w", "m"));
         // The mark is set before the prompt is appended, and its ID is what the command is told
         // to rewind to.
         std::string id = ctx.session->MarkPrompt(kEvil);
         ctx.session->AppendUser(kEvil);
         return RewindCommand(&ctx, {"to", id});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommandResult r = row.run();
    EXPECT_TRUE(r.ok) << r.text;
    // Guards the checks below: a notice that dropped the text altogether would satisfy them as
    // well.
    EXPECT_NE(r.text.find("evil"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find('\x07'), std::string::npos) << r.text;
    // Removing the ESC and BEL bytes alone is not enough, since "]0;pwned" would stay behind as
    // visible text.
    EXPECT_EQ(r.text.find("pwned"), std::string::npos) << r.text;
  }
}

}  // namespace
}  // namespace pelkaris::commands
