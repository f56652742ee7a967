/*
 * Checks how an agent's memory folder is opened and turned into text. OpenAgentMemory chooses the
 * folder from the definition's Memory and Name and the home or project root, and returns it with
 * the content of its index, which AgentMemoryText then renders. The first test goes from no memory
 * through a new and an existing index to a refused name; the second puts symbolic links into a
 * project and expects each to be refused.
 */
#include "extensions/agents/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace pelkaris::extensions::agents {
namespace {

namespace fs = std::filesystem;

AgentDefinition Def(std::string name, std::string memory) {
  AgentDefinition d;
  d.Name = std::move(name);
  d.Memory = std::move(memory);
  return d;
}

TEST(AgentMemoryTest, FolderIndexAndText) {
  testing::TempDir tmp;
  std::string home = (tmp.path() / "home").string(), project = (tmp.path() / "proj").string();
  fs::create_directories(home);
  fs::create_directories(project);

  // No memory is a success with an empty Dir, not an error, and it must leave nothing on disk.
  auto none = OpenAgentMemory(Def("rev", ""), home, project);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Dir, "");
  EXPECT_EQ(AgentMemoryText("rev", *none), "");
  EXPECT_FALSE(fs::exists(tmp.path() / "home/agent-memory"));

  // The first opening creates the folder together with a starter index.
  auto user = OpenAgentMemory(Def("rev", "user"), home, project);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Dir, home + "/agent-memory/rev");
  EXPECT_TRUE(fs::is_regular_file(user->Dir + "/MEMORY.md"));
  EXPECT_TRUE(user->Index.starts_with("# Memory")) << user->Index;

  // An index the agent wrote earlier is read back, not replaced.
  tmp.Write("proj/.pelkaris/agent-memory/rev/MEMORY.md", "- the build needs ninja\n");
  auto proj = OpenAgentMemory(Def("rev", "project"), home, project);
  ASSERT_TRUE(proj) << proj.error().message();
  // The file's final newline is trimmed, which lets the rendered text end exactly with the last
  // entry.
  EXPECT_EQ(proj->Index, "- the build needs ninja");
  std::string text = AgentMemoryText("rev", *proj);
  EXPECT_NE(text.find(project + "/.pelkaris/agent-memory/rev/MEMORY.md"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n- the build needs ninja")) << text;

  EXPECT_FALSE(OpenAgentMemory(Def("../escape", "user"), home, project));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
}

TEST(AgentMemoryTest, LinksOutOfTheProjectAreRefused) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "outside");
  // Each case puts a link at a different depth of the same path and keeps the levels above it
  // real, so a check of one level alone would miss some of them.
  struct Case {
    std::string name;
    std::function<void(const fs::path& proj)> make;
  } cases[] = {
      {"the .pelkaris folder", [&](const fs::path& p) { fs::create_directory_symlink(tmp.path() / "outside", p / ".pelkaris"); }},
      {"the memory folder",
       [&](const fs::path& p) {
         fs::create_directories(p / ".pelkaris");
         fs::create_directory_symlink(tmp.path() / "outside", p / ".pelkaris/agent-memory");
       }},
      {"the index",
       [&](const fs::path& p) {
         fs::create_directories(p / ".pelkaris/agent-memory/rev");
         tmp.Write("outside/secret.txt", "SECRET");
         fs::create_symlink(tmp.path() / "outside/secret.txt", p / ".pelkaris/agent-memory/rev/MEMORY.md");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a project folder of its own, as a link left by the previous one would be in
    // the way.
    fs::path proj = tmp.path() / ("proj" + std::to_string(i++));
    fs::create_directories(proj);
    c.make(proj);
    auto got = OpenAgentMemory(Def("rev", "project"), "", proj.string());
    EXPECT_FALSE(got);
    // Both places are checked because the leak depends on the link: through .pelkaris it would be
    // outside/agent-memory, through the memory folder outside/rev.
    EXPECT_FALSE(fs::exists(tmp.path() / "outside/rev")) << "nothing is created through the link";
    EXPECT_FALSE(fs::exists(tmp.path() / "outside/agent-memory"));
  }
}

}  // namespace
}  // namespace pelkaris::extensions::agents
