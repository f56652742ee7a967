/*
 * Drives the write tool through CallTool with JSON arguments in a real temporary directory,
 * checking both the result shown and the bytes on disk. The fixture's dependencies tie the cases
 * together: the read tracker decides whether an existing file may be replaced, and the snapshot
 * callback logs the paths it is handed. Run builds a new tool for each call, so what one call
 * leaves for the next lives in the tracker, the log and the files.
 */
#include "tools/write_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

class WriteFileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.paths.Root = dir.path().string();
    deps.reads = std::make_shared<ReadTracker>();
    // Entries read "write_file:" plus the absolute path. The lambda holds the fixture's this, so a
    // tool carrying it must not outlive the test.
    deps.snapshot = [this](std::string_view label, const std::vector<std::string>& paths) {
      for (const auto& p : paths) snapshots.push_back(std::string(label) + ":" + p);
    };
  }
  // A refusal by the tool is a result with IsError set; an error from CallTool itself means there
  // was no result at all, so it fails the test here and an empty one is returned.
  ToolResult Run(const std::string& path, const std::string& contents) {
    WriteFileTool tool(deps);
    base::Json args = base::Json::object();
    args["path"] = path;
    args["contents"] = contents;
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  std::string Abs(const std::string& rel) { return (dir.path() / rel).string(); }

  testing::TempDir dir;
  FileToolDeps deps;
  std::vector<std::string> snapshots;
};

TEST_F(WriteFileToolTest, NewFilesNormalised) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"a/b/new.txt", "x\r\ny", 2},  // CRLF -> LF, final newline added
      {"empty.txt", "", 1},          // an empty file counts as one added line
      {"nl.txt", "done\n", 1},
  };
  for (const auto& [path, contents, added] : cases) {
    // The spaces around the path are trimmed before it is resolved, for the resolver itself would
    // keep them as part of the name.
    ToolResult r = Run(" " + path + " ", contents);
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(r.Display.Kind, "write");
    EXPECT_EQ(r.Display.Subject, path);
    EXPECT_EQ(r.Display.CountA, added) << path;
    EXPECT_TRUE(r.Text.starts_with("created " + path)) << r.Text;
    // Writing a file also marks it as read, so it can be written again without a read in between.
    EXPECT_TRUE(deps.reads->Has(Abs(path)));
  }
  EXPECT_EQ(dir.Read("a/b/new.txt"), "x\ny\n");
  EXPECT_EQ(dir.Read("empty.txt"), "");
  EXPECT_EQ(fs::status(dir.path() / "a/b/new.txt").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir.path() / "a/b").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(WriteFileToolTest, ExistingFileNeedsARead) {
  dir.Write("f.txt", "old\n");
  ToolResult refused = Run("f.txt", "new");
  ASSERT_TRUE(refused.IsError);
  EXPECT_NE(refused.Text.find("f.txt"), std::string::npos);
  EXPECT_EQ(dir.Read("f.txt"), "old\n");
  EXPECT_TRUE(snapshots.empty());

  deps.reads->Mark(Abs("f.txt"));
  ToolResult same = Run("f.txt", "old\n");
  ASSERT_FALSE(same.IsError) << same.Text;
  EXPECT_EQ(same.Display.Kind, "edit");
  EXPECT_EQ(same.Display.Body, "");
  EXPECT_EQ(same.Display.CountA + same.Display.CountB, 0);

  ToolResult changed = Run("f.txt", "new\n");
  ASSERT_FALSE(changed.IsError);
  EXPECT_EQ(changed.Display.CountA, 1);
  EXPECT_EQ(changed.Display.CountB, 1);
  EXPECT_EQ(dir.Read("f.txt"), "new\n");
  // Two entries for three runs: the refused write left none, and writing identical text still took
  // one.
  EXPECT_EQ(snapshots, (std::vector<std::string>{"write_file:" + Abs("f.txt"), "write_file:" + Abs("f.txt")}));
}

// A call without "contents" (a model writing "content", or null) leaves a
// read file alone and says which keys came; an empty string still empties it.
TEST_F(WriteFileToolTest, MissingContentsWritesNothing) {
  dir.Write("a.txt", "keep\nthese\nlines\n");
  // Marked first, so that the rule about unread files cannot be what refuses the calls below.
  deps.reads->Mark(Abs("a.txt"));
  WriteFileTool tool(deps);
  for (std::string raw : {R"({"path":"a.txt","content":"x"})", R"({"path":"a.txt","contents":null})", R"({"path":"a.txt"})"}) {
    auto r = CallTool(tool, base::Context(), raw, Caller{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->IsError) << raw;
    EXPECT_NE(r->Text.find("\"path\""), std::string::npos) << r->Text;
    EXPECT_EQ(dir.Read("a.txt"), "keep\nthese\nlines\n") << raw;
  }
  ToolResult emptied = Run("a.txt", "");
  ASSERT_FALSE(emptied.IsError) << emptied.Text;
  EXPECT_EQ(dir.Read("a.txt"), "");
}

TEST_F(WriteFileToolTest, Refusals) {
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  // Opening a FIFO with nobody at the other end can block, so the tool has to look at the file
  // type first or this row would hang.
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {".env", ".env"},          {"cfg/.env.local", ".env.local"},
      {"../x", "../x"}, {"link/y.txt", "link/y.txt"}, {"bad.json", "bad.json"},
      {"pipe", "not a regular file"},
  };
  for (const auto& [path, names] : cases) {
    ToolResult r = Run(path, "{oops");
    EXPECT_TRUE(r.IsError) << path;
    // For the empty path the search string is empty too and find() returns 0, so that row is
    // tested by IsError alone.
    EXPECT_NE(r.Text.find(names), std::string::npos) << r.Text;
  }
  ToolResult syntax = Run("bad.json", "{oops");
  EXPECT_EQ(syntax.Display.Kind, "write");
  EXPECT_FALSE(syntax.Display.Note.empty());
  // The syntax check comes before the write: broken JSON leaves no file behind, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(dir.path() / "bad.json"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(snapshots.empty());  // nothing snapshotted for refused writes
  EXPECT_FALSE(Run("app.env", "A=1").IsError);  // not an environment file
}

}  // namespace
}  // namespace pelkaris::tools
