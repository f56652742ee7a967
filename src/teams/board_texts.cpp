// The texts agents and the user read about a team: the summary, the lead's
// prompt section, a member's briefing and drained inbox messages. They work
// on copies of a team, never under the board mutex.
#include <fmt/format.h>

#include "base/strings.h"
#include "teams/board.h"

namespace pelkaris::teams {

std::string TeamBoard::Summarize(std::string_view team_id) const {
  std::optional<Team> team = Get(team_id);
  if (!team) return "No team is active.";
  std::string s = fmt::format("Team \"{}\" ({})\n", team->name, team->id);
  s += "Members:\n";
  if (team->members.empty()) {
    s += "  (no members yet)\n";
  } else {
    for (const auto& m : team->members)
      s += fmt::format("  - {} [{}] {} (agent {})\n", m.name, m.role.empty() ? "member" : m.role, m.status,
                       m.agent_id);
  }
  s += "Tasks:\n";
  if (team->tasks.empty()) {
    s += "  (no tasks yet)\n";
  } else {
    for (const auto& t : team->tasks) {
      s += fmt::format("  {} [{}]", t.id, t.status);
      if (!t.assignee.empty()) s += fmt::format(" @{}", t.assignee);
      s += fmt::format(" {}\n", t.content);
    }
  }
  int unread = 0;
  for (const auto& m : team->messages)
    if (!m.delivered && base::EqualFold(m.to, kLeadName)) ++unread;
  if (unread > 0) s += fmt::format("Unread messages for the lead: {}\n", unread);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string TeamBoard::OverlayForLead() const {
  std::optional<Team> team = Active();
  if (!team) return {};
  return "You lead an agent team. Coordinate its members with the team tool (add, claim and update tasks) and "
         "send_message (members write to you as \"lead\").\n\n" +
         Summarize(team->id) +
         "\n\nMark a task completed when its work is done so the tasks that depend on it can be claimed; dismiss "
         "the team when the work is finished.";
}

std::string FormatMemberBriefing(const std::optional<Team>& team, std::string_view member) {
  if (!team) return {};
  std::string s = fmt::format("You are \"{}\", a member of the agent team \"{}\" ({}).\n", member, team->name, team->id);
  s += "Work on the tasks the lead gives you; claim open tasks with the team tool and mark them completed when "
       "done.\n";
  s += "Report progress and results to the lead with send_message to \"lead\"; write to other members by name.\n";
  s += "Team members: ";
  std::vector<std::string> names;
  for (const auto& m : team->members) names.push_back(m.name);
  s += base::Join(names, ", ");
  s += "\n";
  return s;
}

std::string FormatTeamInbox(const std::vector<TeamMessage>& messages) {
  if (messages.empty()) return {};
  std::string s = "Team messages:\n";
  for (const auto& m : messages) s += fmt::format("- from {} to {}: {}\n", m.from, m.to, m.body);
  return std::string(base::TrimSpace(s));
}

}  // namespace pelkaris::teams
