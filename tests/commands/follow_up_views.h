/*
 * Lets a test compare a command's follow-up in one expression, by looking up one kind with Find
 * and returning a field or a default. A missing follow-up and one with an empty field look the
 * same here, so a test that must tell them apart should ask the result with Has.
 */
#pragma once
// The follow-ups of a command's result read as plain values, for the tests'
// expectations: empty or zero when the result has none of that kind.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/config_editor.h"
#include "commands/context.h"

namespace pelkaris::commands {

inline std::string PromptOf(const CommandResult& r) {
  const auto* f = r.Find<followups::Prompt>();
  return f ? f->text : std::string();
}
inline std::vector<CommandJob> JobsOf(const CommandResult& r) {
  std::vector<CommandJob> out;
  // Walks the whole list, since one result can carry several jobs; their order is kept.
  for (const auto& f : r.then)
    if (const auto* j = std::get_if<CommandJob>(&f)) out.push_back(*j);
  return out;
}
// A job's ending as the chat shows it: whether it worked, and its text or
// its error's.
inline std::pair<bool, std::string> OutcomeOf(const base::Result<std::string>& done) {
  // Both branches spell out the pair type because the conditional operator needs a common one.
  return done ? std::pair<bool, std::string>{true, *done} : std::pair<bool, std::string>{false, done.error().message()};
}
// Points into r, so the result must outlive the pointer; don't call this on a temporary and keep
// the answer.
inline const Choices* ChoicesOf(const CommandResult& r) { return r.Find<Choices>(); }
inline std::string MenuOf(const CommandResult& r) {
  const auto* f = r.Find<followups::OpenList>();
  return f ? f->name : std::string();
}
inline std::string BackendPromptOf(const CommandResult& r) {
  const auto* f = r.Find<followups::AskBackendKey>();
  return f ? f->prompt : std::string();
}
inline std::shared_ptr<ConfigEditorRun> EditorOf(const CommandResult& r) {
  const auto* f = r.Find<followups::RunEditor>();
  // Shares ownership, so the run stays valid after the result is gone.
  return f ? f->run : nullptr;
}
inline std::string PluginMenuOf(const CommandResult& r) {
  const auto* f = r.Find<followups::InstallPlugin>();
  return f ? f->name : std::string();
}
inline std::string SideQuestionOf(const CommandResult& r) {
  const auto* f = r.Find<followups::SideQuestion>();
  return f ? f->text : std::string();
}
inline int64_t RewindRequestOf(const CommandResult& r) {
  const auto* f = r.Find<followups::Rewound>();
  return f ? f->request : 0;
}
inline std::string RewoundPromptOf(const CommandResult& r) {
  const auto* f = r.Find<followups::Rewound>();
  return f ? f->prompt : std::string();
}
inline std::chrono::nanoseconds LoopIntervalOf(const CommandResult& r) {
  const auto* f = r.Find<followups::StartLoop>();
  return f ? f->interval : std::chrono::nanoseconds{0};
}
inline std::string LoopPromptOf(const CommandResult& r) {
  const auto* f = r.Find<followups::StartLoop>();
  return f ? f->prompt : std::string();
}

}  // namespace pelkaris::commands
