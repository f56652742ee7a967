#pragma once
// The team board: the in-memory blackboard of an agent team. A lead (the
// agent that is not a member) and its member agents share, per team, a
// member list with statuses, a task list with claims and dependencies, and
// a message store that works as one inbox per recipient ("lead" or a
// member name). The board runs no agents; callers start and stop them.
//
// One board per process, used at once by the lead's turn, member runs,
// their tools and the UI. Every operation takes the board mutex for its
// whole body and calls nothing outside while holding it; everything handed
// out is a copy, so callers format and inspect teams without the lock.
// Nothing is written to disk: a team lives until it is dismissed or the
// process ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::teams {

// Task states beyond "pending"; the team tool offers the same words.
namespace task_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kCompleted = "completed";
}  // namespace task_status

inline constexpr std::string_view kLeadName = "lead";
inline constexpr std::string_view kDefaultMemberName = "member";
// Set (non-blank) to run without the team features.
inline constexpr std::string_view kDisableTeamsEnv = "PELKARIS_DISABLE_AGENT_TEAMS";

using Clock = std::chrono::system_clock;

struct TeamMember {
  std::string name;
  std::string role;
  std::string agent_id;
  std::string status;
};

struct TeamTask {
  std::string id;
  std::string content;
  std::string status;
  std::string assignee;
  std::vector<std::string> depends_on;
  Clock::time_point created{};
  Clock::time_point updated{};
};

struct TeamMessage {
  std::string from;
  std::string to;
  std::string body;
  Clock::time_point at{};
  bool delivered = false;
};

struct Team {
  std::string id;
  std::string name;
  Clock::time_point created{};
  std::vector<TeamMember> members;
  std::vector<TeamTask> tasks;
  std::vector<TeamMessage> messages;
};

// Lower case; runes other than a-z, 0-9, "-" and "_" become "-" (one each);
// "-" trimmed from both ends; nothing left gives the default member name.
std::string NormalizeMemberName(std::string_view name);

// An empty team id means the active team, except in AddMember and
// SetMemberStatus, which take the id as given.
class TeamBoard {
 public:
  std::optional<Team> Active() const;
  std::string ActiveID() const;
  // A new team "team-N", made the active one. Never fails.
  Team Create(std::string_view name);
  std::optional<Team> Get(std::string_view team_id) const;
  base::Status AddMember(std::string_view team_id, std::string_view name, std::string_view role,
                         std::string_view agent_id);
  void SetMemberStatus(std::string_view team_id, std::string_view name, std::string_view status);
  // The agent id of a member put on the board before it started.
  void SetMemberAgentID(std::string_view team_id, std::string_view name, std::string_view agent_id);
  std::optional<TeamMember> MemberByName(std::string_view team_id, std::string_view name) const;
  // Across every team, active or not: (team id, member).
  std::optional<std::pair<std::string, TeamMember>> MemberByAgentID(std::string_view agent_id) const;
  base::Result<TeamMessage> PostMessage(std::string_view team_id, std::string_view from, std::string_view to,
                                        std::string_view body);
  // The recipient's undelivered messages in posting order, now delivered.
  std::vector<TeamMessage> DrainInbox(std::string_view team_id, std::string_view recipient);
  // Undelivered messages for the recipient, left as they are.
  size_t PendingFor(std::string_view team_id, std::string_view recipient) const;
  // Marks the one posted message delivered (a resumed member got it in its
  // prompt); the recipient's other messages stay. False when it is gone.
  bool MarkDelivered(std::string_view team_id, const TeamMessage& message);
  base::Result<TeamTask> AddTask(std::string_view team_id, std::string_view content, std::string_view assignee,
                                 std::vector<std::string> depends_on);
  // Blank status or assignee leaves that field as it is.
  base::Result<TeamTask> UpdateTask(std::string_view team_id, std::string_view task_id, std::string_view status,
                                    std::string_view assignee);
  // The named task, or the first claimable one when the id is empty.
  base::Result<TeamTask> ClaimTask(std::string_view team_id, std::string_view member, std::string_view task_id);
  base::Status Dismiss(std::string_view team_id);

  // The team's summary (empty id: the active team).
  std::string Summarize(std::string_view team_id) const;
  // The lead's prompt section for the active team; "" without one.
  std::string OverlayForLead() const;

 private:
  Team* FindLocked(std::string_view team_id);
  const Team* FindLocked(std::string_view team_id) const;

  mutable std::mutex mu_;
  std::string active_;
  std::map<std::string, Team, std::less<>> teams_;
  int64_t team_seq_ = 0;
  int64_t task_seq_ = 0;
};

// What a member agent starts with (its team section); "" without a team.
std::string FormatMemberBriefing(const std::optional<Team>& team, std::string_view member);
// Drained messages as text for the model; "" for none.
std::string FormatTeamInbox(const std::vector<TeamMessage>& messages);

}  // namespace pelkaris::teams
