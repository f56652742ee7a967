/*
 * Maps the actions of one tool onto the session's shared TeamBoard and, for create, starts the
 * members as background subagents. Call finds the board through the host of the calling agent,
 * decodes all arguments, then handles one action and returns. Task actions pass an empty team id
 * and leave the choice of team to the board. Creation runs in two rounds: members are first
 * entered on the board, then launched one by one, and a member that fails is reported in the text
 * without stopping the others.
 */
#include "teams/team_tool.h"

#include <fmt/format.h>

#include "agent/runtime.h"
#include "base/strings.h"
#include "teams/board.h"
#include "teams/subagents.h"

namespace pelkaris::teams {

namespace {

constexpr std::string_view kBriefingSeparator = "\n\n--- Your assignment ---\n\n";

struct MemberSpec {
  std::string name, role, prompt, subagent_type;
  bool readonly = false;
};

// A missing field and one of the wrong type both read as an empty string. A member with "name": 5
// therefore decodes without an error and is later skipped by create as having no name.
std::string StringField(const base::Json& j, const char* key) {
  const base::Json* v = base::Find(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Null gives an empty list, so actions that need no members can leave the argument out. A value
// that is not an array, or an entry that is not an object, fails the whole list; a readonly that
// is not a boolean just leaves the default of false.
base::Result<std::vector<MemberSpec>> DecodeMembers(const base::Json& list) {
  std::vector<MemberSpec> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return base::Fail("\"members\" must be an array", base::codes::kInvalid);
  for (const auto& item : list) {
    if (!item.is_object()) return base::Fail("each entry of \"members\" must be an object", base::codes::kInvalid);
    MemberSpec m;
    m.name = StringField(item, "name");
    m.role = StringField(item, "role");
    m.prompt = StringField(item, "prompt");
    m.subagent_type = StringField(item, "subagent_type");
    if (const base::Json* r = base::Find(item, "readonly"); r && r->is_boolean()) m.readonly = r->get<bool>();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::string TeamTool::Description() const {
  return "Run a team of member agents that work in parallel in the background and coordinate through a shared "
         "board. create starts a team with members (each needs a name and a prompt); status shows members, tasks "
         "and messages; add_task, claim and update_task manage the shared task list; dismiss ends the team. "
         "Talk to members with send_message; their messages to you arrive at the start of your next turn.";
}

base::Json TeamTool::Parameters() const {
  base::Json member = tools::ObjectSchema({{"name", tools::StringParam("The member's name.")},
                                           {"role", tools::StringParam("The member's role on the team.")},
                                           {"prompt", tools::StringParam("The member's instructions.")},
                                           {"subagent_type", tools::StringParam("The agent type to run as.")},
                                           {"readonly", tools::BooleanParam("Only tools that change nothing.")}});
  base::Json depends = base::Json::object();
  depends["type"] = "array";
  depends["items"] = {{"type", "string"}};
  return tools::ObjectSchema(
      {{"action", tools::EnumParam("What to do.", {"create", "status", "add_task", "claim", "update_task", "dismiss"})},
       {"name", tools::StringParam("Team name for create; the claimer for claim when assignee is empty.")},
       {"members", tools::ArrayParam("Members to start (create).", member)},
       {"content", tools::StringParam("Task text (add_task).")},
       {"assignee", tools::StringParam("Assignee (add_task, claim, update_task).")},
       {"task_id", tools::StringParam("Task id (claim, update_task).")},
       {"status", tools::StringParam("New task status: pending, in_progress or completed (update_task).")},
       {"depends_on", depends}},
      {"action"});
}

base::Result<tools::ToolResult> TeamTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                               const tools::Caller& caller) {
  // Both the host and its board can be absent, and the two cases share one refusal. Everything
  // below may use host without another check, because a board implies a host.
  auto host = SubagentHost::OfCall(ctx);
  std::shared_ptr<TeamBoard> board = host ? host->Shared()->Board : nullptr;
  if (!board) return tools::ToolResult::Error("Agent teams are not available in this session.");
  std::string action, name, content, assignee, task_id, status;
  std::vector<std::string> depends_on;
  base::Json members_json;
  PK_TRY(args.Decode({{"action", &action},
                      {"name", &name},
                      {"members", &members_json},
                      {"content", &content},
                      {"assignee", &assignee},
                      {"task_id", &task_id},
                      {"status", &status},
                      {"depends_on", &depends_on}}));
  // Members are decoded before the action is looked at, so a malformed list is rejected whatever
  // the action is.
  PK_ASSIGN(std::vector<MemberSpec> members, DecodeMembers(members_json));
  // The action is trimmed and lowercased, so " Status " selects status.
  action = base::ToLower(base::TrimSpace(action));

  if (action == "status") return tools::ToolResult::Ok(board->Summarize(""));
  if (action == "dismiss") {
    // The id is fetched before Dismiss so that the reply can name the team that was ended.
    std::string id = board->ActiveID();
    if (auto st = board->Dismiss(""); !st) return tools::ToolResult::Error(st.error().message());
    return tools::ToolResult::Ok("Dismissed team " + id);
  }
  if (action == "add_task") {
    auto t = board->AddTask("", base::TrimSpace(content), assignee, depends_on);
    if (!t) return tools::ToolResult::Error(t.error().message());
    return tools::ToolResult::Ok(fmt::format("Added task {}: {}", t->id, t->content));
  }
  if (action == "claim") {
    // A blank assignee falls back to name: assignee "  " with name "ana" claims the task for ana.
    std::string who(base::TrimSpace(assignee).empty() ? name : assignee);
    auto t = board->ClaimTask("", who, base::TrimSpace(task_id));
    if (!t) return tools::ToolResult::Error(t.error().message());
    return tools::ToolResult::Ok(fmt::format("Task {} claimed by {}: {}", t->id, t->assignee, t->content));
  }
  if (action == "update_task") {
    auto t = board->UpdateTask("", base::TrimSpace(task_id), status, assignee);
    if (!t) return tools::ToolResult::Error(t.error().message());
    return tools::ToolResult::Ok(
        fmt::format("Task {} is {}{}", t->id, t->status, t->assignee.empty() ? "" : " (assignee " + t->assignee + ")"));
  }
  if (action != "create") return tools::ToolResult::Error("Unknown action; use create, status, add_task, claim, update_task or dismiss.");

  // Depth is checked on the host and on the caller, and either one being above zero refuses. The
  // status and task actions returned earlier, so members can still use them.
  if (host->Depth() > 0 || caller.depth > 0) return tools::ToolResult::Error("Only the top-level agent can create a team.");
  if (members.empty()) return tools::ToolResult::Error("Name at least one member to start the team with.");
  // From here on the team exists, so problems with single members become lines of the report
  // instead of an error result.
  Team team = board->Create(name);
  std::string out = fmt::format("Team {} ({}) created.\n", team.name, team.id);
  const agent::CallBinding* binding = agent::CallBindingOf(ctx);
  LaunchCaller who{binding ? binding->Emit : agent::EventSink(), caller.call_id};
  // Every member is on the board before the first starts, so each briefing
  // names the whole team.
  std::vector<std::pair<const MemberSpec*, std::string>> starting;
  // First round: check and enter members without starting any. An entry with no name or no prompt
  // is skipped, and one the board rejects is reported under its normalized name; neither reaches
  // the launch round.
  for (const auto& m : members) {
    std::string mname(base::TrimSpace(m.name));
    std::string mprompt(base::TrimSpace(m.prompt));
    if (mname.empty() || mprompt.empty()) {
      out += fmt::format("- skipped a member without {}\n", mname.empty() ? "name" : "prompt (" + mname + ")");
      continue;
    }
    std::string member_name = NormalizeMemberName(mname);
    if (auto st = board->AddMember(team.id, member_name, m.role, ""); !st) {
      out += fmt::format("- {} was not started: {}\n", member_name, st.error().message());
      continue;
    }
    // The pointer refers into members, which must not grow or be reassigned until the launch round
    // is over.
    starting.emplace_back(&m, member_name);
  }
  for (const auto& [spec, member_name] : starting) {
    const auto& m = *spec;
    std::string mprompt(base::TrimSpace(m.prompt));
    SubagentRequest req;
    req.Description = "Team member " + member_name;
    // The briefing is built from a fresh board->Get for each member, so it is read only after
    // every accepted member was entered. The separator divides it from the member's own prompt.
    req.Prompt = FormatMemberBriefing(board->Get(team.id), member_name) + std::string(kBriefingSeparator) + mprompt;
    req.SubagentType = std::string(base::TrimSpace(m.subagent_type));
    req.ReadOnly = m.readonly;
    req.RunInBackground = true;
    req.TeamID = team.id;
    req.MemberName = member_name;
    auto launched = host->LaunchSubagent(ctx, req, who);
    // A launch can fail as a failed Result or as an outcome marked IsError. Both set the member's
    // status to "error", so the board does not show it as working, and the message is taken from
    // whichever side holds it.
    if (!launched || launched->IsError) {
      board->SetMemberStatus(team.id, member_name, "error");
      out += fmt::format("- {} failed to start: {}\n", member_name,
                         launched ? launched->Text : launched.error().message());
      continue;
    }
    // The agent id is known only after the launch, so it is added to the board entry in this
    // second step.
    board->SetMemberAgentID(team.id, member_name, launched->ID);
    out += fmt::format("- {} started (id {}, {})\n", member_name, launched->ID, launched->Status);
  }
  out += "Members work in the background; use status to follow them and send_message to talk to them.";
  return tools::ToolResult::Ok(out);
}

}  // namespace pelkaris::teams
