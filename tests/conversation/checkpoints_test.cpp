/*
 * Runs a checkpoint store against real files in a temporary folder: a test writes files, snapshots
 * their paths, changes the disk, then rewinds or undoes turns and reads the files back. A
 * checkpoint ties a label and a turn to the recorded state of its files, so the order of writes,
 * SetTurn and snapshots decides what comes back. Rewind works by checkpoint id, with an empty id
 * meaning the newest, while UndoTurns works by turn name. The last test passes a null store to the
 * free functions, which answer neutrally except for Rewind, which returns an error.
 */
#include "conversation/checkpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class CheckpointsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  CheckpointStore store;
  std::string P(const std::string& rel) { return (tmp.path() / rel).string(); }
  void Put(const std::string& rel, const std::string& text) { tmp.Write(rel, text); }
  std::string Get(const std::string& rel) { return tmp.Read(rel); }
  // Gives the id of the new checkpoint, or an empty string once a failure is recorded. EXPECT is
  // needed here because the fatal ASSERT macros compile only in functions that return void.
  std::string Snap(std::vector<std::string> rels, std::string label = "edit") {
    std::vector<std::string> paths;
    for (auto& r : rels) paths.push_back(P(r));
    auto id = store.SnapshotPaths(label, paths);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
};

TEST_F(CheckpointsTest, RecordsDistinctCleanedPathsAndSkipsFolders) {
  Put("a.txt", "A");
  fs::create_directories(tmp.path() / "dir");
  // The first two paths name the same file once "/./" is cleaned away and the third is a folder,
  // so three inputs leave one recorded file.
  auto id = store.SnapshotPaths("edit", {P("a.txt"), tmp.path().string() + "/./a.txt", P("dir")});
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  auto cps = store.Snapshot();
  ASSERT_EQ(cps.size(), 1u);
  ASSERT_EQ(cps[0].Files.size(), 1u);
  EXPECT_EQ(cps[0].Files[0].Path, P("a.txt"));
  EXPECT_EQ(cps[0].Files[0].Content, "A");
  EXPECT_TRUE(cps[0].Files[0].Existed);

  // With no file left to record the call still succeeds, but gives an empty id and adds no
  // checkpoint, so the count stays at one.
  EXPECT_EQ(*store.SnapshotPaths("edit", {P("dir")}), "");
  EXPECT_EQ(*store.SnapshotPaths("edit", {}), "");
  EXPECT_EQ(store.Len(), 1u);
}

TEST_F(CheckpointsTest, RewindRemovesCreatedFilesAndRecreatesDeletedFolders) {
  Put("deep/nested/f.sh", "#!/bin/sh\n");
  ::chmod(P("deep/nested/f.sh").c_str(), 0750);
  // new.txt does not exist yet, so its absence is what gets recorded; that is why the rewind
  // deletes it later.
  Snap({"new.txt", "deep/nested/f.sh"});
  Put("new.txt", "created by the tool");
  fs::remove_all(tmp.path() / "deep");

  auto msg = store.Rewind("");
  ASSERT_TRUE(msg) << msg.error().message();
  // The count covers both kinds of change: one file removed and one written back.
  EXPECT_THAT(*msg, ::testing::HasSubstr("2 files"));
  EXPECT_THAT(*msg, ::testing::HasSubstr("edit"));
  EXPECT_FALSE(base::PathExists(P("new.txt")));
  EXPECT_EQ(Get("deep/nested/f.sh"), "#!/bin/sh\n");
  struct stat st {};
  ::stat(P("deep/nested").c_str(), &st);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::stat(P("deep/nested/f.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "a recreated file gets its recorded mode";
  EXPECT_EQ(store.Len(), 0u);
}

TEST_F(CheckpointsTest, RewindByIdDropsNewerCheckpointsWithoutRestoringThem) {
  Put("f", "v1");
  // The three checkpoints hold f as v1, g as g1 and f as v2, in that order. Two rewinds without an
  // id therefore give f its v2 and then g its g1, and each uses up its checkpoint, so only this
  // first one remains.
  std::string first = Snap({"f"});
  Put("f", "v2");
  Put("g", "g1");
  Snap({"g"});
  Put("g", "g2");
  Snap({"f"});
  Put("f", "v3");
  ASSERT_EQ(store.Len(), 3u);

  ASSERT_TRUE(store.Rewind("")) << "the newest first";
  EXPECT_EQ(Get("f"), "v2");
  ASSERT_TRUE(store.Rewind("")) << "then the one before it";
  EXPECT_EQ(Get("g"), "g1");
  EXPECT_EQ(store.Len(), 1u);

  Put("g", "g3");
  Snap({"g"});
  ASSERT_TRUE(store.Rewind(first));
  EXPECT_EQ(Get("f"), "v1");
  EXPECT_EQ(Get("g"), "g3") << "the newer checkpoint was discarded, not restored";
  EXPECT_EQ(store.Len(), 0u);

  // An empty store is a failure with its own code, so a caller can tell it from an unknown id,
  // which is named in the message and leaves the checkpoints alone.
  auto none = store.Rewind("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNothingToRewindCode));
  Snap({"f"});
  auto unknown = store.Rewind("no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), ::testing::HasSubstr("no-such-id"));
  EXPECT_EQ(store.Len(), 1u);
}

TEST_F(CheckpointsTest, KeepsTheNewest32) {
  Put("f", "0");
  // The loop takes 33 snapshots, labelled 0 to 32, one more than the limit. The oldest falls out,
  // so the front is "edit 1".
  for (int i = 0; i < 33; ++i) {
    Put("f", std::to_string(i));
    Snap({"f"}, "edit " + std::to_string(i));
  }
  EXPECT_EQ(store.Len(), kMaxCheckpoints);
  EXPECT_EQ(store.Snapshot().front().Label, "edit 1");
}

TEST_F(CheckpointsTest, UndoTurnsRestoresTheStateBeforeTheEarliestTurn) {
  Put("shared", "before");
  Put("other", "o1");
  store.SetTurn("s#1");
  // Turn 1 records shared as "before" and turn 2 records it as "after turn 1". Undoing both must
  // end with the earliest record, "before"; created was absent when recorded, so it is removed.
  Snap({"shared"});
  Put("shared", "after turn 1");
  store.SetTurn("s#2");
  Snap({"shared", "created"});
  Put("shared", "after turn 2");
  Put("created", "new");
  store.SetTurn("s#3");
  Snap({"other"});
  Put("other", "o2");

  // A path recorded in two turns is listed once, in the order first recorded, and an empty turn
  // name adds nothing.
  EXPECT_THAT(store.ChangedIn({"s#1", "s#2", ""}), ElementsAre(P("shared"), P("created")));
  EXPECT_TRUE(store.ChangedIn({""}).empty());
  UndoResult r = store.UndoTurns({"s#1", "s#2"});
  ASSERT_TRUE(r.Status) << r.Status.error().message();
  EXPECT_THAT(r.Paths, ElementsAre(P("shared"), P("created")));
  EXPECT_EQ(Get("shared"), "before");
  EXPECT_FALSE(base::PathExists(P("created")));
  // Turn 3 was not named, so its file keeps the later text and its checkpoint stays in the store.
  EXPECT_EQ(Get("other"), "o2");
  ASSERT_EQ(store.Len(), 1u);
  EXPECT_EQ(store.Snapshot()[0].Turn, "s#3");
}

TEST_F(CheckpointsTest, RewindReplacesLinksMadeSinceAndNeverWritesThroughThem) {
  Put("outside/secret.txt", "SECRET");
  Put("outside/keep.txt", "KEEP");
  Put("outside/f.txt", "OUTSIDE");
  Put("ws/a.txt", "A");
  Put("ws/dir/f.txt", "F");
  Put("shared/cfg.txt", "CFG");
  fs::create_symlink(tmp.path() / "shared/cfg.txt", tmp.path() / "ws/cfg.txt");  // the user's own link
  fs::create_symlink(tmp.path() / "ws", tmp.path() / "wslink");                  // a workspace reached by a link
  // Covers four cases at once: a plain file, a file not there yet, a file that is already a link,
  // and a file reached through a linked folder.
  Snap({"ws/a.txt", "ws/new.txt", "ws/cfg.txt", "wslink/dir/f.txt"});

  // After the snapshot the agent puts links where files were or will be.
  fs::remove(tmp.path() / "ws/a.txt");
  fs::create_symlink(tmp.path() / "outside/secret.txt", tmp.path() / "ws/a.txt");
  fs::create_symlink(tmp.path() / "outside/keep.txt", tmp.path() / "ws/new.txt");
  Put("ws/cfg.txt", "changed through the user's link");

  auto msg = store.Rewind("");
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(Get("outside/secret.txt"), "SECRET") << "the link's target is never written";
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "ws/a.txt"));
  EXPECT_EQ(Get("ws/a.txt"), "A");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "ws/new.txt"))) << "the link made since is removed";
  EXPECT_EQ(Get("outside/keep.txt"), "KEEP");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "ws/cfg.txt")) << "a link that was there is kept";
  EXPECT_EQ(Get("shared/cfg.txt"), "CFG");
  EXPECT_EQ(Get("ws/dir/f.txt"), "F");

  // A folder replaced by a link: nothing is written through it.
  Snap({"ws/dir/f.txt"});
  // The recorded path now leads into outside, which has an f.txt of its own. Writing by path alone
  // would overwrite that file, so the rewind has to refuse.
  fs::remove_all(tmp.path() / "ws/dir");
  fs::create_symlink(tmp.path() / "outside", tmp.path() / "ws/dir");
  auto refused = store.Rewind("");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("ws/dir is not a folder"));
  EXPECT_EQ(Get("outside/f.txt"), "OUTSIDE");
}

TEST_F(CheckpointsTest, AFileThatCannotBeReadRecordsNothing) {
  Put("ok", "fine");
  // A link to itself cannot be opened by any user, root included, which permission bits would not
  // ensure.
  fs::create_symlink("loop", tmp.path() / "loop");
  auto r = store.SnapshotPaths("edit", {P("ok"), P("loop")});
  ASSERT_FALSE(r);
  // The readable file is not kept on its own: a snapshot records all of its files or nothing.
  EXPECT_EQ(store.Len(), 0u);
}

TEST(CheckpointsNullTest, NeutralResultsWithoutAStore) {
  SetTurn(nullptr, "t");
  EXPECT_EQ(*SnapshotPaths(nullptr, "edit", {"/x"}), "");
  EXPECT_TRUE(ChangedIn(nullptr, {"t"}).empty());
  UndoResult u = UndoTurns(nullptr, {"t"});
  EXPECT_TRUE(u.Status);
  EXPECT_TRUE(u.Paths.empty());
  auto r = Rewind(nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCheckpointStoreUnavailableCode));
}

}  // namespace
}  // namespace pelkaris::conversation
