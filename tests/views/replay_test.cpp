/*
 * Replays stored conversations into transcript entries and checks that they match what the chat
 * showed live. Small builders make messages that RebuildTranscript pairs by call id, and
 * ReplayToolCard turns a single result text back into a card. The parity tests run real tools,
 * feed each result both to the live path through ToolCardFromEvent and to the replay path, and
 * compare the rendered cards. The replay sees only the stored text and the call's arguments, so a
 * change in a tool's wording can break it.
 */
#include "views/replay.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "conversation/message.h"
#include "conversation/session.h"
#include "shell/shell_tool.h"
#include "support/temp_dir.h"
#include "tools/apply_patch.h"
#include "tools/read_file.h"
#include "tools/search.h"
#include "tools/todo.h"
#include "tools/write_file.h"
#include "tui/style.h"

namespace pelkaris::views {
namespace {

namespace conv = conversation;

conv::Message Msg(std::string role, std::string content) {
  conv::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Each call is given as id, then tool name and JSON arguments. A vector keeps the order of
// announcement, which decides the order in which unanswered calls are flushed.
conv::Message Calls(std::string content,
                    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> calls) {
  conv::Message m = Msg("assistant", std::move(content));
  for (auto& [id, fn] : calls) {
    conv::ToolCall tc;
    tc.ID = id;
    tc.Type = "function";
    tc.Function.Name = fn.first;
    tc.Function.Arguments = fn.second;
    m.ToolCalls.push_back(std::move(tc));
  }
  return m;
}

conv::Message Result(std::string id, std::string content) {
  conv::Message m = Msg("tool", std::move(content));
  // This id is the link back to the announced call; a result with an unknown id is shown without a
  // tool name or arguments.
  m.ToolCallID = std::move(id);
  return m;
}

std::vector<std::string> Kinds(const std::vector<TranscriptEntry>& es) {
  std::vector<std::string> out;
  // Cards carry their tool name, as in "card:grep", so that a test can see the order of cards and
  // not just their number.
  for (const auto& e : es) out.push_back(e.kind == "card" ? "card:" + e.call.name : e.kind);
  return out;
}

TEST(Replay, AbsentSessionAndBackFill) {
  // Without a session even the note is dropped, so the transcript is empty.
  EXPECT_TRUE(ReplaySession(nullptr, "a note").empty());

  conv::Session s;
  s.Messages = {Msg("user", "hello"), Msg("assistant", "hi there")};
  // Replaying changes the session: its empty History is filled from Messages. The note goes last
  // into the entries but does not become part of History.
  auto es = ReplaySession(&s, "Resumed.");
  EXPECT_EQ(Kinds(es), (std::vector<std::string>{"user", std::string(kAssistantKind), "system"}));
  EXPECT_EQ(es.back().text, "Resumed.");
  // The model messages became the display history of the session itself.
  ASSERT_EQ(s.History.size(), 2u);
  EXPECT_EQ(s.History[1].Content, "hi there");
}

TEST(Replay, UnansweredCallsFlushInAnnouncedOrder) {
  // Two calls with a blank answer: no answer entry; the first call's result
  // comes later, the second never does and is flushed by the next prompt.
  std::vector<conv::Message> ms = {
      Msg("user", "go"),
      Calls("  \n", {{"c2", {"shell", R"({"command":"make"})"}},
                     {"c1", {"todo_write", R"({"items":[]})"}},
                     {"c3", {"grep", R"({"pattern":"x"})"}}}),
      Result("c3", "a.txt:1:x"),
      Msg("user", "again"),
  };
  // Only c3 is answered, so its card comes first although it was announced last. The next prompt
  // then flushes c2 before c1, which is the order of announcement and not of the ids.
  auto es = RebuildTranscript(ms);
  EXPECT_EQ(Kinds(es), (std::vector<std::string>{"user", "card:grep", "card:shell", "card:todo_write", "user"}));
  EXPECT_EQ(es[2].card.command, "make");
  // An unanswered shell card already shows its command, so its output stays empty. The to-do card
  // has nothing else to show and falls back to its arguments.
  EXPECT_TRUE(es[2].card.output.empty());
  EXPECT_EQ(es[3].card.output, R"({"items":[]})");

  // Roles outside the four release nothing; the end flushes.
  std::vector<conv::Message> odd = {Calls("", {{"k", {"lookup", R"({"q":1})"}}}), Msg("developer", "x")};
  auto es2 = RebuildTranscript(odd);
  // The "developer" message adds no entry of its own, so the single entry is the card released at
  // the end.
  ASSERT_EQ(es2.size(), 1u);
  EXPECT_EQ(es2[0].card.title, "lookup");
  EXPECT_EQ(es2[0].card.output, R"({"q":1})");
}

TEST(Replay, ResultsWithoutCallsNotesAndSystemMessages) {
  conv::Message note = Msg("system", "  Model switched.  ");
  // The name sets a note meant for the reader apart from a real system prompt, which is not shown.
  note.Name = std::string(conv::kHistoryNoteName);
  std::vector<conv::Message> ms = {
      Result("nobody", "line one\nline two"),
      Result("nobody", "   "),
      Msg("system", "the system prompt"),
      note,
      Msg("user", conv::WrapNote("The background task finished.")),
  };
  auto es = RebuildTranscript(ms);
  // Five messages give three entries: the blank result and the system prompt disappear. The
  // wrapped note is stored under the user role but shown as a system entry with a prefix.
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].card.title, "tool");
  EXPECT_EQ(es[0].card.output, "line one line two");
  EXPECT_EQ(es[1].kind, "system");
  EXPECT_EQ(es[1].text, "Model switched.");
  EXPECT_EQ(es[2].kind, "system");
  EXPECT_EQ(es[2].text, std::string(kInjectedNotePrefix) + "The background task finished.");
}

TEST(Replay, CardsFromResultTexts) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    std::string result;
    // The defaults let a row stop after its last interesting value; the fields left out are still
    // compared, against empty text, zero or kDone.
    std::string kind{}, title{}, command{}, output{}, path{};
    int64_t exit = 0, hidden = 0, added = 0, removed = 0;
    bool applied = false;
    CardStatus status = CardStatus::kDone;
  };
  std::string many = "Exit status 0\n";
  // With 250 output lines below the header the card keeps 200 and reports 50 as hidden.
  for (int i = 1; i <= 250; ++i) many += "l" + std::to_string(i) + "\n";
  // Rows give the result text first and then the expected card fields in the order of the struct.
  // For shell results the exit header and the pid and cwd lines below it are removed, and a
  // background run puts its job id behind the command. For file changes the counts decide the
  // kind: a patch with +5 -0 is a "write", one with +5 -2 an "edit". A patch's path is read from
  // its result, with "patch" as the fallback.
  const Case cases[] = {
      {"shell exit header and bookkeeping", "shell", R"({"command":"ls"})",
       "Exit status 2\npid=12\ncwd=/tmp\nreal output", "shell", "", "ls", "real output", "", 2},
      {"shell no output", "shell", R"({"command":"true"})", "Exit status 0\n(no output)", "shell", "", "true", ""},
      {"shell 250 lines", "shell", R"({"command":"seq"})", many, "shell", "", "seq", "", "", 0, 50},
      {"shell background", "shell", R"({"command":"serve"})",
       "The command is still running in the background.\nJob sh-3 (pid 77): serve\nFolder: /w\nState: running for 5 ms",
       "shell", "", "serve  [bg sh-3]", ""},
      {"shell without header, lower-case error", "shell", R"({"command":"x"})", "error: nope", "shell", "", "x",
       "error: nope", "", 1},
      {"shell failed result", "shell", R"({"command":"x"})", "ERROR: command is required", "shell", "", "x",
       "ERROR: command is required", "", 1, 0, 0, 0, false, CardStatus::kFailed},
      {"shell failed run keeps its code", "shell", R"({"command":"make"})", "ERROR: Exit status 3\nboom", "shell", "",
       "make", "boom", "", 3, 0, 0, 0, false, CardStatus::kFailed},
      {"read header dropped", "read_file", R"({"path":"a.txt"})", "a.txt: lines 1-2 of 2\n1\tone\n2\ttwo", "read",
       "Read a.txt", "", "1\tone\n2\ttwo", "a.txt"},
      {"read one line stays", "read_file", R"({"path":"a.txt"})", "a.txt: lines 1-0 of 0", "read", "Read a.txt", "",
       "a.txt: lines 1-0 of 0", "a.txt"},
      {"read without path", "read_file", "{}", "text", "read", "Read file", "", "text", "file"},
      {"write counts", "write_file", R"({"path":"b.txt"})", "created /w/b.txt (+3 -0 lines)", "write",
       "Created b.txt", "", "", "b.txt", 0, 0, 3, 0, true},
      // An overwrite is a change of the file, as it was live, not a creation.
      {"write over a file", "write_file", R"({"path":"b.txt"})", "overwrote /w/b.txt (+3000 -3000 lines)", "edit",
       "Wrote b.txt", "", "Overwritten", "b.txt", 0, 0, 3000, 3000, true},
      {"write blocked", "write_file", R"({"path":"b.txt"})", "Write BLOCKED by policy", "write", "Wrote b.txt", "", "",
       "b.txt", 0, 0, 0, 0, false},
      {"edit add-only is a write", "apply_patch", "{}", "updated src/m.cpp (+5 -0 lines)", "write",
       "updated src/m.cpp (+5 -0 lines)", "", "", "src/m.cpp", 0, 0, 5, 0, true},
      {"edit with removals", "apply_patch", "{}", "updated src/m.cpp (+5 -2 lines)", "edit",
       "updated src/m.cpp (+5 -2 lines)", "", "", "src/m.cpp", 0, 0, 5, 2, true},
      {"edit created", "apply_patch", "{}", "File Created: n.txt", "write", "File Created: n.txt", "", "", "patch", 0,
       0, 0, 0, true},
      {"glob both", "glob", R"({"pattern":"*.cpp","path":"src"})", "src/a.cpp", "other", "Globbed *.cpp in src", "",
       "src/a.cpp", "src"},
      {"grep neither", "grep", "{}", "", "other", "Grepped", "", "", ""},
      {"ask", "ask_user", R"({"question":"Which\nway?"})", "Answer: left", "other", "Asked: Which way?", "", "left"},
      {"ask no answer", "ask_user", R"({"question":"Q"})", "", "other", "Asked: Q", "", R"({"question":"Q"})"},
      {"todo", "todo_write", "{}", "To-do list updated.\n- a", "todo", "To-dos", "", "To-do list updated. - a"},
      {"other empty name", "", "", "done", "other", "tool", "", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptEntry e = ReplayToolCard(c.result, ToolCallInfo{c.tool, c.args});
    EXPECT_EQ(e.kind, "card");
    EXPECT_EQ(e.card.kind, c.kind);
    EXPECT_EQ(e.card.title, c.title);
    EXPECT_EQ(e.card.command, c.command);
    // The name is a char pointer, so it is wrapped in a string_view to compare text and not
    // addresses. This row leaves its expected output empty, and only its count of hidden lines is
    // checked.
    if (std::string_view(c.name) != "shell 250 lines") {
      EXPECT_EQ(e.card.output, c.output);
    }
    EXPECT_EQ(e.card.path, c.path);
    EXPECT_EQ(e.card.exit_code, c.exit);
    EXPECT_EQ(e.card.hidden_lines, c.hidden);
    EXPECT_EQ(e.card.added, c.added);
    EXPECT_EQ(e.card.removed, c.removed);
    // For other kinds the flag is not compared, so rows such as shell or read need not state it.
    if (c.kind == "write" || c.kind == "edit") {
      EXPECT_EQ(e.card.applied, c.applied);
    }
    EXPECT_EQ(e.status, c.status);
  }
  // The to-do list comes back from the tool's report.
  auto todo = ReplayToolCard("To-do list updated.\n1 of 2 done\n✔ ship\n◐ test", {"todo_write", "{}"});
  // Only the marked lines become items: "1 of 2 done" is skipped, ✔ reads as completed and ◐ as
  // in_progress.
  ASSERT_EQ(todo.card.items.size(), 2u);
  EXPECT_EQ(todo.card.items[0].status, "completed");
  EXPECT_EQ(todo.card.items[1].content, "test");
  EXPECT_EQ(todo.card.items[1].status, "in_progress");
  // "ERROR:" decides failure, not the lower-case word.
  EXPECT_EQ(ReplayToolCard("error: x", {"lookup", ""}).status, CardStatus::kDone);
  // The colon is part of the marker, so a bare "ERROR" is ordinary output. Status and exit code
  // are separate: the table's "error: nope" gives a shell card exit code 1 but leaves it done.
  EXPECT_EQ(ReplayToolCard("ERROR", {"lookup", ""}).status, CardStatus::kDone);
}

TEST(Replay, ArgumentHelpers) {
  // A number comes back as its text and a string is trimmed. Null, a JSON array and text that is
  // not JSON all give an empty string, so callers need no separate error path.
  EXPECT_EQ(ArgString(R"({"n":3,"s":"  x ","z":null})", "n"), "3");
  EXPECT_EQ(ArgString(R"({"s":"  x "})", "s"), "x");
  EXPECT_EQ(ArgString(R"({"z":null})", "z"), "");
  EXPECT_EQ(ArgString("[1]", "n"), "");
  EXPECT_EQ(ArgString("not json", "n"), "");
  // Valid JSON is written again without blanks, while other text only has its whitespace
  // collapsed.
  EXPECT_EQ(CompactArgs("{ \"a\" : [1, 2] }"), R"({"a":[1,2]})");
  EXPECT_EQ(CompactArgs("  plain\ntext "), "plain text");
  std::string long_args = "{\"k\":\"" + std::string(300, 'x') + "\"}";
  std::string cut = CompactArgs(long_args);
  // The input is 308 bytes long. The bound of 162 leaves room for 159 plain bytes and the three
  // bytes that "…" takes in UTF-8.
  EXPECT_LE(cut.size(), 160u + 2);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_FALSE(ParseExitHeader("Exit status two\nx").ok);
  // The header may also name a job before the status; the code is still found and the rest starts
  // on the next line.
  auto h = ParseExitHeader("[sh-1] finished with exit status 3\nout");
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.code, 3);
  EXPECT_EQ(h.rest, "out");
}

// ---------------------------------------------------------------------------
// Parity: real tools run live give cards whose header lines the replay of
// their stored result text reproduces.

std::string HeaderLine(const TranscriptEntry& e) {
  // Renders the folded card at 100 columns and keeps its first line, so differences in the body do
  // not count here.
  std::string r = RenderCardEntry(e.card, e.call, e.status, false, 100);
  return std::string(base::Split(r, "\n").front());
}

class ReplayParity : public ::testing::Test {
 protected:
  // The render settings are shared state outside the fixture. They are fixed before each test,
  // without colour, so both renders run under the same conditions, and put back to the defaults
  // afterwards so that later tests do not inherit them.
  void SetUp() override { tui::SetRenderEnv({tui::ColorProfile::kNone, true}); }
  void TearDown() override { tui::SetRenderEnv({}); }
};

TEST_F(ReplayParity, LiveAndReplayedCardsMatch) {
  // Declared before the tools and the job manager that work in it, so it is destroyed after them.
  testing::TempDir dir;
  dir.Write("notes.txt", "alpha\nbeta\ngamma\n");
  dir.Write("src/m.cpp", "int a;\nint b;\n");
  tools::PathResolver paths;
  paths.Root = dir.path().string();
  // One tracker serves the read, write and patch tools, so the read of src/m.cpp is known when the
  // patch to the same file runs.
  auto reads = std::make_shared<tools::ReadTracker>();
  tools::FileToolDeps files{paths, reads, nullptr, nullptr};
  auto todos = std::make_shared<tools::TodoList>();
  shell::ShellToolOptions so;
  so.root = dir.path().string();
  so.jobs = std::make_shared<shell::ShellJobManager>((dir.path() / "jobs").string());

  struct Call {
    std::shared_ptr<tools::Tool> tool;
    std::string args;
  };
  // The order matters because all calls act on one folder: src/m.cpp is read before it is patched.
  // In the shell call JSON turns each double backslash into one, so printf receives \n and prints
  // two lines before the exit with status 3.
  std::vector<Call> calls = {
      {std::make_shared<tools::ReadFileTool>(paths, reads), R"({"path":"notes.txt"})"},
      {std::make_shared<tools::ReadFileTool>(paths, reads), R"({"path":"src/m.cpp"})"},
      {std::make_shared<tools::WriteFileTool>(files), R"({"path":"out.txt","contents":"one\ntwo\n"})"},
      {std::make_shared<tools::ApplyPatchTool>(files),
       R"({"patch":"*** Begin Patch\n*** Update File: src/m.cpp\n@@\n-int a;\n+int c;\n+int d;\n*** End Patch"})"},
      {std::make_shared<shell::ShellTool>(so), R"({"command":"printf 'x\\ny\\n'; exit 3"})"},
      {std::make_shared<tools::GlobTool>(paths), R"({"pattern":"**/*.cpp"})"},
      {std::make_shared<tools::GrepTool>(paths), R"({"pattern":"beta","path":"."})"},
      {std::make_shared<tools::TodoWriteTool>(todos), R"({"todos":[{"content":"ship","status":"pending"}]})"},
  };
  std::vector<conv::Message> stored;
  std::vector<TranscriptEntry> live;
  Transcript t;
  int n = 0;
  for (const auto& c : calls) {
    std::string id = "call" + std::to_string(++n);
    SCOPED_TRACE(c.tool->Name() + " " + c.args);
    // The same argument text is parsed for the tool here and stored unchanged for the replay, so
    // both sides describe one call.
    auto args = tools::ToolArgs::Parse(c.args);
    ASSERT_TRUE(args);
    auto r = c.tool->Call(base::Context(), *args, tools::Caller{});
    // Two levels of failure are kept apart: r without a value means the call itself did not run
    // through, while IsError marks a result that reports a failure, as the shell call's does.
    ASSERT_TRUE(r) << r.error().message();
    // Only the shell call fails, by its exit status: the others are calls a
    // model could make.
    if (c.tool->Name() != "shell") {
      EXPECT_FALSE(r->IsError) << r->Text;
    }
    // What the executor stores for the model.
    std::string content = r->IsError ? "ERROR: " + r->Text : r->Text;
    // Each call gets its own assistant message followed directly by its result, so no card waits
    // for a flush and the order matches the live entries.
    stored.push_back(Calls("", {{id, {c.tool->Name(), c.args}}}));
    stored.push_back(Result(id, content));
    // What the chat shows live.
    t.pending_calls[id] = ToolCallInfo{c.tool->Name(), c.args};
    ToolEndEvent ev;
    ev.call_id = id;
    ev.tool_name = c.tool->Name();
    ev.result = content;
    // The live card is built from the tool's structured display data, which the stored messages do
    // not hold. The replay has to reach the same header from the text alone, and that is what the
    // comparison proves.
    ev.card = CardFromDisplay(r->Display);
    ev.status = r->IsError ? CardStatus::kFailed : CardStatus::kDone;
    // The stored text keeps no timing: a replayed card shows none.
    ev.card.duration = {};
    // The pending call is entered under the same id beforehand, because the event as filled here
    // carries the tool name but not the arguments.
    ToolCardFromEvent(t, ev);
  }
  auto replayed = RebuildTranscript(stored);
  // Stops the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(replayed.size(), t.entries.size());
  for (size_t i = 0; i < replayed.size(); ++i) {
    SCOPED_TRACE(t.entries[i].call.name);
    EXPECT_EQ(replayed[i].status, t.entries[i].status);
    // A live card may leave its kind empty, which counts as "other"; a replayed card has to say
    // "other" itself.
    EXPECT_EQ(replayed[i].card.kind == "other" ? "other" : replayed[i].card.kind,
              t.entries[i].card.kind == "other" || t.entries[i].card.kind.empty() ? "other" : t.entries[i].card.kind);
    EXPECT_EQ(HeaderLine(replayed[i]), HeaderLine(t.entries[i]));
  }
}

// Whole cards, folded and expanded: a read longer than its window and a
// search with a hundred hits look the same live and replayed, and the
// search card holds every hit.
TEST_F(ReplayParity, LongReadsAndSearchesAreWholeAndTheSameReplayed) {
  testing::TempDir dir;
  std::string big;
  for (int i = 1; i <= 500; ++i) big += "needle line " + std::to_string(i) + "\n";
  dir.Write("big.txt", big);
  std::string hits;
  // The lines are numbered so that the last one, "hit 100 needle", can be looked for in the card.
  for (int i = 1; i <= 100; ++i) hits += "hit " + std::to_string(i) + " needle\n";
  dir.Write("hits.txt", hits);
  tools::PathResolver paths;
  paths.Root = dir.path().string();
  auto reads = std::make_shared<tools::ReadTracker>();
  struct Call {
    std::shared_ptr<tools::Tool> tool;
    std::string args;
  } calls[] = {
      {std::make_shared<tools::ReadFileTool>(paths, reads), R"({"path":"big.txt"})"},
      {std::make_shared<tools::GrepTool>(paths), R"({"pattern":"hit [0-9]+ needle","path":"hits.txt"})"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool->Name());
    auto args = tools::ToolArgs::Parse(c.args);
    ASSERT_TRUE(args);
    auto r = c.tool->Call(base::Context(), *args, tools::Caller{});
    // The message takes its text from the result if there is one and from the error otherwise,
    // because r->Text may only be read when r holds a value.
    ASSERT_TRUE(r && !r->IsError) << (r ? r->Text : r.error().message());
    Transcript t;
    t.pending_calls["c1"] = ToolCallInfo{c.tool->Name(), c.args};
    ToolEndEvent ev;
    ev.call_id = "c1";
    ev.tool_name = c.tool->Name();
    // The text is passed without an "ERROR: " prefix, because the assertion above has already
    // ruled out a failed result.
    ev.result = r->Text;
    ev.card = CardFromDisplay(r->Display);
    ToolCardFromEvent(t, ev);
    ASSERT_EQ(t.entries.size(), 1u);
    TranscriptEntry replayed = ReplayToolCard(r->Text, ToolCallInfo{c.tool->Name(), c.args});
    for (bool expanded : {false, true}) {
      std::string live_card = RenderCardEntry(t.entries[0].card, t.entries[0].call, t.entries[0].status, expanded, 100);
      EXPECT_EQ(RenderCardEntry(replayed.card, replayed.call, replayed.status, expanded, 100), live_card) << expanded;
      // Equal cards alone would not prove completeness, since both sides could cut the same hits.
      // The last hit is therefore looked for as well, in the expanded form only.
      if (c.tool->Name() == "grep" && expanded) {
        EXPECT_NE(live_card.find("hit 100 needle"), std::string::npos) << live_card;
      }
    }
  }
}

}  // namespace
}  // namespace pelkaris::views
