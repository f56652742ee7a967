/*
 * Pins down how tool paths are cleaned, resolved and permitted. The lexical cases use invented
 * absolute paths, while the symlink and session-folder cases build real trees in temporary
 * directories. A resolver is set up through plain fields, then the same spelling goes through the
 * read and the write lookup so that their differences show. The worktree case shares one context
 * between test and resolver, so a switch made on the context changes where the next relative path
 * lands.
 */
#include "tools/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

TEST(CleanPathTest, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a/./b", "a/b"},     {"a//b/", "a/b"},   {"/a/../../b", "/b"},
      {"../x/..", ".."},   {"/", "/"},           {"a/b/../..", "."}, {"/w/src/../x", "/w/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathResolverTest, ContainmentRules) {
  PathResolver r;
  r.Root = "/work";
  r.ToolDir = "/tmp/tooldir";
  // The blank entry must grant nothing: "/work/../other/x" and "/skills/ab" stay unreadable with
  // it in the list.
  r.ReadRoots = {"  ", "/skills/a"};
  struct Case {
    const char* path;
    bool read_ok;
    bool write_ok;
    const char* want;
  };
  // "/work/../other/x" begins like the root but cleans to "/other/x". "/skills/ab" shares its
  // first characters with "/skills/a" without lying inside it, so a bare prefix comparison would
  // fail that row.
  const Case cases[] = {
      {"src/a.go", true, true, "/work/src/a.go"},
      {"/work", true, true, "/work"},
      {"/work/../other/x", false, false, ""},
      {"..cache", false, false, ""},                     // the ".." rule looks at two characters
      {"/tmp/tooldir/out.txt", true, true, "/tmp/tooldir/out.txt"},
      {"/skills/a/SKILL.md", true, false, "/skills/a/SKILL.md"},
      {"/skills/ab", false, false, ""},
      {"   ", true, true, "/work/   "},               // not trimmed: a relative name
  };
  for (const Case& c : cases) {
    auto rd = r.Resolve(c.path);
    auto wr = r.ResolveWrite(c.path);
    EXPECT_EQ(rd.has_value(), c.read_ok) << c.path;
    EXPECT_EQ(wr.has_value(), c.write_ok) << c.path;
    if (rd) {
      EXPECT_EQ(*rd, c.want) << c.path;
    }
    if (!rd) {
      EXPECT_NE(rd.error().message().find(c.path), std::string::npos) << rd.error().message();
    }
  }
  EXPECT_FALSE(r.Resolve(""));
  // ResolveRead cleans the path but does not hold it to the roots: /etc lies outside all of those
  // set above and a value still comes back.
  EXPECT_EQ(*r.ResolveRead("/etc/../etc/passwd"), "/etc/passwd");
  EXPECT_TRUE(r.InWorkspace("a"));
}

TEST(PathResolverTest, WorktreeSwitch) {
  auto ws = std::make_shared<WorkspaceContext>("/work");
  std::vector<std::string> seen;
  ws->SetOnChange([&](const std::string& dir) {
    seen.push_back(dir + "|" + ws->Path());  // the callback may read the context back
  });
  PathResolver r;
  r.Workspace = ws;
  // Differs from the context's directory to show that the context wins: after Exit() the name
  // resolves under /work, not /fallback.
  r.Root = "/fallback";
  ws->Enter("wt-1", "/wt/wt-1");
  EXPECT_TRUE(ws->InWorktree());
  EXPECT_EQ(*r.Resolve("a.txt"), "/wt/wt-1/a.txt");
  EXPECT_FALSE(r.ResolveWrite("/work/a.txt"));
  EXPECT_EQ(ws->Exit(), std::make_pair(std::string("/work"), true));
  EXPECT_EQ(*r.Resolve("a.txt"), "/work/a.txt");
  EXPECT_EQ(ws->Exit(), std::make_pair(std::string("/work"), false));
  // Each entry pairs the callback's argument with what Path() gave at that moment, so the context
  // must have moved before it notifies. Two entries for three calls: the second Exit() had no
  // worktree to leave and notified nobody.
  EXPECT_EQ(seen, (std::vector<std::string>{"/wt/wt-1|/wt/wt-1", "/work|/work"}));
  EXPECT_EQ(ws->WorktreeName(), "");
}

TEST(PathResolverTest, SymlinksLeadingOutsideAreNotWritable) {
  testing::TempDir ws, outside;
  const std::string root = ws.path().string();
  ws.Write("real/file.txt", "x");
  fs::create_directory_symlink(outside.path(), ws.path() / "out");
  // The target does not exist yet, but a write through the link would create it outside the root,
  // so a missing target must not pass as a new file inside.
  fs::create_symlink(outside.path() / "new.txt", ws.path() / "dangling.txt");
  fs::create_symlink(ws.path() / "real/file.txt", ws.path() / "inner.txt");
  PathResolver r;
  r.Root = root;
  EXPECT_TRUE(r.Resolve("out/x.txt"));  // reading rules are by spelling
  auto w = r.ResolveWrite("out/x.txt");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("out/x.txt"), std::string::npos);
  // Neither "deep" nor "new" exists, so the verdict has to come from the nearest parent that does,
  // the link "out".
  EXPECT_FALSE(r.ResolveWrite("out/deep/new/file.txt"));
  EXPECT_FALSE(r.ResolveWrite("dangling.txt"));
  EXPECT_TRUE(r.ResolveWrite("inner.txt"));
  EXPECT_TRUE(r.ResolveWrite("real/new.txt"));
}

TEST(PathResolverTest, RootReachedThroughALinkStillWorks) {
  testing::TempDir tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  PathResolver r;
  // Following links in the target alone would give a path under "real", which is not beneath the
  // spelling "link"; root and target have to be compared in the same form.
  r.Root = (tmp.path() / "link").string();
  EXPECT_TRUE(r.ResolveWrite("a/b.txt"));
}

TEST(ReadTrackerTest, MarksAndDocuments) {
  ReadTracker t;
  t.Mark("/w/a/./b.txt");
  // An empty path cleans to ".", and Paths() below shows that no such mark is kept.
  t.Mark("");
  EXPECT_TRUE(t.Has("/w/a/b.txt"));
  EXPECT_FALSE(t.Has("/w/a/c.txt"));
  EXPECT_EQ(t.Paths(), std::vector<std::string>{"/w/a/b.txt"});
  t.NoteDocument("/w/x.pdf", 3);
  t.NoteDocument("/w/x.pdf", 5);
  // Clear() forgets the read marks but keeps the documents, whose later number replaced the
  // earlier one: 5, not 3 + 5.
  t.Clear();
  EXPECT_FALSE(t.Has("/w/a/b.txt"));
  EXPECT_EQ(t.Documents(), (std::map<std::string, int>{{"/w/x.pdf", 5}}));
  EXPECT_TRUE(HasRead(nullptr, "/anything"));
}

TEST(ExpandUserPathTest, Cases) {
  testing::ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(*ExpandUserPath("/work", "~"), "/home/tester");
  EXPECT_EQ(*ExpandUserPath("/work", "~/x"), "/home/tester/x");
  // Just "~" alone or before a slash stands for the home folder; "~other" is an ordinary relative
  // name.
  EXPECT_EQ(*ExpandUserPath("/work", "~other/x"), "/work/~other/x");
  EXPECT_EQ(*ExpandUserPath(" /work ", ""), "/work");
  EXPECT_EQ(*ExpandUserPath("/work", "sub/../s2"), "/work/s2");
  EXPECT_EQ(*ExpandUserPath("", "/abs//p"), "/abs/p");
  // Without a base a relative or empty path has nothing to hang on and fails, while the absolute
  // one above needs none.
  EXPECT_FALSE(ExpandUserPath("", "sub"));
  EXPECT_FALSE(ExpandUserPath("", ""));
}

TEST(EnsureSessionToolDirTest, SanitisedPrivateFolder) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  std::string dir = EnsureSessionToolDir("  a/b\\c  ");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(fs::path(dir).filename(), "a_b_c");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(EnsureSessionToolDir("")).filename(), "session");
  EXPECT_EQ(EnsureSessionToolDir("a/b\\c"), dir);  // reused

  // A base folder planted as a symlink by someone else is refused.
  testing::TempDir tmp2, elsewhere;
  // The link must carry the base name used for this user, or the call would make its own folder
  // beside it and the case would prove nothing.
  fs::create_directory_symlink(elsewhere.path(),
                               tmp2.path() / ("pelkaris-tools-" + std::to_string(geteuid())));
  testing::ScopedEnv env2("TMPDIR", tmp2.path().c_str());
  EXPECT_EQ(EnsureSessionToolDir("x"), "");
}

}  // namespace
}  // namespace pelkaris::tools
