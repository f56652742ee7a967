#include "teams/board.h"

#include <algorithm>

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::teams {

namespace {

constexpr std::string_view kNoTeam = "no such team (create one with the team tool first)";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool DependenciesDone(const Team& team, const TeamTask& task) {
  if (task.depends_on.empty()) return true;
  std::set<std::string, std::less<>> done;
  for (const auto& t : team.tasks)
    if (t.status == task_status::kCompleted) done.insert(t.id);
  for (const auto& d : task.depends_on)
    if (!done.count(d)) return false;
  return true;
}

}  // namespace

std::string NormalizeMemberName(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    char32_t cp = base::utf8::Decode(lower, i, &len);
    if (len == 0) len = 1;
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_') {
      out += static_cast<char>(cp);
    } else {
      out += '-';
    }
    i += len;
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return std::string(kDefaultMemberName);
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

Team* TeamBoard::FindLocked(std::string_view team_id) {
  std::string_view id = team_id.empty() ? std::string_view(active_) : team_id;
  if (id.empty()) return nullptr;
  auto it = teams_.find(id);
  return it == teams_.end() ? nullptr : &it->second;
}

const Team* TeamBoard::FindLocked(std::string_view team_id) const {
  return const_cast<TeamBoard*>(this)->FindLocked(team_id);
}

std::optional<Team> TeamBoard::Active() const {
  std::lock_guard lk(mu_);
  const Team* t = FindLocked("");
  if (!t) return std::nullopt;
  return *t;
}

std::string TeamBoard::ActiveID() const {
  std::lock_guard lk(mu_);
  return active_;
}

Team TeamBoard::Create(std::string_view name) {
  std::lock_guard lk(mu_);
  ++team_seq_;
  Team t;
  t.id = fmt::format("team-{}", team_seq_);
  t.name = Trimmed(name);
  if (t.name.empty()) t.name = t.id;
  t.created = Clock::now();
  active_ = t.id;
  teams_[t.id] = t;
  return t;
}

std::optional<Team> TeamBoard::Get(std::string_view team_id) const {
  std::lock_guard lk(mu_);
  const Team* t = FindLocked(team_id);
  if (!t) return std::nullopt;
  return *t;
}

base::Status TeamBoard::AddMember(std::string_view team_id, std::string_view name, std::string_view role,
                                  std::string_view agent_id) {
  std::lock_guard lk(mu_);
  auto it = teams_.find(team_id);
  if (team_id.empty() || it == teams_.end()) return base::Fail(fmt::format("no team \"{}\"", team_id));
  std::string norm = NormalizeMemberName(name);
  for (const auto& m : it->second.members)
    if (base::EqualFold(m.name, norm)) return base::Fail(fmt::format("the team already has a member \"{}\"", norm));
  it->second.members.push_back({norm, Trimmed(role), std::string(agent_id), "running"});
  return {};
}

void TeamBoard::SetMemberAgentID(std::string_view team_id, std::string_view name, std::string_view agent_id) {
  std::lock_guard lk(mu_);
  auto it = teams_.find(team_id);
  if (team_id.empty() || it == teams_.end()) return;
  for (auto& m : it->second.members)
    if (base::EqualFold(m.name, name)) m.agent_id = std::string(agent_id);
}

void TeamBoard::SetMemberStatus(std::string_view team_id, std::string_view name, std::string_view st) {
  std::lock_guard lk(mu_);
  auto it = teams_.find(team_id);
  if (team_id.empty() || it == teams_.end()) return;
  for (auto& m : it->second.members) {
    if (base::EqualFold(m.name, name)) {
      m.status = std::string(st);
      return;
    }
  }
}

std::optional<TeamMember> TeamBoard::MemberByName(std::string_view team_id, std::string_view name) const {
  std::lock_guard lk(mu_);
  const Team* t = FindLocked(team_id);
  if (!t) return std::nullopt;
  for (const auto& m : t->members)
    if (base::EqualFold(m.name, name)) return m;
  return std::nullopt;
}

std::optional<std::pair<std::string, TeamMember>> TeamBoard::MemberByAgentID(std::string_view agent_id) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, t] : teams_)
    for (const auto& m : t.members)
      if (m.agent_id == agent_id) return std::make_pair(id, m);
  return std::nullopt;
}

base::Result<TeamMessage> TeamBoard::PostMessage(std::string_view team_id, std::string_view from,
                                                 std::string_view to, std::string_view body) {
  std::lock_guard lk(mu_);
  Team* t = FindLocked(team_id);
  if (!t) return base::Fail(std::string(kNoTeam));
  TeamMessage m;
  m.from = Trimmed(from);
  m.to = Trimmed(to);
  m.body = Trimmed(body);
  if (m.body.empty()) return base::Fail("the message is empty");
  if (m.to != kLeadName) {
    const TeamMember* hit = nullptr;
    for (const auto& mem : t->members) {
      if (base::EqualFold(mem.name, m.to)) {
        hit = &mem;
        break;
      }
    }
    if (!hit) return base::Fail(fmt::format("\"{}\" is neither \"lead\" nor a member of the team", m.to));
    m.to = hit->name;
  }
  m.at = Clock::now();
  t->messages.push_back(m);
  return m;
}

std::vector<TeamMessage> TeamBoard::DrainInbox(std::string_view team_id, std::string_view recipient) {
  std::lock_guard lk(mu_);
  std::vector<TeamMessage> out;
  Team* t = FindLocked(team_id);
  if (!t) return out;
  for (auto& m : t->messages) {
    if (m.delivered || !base::EqualFold(m.to, recipient)) continue;
    m.delivered = true;
    out.push_back(m);
  }
  return out;
}

size_t TeamBoard::PendingFor(std::string_view team_id, std::string_view recipient) const {
  std::lock_guard lk(mu_);
  const Team* t = FindLocked(team_id);
  if (!t) return 0;
  return static_cast<size_t>(std::count_if(t->messages.begin(), t->messages.end(), [&](const TeamMessage& m) {
    return !m.delivered && base::EqualFold(m.to, recipient);
  }));
}

bool TeamBoard::MarkDelivered(std::string_view team_id, const TeamMessage& message) {
  std::lock_guard lk(mu_);
  Team* t = FindLocked(team_id);
  if (!t) return false;
  for (auto& m : t->messages) {
    if (m.delivered || m.at != message.at || m.from != message.from || m.to != message.to || m.body != message.body)
      continue;
    m.delivered = true;
    return true;
  }
  return false;
}

base::Result<TeamTask> TeamBoard::AddTask(std::string_view team_id, std::string_view content,
                                          std::string_view assignee, std::vector<std::string> depends_on) {
  std::lock_guard lk(mu_);
  Team* t = FindLocked(team_id);
  if (!t) return base::Fail(std::string(kNoTeam));
  ++task_seq_;
  TeamTask task;
  task.id = fmt::format("T{}", task_seq_);
  task.content = Trimmed(content);
  task.status = std::string(task_status::kPending);
  task.assignee = Trimmed(assignee);
  task.depends_on = std::move(depends_on);
  task.created = task.updated = Clock::now();
  t->tasks.push_back(task);
  return task;
}

base::Result<TeamTask> TeamBoard::UpdateTask(std::string_view team_id, std::string_view task_id,
                                             std::string_view st, std::string_view assignee) {
  std::lock_guard lk(mu_);
  Team* t = FindLocked(team_id);
  if (!t) return base::Fail(std::string(kNoTeam));
  for (auto& task : t->tasks) {
    if (task.id != task_id) continue;
    if (!st.empty()) task.status = std::string(st);
    if (!assignee.empty()) task.assignee = std::string(assignee);
    task.updated = Clock::now();
    return task;
  }
  return base::Fail(fmt::format("no task \"{}\" on the team", task_id));
}

base::Result<TeamTask> TeamBoard::ClaimTask(std::string_view team_id, std::string_view member,
                                            std::string_view task_id) {
  std::lock_guard lk(mu_);
  Team* t = FindLocked(team_id);
  if (!t) return base::Fail(std::string(kNoTeam));
  std::string who = NormalizeMemberName(member);
  const bool named = !task_id.empty();
  for (auto& task : t->tasks) {
    if (named && task.id != task_id) continue;
    if (task.status != task_status::kPending) {
      if (!named) continue;
      return base::Fail(fmt::format("task {} is {}, not pending", task.id, task.status));
    }
    if (!task.assignee.empty() && !base::EqualFold(task.assignee, who)) {
      if (!named) continue;
      return base::Fail(fmt::format("task {} is assigned to {}", task.id, task.assignee));
    }
    if (!DependenciesDone(*t, task)) {
      if (!named) continue;
      return base::Fail(fmt::format("task {} waits for tasks it depends on to be completed", task.id));
    }
    task.assignee = who;
    task.status = std::string(task_status::kInProgress);
    task.updated = Clock::now();
    return task;
  }
  return base::Fail("no task to claim");
}

base::Status TeamBoard::Dismiss(std::string_view team_id) {
  std::lock_guard lk(mu_);
  std::string id(team_id.empty() ? std::string_view(active_) : team_id);
  auto it = id.empty() ? teams_.end() : teams_.find(id);
  if (it == teams_.end()) return base::Fail(std::string(kNoTeam));
  teams_.erase(it);
  if (active_ == id) active_.clear();
  return {};
}

}  // namespace pelkaris::teams
