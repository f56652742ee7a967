#include "tools/todo.h"

#include <gtest/gtest.h>

namespace pelkaris::tools {
namespace {

TEST(TodoTest, NormaliseStatusesAndIds) {
  // Case and outer blanks do not matter. An unknown word such as finished falls back to pending,
  // as the empty string does.
  const std::pair<const char*, std::string_view> statuses[] = {
      {"  DOING ", kTodoInProgress}, {"ACTIVE", kTodoInProgress}, {"in-progress", kTodoInProgress},
      {"done", kTodoCompleted},      {"Complete", kTodoCompleted}, {"skipped", kTodoCancelled},
      {"canceled", kTodoCancelled},  {"finished", kTodoPending},   {"", kTodoPending},
  };
  for (const auto& [in, want] : statuses) EXPECT_EQ(NormalizeTodoStatus(in), want) << in;
  auto items = NormalizeTodos({{"", " write tests ", ""}, {"", "", "done"}, {"", "ship", "bogus"}, {"x", "", ""}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (TodoItem{"todo-1", "write tests", "pending"}));
  EXPECT_EQ(items[1], (TodoItem{"todo-2", "ship", "pending"}));
  EXPECT_EQ(items[2], (TodoItem{"x", "", "pending"}));
}

TEST(TodoTest, MergeUpdatesById) {
  TodoList list;
  list.Replace({{"a", "first", "pending"}, {"", "second", ""}});
  // Empty content leaves the stored text alone: a keeps "first" and takes the new status. The
  // unknown id b is appended.
  list.Merge({{"a", "", "done"}, {"b", "third", "doing"}, {"", "", "in_progress"}});
  auto snap = list.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0], (TodoItem{"a", "first", "completed"}));
  // An item with neither id nor content was dropped.
  EXPECT_EQ(snap[1], (TodoItem{"todo-2", "second", "pending"}));
  EXPECT_EQ(snap[2], (TodoItem{"b", "third", "in_progress"}));
  list.Merge({{"", "second, reworded", "done"}, {"", "renamed", ""}});
  snap = list.Snapshot();
  // Generated ids match by position: todo-1 is new, todo-2 updates "second".
  EXPECT_EQ(snap[1], (TodoItem{"todo-2", "renamed", "pending"}));
  EXPECT_EQ(snap[3], (TodoItem{"todo-1", "second, reworded", "completed"}));
}

TEST(TodoTest, Rendering) {
  EXPECT_EQ(FormatTodoList({}), TodoSummary({}));
  EXPECT_NE(TodoSummary({{"1", "a", "pending"}}).find("1 to-do "), std::string::npos);
  // Open items are counted together: one pending and one doing make 2, with done and cancelled
  // reported apart.
  std::string two = TodoSummary({{"1", "a", "pending"}, {"2", "b", "doing"}, {"3", "c", "done"}, {"4", "d", "skipped"}});
  EXPECT_NE(two.find("2 to-dos"), std::string::npos) << two;
  EXPECT_NE(two.find("1 done"), std::string::npos);
  EXPECT_NE(two.find("1 cancelled"), std::string::npos);
  // The statuses are raw here, yet doing gets its half circle, and the unknown x gets the open
  // circle.
  EXPECT_EQ(FormatTodoList({{"1", "a", "doing"}, {"2", "b", "done"}, {"3", "c", "skipped"}, {"4", "d", "x"}}),
            TodoSummary({{"1", "a", "doing"}, {"2", "b", "done"}, {"3", "c", "skipped"}, {"4", "d", "x"}}) +
                "\n◐ a\n✔ b\n✕ c\n○ d");
}

TEST(TodoTest, ToolReplacesOrMerges) {
  auto list = std::make_shared<TodoList>();
  TodoWriteTool tool(list);
  auto r = CallTool(tool, base::Context(),
                    R"({"todos":[{"id":"1","content":"plan","status":"in_progress"},{"content":"build"}]})", Caller{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Display.Kind, "todo");
  EXPECT_EQ(r->Display.Todos.size(), 2u);
  EXPECT_NE(r->Text.find("◐ plan"), std::string::npos);
  r = CallTool(tool, base::Context(), R"({"merge":true,"todos":[{"id":"1","status":"done"}]})", Caller{});
  ASSERT_TRUE(r);
  EXPECT_EQ(list->Snapshot()[0].status, "completed");
  EXPECT_EQ(list->Snapshot().size(), 2u);
  // Wrong JSON types, a numeric id or an object in place of the array, fail the call itself.
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"todos":[{"id":5}]})", Caller{}));
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"todos":{"id":"1"}})", Caller{}));
}

}  // namespace
}  // namespace pelkaris::tools
