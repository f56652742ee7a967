#pragma once
// Plans: in plan mode the model records its plan with write_plan as a
// Markdown file with a short front matter (its todo items and where it was
// asked to be saved), in the program's plans folder or the project's own.
// Writing a plan also replaces the session's todo list when the plan has
// items, and remembers the path for the front ends (build menu, commands).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/todo.h"
#include "tools/tool.h"

namespace pelkaris::tools {

// The project folder of the program, holding the project's "plans".
inline constexpr std::string_view kProjectProgramFolder = ".pelkaris";
inline constexpr size_t kPlanSlugMaxBytes = 48;
inline constexpr size_t kPlanShownBodyBytes = 1200;

// One per session, made by the start-up code and shared.
class PlanState {
 public:
  PlanState(std::string plans_dir, std::string root, std::shared_ptr<TodoList> todos)
      : PlansDir(std::move(plans_dir)), Root(std::move(root)), Todos(std::move(todos)) {}

  const std::string PlansDir;        // the home plans folder
  const std::string Root;            // project root; may be empty
  const std::shared_ptr<TodoList> Todos;  // may be absent

  std::string LastPlanPath() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  void SetLastPlanPath(std::string path) {
    std::lock_guard lock(mu_);
    last_ = std::move(path);
  }

 private:
  mutable std::mutex mu_;
  std::string last_;
};

// Empty for an absent state.
inline std::string LastPlanPath(const PlanState* s) { return s ? s->LastPlanPath() : std::string(); }

struct PlanFileRequest {
  std::string Title;
  std::string Body;
  std::vector<TodoItem> Todos;
  std::string PlansDir;           // home plans folder
  std::string WorkspacePlansDir;  // the project's plans folder; may be empty
  // The project it must stay inside, through every link; empty: no check.
  std::string WorkspaceRoot;
  bool SaveToWorkspace = false;
};

struct WrittenPlan {
  std::string Path;
  std::string ID;
};

// Writes <slug>-<id>.plan.md (atomically) into the home plans folder, or
// the workspace one when asked and known.
base::Result<WrittenPlan> WritePlanFile(const PlanFileRequest& req);
// 8 lower-case hex digits from the system's random source.
std::string NewPlanID();
// The title as a file-name part: runs of characters other than ASCII
// letters, digits, ".", "_" and "-" become "-"; no "-" at the ends and no
// leading "."; at most 48 bytes; "plan" when nothing is left.
std::string PlanSlug(std::string_view title);
std::string FormatPlanDocument(std::string_view id, std::string_view title, std::string_view body,
                               const std::vector<TodoItem>& items, bool save_to_workspace);

class WritePlanTool final : public Tool {
 public:
  explicit WritePlanTool(std::shared_ptr<PlanState> state) : state_(std::move(state)) {}

  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "write_plan"; }
  base::Json Parameters() const override;

 private:
  std::shared_ptr<PlanState> state_;
};

}  // namespace pelkaris::tools
