#pragma once
// The session's todo list: set by the model through todo_write (whole list
// or merge by id) and write_plan, read as snapshots by the UI, the /todos
// command and the completion review.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace pelkaris::tools {

inline constexpr std::string_view kTodoPending = "pending";
inline constexpr std::string_view kTodoInProgress = "in_progress";
inline constexpr std::string_view kTodoCompleted = "completed";
inline constexpr std::string_view kTodoCancelled = "cancelled";

// Trimmed and lower-cased, then one of the four canonical statuses
// (anything unknown, the empty text included, is pending).
std::string NormalizeTodoStatus(std::string_view status);
// Trims, normalises statuses, drops items without id and content, and
// gives id-less items "todo-<n>" (n: 1-based position among kept items).
std::vector<TodoItem> NormalizeTodos(const std::vector<TodoItem>& items);

class TodoList {
 public:
  std::vector<TodoItem> Snapshot() const;
  void Replace(const std::vector<TodoItem>& items);
  // Items with a known id update that entry (content only when non-empty,
  // status always); others are appended.
  void Merge(const std::vector<TodoItem>& items);

 private:
  mutable std::shared_mutex mu_;
  std::vector<TodoItem> items_;
};

std::string TodoStatusIcon(std::string_view status);
std::string TodoSummary(const std::vector<TodoItem>& items);
std::string FormatTodoList(const std::vector<TodoItem>& items);
ToolDisplay TodoDisplay(const std::vector<TodoItem>& items);

class TodoWriteTool : public Tool {
 public:
  explicit TodoWriteTool(std::shared_ptr<TodoList> list)
      : list_(list ? std::move(list) : std::make_shared<TodoList>()) {}
  base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args, const Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return "todo_write"; }
  base::Json Parameters() const override;
  const std::shared_ptr<TodoList>& list() const { return list_; }

 private:
  std::shared_ptr<TodoList> list_;
};

}  // namespace pelkaris::tools
