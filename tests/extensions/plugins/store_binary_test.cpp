// The plugin store as `pelkaris plugin` changes it: no plugin name meets the
// store's own files, and installs at the same time keep every record and
// one whole tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "platform/process.h"
#include "plugin_fixture.h"
#include "support/program_env.h"

namespace pelkaris::extensions::plugins {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::TempDir;

// Each test owns a fresh temporary directory with the program's home inside it, so what the
// program wrote can be checked straight on disk. The helpers are const and change no member of the
// fixture, which lets the tests call Plugin() from several threads at once.
class StoreBinary : public ::testing::Test {
 protected:
  StoreBinary() { fs::create_directories(home()); }
  fs::path home() const { return t_.path() / "home"; }
  fs::path store() const { return home() / ".pelkaris" / "plugins"; }

  // Runs the real program once and waits for it. Each call is a process of its own, so parallel
  // calls meet only through the files of the store, not through anything in memory. A run that
  // can't be started is recorded as a test failure and a default result comes back, so the caller
  // still goes on.
  platform::ProcessResult Plugin(std::vector<std::string> args) const {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY, "plugin"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = pelkaris::testing::ProgramEnv(home(), t_.path());
    spec.cwd = t_.path().string();
    spec.timeout = std::chrono::milliseconds(60000);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessResult{};
  }

  // A skills-only plugin: it installs without a question.
  fs::path Source(const std::string& rel, const std::string& name, const std::string& marker = "one") const {
    fs::path src = WritePlugin(t_, rel, name);
    // The marker stands in both the description and the body, so two sources with the same plugin
    // name still differ in content.
    t_.Write(rel + "/skills/s/SKILL.md", "---\nname: s\ndescription: " + marker + "\n---\n" + marker + "\n");
    return src;
  }

  // A missing or unparsable installed.json reads as an empty object, so damaged records show up as
  // a wrong count or a missing key instead of a crash.
  base::Json Records() const {
    auto text = base::ReadFile((store() / "installed.json").string());
    if (!text) return base::Json::object();
    auto j = base::ParseJson(*text);
    return j ? *j : base::Json::object();
  }

  TempDir t_;
};

TEST_F(StoreBinary, NoPluginNameMeetsTheStoresOwnFiles) {
  ASSERT_EQ(Plugin({"install", Source("src/keep", "keep").string()}).exit_code, 0);
  // "keep" is installed first so that each refused name has a record it could damage.
  // "Installed.JSON" differs from the state file only in case, which is the same file on a file
  // system that ignores case.
  for (std::string name :
       {"installed.json", "marketplaces.json", "cache", "plugins", "Installed.JSON", "tool.staging", "tool.previous"}) {
    SCOPED_TRACE(name);
    auto r = Plugin({"install", Source("src/" + name, name).string()});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::exists(store() / "plugins" / name));
    ASSERT_TRUE(Records().contains("keep")) << "the records survive";
    EXPECT_EQ(Records().size(), 1u);
  }
  // A plugin named like an install's working copy keeps its folder when
  // another plugin is installed and updated.
  ASSERT_EQ(Plugin({"install", Source("src/tool", "tool").string()}).exit_code, 0);
  // The same name again takes the update path, over a folder that is already there.
  ASSERT_EQ(Plugin({"install", Source("src/tool", "tool").string()}).exit_code, 0);
  auto listed = Plugin({"list"});
  EXPECT_NE(listed.out.find("keep"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("tool"), std::string::npos) << listed.out;
  EXPECT_TRUE(fs::is_directory(store() / "plugins" / "keep"));
}

TEST_F(StoreBinary, InstallsAtTheSameTimeKeepEveryRecordAndOneTree) {
  std::vector<fs::path> sources;
  // All sources are written before a thread starts, so the threads share them for reading only.
  // Each thread writes its own slot of codes, which already has its full size, so no lock is
  // needed.
  for (int i = 0; i < 6; ++i) sources.push_back(Source("src/p" + std::to_string(i), "p" + std::to_string(i)));
  std::vector<int> codes(6, -1);
  {
    std::vector<std::thread> runs;
    for (int i = 0; i < 6; ++i)
      runs.emplace_back([&, i] { codes[size_t(i)] = Plugin({"install", sources[size_t(i)].string()}).exit_code; });
    for (auto& r : runs) r.join();
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[size_t(i)], 0) << i;
  // Two installs that each read the records, add one and write them back would lose one of them
  // without a lock, and the count would fall below 6.
  EXPECT_EQ(Records().size(), 6u) << Records().dump();

  // One name from two sources at once: one whole tree, from one of them.
  fs::path a = Source("src/a/same", "same", "from-a");
  for (int i = 0; i < 40; ++i) t_.Write("src/a/same/a" + std::to_string(i) + ".txt", "a");
  fs::path b = Source("src/b/same", "same", "from-b");
  for (int i = 0; i < 40; ++i) t_.Write("src/b/same/b" + std::to_string(i) + ".txt", "b");
  int ca = -1, cb = -1;
  std::thread ta([&] { ca = Plugin({"install", a.string()}).exit_code; });
  std::thread tb([&] { cb = Plugin({"install", b.string()}).exit_code; });
  ta.join();
  tb.join();
  EXPECT_EQ(ca, 0);
  EXPECT_EQ(cb, 0);
  size_t from_a = 0, from_b = 0;
  for (const auto& e : fs::directory_iterator(store() / "plugins" / "same")) {
    std::string n = e.path().filename().string();
    // The files of the two sources carry different first letters, so a folder merged from both
    // gives two counts above zero, and a half-copied one gives a count below 40.
    if (n.starts_with("a")) ++from_a;
    if (n.starts_with("b")) ++from_b;
  }
  EXPECT_TRUE((from_a == 40 && from_b == 0) || (from_a == 0 && from_b == 40)) << from_a << " and " << from_b;
  // The six from before plus one for "same", although two installs wrote it.
  EXPECT_EQ(Records().size(), 7u);
}

}  // namespace
}  // namespace pelkaris::extensions::plugins
