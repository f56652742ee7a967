/*
 * Checks patch application at three levels: finding a block of lines, applying hunks to a string,
 * and running the whole tool on real files. The first two levels work on plain strings and compare
 * exact results. The tool tests share a fixture that owns a temporary root, a read tracker and a
 * record of snapshot calls. They write files, mark some as read, call Run with patch text, then
 * check both the returned result and the disk. Marks must come before Run, because edits that
 * depend on existing text are refused for files not read.
 */
#include "tools/apply_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

// The braces pick the iterator-range constructor, since a pointer to const char* does not convert
// to std::string. The entries must be non-null C strings.
std::vector<std::string> L(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// The table goes from strict to loose matching: exact, then ignoring trailing space, then
// indentation, then blank lines. The looser rules do not add up: "x := 1", "return x" needs both
// indentation and a blank line ignored, so it is not found.
TEST(FindLinesTest, Cascade) {
  const auto file = L({"func a() {", "    x := 1  ", "", "    return x", "}", "", "tail"});
  struct Case {
    const char* name;
    std::vector<std::string> block;
    long start;
    bool at_end;
    long want_start;  // -1: not found
    size_t want_count;
  };
  // Starts are zero-based indexes into file. An empty block matches at the cursor with count 0,
  // which makes it an insertion point. The case starting at 5 fails because the sole "}" is at
  // index 4, before the cursor.
  const Case cases[] = {
      {"exact", L({"    return x", "}"}), 0, false, 3, 2},
      {"trailing space differs", L({"    x := 1", ""}), 0, false, 1, 2},
      {"indentation differs", L({"x := 1", "", "return x"}), 0, false, 1, 3},
      {"blank line omitted", L({"    x := 1", "    return x"}), 0, false, 1, 3},
      {"blank line added", L({"func a() {", "", "    x := 1"}), 0, false, 0, 2},
      {"blank-insensitive keeps indentation", L({"x := 1", "return x"}), 0, false, -1, 0},
      {"searched from the cursor", L({"}"}), 5, false, -1, 0},
      {"at end", L({"", "tail"}), 0, true, 5, 2},
      {"at end only", L({"func a() {"}), 0, true, -1, 0},
      {"trailing blank covered", L({"    return x", "}", ""}), 0, false, 3, 3},
      {"empty block", {}, 4, false, 4, 0},
  };
  for (const Case& c : cases) {
    auto m = FindLines(file, c.block, c.start, c.at_end);
    // A case expected to fail stops here, since there is no match to read start and count from.
    if (c.want_start < 0) {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(long(m->start), c.want_start) << c.name;
    EXPECT_EQ(m->count, c.want_count) << c.name;
  }
  // Non-blank pass where the block drops a blank line before a blank tail.
  auto m = FindLines(L({"a", "", "b", "", "c"}), L({"a", "b", ""}), 0, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 4u);  // a .. b plus the blank line after b
}

// Builds a hunk with the optional parts last, so a test names a header or the at-end flag just
// when it matters. An empty header means no anchor.
PatchHunk H(std::vector<std::string> old_lines, std::vector<std::string> new_lines, std::string header = {},
            bool at_end = false) {
  return PatchHunk{std::move(header), std::move(old_lines), std::move(new_lines), at_end};
}

// Covers how hunks share one file: order, anchors, line ends, the retry without a trailing blank,
// and insertions. The results are compared as whole strings, so a lost or doubled newline shows
// up.
TEST(ApplyHunksTest, Behaviour) {
  // Two hunks applied in order; the second is searched after the first.
  auto two = ApplyHunks("x\na\nx\nb\n", {H(L({"x"}), L({"X1"})), H(L({"x"}), L({"X2"}))});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "X1\na\nX2\nb\n");
  // A header anchors the search.
  auto anchored = ApplyHunks("f1\nv\nf2\nv\n", {H(L({"v"}), L({"w"}), "f2")});
  EXPECT_EQ(*anchored, "f1\nv\nf2\nw\n");
  // CRLF and a missing final newline come back as LF with a final newline.
  EXPECT_EQ(*ApplyHunks("a\r\nb\r\nc", {H(L({"b"}), L({"B"}))}), "a\nB\nc\n");
  // An old block ending with a blank line the file lacks: retried without
  // it, and the new block loses its last blank line too.
  EXPECT_EQ(*ApplyHunks("a\nb\n", {H(L({"  b", ""}), L({"B", ""}))}), "a\nB\n");
  // Pure insertions land after all lines, whatever grew before them.
  EXPECT_EQ(*ApplyHunks("a\nb\n", {H({}, L({"end1"}), "a"), H(L({"b"}), L({"b", "b2", "b3"})), H({}, L({"end2"}))}),
            "a\nb\nb2\nb3\nend1\nend2\n");
  // At-end hunks match only at the end.
  EXPECT_EQ(*ApplyHunks("z\nq\nz\n", {H(L({"z"}), L({"END"}), "", true)}), "z\nq\nEND\n");
  // Removing everything gives an empty file.
  EXPECT_EQ(*ApplyHunks("only\n", {H(L({"only"}), {})}), "");
}

// A match found by ignoring blank lines covers file lines that the hunk never mentioned. Replacing
// the whole range with the new block would delete those blanks, so they have to be carried over to
// their places between the context lines. When a line between two blanks is deleted, one blank
// goes with it and a single separator stays.
TEST(ApplyHunksTest, BlankLinesTheHunkLeftOutStay) {
  struct Case {
    const char* name;
    std::string file;
    PatchHunk hunk;
    std::string want;
  } cases[] = {
      {"one line edited between context lines", "def f():\n\n    x = 1\n\n    return x\n",
       H(L({"def f():", "    x = 1", "    return x"}), L({"def f():", "    x = 2", "    return x"})),
       "def f():\n\n    x = 2\n\n    return x\n"},
      {"a line added between context lines", "a\n\nb\n\nc\n", H(L({"a", "b", "c"}), L({"a", "b", "b2", "c"})),
       "a\n\nb\nb2\n\nc\n"},
      {"a blank context line the file has twice", "a\n\n\nb\nc\n", H(L({"a", "", "b"}), L({"a", "", "B"})),
       "a\n\n\nB\nc\n"},
      {"a deleted line takes one blank neighbour with it", "a\n\nold\n\nc\n",
       H(L({"a", "old", "c"}), L({"a", "c"})), "a\n\nc\n"},
  };
  for (const auto& c : cases) {
    auto got = ApplyHunks(c.file, {c.hunk});
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The messages must let the sender of the patch find the bad hunk: they carry its number, counted
// from 1, and the anchor or line that was not found.
TEST(ApplyHunksTest, Failures) {
  auto header = ApplyHunks("a\n", {H(L({"a"}), L({"b"}), "missing anchor")});
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().message().find("hunk 1"), std::string::npos);
  EXPECT_NE(header.error().message().find("missing anchor"), std::string::npos);

  std::string long_line(200, 'q');
  // The first hunk matches, so the failure belongs to hunk 2. Its 200-character line is quoted as
  // 120 characters plus an ellipsis; the two searches below pin that length from both sides.
  auto missing = ApplyHunks("a\n", {H(L({"a"}), L({"b"})), H(L({long_line.c_str()}), L({"c"}))});
  ASSERT_FALSE(missing);
  const std::string& msg = missing.error().message();
  EXPECT_NE(msg.find("hunk 2"), std::string::npos);
  EXPECT_NE(msg.find(std::string(120, 'q') + "…"), std::string::npos);
  EXPECT_EQ(msg.find(std::string(121, 'q')), std::string::npos);

  // The hint points at the first differing line, skipping blank lines.
  auto hinted = ApplyHunks("def f():\n\n    return 1\n", {H(L({"def f():", "    return 2"}), L({"x"}))});
  ASSERT_FALSE(hinted);
  EXPECT_NE(hinted.error().message().find("line 3"), std::string::npos) << hinted.error().message();
  EXPECT_NE(hinted.error().message().find("return 2"), std::string::npos);
  // With no similar line in the file there is nothing to point at, so the hint is empty rather
  // than misleading.
  EXPECT_EQ(MismatchHint(L({"x"}), L({"nothing like it"}), 0), "");
}

// Gives a tool test its own root directory and tracker, so marks and files do not leak from one
// test to the next.
class ApplyPatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.paths.Root = dir.path().string();
    deps.reads = std::make_shared<ReadTracker>();
    // The callback captures this and writes to fixture members, so it must not be called after the
    // fixture is gone.
    deps.snapshot = [this](std::string_view label, const std::vector<std::string>& paths) {
      snapshots.push_back(std::string(label) + ":" + base::Join(paths, ","));
      // Nothing may be written before the snapshot.
      writes_before_snapshot = fs::exists(dir.path() / "new.txt");
    };
  }
  // Joins without normalizing. The tracker and the snapshot list are compared with these absolute
  // strings.
  std::string Abs(const std::string& rel) { return (dir.path() / rel).string(); }
  // Stands in for an earlier read of the file. It needs a tracker, so it cannot be used once a
  // test has reset deps.reads.
  void MarkRead(const std::string& rel) { deps.reads->Mark(Abs(rel)); }
  // Sends the patch as JSON arguments through CallTool. The tool is built anew on each call, so a
  // change a test makes to deps, such as dropping the tracker, takes effect on the next Run. A
  // refused patch is still a successful call whose result has IsError set; a failed call is
  // reported here and yields a default result.
  ToolResult Run(const std::string& patch) {
    ApplyPatchTool tool(deps);
    base::Json args = base::Json::object();
    args["patch"] = patch;
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }

  // Declared first, so it is destroyed after the other members.
  testing::TempDir dir;
  FileToolDeps deps;
  std::vector<std::string> snapshots;
  bool writes_before_snapshot = false;
};

TEST_F(ApplyPatchToolTest, AddUpdateMoveDeleteInOnePatch) {
  dir.Write("keep.txt", "one\ntwo\nthree\n");
  dir.Write("old.txt", "bye\n");
  dir.Write("src/mv.txt", "m\n");
  // The three existing files are updated, moved or deleted, so they need marks. new.txt needs
  // none, as there was nothing to read.
  for (const char* f : {"keep.txt", "old.txt", "src/mv.txt"}) MarkRead(f);
  ToolResult r = Run(
      "*** Begin Patch\n*** Add File: new.txt\n+hello\n"
      "*** Update File: keep.txt\n@@\n one\n-two\n+TWO\n"
      "*** Update File: src/mv.txt\n*** Move to: dst/mv.txt\n"
      "*** Delete File: old.txt\n*** End Patch");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(dir.Read("new.txt"), "hello\n");
  EXPECT_EQ(dir.Read("keep.txt"), "one\nTWO\nthree\n");
  EXPECT_EQ(dir.Read("dst/mv.txt"), "m\n");
  EXPECT_FALSE(fs::exists(dir.path() / "src/mv.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.txt"));
  // One snapshot with every path and move target, before any write.
  ASSERT_EQ(snapshots.size(), 1u);
  // Paths follow patch order, with a move target directly after its source. Both ends of a move
  // are listed because both change on disk.
  EXPECT_EQ(snapshots[0], "apply_patch:" + Abs("new.txt") + "," + Abs("keep.txt") + "," + Abs("src/mv.txt") +
                              "," + Abs("dst/mv.txt") + "," + Abs("old.txt"));
  EXPECT_FALSE(writes_before_snapshot);
  // Added and moved files count as read afterwards; the plain update does not add marks.
  EXPECT_TRUE(deps.reads->Has(Abs("new.txt")));
  EXPECT_TRUE(deps.reads->Has(Abs("dst/mv.txt")));
  // Kind and subject match the add of new.txt, the first operation in the patch, while the counts
  // below add up lines over all files.
  EXPECT_EQ(r.Display.Kind, "write");
  EXPECT_EQ(r.Display.Subject, "new.txt");
  EXPECT_TRUE(r.Display.Flag);
  EXPECT_EQ(r.Display.CountA, 2);   // hello, TWO
  EXPECT_EQ(r.Display.CountB, 2);   // two, bye
  // The patch holds four operations, and the move counts as one.
  EXPECT_NE(r.Display.Summary.find("4"), std::string::npos);
  for (const char* piece : {"added new.txt", "keep.txt", "src/mv.txt", "dst/mv.txt", "old.txt"})
    EXPECT_NE(r.Text.find(piece), std::string::npos) << r.Text;
  EXPECT_EQ(r.Display.Body.find("+++"), std::string::npos);
}

// The three old lines cover five file lines. The reported count must come from the real change: if
// the two blanks were lost or counted, the result would read +1 -3 or similar instead of +1 -1.
TEST_F(ApplyPatchToolTest, AnEditThatLeavesOutBlankLinesCountsOneLine) {
  dir.Write("f.py", "def f():\n\n    x = 1\n\n    return x\n");
  MarkRead("f.py");
  ToolResult r = Run("*** Update File: f.py\n@@\n def f():\n-    x = 1\n+    x = 2\n     return x\n");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(dir.Read("f.py"), "def f():\n\n    x = 2\n\n    return x\n");
  EXPECT_NE(r.Text.find("(+1 -1 lines)"), std::string::npos) << r.Text;
}

// A move writes the target and removes the source, so when both are the same file the removal
// would destroy the new content. The directory sub is never created, so that spelling has to be
// resolved without it existing on disk.
TEST_F(ApplyPatchToolTest, MoveOntoItselfKeepsTheFile) {
  dir.Write("a.txt", "x\n");
  MarkRead("a.txt");
  for (const char* target : {"a.txt", "./a.txt", "sub/../a.txt"}) {
    ToolResult r = Run(std::string("*** Update File: a.txt\n*** Move to: ") + target + "\n@@\n-x\n+y\n");
    ASSERT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(dir.Read("a.txt"), "y\n") << target;
    // Restores the old content, since the next target's hunk looks for "x" again.
    dir.Write("a.txt", "x\n");
  }
  // Through a second name of the same file (a hard link) as well.
  fs::create_hard_link(dir.path() / "a.txt", dir.path() / "b.txt");
  ToolResult r = Run("*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+z\n");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(dir.Read("a.txt"), "z\n");
}

// The rule depends on whether the patch relies on existing text. Non-blank old lines, a delete or
// a move need a prior read; an insertion or blank old lines do not.
TEST_F(ApplyPatchToolTest, ReadBeforeEditRules) {
  dir.Write("f.txt", "a\nb\n");
  struct Case {
    const char* patch;
    bool refused;
  };
  const Case cases[] = {
      {"*** Update File: f.txt\n@@\n-a\n+A\n", true},
      {"*** Update File: f.txt\n@@\n a\n+inserted\n", true},     // context on a non-blank line
      {"*** Update File: f.txt\n@@ a\n+appended\n", false},      // pure insertion
      {"*** Update File: f.txt\n@@\n \n+after blank\n", false},  // blank old lines only
      {"*** Delete File: f.txt\n", true},
      {"*** Update File: f.txt\n*** Move to: g.txt\n", true},
  };
  for (const Case& c : cases) {
    // Resets the file because the accepted cases change it. f.txt is never marked, and the
    // refusals after those accepted edits also show that an update does not count as a read.
    dir.Write("f.txt", "a\nb\n");
    ToolResult r = Run(c.patch);
    EXPECT_EQ(r.IsError, c.refused) << c.patch << " -> " << r.Text;
    if (c.refused) {
      EXPECT_NE(r.Text.find("f.txt"), std::string::npos);
      EXPECT_EQ(dir.Read("f.txt"), "a\nb\n");
    }
  }
  // A move onto a file that exists replaces it: it must have been read too.
  dir.Write("src.txt", "s\n");
  dir.Write("dst.txt", "precious\n");
  MarkRead("src.txt");
  ToolResult onto = Run("*** Update File: src.txt\n*** Move to: dst.txt\n");
  EXPECT_TRUE(onto.IsError) << onto.Text;
  EXPECT_NE(onto.Text.find("dst.txt"), std::string::npos) << onto.Text;
  EXPECT_EQ(dir.Read("dst.txt"), "precious\n");
  EXPECT_EQ(dir.Read("src.txt"), "s\n");
  // Marking the target is the one difference from the refused attempt, so the same patch now goes
  // through.
  MarkRead("dst.txt");
  EXPECT_FALSE(Run("*** Update File: src.txt\n*** Move to: dst.txt\n").IsError);
  EXPECT_EQ(dir.Read("dst.txt"), "s\n");
  // Without a tracker there is no such rule.
  deps.reads.reset();
  // This is the first patch from the table, refused there, on the same unread file.
  EXPECT_FALSE(Run("*** Update File: f.txt\n@@\n-a\n+A\n").IsError);
}

TEST_F(ApplyPatchToolTest, Refusals) {
  dir.Write(".env", "KEY=1\n");
  dir.Write("exists.txt", "x\n");
  dir.Write("ok.txt", "x\n");
  // Marked as read so that the read rule cannot be what refuses these edits; the refusal has to
  // come from the path itself.
  MarkRead(".env");
  MarkRead("ok.txt");
  // The link's own name looks ordinary, so refusing it takes a check of where the link leads.
  fs::create_symlink(dir.path() / ".env", dir.path() / "notes.txt");
  MarkRead("notes.txt");
  testing::TempDir outside;
  // The path out/escape.txt lies under the root as text but resolves to another directory. The
  // final check that this directory is empty shows that nothing was written through the link.
  fs::create_directory_symlink(outside.path(), dir.path() / "out");
  const std::pair<std::string, std::string> cases[] = {
      {"*** Add File: .env\n+A=1\n", ".env"},
      {"*** Add File: sub/.env.local\n+A=1\n", ".env.local"},
      {"*** Update File: .env\n@@\n-KEY=1\n+KEY=2\n", ".env"},
      {"*** Delete File: .env\n", ".env"},
      {"*** Update File: ok.txt\n*** Move to: .env.prod\n", ".env.prod"},
      {"*** Update File: notes.txt\n@@\n-KEY=1\n+KEY=2\n", "notes.txt"},  // a link to an env file
      {"*** Add File: exists.txt\n+y\n", "exists.txt"},
      {"*** Add File: out/escape.txt\n+y\n", "out/escape.txt"},
      {"*** Add File: ../escape.txt\n+y\n", "../escape.txt"},
      {"not a patch", "not a patch"},
  };
  for (const auto& [patch, names] : cases) {
    ToolResult r = Run(patch);
    EXPECT_TRUE(r.IsError) << patch;
    // The error names the path as the patch spelled it, not the resolved one: notes.txt rather
    // than .env.
    EXPECT_NE(r.Text.find(names), std::string::npos) << r.Text;
  }
  EXPECT_EQ(dir.Read(".env"), "KEY=1\n");
  EXPECT_EQ(dir.Read("ok.txt"), "x\n");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Operations run in patch order without rollback. An error result therefore does not mean the disk
// is unchanged: first.txt has been written by the time the hunk for b.txt fails.
TEST_F(ApplyPatchToolTest, PartialApplicationAndHunkErrors) {
  dir.Write("b.txt", "real\n");
  MarkRead("b.txt");
  ToolResult r = Run("*** Add File: first.txt\n+1\n*** Update File: b.txt\n@@\n-imagined\n+x\n");
  ASSERT_TRUE(r.IsError);
  EXPECT_EQ(dir.Read("first.txt"), "1\n");  // the first operation stays
  EXPECT_NE(r.Text.find("b.txt"), std::string::npos);
  EXPECT_NE(r.Text.find("hunk 1"), std::string::npos);
  EXPECT_NE(r.Text.find("imagined"), std::string::npos);
}

// The check runs on the resulting content before it is written, so a refused update keeps the old
// file and a refused add creates none. The card is filled in on failure too, with the kind telling
// an update from an add.
TEST_F(ApplyPatchToolTest, SyntaxCheckRefusesBrokenContent) {
  dir.Write("c.json", "{\"a\": 1}\n");
  MarkRead("c.json");
  ToolResult r = Run("*** Update File: c.json\n@@\n-{\"a\": 1}\n+{\"a\": \n");
  ASSERT_TRUE(r.IsError);
  EXPECT_EQ(r.Display.Kind, "edit");
  EXPECT_EQ(r.Display.Subject, "c.json");
  EXPECT_FALSE(r.Display.Note.empty());
  EXPECT_EQ(dir.Read("c.json"), "{\"a\": 1}\n");
  ToolResult add = Run("*** Add File: d.json\n+[1,\n");
  ASSERT_TRUE(add.IsError);
  EXPECT_EQ(add.Display.Kind, "write");
  EXPECT_FALSE(fs::exists(dir.path() / "d.json"));
}

TEST_F(ApplyPatchToolTest, LongDiffsAreCutForTheCard) {
  std::string patch = "*** Add File: big.txt\n";
  for (int i = 0; i < 450; ++i) patch += "+line " + std::to_string(i) + "\n";
  ToolResult r = Run(patch);
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(base::SplitLines(r.Display.Body).size(), 400u);
  // 451 lines less the 400 shown leaves 51. The added count still covers the whole diff, not the
  // part kept in the card.
  EXPECT_EQ(r.Display.CountC, 51);  // 451 lines: hunk header + 450
  EXPECT_EQ(r.Display.CountA, 450);
}

// Byte 0xE9 opens a three-byte UTF-8 sequence, and the newline after it cannot continue one, so
// the text is invalid. The edit does not touch that line, but it appears in the diff as context,
// so the card needs a cleaned copy while the file keeps its bytes.
TEST_F(ApplyPatchToolTest, InvalidUtf8StaysOnDiskButNotInTheCard) {
  dir.Write("latin1.txt", "caf\xe9\nx\n");
  MarkRead("latin1.txt");
  ToolResult r = Run("*** Update File: latin1.txt\n@@\n-x\n+y\n");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(dir.Read("latin1.txt"), "caf\xe9\ny\n");
  EXPECT_TRUE(base::utf8::IsValid(r.Display.Body));
}

// The hunk has bare LF lines and still matches the CRLF file. The whole file is written back with
// LF, including the first line, which the hunk does not mention.
TEST_F(ApplyPatchToolTest, KeepsPermissionBitsAndRewritesLineEnds) {
  dir.Write("run.sh", "#!/bin/sh\r\necho a\r\n");
  fs::permissions(dir.path() / "run.sh", fs::perms(0755));
  MarkRead("run.sh");
  ToolResult r = Run("*** Update File: run.sh\n@@\n-echo a\n+echo b\n");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(dir.Read("run.sh"), "#!/bin/sh\necho b\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "run.sh").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace pelkaris::tools
