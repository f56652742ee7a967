/*
 * Tests the per-project memory folder: how its name is derived, the size limits of its index file,
 * which paths are accepted, and the tool actions list, read, write and append. The fixture gives
 * each test its own home and project folder. Store makes a new MemoryStore over them each time, so
 * what one store sees of another's work comes from disk. Most tool checks go through Run, and the
 * last groups append from several threads and several processes to show that no note is lost.
 */
#include "tools/memory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

class MemoryTest : public ::testing::Test {
 protected:
  // The initialiser reads tmp_, which works because tmp_ is declared before env_ and members are
  // built in that order. Swapping the two declarations would use the folder before it exists.
  MemoryTest() : env_("PELKARIS_HOME", (tmp_.path() / "home").c_str()) {
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(project());
  }
  std::string home() const { return (tmp_.path() / "home").string(); }
  // The capitals and the space are there on purpose: the slug test expects them to turn into
  // "my-project".
  std::string project() const { return (tmp_.path() / "My Project").string(); }
  std::shared_ptr<MemoryStore> Store(bool enabled = true) {
    return std::make_shared<MemoryStore>(home(), project(), enabled);
  }
  // A null store is allowed here, and ToolRefusals uses that. The error text in the message is
  // evaluated only when the check fails, so a good result is not asked for its error.
  ToolResult Run(std::shared_ptr<const MemoryStore> store, const std::string& args) {
    MemoryTool tool(std::move(store));
    auto r = CallTool(tool, base::Context(), args, Caller());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult();
  }

  TempDir tmp_;
  ScopedEnv env_;
};

// Joins n numbered notes with newlines; the flag decides whether the last one gets a newline too.
// Lines(2, false) is "- note 0\n- note 1".
std::string Lines(int n, bool final_newline) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "- note " + std::to_string(i) + (i + 1 < n || final_newline ? "\n" : "");
  return s;
}

TEST_F(MemoryTest, ProjectSlugOutsideGitAndInsideARepository) {
  // Outside git: the absolute path, lower-cased, punctuation as single "-".
  std::string slug = ProjectSlug(project());
  EXPECT_TRUE(slug.ends_with("-my-project")) << slug;
  EXPECT_EQ(slug.find("--"), std::string::npos) << slug;
  EXPECT_FALSE(slug.starts_with("-")) << slug;
  EXPECT_EQ(slug, ProjectSlug(project() + "/"));
  // When nothing usable is left of a path, the slug falls back to a fixed word instead of being
  // empty.
  EXPECT_EQ(ProjectSlug("/"), "default");
  EXPECT_EQ(ProjectSlug("/.../___/"), "default");
  fs::create_directories(tmp_.path() / "J\xC3\x9CRGEN.Caf\xC3\xA9");
  std::string unicode = ProjectSlug((tmp_.path() / "J\xC3\x9CRGEN.Caf\xC3\xA9").string());
  // Letters beyond ASCII are kept and lower-cased, while the dot between the two words turns into
  // "-".
  EXPECT_TRUE(unicode.ends_with("-j\xC3\xBCrgen-caf\xC3\xA9")) << unicode;

  // Inside a repository: named after its top folder, from any subfolder.
  fs::path repo = tmp_.path() / "Repo_Top";
  fs::create_directories(repo / "src" / "deep");
  platform::ProcessSpec git;
  git.argv = {"git", "init", "-q", repo.string()};
  auto init = platform::RunProcess(git);
  ASSERT_TRUE(init && init->exit_code == 0);
  // Work begun in a subfolder must find the same memory as work begun at the top, so both have to
  // give one slug.
  EXPECT_EQ(ProjectSlug((repo / "src" / "deep").string()), ProjectSlug(repo.string()));
  EXPECT_TRUE(ProjectSlug(repo.string()).ends_with("-repo-top"));
}

TEST_F(MemoryTest, IndexLimits) {
  struct {
    const char* name;
    std::string text;
    bool over;
  } cases[] = {
      {"200 lines", Lines(200, false), false},
      {"200 lines with a final newline", Lines(200, true), false},
      {"201 lines", Lines(201, false), true},
      {"25600 bytes", std::string(25600, 'x'), false},
      {"25601 bytes", std::string(25601, 'x'), true},
  };
  for (const auto& c : cases) {
    auto store = Store();
    ASSERT_TRUE(store->Ensure());
    ASSERT_TRUE(base::WriteFileAtomic(store->IndexPath(), c.text));
    EXPECT_EQ(store->OverLimit(), c.over) << c.name;
  }

  // Loading cuts to 25,600 bytes (never inside a character) and 200 lines.
  std::string big;
  while (big.size() < 30000) big += "\xE2\x82\xAC line of the index\n";
  // The text is 1364 lines of 22 bytes, 30,008 in all. Here the line limit decides, since 200 such
  // lines are far below the byte limit. The trailing newline is removed, so 200 lines hold 199
  // newlines.
  std::string capped = CapMemoryIndex(big);
  EXPECT_LE(capped.size(), kMemoryIndexMaxBytes);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 199);
  EXPECT_FALSE(capped.ends_with("\n"));
  // The three-byte character starts at byte 25,599 and would be split by a cut at 25,600. It has
  // to go as a whole, which leaves just the letters.
  std::string long_lines(25599, 'a');
  long_lines += "\xE2\x82\xAC\n\n\n";
  EXPECT_EQ(CapMemoryIndex(long_lines), std::string(25599, 'a'));
  // Blank lines inside the text stay; those at the end are removed.
  EXPECT_EQ(CapMemoryIndex("a\n\nb\n\n\n"), "a\n\nb");
}

TEST_F(MemoryTest, ResolveRelStaysInTheFolder) {
  auto store = Store();
  ASSERT_TRUE(store->Ensure());
  std::string dir = store->Dir();
  EXPECT_EQ(dir, home() + "/memory/" + ProjectSlug(project()) + "/memory");
  // Dots are resolved before the check, so "./a/../b.md" is accepted as b.md, while "a/../../x.md"
  // climbs out and is refused. A name that merely begins with two dots, "..notes.md", is refused
  // as well.
  struct {
    const char* rel;
    std::string want;  // empty: refused
  } cases[] = {
      {"", dir + "/MEMORY.md"},
      {" . ", dir + "/MEMORY.md"},
      {"notes/style.md", dir + "/notes/style.md"},
      {"./a/../b.md", dir + "/b.md"},
      {"../other/memory/MEMORY.md", ""},
      {"a/../../x.md", ""},
      {"..notes.md", ""},
      {"/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto p = store->ResolveRel(c.rel);
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.rel << " -> " << (p ? *p : "");
    } else {
      ASSERT_TRUE(p) << c.rel << ": " << p.error().message();
      EXPECT_EQ(*p, c.want);
    }
  }
  // A link inside the folder that leads out of it is refused too.
  fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, fs::path(dir) / "escape");
  EXPECT_FALSE(store->ResolveRel("escape/x.md"));
  // The target of this link was not created, so the refusal can't depend on the target being
  // there.
  fs::create_symlink(outside / "f.md", fs::path(dir) / "f.md");
  EXPECT_FALSE(store->ResolveRel("f.md"));
}

TEST_F(MemoryTest, ToolListReadWriteAppend) {
  auto store = Store();
  // The action name is accepted in capitals. Nothing has called Ensure yet, so the tool itself
  // must have set up the folder with its MEMORY.md.
  ToolResult list = Run(store, R"({"action":"LIST"})");
  ASSERT_FALSE(list.IsError) << list.Text;
  EXPECT_TRUE(list.Text.starts_with("Memory folder " + store->Dir() + ":\n- MEMORY.md (")) << list.Text;
  EXPECT_FALSE(list.Text.ends_with("\n"));
  std::string initial = Run(store, R"({"action":"read"})").Text;
  EXPECT_TRUE(initial.starts_with("# Memory")) << initial;

  ToolResult w = Run(store, R"({"action":"write","path":"prefs.md","content":"Use tabs."})");
  EXPECT_FALSE(w.IsError) << w.Text;
  EXPECT_NE(w.Text.find("prefs.md"), std::string::npos);
  // A missing final newline is added on write. The next write already has one and gets no second,
  // and it replaces the old text instead of adding to it.
  EXPECT_EQ(Run(store, R"({"action":"read","path":"prefs.md"})").Text, "Use tabs.\n");
  Run(store, R"({"action":"write","path":"prefs.md","content":"Use spaces.\n"})");
  EXPECT_EQ(Run(store, R"({"action":"read","path":"prefs.md"})").Text, "Use spaces.\n");

  Run(store, R"({"action":"append","path":"sub/log.md","content":"x"})");
  Run(store, R"({"action":"append","path":"sub/log.md","content":"x"})");
  // Append creates the missing subfolder and file, and ends each note with a newline so that the
  // next one starts on its own line.
  EXPECT_EQ(Run(store, R"({"action":"read","path":"sub/log.md"})").Text, "x\nx\n");
  EXPECT_EQ(fs::status(store->Dir() + "/sub/log.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  list = Run(store, R"({"action":"list"})");
  // Entries come in name order, and "Use spaces." with its newline makes 12 bytes.
  EXPECT_NE(list.Text.find("\n- prefs.md (12 bytes)\n- sub ("), std::string::npos) << list.Text;
}

TEST_F(MemoryTest, ToolRefusals) {
  struct {
    std::string args;
    bool enabled;
    std::string contains;
  } cases[] = {
      {R"({"action":"list"})", false, "turned off"},
      {R"({"action":"write","path":"a.md","content":"  \n "})", true, "content is required for write"},
      {R"({"action":"append","content":""})", true, "content is required for append"},
      {R"({"action":"read","path":"../../../etc/passwd"})", true, "outside the memory folder"},
      {R"({"action":"write","path":"/tmp/x.md","content":"x"})", true, "outside the memory folder"},
      {R"({"action":"read","path":"nope.md"})", true, "nope.md"},
      {R"({"action":"delete"})", true, "unknown memory action \"delete\""},
  };
  for (const auto& c : cases) {
    ToolResult r = Run(Store(c.enabled), c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_NE(r.Text.find(c.contains), std::string::npos) << c.args << ": " << r.Text;
  }
  // Another program may own a file with this name, so its mere existence proves nothing. The check
  // fails only if it holds exactly what the refused write would have left.
  EXPECT_FALSE(fs::exists("/tmp/x.md") && base::ReadFile("/tmp/x.md").value_or("") == "x\n");
  ToolResult absent = Run(nullptr, R"({"action":"list"})");
  EXPECT_TRUE(absent.IsError);
  MemoryTool tool(Store());
  // An argument of the wrong type makes the call itself return an error value, unlike the refusals
  // above, which come back as a ToolResult with IsError set.
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"action":["list"]})", Caller()));
}

TEST_F(MemoryTest, WritingAnOverlongIndexWarnsAsAnErrorButKeepsTheText) {
  auto store = Store();
  std::string content = Lines(250, true);
  base::Json args = {{"action", "write"}, {"content", content}};
  ToolResult r = Run(store, base::DumpJson(args));
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(r.Text.find("over the limit"), std::string::npos) << r.Text;
  // The error is a warning after the fact: all 250 lines are on disk. The limit is applied on
  // loading, which yields 200 lines, and a later read gives the warning without being an error.
  EXPECT_EQ(base::ReadFile(store->IndexPath()).value_or(""), content);
  std::string loaded = store->LoadIndex();
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), '\n'), 199);
  ToolResult read = Run(store, R"({"action":"read","path":"MEMORY.md"})");
  EXPECT_FALSE(read.IsError);
  EXPECT_NE(read.Text.find("over the limit"), std::string::npos);
}

TEST_F(MemoryTest, ParallelAppendsLoseNothing) {
  auto store = Store();
  ASSERT_TRUE(store->Ensure());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The raw strings are closed around the numbers to splice them into the JSON; thread 2 in
        // round 7 sends "t2-7". Each append adds one newline, so 4 threads with 10 rounds must
        // leave 40.
        Run(store, R"({"action":"append","path":"log.md","content":"t)" + std::to_string(t) + "-" +
                       std::to_string(i) + R"("})");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string log = base::ReadFile(store->Dir() + "/log.md").value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 40) << log;
}

// Runs on one project in several processes (each with its own store, as
// two pelkaris runs have) append without losing a note.
TEST_F(MemoryTest, AppendsFromSeveralProcessesLoseNothing) {
  // The folder is made before the fork, so the children compete over the appends and not over
  // setting up the index.
  ASSERT_TRUE(Store()->Ensure());
  std::vector<pid_t> children;
  for (int p = 0; p < 6; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The store is created after the fork, so the children share no lock held in memory and must
      // agree through the file system.
      auto own = std::make_shared<MemoryStore>(home(), project(), true);
      MemoryTool tool(own);
      int failed = 0;
      for (int i = 0; i < 10; ++i) {
        auto r = CallTool(tool, base::Context(),
                          R"({"action":"append","path":"log.md","content":"p)" + std::to_string(p) + "-" +
                              std::to_string(i) + R"("})",
                          Caller());
        if (!r || r->IsError) ++failed;
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string log = base::ReadFile(Store()->Dir() + "/log.md").value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 60) << log;
  // The lock file is no memory: the listing leaves it out.
  ToolResult list = Run(Store(), R"({"action":"list"})");
  EXPECT_EQ(list.Text.find(".lock"), std::string::npos) << list.Text;
}

TEST_F(MemoryTest, DisabledStoreLoadsNothingAndIndexHelpersForAnyFolder) {
  auto off = Store(false);
  // A disabled store reports success because there is nothing to do, and it must not leave a
  // folder behind.
  EXPECT_TRUE(off->Ensure());
  EXPECT_FALSE(fs::exists(off->Dir()));
  EXPECT_EQ(off->LoadIndex(), "");
  EXPECT_EQ(MemoryStore("", project(), true).Dir(), "");
  EXPECT_FALSE(MemoryStore("", project(), true).Ensure());

  std::string agent_dir = (tmp_.path() / "agents" / "reviewer" / "memory").string();
  EXPECT_EQ(ReadMemoryIndex(agent_dir), "");
  ASSERT_TRUE(EnsureMemoryIndexFile(agent_dir));
  EXPECT_TRUE(ReadMemoryIndex(agent_dir).starts_with("# Memory"));
  ASSERT_TRUE(base::WriteFileAtomic(agent_dir + "/MEMORY.md", "mine\n"));
  // The second call finds a file and has to leave it alone, otherwise the starter text would
  // overwrite the notes.
  ASSERT_TRUE(EnsureMemoryIndexFile(agent_dir));
  // Spaces around the folder name are ignored, and the final newline is cut as in any loaded
  // index.
  EXPECT_EQ(ReadMemoryIndex(" " + agent_dir + " "), "mine");
  EXPECT_TRUE(EnsureMemoryIndexFile("  "));
}

}  // namespace
}  // namespace pelkaris::tools
