#pragma once
// The built-in tools that belong to the agent itself: questions to the
// user, plan mode, skill activation and git worktrees.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/services.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::agent {

inline constexpr size_t kAskUserMaxOptions = 8;

// Sets the work mode ("plan" or "agent"); supplied by the interactive start-up.
using ModeSetter = std::function<void(config::WorkMode mode)>;

// ask_user: a question with 2 to 8 options (free-form answers allowed
// unless switched off), answered through the executor's question prompt.
class AskUserTool : public tools::Tool {
 public:
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "ask_user"; }
  base::Json Parameters() const override;
};

class EnterPlanModeTool : public tools::Tool {
 public:
  explicit EnterPlanModeTool(ModeSetter set_mode) : set_mode_(std::move(set_mode)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "enter_plan_mode"; }
  base::Json Parameters() const override;

 private:
  ModeSetter set_mode_;
};

// What the user chose when asked to leave plan mode.
enum class PlanExitChoice { kStay, kRevise, kProceed };
// The picked option by its identity; a free-form answer by whole words
// ("no" or "stay" keep plan mode, "revise" asks for a new plan), so "now"
// or "know" never read as a refusal.
PlanExitChoice ReadPlanExitAnswer(std::string_view answer);

class ExitPlanModeTool : public tools::Tool {
 public:
  explicit ExitPlanModeTool(ModeSetter set_mode) : set_mode_(std::move(set_mode)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "exit_plan_mode"; }
  base::Json Parameters() const override;

 private:
  ModeSetter set_mode_;
};

// activate_skill: loads a skill's instructions into the conversation.
class ActivateSkillTool : public tools::Tool {
 public:
  explicit ActivateSkillTool(std::shared_ptr<SkillCatalog> catalog) : catalog_(std::move(catalog)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "activate_skill"; }
  base::Json Parameters() const override;

 private:
  std::shared_ptr<SkillCatalog> catalog_;
};

// Worktree names: letters, digits, ".", "_" and "-", not starting with "-"
// or "." (they become a branch name and a folder name).
// Where worktrees live inside the project.
inline constexpr std::string_view kWorktreesFolder = ".pelkaris/worktrees";

// A worktree folder lies under the project's own worktrees folder (a real
// folder, not a link) or under the session's scratch folder; anything else
// (the program's project folder, .git, the user's home) is refused with a
// message that says where worktrees go.
base::Status CheckWorktreeFolder(const std::string& base, const std::string& dir, const std::string& scratch);

bool IsValidWorktreeName(std::string_view name);

// enter_worktree: creates a git worktree of the workspace (on a new branch
// of the same name, below .pelkaris/worktrees unless a writable path is
// given) and moves every tool into it.
class EnterWorktreeTool : public tools::Tool {
 public:
  EnterWorktreeTool(std::shared_ptr<tools::WorkspaceContext> workspace, tools::PathResolver paths)
      : workspace_(std::move(workspace)), paths_(std::move(paths)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "enter_worktree"; }
  base::Json Parameters() const override;

 private:
  std::shared_ptr<tools::WorkspaceContext> workspace_;
  tools::PathResolver paths_;
};

// exit_worktree: back to the main workspace; with remove, the worktree this
// session entered is removed through git.
class ExitWorktreeTool : public tools::Tool {
 public:
  explicit ExitWorktreeTool(std::shared_ptr<tools::WorkspaceContext> workspace)
      : workspace_(std::move(workspace)) {}
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "exit_worktree"; }
  base::Json Parameters() const override;

 private:
  std::shared_ptr<tools::WorkspaceContext> workspace_;
};

}  // namespace pelkaris::agent
