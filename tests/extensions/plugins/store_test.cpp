// The store's files: plugin names, manifests, the state file and listing.
#include "extensions/plugins/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using base::Json;
using pelkaris::testing::TempDir;
namespace fs = std::filesystem;

// The length limit is tested on both sides: 64 characters pass and 65 fail. A dot or a dash is
// fine inside a name but not at its start, where it would make a hidden folder or look like a
// command option. The NUL case gives its length of 3 by hand, since a string made from the bare
// literal would end at the NUL and hold just "a".
TEST(PluginNames, PatternAcceptsOnlySafePathElements) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"lint", true},          {"my-plugin.v2_x", true}, {"A1", true},        {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"", false},        {"..", false},       {".hidden", false},
      {"../x", false},         {"a/b", false},           {"a\\b", false},     {"-rf", false},
      {"a b", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PluginNameOk(c.name), c.ok);
  }
}

// Surrounding blanks and the newline are trimmed before the split. Both halves must then be good
// names and there must be exactly one @: the git address has a single @ too, but the colon and
// slash after it rule it out as a marketplace.
TEST(PluginRefs, SplitNameAndMarketplace) {
  auto r = ParsePluginRef("  lint@market \n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "lint");
  EXPECT_EQ(r->second, "market");
  EXPECT_FALSE(ParsePluginRef("lint"));
  EXPECT_FALSE(ParsePluginRef("../x@market"));
  EXPECT_FALSE(ParsePluginRef("git@github.com:o/r.git"));
  EXPECT_FALSE(ParsePluginRef("a@b@c"));
}

// Each step adds a file to the same temporary directory, so the order matters: .plugin is read
// while it is alone, and loses as soon as .pelkaris-plugin exists beside it.
TEST(PluginManifests, FirstCandidateWinsAndBadNamesNameTheCandidate) {
  TempDir t;
  t.Write("p/.plugin/plugin.json", R"({"name":"second"})");
  auto only_second = ReadPluginManifest((t.path() / "p").string());
  ASSERT_TRUE(only_second) << only_second.error().message();
  EXPECT_EQ(only_second->Name(), "second");

  // The hooks value has no usable shape, yet the manifest still loads, so one bad section does not
  // cost the plugin its name and author.
  t.Write("p/.pelkaris-plugin/plugin.json", R"({"name":"first","hooks":{"bad":1},"author":{"name":"Ann"}})");
  auto both = ReadPluginManifest((t.path() / "p").string());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Name(), "first");
  EXPECT_EQ(both->Manifest.AuthorName, "Ann");
  EXPECT_TRUE(both->Manifest.Hooks.has_value());  // kept raw, read later

  t.Write("q/.pelkaris-plugin/plugin.json", R"({"name":"../evil"})");
  auto bad = ReadPluginManifest((t.path() / "q").string());
  ASSERT_FALSE(bad);
  // The message must hold both the path of the manifest and the rejected name, since the user
  // needs the two to find the mistake.
  EXPECT_NE(bad.error().message().find(".pelkaris-plugin/plugin.json"), std::string::npos);
  EXPECT_NE(bad.error().message().find("../evil"), std::string::npos);

  // Having no manifest has its own error code, so a caller can tell a folder that is no plugin
  // from a plugin that is broken.
  auto none = ReadPluginManifest((t.path() / "empty").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::codes::kNotFound));
}

// The link's target is a well-formed manifest with an acceptable name, so the link itself is the
// only reason to refuse. Following it would let a plugin pull in a file from outside its folder.
TEST(PluginManifests, ManifestThatIsALinkIsRefused) {
  TempDir t;
  t.Write("secret.json", R"({"name":"stolen"})");
  fs::create_directories(t.path() / "p/.pelkaris-plugin");
  fs::create_symlink(t.path() / "secret.json", t.path() / "p/.pelkaris-plugin/plugin.json");
  EXPECT_FALSE(ReadPluginManifest((t.path() / "p").string()));
}

// A path is checked as text and then against the links on disk. "skills/../../outside" names a
// folder that exists, so it fails for leaving the root and not for being absent, while "missing/x"
// passes because the target need not exist. "inner-link" is refused although it points back inside
// the root.
TEST(ResolveInside, LexicalAndRealContainment) {
  TempDir t;
  fs::create_directories(t.path() / "root/skills/a");
  fs::create_directories(t.path() / "outside");
  fs::create_symlink(t.path() / "outside", t.path() / "root/link");
  fs::create_symlink(t.path() / "root/skills", t.path() / "root/inner-link");
  std::string root = (t.path() / "root").string();
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"skills", true},  {"./skills/a", true}, {"missing/x", true}, {".", true},
      {"..", false},     {"../outside", false}, {"skills/../../outside", false}, {"/etc", false},
      {"link", false},   {"link/x", false},     {"inner-link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ResolveInsideRoot(root, c.rel).has_value(), c.ok);
  }
  // The result is built on the root as the caller wrote it.
  EXPECT_EQ(*ResolveInsideRoot(root, "skills/a"), root + "/skills/a");
}

// A store folder that was never created counts as empty and is not an error, so listing works
// before the first install.
TEST(PluginStore, EmptyStoreListsNothing) {
  TempDir t;
  PluginManager m((t.path() / "nope").string());
  auto l = m.List();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_TRUE(m.Enabled().empty());
}

// Four records go in and two come out of List: "broken" has an unparsable manifest and "../escape"
// is no valid name, and neither makes the call fail. List keeps the disabled "alpha", while
// Enabled drops it and leaves "zeta" alone.
TEST(PluginStore, ListSortsAndSkipsBrokenFoldersEnabledKeepsOnlyOn) {
  TempDir t;
  std::string root = (t.path() / "store").string();
  WritePlugin(t, "store/zeta", "zeta");
  WritePlugin(t, "store/alpha", "alpha");
  t.Write("store/broken/.pelkaris-plugin/plugin.json", "{");
  t.Write("store/installed.json", R"({"zeta":{"source":"z","enabled":true,"installed":"x"},
    "broken":{"source":"b","enabled":true},"alpha":{"source":"a","enabled":false},
    "../escape":{"source":"e","enabled":true}})");
  PluginManager m(root);
  auto l = m.List();
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Plugin.Name(), "alpha");
  EXPECT_EQ((*l)[1].Plugin.Name(), "zeta");
  auto on = m.Enabled();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].Name(), "zeta");
}

// The plugin folder itself is good, so the state file alone causes the failures. Enabled has no
// way to report an error and returns nothing, so no plugin runs on a guess. SetEnabled must fail
// too, because writing a new file here would replace the unreadable one and lose its records.
TEST(PluginStore, BrokenStateFileFailsListAndSwitchesEverythingOff) {
  TempDir t;
  WritePlugin(t, "store/a", "a");
  t.Write("store/installed.json", "{not json");
  PluginManager m((t.path() / "store").string());
  EXPECT_FALSE(m.List());
  EXPECT_TRUE(m.Enabled().empty());
  EXPECT_FALSE(m.SetEnabled("a", true));
}

// The text is compared byte for byte, which fixes the order of the keys, the two-space indent and
// the last newline. The store folder does not exist before the call, so saving has to create it.
TEST(PluginStore, StateFileIsIndentedWithFinalNewline) {
  TempDir t;
  std::string root = (t.path() / "store").string();
  PluginState s;
  s["a"] = PluginRecord{"a@m", true, "2026-01-01T00:00:00.000000+00:00"};
  ASSERT_TRUE(SavePluginState(root, s));
  EXPECT_EQ(t.Read("store/installed.json"),
            "{\n  \"a\": {\n    \"source\": \"a@m\",\n    \"enabled\": true,\n"
            "    \"installed\": \"2026-01-01T00:00:00.000000+00:00\"\n  }\n}\n");
  EXPECT_EQ(pelkaris::testing::ModeOf(t.path() / "store/installed.json"), 0644u);
  auto back = LoadPluginState(root);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["a"].Source, "a@m");
}
