// /rewind over a chat of three prompts run by the agent's turn loop against
// a scripted model, whose replies wrote files with the real write_file tool
// into a real checkpoint store; the session lives in a real store folder.
#include "commands/rewind_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "base/json.h"
#include "base/strings.h"
#include "conversation/checkpoints.h"
#include "conversation/message.h"
#include "conversation/store.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"
#include "tools/write_file.h"

namespace pelkaris::commands {
namespace {

namespace conv = conversation;
namespace fs = std::filesystem;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The agent's own turn loop over a scripted model: each prompt's reply
// calls the real write_file tool, whose snapshot hook files the old
// contents in the checkpoint store under the turn's prompt mark.
struct ScriptedChat {
  agent::testing::Harness h;
  // Refers into h, so h must stay declared before it.
  TempDir& dir = h.dir;
  fs::path work;
  // Shared by the tool's snapshot hook, the turn hook and the command context, so a test can drop
  // the context's pointer while the hooks keep theirs.
  std::shared_ptr<conv::CheckpointStore> checkpoints = std::make_shared<conv::CheckpointStore>();
  CommandContext ctx;
  std::vector<std::string> marks;
  std::vector<size_t> history_before;  // transcript length before each prompt
  size_t full_history = 0;             // and after the three
  int calls = 0;

  ScriptedChat() {
    work = dir.path() / "work";
    fs::create_directories(work);
    Put("a.txt", "a0\n");
    Put("b.txt", "b0\n");
    Put("c.txt", "c0\n");
    Put("sub/d.txt", "d0\n");
    tools::FileToolDeps deps;
    deps.paths.Root = work.string();
    // The pointer is captured by value, which keeps the store alive for as long as the tool holds
    // this hook.
    deps.snapshot = [cp = checkpoints](std::string_view label, const std::vector<std::string>& paths) {
      (void)cp->SnapshotPaths(label, paths);
    };
    h.UseTools({std::make_shared<tools::WriteFileTool>(deps)});
    h.gate->safe = {"write_file"};
    h.wiring.Conv.SetCheckpointTurn = [cp = checkpoints](std::string_view turn) { cp->SetTurn(turn); };

    // The session is shared with the agent, so turns run by the harness are visible to the command
    // at once. The store object is copied on the next line, so a test can change its folder for
    // the command alone.
    ctx.session = h.wiring.Session;
    ctx.store = *h.wiring.Store;
    ctx.checkpoints = checkpoints;
    ctx.work_dir = work.string();

    // Which turn writes what decides the expected results below: a.txt changes in turns 1 and 2,
    // b.txt and sub/d.txt in turn 2, c.txt in turn 3, and new.txt is created in turn 1. Going back
    // to the second prompt must therefore give a1 and not the a0 from the start.
    Turn("create new.txt and change a", {{"new.txt", "n1\n"}, {"a.txt", "a1\n"}});
    Turn("change a and b\n  and the one in sub", {{"a.txt", "a2\n"}, {"b.txt", "b2\n"}, {"sub/d.txt", "d2\n"}});
    Turn("change c", {{"c.txt", "c3\n"}});
    full_history = ctx.session->History.size();
  }

  void Put(const std::string& rel, const std::string& content) const {
    fs::create_directories((work / rel).parent_path());
    dir.Write("work/" + rel, content);
  }
  std::string Get(const std::string& rel) const {
    // A marker in place of the content keeps a missing file apart from an empty one when the maps
    // are compared.
    if (!fs::exists(work / rel)) return "<gone>";
    return dir.Read("work/" + rel);
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (std::string rel : {"a.txt", "b.txt", "c.txt", "new.txt", "sub/d.txt"}) out[rel] = Get(rel);
    return out;
  }

  // One user turn: a reply that writes the files, then a closing answer.
  void Turn(const std::string& prompt, const std::vector<std::pair<std::string, std::string>>& writes) {
    // Taken before the run adds the prompt, so it is the length the transcript must have after
    // rewinding to this prompt.
    history_before.push_back(ctx.session->History.size());
    if (!writes.empty()) {
      std::vector<conv::ToolCall> list;
      for (const auto& [rel, content] : writes) {
        base::Json args = {{"path", rel}, {"contents", content}};
        // The counter runs on across turns, so no two tool calls in a chat share an id.
        list.push_back(agent::testing::Call("call" + std::to_string(++calls), "write_file", args.dump()));
      }
      // Both replies are queued before the run: the model first asks for the writes, then answers
      // in words once the tool results are back. Without writes, the closing answer is the whole
      // turn.
      h.client->Push(agent::testing::ToolReply(list));
    }
    h.client->Push(agent::testing::TextReply("done: " + prompt));
    ASSERT_TRUE(h.Run(prompt));
    // The turn's last save is written in the background; the chat lets it
    // land before a command saves the session again.
    h.rt.FlushSaves();
    ASSERT_FALSE(ctx.session->Rewinds.empty());
    // The newest rewind entry belongs to the prompt just run, so marks[0] is the first prompt,
    // marks[1] the second, and so on.
    marks.push_back(ctx.session->Rewinds.back().ID);
  }

  CommandResult Rewind(const std::string& words) { return RewindCommand(&ctx, base::Fields(words)); }
  // Reads the session back from the store folder, to tell a cut that was saved from one made only
  // in memory.
  size_t StoredHistory() const { return ctx.store.Load(ctx.session->ID)->History.size(); }
};

const std::map<std::string, std::string> kAfterThree = {
    {"a.txt", "a2\n"}, {"b.txt", "b2\n"}, {"c.txt", "c3\n"}, {"new.txt", "n1\n"}, {"sub/d.txt", "d2\n"}};
// The state after turn 1: its two writes are kept, and the files touched later have their starting
// contents.
const std::map<std::string, std::string> kBeforeSecond = {
    {"a.txt", "a1\n"}, {"b.txt", "b0\n"}, {"c.txt", "c0\n"}, {"new.txt", "n1\n"}, {"sub/d.txt", "d0\n"}};

TEST(RewindCommand, UndoRestoresTheFilesAndCutsTheChat) {
  ScriptedChat chat;
  ASSERT_EQ(chat.Files(), kAfterThree);
  CommandResult r = chat.Rewind("to " + chat.marks[1] + " undo");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(chat.Files(), kBeforeSecond);
  // The chosen prompt is removed as well, not just what followed it, so the cut falls at the
  // length noted before it was sent.
  EXPECT_EQ(chat.ctx.session->History.size(), chat.history_before[1]);  // prompt 1 and its turn
  EXPECT_EQ(chat.ctx.session->Rewinds.size(), 1u);
  EXPECT_EQ(chat.StoredHistory(), chat.history_before[1]);
  // The number is the prompt's position counted from 1, so marks[1] gives 2. Zero is what the
  // tests expect when the chat was not cut.
  EXPECT_EQ(RewindRequestOf(r), 2);
  // The prompt comes back exactly as typed, line break included, while the message quotes it on
  // one line with the whitespace folded.
  EXPECT_EQ(RewoundPromptOf(r), "change a and b\n  and the one in sub");
  EXPECT_TRUE(Has(r.text, "“change a and b and the one in sub”")) << r.text;
  // The newest change comes first: c.txt from turn 3, then turn 2's writes in reverse. a.txt is
  // named once although it was written in two turns.
  EXPECT_TRUE(Has(r.text, "4 files: c.txt, sub/d.txt, b.txt, a.txt")) << r.text;
  // The next prompt gets a new number, not the rewound one.
  chat.Turn("again", {});
  EXPECT_EQ(chat.marks.back(), chat.ctx.session->ID + "#4");
}

TEST(RewindCommand, CodeRestoresOnlyTheFiles) {
  ScriptedChat chat;
  CommandResult r = chat.Rewind("to " + chat.marks[1] + " code");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(chat.Files(), kBeforeSecond);
  // With "code" the transcript and its three rewind entries stay whole, and no prompt is handed
  // back.
  EXPECT_EQ(chat.ctx.session->History.size(), chat.full_history);
  EXPECT_EQ(chat.ctx.session->Rewinds.size(), 3u);
  EXPECT_EQ(RewindRequestOf(r), 0);
  EXPECT_TRUE(RewoundPromptOf(r).empty());
  EXPECT_TRUE(Has(r.text, "4 files")) << r.text;
  // The restored turns' checkpoints are gone: nothing is left to restore.
  r = chat.Rewind("to " + chat.marks[1] + " code");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(Has(r.text, "No file changed")) << r.text;
  // Only turn 1's checkpoints are left, for new.txt and a.txt; those of turns 2 and 3 were used up
  // by the restore.
  EXPECT_EQ(ChangedFilesSince(&chat.ctx, chat.marks[0]).size(), 2u);
}

TEST(RewindCommand, KeepCutsOnlyTheChat) {
  // File changes are undone only on the exact words "undo" and "code". Anything else after the id,
  // including capitals and unknown words, falls back to cutting the chat, so a typing slip cannot
  // overwrite files.
  for (std::string mode : {"", " keep", " UNDO", " whatever else"}) {
    SCOPED_TRACE(mode);
    // The rewind removes the prompt that marks[1] names, so the next mode needs a new chat.
    ScriptedChat chat;
    CommandResult r = chat.Rewind("to " + chat.marks[1] + mode);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(chat.Files(), kAfterThree);
    EXPECT_EQ(chat.ctx.session->History.size(), chat.history_before[1]);
    EXPECT_EQ(chat.StoredHistory(), chat.history_before[1]);
    EXPECT_EQ(RewindRequestOf(r), 2);
    EXPECT_TRUE(Has(r.text, "left as they are")) << r.text;
  }
}

TEST(RewindCommand, ChangedFilesSinceAPrompt) {
  ScriptedChat chat;
  auto abs = [&](const char* rel) { return (chat.work / rel).string(); };
  // Here the oldest change comes first, unlike in the restore message. a.txt keeps its place from
  // turn 1 and is not repeated for turn 2.
  EXPECT_EQ(ChangedFilesSince(&chat.ctx, chat.marks[0]),
            (std::vector<std::string>{abs("new.txt"), abs("a.txt"), abs("b.txt"), abs("sub/d.txt"), abs("c.txt")}));
  EXPECT_EQ(ChangedFilesSince(&chat.ctx, chat.marks[2]), (std::vector<std::string>{abs("c.txt")}));
  // An unknown prompt or a null context gives an empty list rather than an error.
  EXPECT_TRUE(ChangedFilesSince(&chat.ctx, "nope#1").empty());
  EXPECT_TRUE(ChangedFilesSince(nullptr, chat.marks[0]).empty());
}

TEST(RewindCommand, CheckpointForms) {
  ScriptedChat chat;
  // "TO" is no keyword and "to" alone is an id: both name a checkpoint
  // that does not exist, and nothing changes.
  for (const std::string& words : std::vector<std::string>{"TO " + chat.marks[1], "to"}) {
    SCOPED_TRACE(words);
    CommandResult r = chat.Rewind(words);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(chat.Files(), kAfterThree);
    EXPECT_EQ(chat.ctx.session->History.size(), chat.full_history);
  }
  // Without words, the latest checkpoint is restored: c.txt goes back to c0 and the chat is not
  // cut.
  CommandResult r = chat.Rewind("");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(chat.Get("c.txt"), "c0\n");
  EXPECT_EQ(chat.ctx.session->History.size(), chat.full_history);
  EXPECT_EQ(RewindRequestOf(r), 0);
}

TEST(RewindCommand, WithoutACheckpointStore) {
  ScriptedChat chat;
  // From here on the command has no store, though the files were written with one.
  chat.ctx.checkpoints.reset();
  CommandResult r = chat.Rewind("");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Has(r.text, "not available")) << r.text;
  // This runs before the undo because "code" leaves the chat whole, so marks[2] still names a
  // prompt for the next call.
  r = chat.Rewind("to " + chat.marks[2] + " code");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(Has(r.text, "No file changed")) << r.text;
  // Undo still cuts the chat without a store. Its message must then not mention files, since none
  // could be restored.
  r = chat.Rewind("to " + chat.marks[2] + " undo");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(Has(r.text, "file")) << r.text;
  EXPECT_EQ(chat.Files(), kAfterThree);
}

TEST(RewindCommand, UnknownPromptsAndNoChat) {
  ScriptedChat chat;
  // One chat serves the three modes, because a refused rewind changes nothing; the checks after
  // the loop confirm it.
  for (std::string mode : {" keep", " undo", " code"}) {
    SCOPED_TRACE(mode);
    CommandResult r = chat.Rewind("to nope#9" + mode);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(RewindRequestOf(r), 0);
  }
  EXPECT_EQ(chat.ctx.session->History.size(), chat.full_history);
  EXPECT_EQ(chat.Files(), kAfterThree);
  // With no session there is nothing to look the prompt up in, so both the chat and the file forms
  // have to fail.
  chat.ctx.session.reset();
  EXPECT_FALSE(chat.Rewind("to x#1").ok);
  EXPECT_FALSE(chat.Rewind("to x#1 code").ok);
}

TEST(RewindCommand, AFailedRestoreOrSaveIsReportedButTheChatStaysRewound) {
  {
    ScriptedChat chat;
    // A folder on the way has become a file: restoring sub/d.txt fails.
    fs::remove_all(chat.work / "sub");
    chat.Put("sub", "now a file");
    CommandResult r = chat.Rewind("to " + chat.marks[1] + " undo");
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok) << r.text;
    EXPECT_TRUE(Has(r.text, "Restoring the files failed")) << r.text;
    // The cut stands in memory and in the store although the files could not be restored, and the
    // prompt's number is still reported so that the chat can follow.
    EXPECT_EQ(chat.ctx.session->History.size(), chat.history_before[1]);
    EXPECT_EQ(chat.StoredHistory(), chat.history_before[1]);
    EXPECT_EQ(RewindRequestOf(r), 2);
  }
  {
    ScriptedChat chat;
    // The store folder now names a regular file, so the save fails. Only the context's copy of the
    // store is changed, not the one the harness uses.
    chat.ctx.store.Dir = chat.dir.Write("not-a-folder", "x").string();
    CommandResult r = chat.Rewind("to " + chat.marks[2]);
    EXPECT_FALSE(r.ok) << r.text;
    EXPECT_TRUE(Has(r.text, "not saved")) << r.text;
    // A failed save does not bring the removed turns back; the session in memory stays cut before
    // the third prompt.
    EXPECT_EQ(chat.ctx.session->History.size(), chat.history_before[2]);
    EXPECT_EQ(RewindRequestOf(r), 3);
    EXPECT_EQ(RewoundPromptOf(r), "change c");
  }
}

TEST(RewindText, ShortenLine) {
  const std::string sixty(60, 'x');
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  // Whitespace is folded and trimmed before measuring, so 30 + 1 + 29 characters just fit in 60.
  // The ellipsis counts towards the limit: 61 characters become 59 and the mark. Length is counted
  // in characters, not bytes, as five two-byte "é" fit in 5. A limit of 1 leaves room for the mark
  // alone.
  for (const auto& c : std::vector<Case>{
           {sixty, 60, sixty},
           {sixty + "y", 60, std::string(59, 'x') + "…"},
           {"  two\n\nlines\tand  tabs ", 60, "two lines and tabs"},
           {std::string(30, 'a') + "\n" + std::string(29, 'b'), 60, std::string(30, 'a') + " " + std::string(29, 'b')},
           {"ééééé", 5, "ééééé"},
           {"éééééé", 5, "éééé…"},
           {"abc", 1, "…"},
           {"abc", 0, ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortenLine(c.in, c.limit), c.want);
  }
}

TEST(RewindText, RelativePathList) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const std::string h = home.path().string();
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // At most four paths are named and the rest are counted, so seven give "3 more". Being under the
  // root is judged by whole path components, after resolving "..": /w/pp/x does not belong to
  // /w/p, though the strings share a prefix. Paths outside the root stay absolute, except that the
  // home folder becomes "~".
  for (const auto& c : std::vector<Case>{
           {{"/w/p/a.go"}, "a.go"},
           {{"/w/p/a", "/w/p/b", "/w/p/c", "/w/p/d"}, "a, b, c, d"},
           {{"/w/p/a", "/w/p/b", "/w/p/c", "/w/p/d", "/w/p/e"}, "a, b, c, d, 1 more"},
           {{"/w/p/a", "/w/p/b", "/w/p/c", "/w/p/d", "/w/p/e", "/w/p/f", "/w/p/g"}, "a, b, c, d, 3 more"},
           {{"/w/other/x"}, "/w/other/x"},
           {{"/w/p/sub/../x"}, "x"},
           {{"/w/pp/x"}, "/w/pp/x"},
           {{h + "/notes.md"}, "~/notes.md"},
           {{"relative/x"}, "relative/x"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RelativePathList("/w/p", c.paths), c.want);
  }
  // An empty root turns shortening off, so the absolute path is shown as it is.
  EXPECT_EQ(RelativePathList("", {"/w/p/a"}), "/w/p/a");
}

}  // namespace
}  // namespace pelkaris::commands
