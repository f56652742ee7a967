/*
 * Keeps a list of to-do items behind a shared mutex and lets the model change it through a tool
 * call. A call decodes its items, Replace or Merge normalises and stores them, and a snapshot
 * taken afterwards becomes both the reply text and the card. Both writers pass their input through
 * NormalizeTodos, so a stored item has a non-empty id and one of the four canonical statuses. The
 * summary and icon helpers accept arbitrary items and normalise the status again themselves.
 */
#include "tools/todo.h"

#include <mutex>
#include <unordered_map>

#include "base/strings.h"

namespace pelkaris::tools {

std::string NormalizeTodoStatus(std::string_view status) {
  std::string s = base::ToLower(base::TrimSpace(status));
  if (s == "in_progress" || s == "in-progress" || s == "doing" || s == "active") return std::string(kTodoInProgress);
  if (s == "completed" || s == "complete" || s == "done") return std::string(kTodoCompleted);
  if (s == "cancelled" || s == "canceled" || s == "skipped") return std::string(kTodoCancelled);
  return std::string(kTodoPending);
}

std::vector<TodoItem> NormalizeTodos(const std::vector<TodoItem>& items) {
  std::vector<TodoItem> out;
  for (const TodoItem& in : items) {
    TodoItem t;
    t.id = std::string(base::TrimSpace(in.id));
    t.content = std::string(base::TrimSpace(in.content));
    t.status = NormalizeTodoStatus(in.status);
    if (t.id.empty() && t.content.empty()) continue;
    if (t.id.empty()) t.id = "todo-" + std::to_string(out.size() + 1);
    out.push_back(std::move(t));
  }
  return out;
}

// Returns a copy made under the shared lock, so readers can run side by side and the caller holds
// no reference into items_.
std::vector<TodoItem> TodoList::Snapshot() const {
  std::shared_lock lk(mu_);
  return items_;
}

void TodoList::Replace(const std::vector<TodoItem>& items) {
  // Normalising before taking the lock keeps the exclusive section down to a move.
  std::vector<TodoItem> norm = NormalizeTodos(items);
  std::unique_lock lk(mu_);
  items_ = std::move(norm);
}

void TodoList::Merge(const std::vector<TodoItem>& items) {
  std::vector<TodoItem> norm = NormalizeTodos(items);
  std::unique_lock lk(mu_);
  std::unordered_map<std::string, size_t> index;
  // emplace keeps the first position seen for an id, so when the stored list repeats an id,
  // updates go to its earliest entry.
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].id.empty()) index.emplace(items_[i].id, i);
  for (TodoItem& t : norm) {
    auto it = index.find(t.id);
    if (it != index.end()) {
      TodoItem& cur = items_[it->second];
      if (!t.content.empty()) cur.content = std::move(t.content);
      // NormalizeTodos turns an empty status into pending, so an update sent without a status puts
      // a completed entry back to pending while its content stays.
      if (!t.status.empty()) cur.status = std::move(t.status);
      continue;
    }
    // Must come before the push: it reads t.id, which the move empties, and the size before the
    // push is the new item's position. Indexing it also makes a later item of the same batch with
    // this id update it instead of adding a second entry.
    index.emplace(t.id, items_.size());
    items_.push_back(std::move(t));
  }
}

std::string TodoStatusIcon(std::string_view status) {
  std::string s = NormalizeTodoStatus(status);
  if (s == kTodoInProgress) return "◐";
  if (s == kTodoCompleted) return "✔";
  if (s == kTodoCancelled) return "✕";
  return "○";
}

std::string TodoSummary(const std::vector<TodoItem>& items) {
  if (items.empty()) return "No to-dos.";
  int done = 0, cancelled = 0, open = 0;
  for (const auto& t : items) {
    std::string s = NormalizeTodoStatus(t.status);
    if (s == kTodoCompleted) ++done;
    else if (s == kTodoCancelled) ++cancelled;
    else ++open;
  }
  if (open > 0) {
    std::string out = std::to_string(open) + (open == 1 ? " to-do" : " to-dos") + " open";
    // The done count is shown even when it is zero if something was cancelled: two open and one
    // cancelled give "2 to-dos open, 0 done, 1 cancelled".
    if (done + cancelled > 0) out += ", " + std::to_string(done) + " done";
    if (cancelled > 0) out += ", " + std::to_string(cancelled) + " cancelled";
    return out;
  }
  // The list is not empty and nothing is open here, so with no cancelled items the done count is
  // at least one.
  if (cancelled == 0) return "All " + std::to_string(done) + " done";
  if (done == 0) return "All " + std::to_string(cancelled) + " cancelled";
  return std::to_string(done) + " done, " + std::to_string(cancelled) + " cancelled";
}

std::string FormatTodoList(const std::vector<TodoItem>& items) {
  std::string out = TodoSummary(items);
  for (const auto& t : items) out += "\n" + TodoStatusIcon(t.status) + " " + t.content;
  return out;
}

ToolDisplay TodoDisplay(const std::vector<TodoItem>& items) {
  ToolDisplay d;
  d.Kind = "todo";
  d.Summary = TodoSummary(items);
  d.Body = FormatTodoList(items);
  d.Todos = items;
  return d;
}

std::string TodoWriteTool::Description() const {
  return "Keep a to-do list for multi-step work. Send the whole list, or set merge to true to update items by "
         "id. Mark one item in_progress at a time and mark items completed as soon as they are done.";
}

base::Json TodoWriteTool::Parameters() const {
  base::Json item_props = base::Json::object();
  item_props["id"] = StringParam("Stable id of the item.");
  item_props["content"] = StringParam("What is to be done.");
  item_props["status"] = StringParam("pending, in_progress, completed or cancelled.");
  base::Json item = ObjectSchema(std::move(item_props), {"id", "content", "status"});
  base::Json props = base::Json::object();
  props["todos"] = ArrayParam("The to-do items.", std::move(item));
  props["merge"] = BooleanParam("Update the existing list by id instead of replacing it.");
  return ObjectSchema(std::move(props), {"todos"});
}

base::Result<ToolResult> TodoWriteTool::Call(const base::Context&, const ToolArgs& args, const Caller&) {
  base::Json todos;
  bool merge = false;
  PK_TRY(args.Decode({{"todos", &todos}, {"merge", &merge}}));
  std::vector<TodoItem> items;
  if (!todos.is_null()) {
    if (!todos.is_array())
      return base::Fail("cannot decode argument \"todos\": array expected", base::codes::kInvalid);
    for (const auto& j : todos) {
      TodoItem t;
      // A null element becomes a blank item, which NormalizeTodos drops later. A decoding error
      // returns before the list is touched, so a bad element never leaves it half updated.
      if (!j.is_null()) PK_TRY(DecodeFields(j, {{"id", &t.id}, {"content", &t.content}, {"status", &t.status}}));
      items.push_back(std::move(t));
    }
  }
  if (merge) list_->Merge(items);
  else list_->Replace(items);
  // The reply text and the card are built from the same snapshot, so they agree even when another
  // call changes the list meanwhile.
  std::vector<TodoItem> snap = list_->Snapshot();
  ToolResult r = ToolResult::Ok("To-do list updated.\n" + FormatTodoList(snap));
  r.Display = TodoDisplay(snap);
  return r;
}

}  // namespace pelkaris::tools
