// Skills entering the conversation at the start of a turn: first the ones
// queued since the last turn, then those the catalog suggests for the
// task. Each skill body enters the model context at most once.
#include "agent/runtime.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::agent {

namespace conv = conversation;

// Returns true only when the skill was added to the session. Blank names and bodies are turned
// away before the mark is set, so an empty body does not use up the skill's one activation.
bool AgentRuntime::InjectSkill(std::string_view name_in, std::string_view body_in, std::string_view reason) {
  std::string name(base::TrimSpace(name_in));
  std::string body(base::TrimSpace(body_in));
  if (name.empty() || body.empty()) return false;
  if (!MarkSkillActivated(name)) return false;
  std::string text = conv::WrapNote(std::string(reason) + " Follow its instructions where they apply.") + "\n" +
                     conv::FormatLabelledNote(name, base::utf8::Sanitize(body));
  Session->AppendUser(text);
  return true;
}

void AgentRuntime::DrainPendingSkills(const EventSink& emit) {
  // The queue is swapped into a local list under the lock, and the injection below runs after the
  // lock is released.
  std::vector<PendingSkill> items;
  {
    std::lock_guard lk(skill_mu_);
    items.swap(pending_skills_);
    if (PendingSkillSource) {
      for (auto& s : PendingSkillSource()) items.push_back(std::move(s));
    }
    // The set is replaced, not extended: a name no longer found in the session's messages stops
    // counting as activated, so its skill can be loaded again.
    activated_skills_ = conv::CollectBlockNames(Session->Messages);
  }
  std::vector<std::string> injected;
  for (const auto& item : items) {
    std::string name(base::TrimSpace(item.Name));
    // With no reason given, a skill named "lint" gets "The user asked for the lint skill."
    std::string reason = item.Reason.empty() ? "The user asked for the " + name + " skill." : item.Reason;
    if (InjectSkill(name, item.Body, reason)) injected.push_back(name);
  }
  if (!injected.empty()) emit(StatusEvent("Skills loaded: " + base::Join(injected, ", ")));
}

void AgentRuntime::AutoActivateSkills(std::string_view task, const EventSink& emit) {
  if (!Skills) return;
  std::vector<std::string> read_paths = Reads ? Reads->Paths() : std::vector<std::string>{};
  std::vector<std::string> injected;
  for (const auto& suggested : Skills->SuggestForTask(task, read_paths, Prompt.Setting)) {
    std::string name(base::TrimSpace(suggested));
    auto body = Skills->Activate(name);
    if (!body) continue;
    // A suggestion that InjectSkill refuses is dropped silently; the event and the log name only
    // skills added now.
    if (InjectSkill(name, *body, "The " + name + " skill matches this task.")) injected.push_back(name);
  }
  if (injected.empty()) return;
  emit(StatusEvent("Skills activated for this task: " + base::Join(injected, ", ")));
  base::LogInfo("agent: auto-activated skills {}", base::Join(injected, ","));
}

}  // namespace pelkaris::agent
