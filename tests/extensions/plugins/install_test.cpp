// Fetching and installing plugins: from a folder, from a marketplace entry
// (a path in the checkout or its own repository), and what the store keeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "extensions/plugins/market.h"
#include "extensions/plugins/store.h"
#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using base::Json;
using pelkaris::testing::TempDir;
using pelkaris::testing::WriteMarket;
using pelkaris::testing::WritePlugin;
namespace fs = std::filesystem;

namespace {

// Keeps a file from being deleted while it lives, wherever it is moved: its
// folder read-only for an ordinary user, the immutable flag for root (which
// ignores permission bits).
class Undeletable {
 public:
  // Every step that fails leaves ok_ false instead of throwing, so a test has to ask ok() before
  // relying on the lock. The descriptor stays open for the object's life because it follows the
  // inode: after an install renames the parent folders, it still reaches the right one.
  explicit Undeletable(const fs::path& file) {
    if (::geteuid() != 0) {
      // Deleting a file needs write permission on the folder that holds it, not on the file, so it
      // is the parent that is opened and set to 0555.
      fd_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
      ok_ = fd_ >= 0 && ::fchmod(fd_, 0555) == 0;
      return;
    }
    fd_ = ::open(file.c_str(), O_RDONLY);
    // The current flags are read first so that adding the immutable bit keeps the others. The &&
    // chain skips the second ioctl when the first fails, as on a file system without these flags.
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // Undoes the lock through the descriptor, since the path given at construction may by now name a
  // different file. As a local of the test body it runs before the fixture's TempDir goes, so the
  // tree can be deleted again by then.
  ~Undeletable() {
    if (fd_ < 0) return;
    if (::geteuid() != 0) {
      (void)::fchmod(fd_, 0755);
    } else {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Gives each test a store inside its own temporary folder. The order of the members matters: store
// is built from t, so t has to be declared first.
struct InstallFixture : ::testing::Test {
  TempDir t;
  std::string store = (t.path() / "store").string();
  MarketplaceEndpoints ep;
  void SetUp() override {
    // Shorthand sources resolve below the temporary folder or to a loopback port where no server
    // is expected, which keeps the tests off the network. With no built-in marketplaces, a test
    // sees just those it saves itself.
    ep.ClonePrefix = "file://" + (t.path() / "hosted").string() + "/";
    ep.RawPrefix = "http://127.0.0.1:1/";
    ep.Builtin = {};
  }
  // Builds a new manager for every call, so nothing is carried over in the object: what one step
  // leaves for the next, such as a disabled flag, has to come from the store folder.
  PluginManager M() const { return PluginManager(store, ep); }
  // ASSERT macros return without a value and cannot be used in a function that returns one, so a
  // failed fetch is recorded with EXPECT and an empty plugin is handed back. The test then runs on
  // with that empty value.
  FetchedPlugin MustFetch(const std::string& src, const std::string& pick = "") {
    auto f = M().Fetch(base::Context(), src, pick);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f ? std::move(*f) : FetchedPlugin{};
  }
};

}  // namespace

TEST_F(InstallFixture, FolderPluginInstallsWithoutLinksGitOrSetIdBits) {
  fs::path src = WritePlugin(t, "src/lint", "lint");
  t.Write("src/lint/skills/check/SKILL.md", "---\nname: check\n---\nbody\n");
  t.Write("src/lint/.git/config", "[core]\n");
  t.Write("src/lint/bin/run.sh", "#!/bin/sh\n");
  ::chmod((src / "bin/run.sh").c_str(), 04755);
  // One link leads to a folder outside the plugin and one to a file inside it, so the install has
  // to drop links whatever their target is.
  fs::create_symlink(t.path(), src / "home-link");
  fs::create_symlink(src / "bin/run.sh", src / "file-link");
  FetchedPlugin f = MustFetch(src.string());
  EXPECT_EQ(f.Source, src.string());
  ASSERT_TRUE(M().Install(f));
  fs::path dest = fs::path(store) / "plugins/lint";
  EXPECT_TRUE(fs::exists(dest / "skills/check/SKILL.md"));
  EXPECT_FALSE(fs::exists(dest / ".git"));
  // symlink_status looks at the link itself. A plain exists() follows it and would also report
  // false for a copied link whose target is gone, hiding the copy.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "home-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "file-link")));
  EXPECT_EQ(pelkaris::testing::ModeOf(dest / "bin/run.sh"), 0755u);
  struct stat st{};
  ::stat((dest / "bin/run.sh").c_str(), &st);
  // Tested on the raw stat result, so the check does not depend on which bits ModeOf reports.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  auto list = M().List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Record.Enabled);
  EXPECT_EQ((*list)[0].Record.Source, src.string());
  // RFC 3339 with a fraction and an offset.
  EXPECT_NE((*list)[0].Record.Installed.find('.'), std::string::npos);
  // An offset such as "+02:00" has its colon third from the end, so size() - 3 finds it. A time
  // ending in "Z" would fail here.
  EXPECT_EQ((*list)[0].Record.Installed[(*list)[0].Record.Installed.size() - 3], ':');
  // The source folder is used in place and survives closing.
  f.Close();
  EXPECT_TRUE(fs::exists(src));
}

TEST_F(InstallFixture, ReinstallReplacesFilesAndReenables) {
  fs::path src = WritePlugin(t, "src/p", "p");
  // old.txt is in the first version only and new.txt in the second only, so a merge of the two
  // copies would show.
  t.Write("src/p/old.txt", "old");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  // Disabled on purpose: the single entry in Enabled() at the end then proves both that the
  // install switched the plugin back on and that it replaced the record instead of adding one.
  ASSERT_TRUE(M().SetEnabled("p", false));
  fs::remove(src / "old.txt");
  t.Write("src/p/new.txt", "new");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  EXPECT_FALSE(fs::exists(fs::path(store) / "plugins/p/old.txt"));
  EXPECT_TRUE(fs::exists(fs::path(store) / "plugins/p/new.txt"));
  // is_empty throws when the path does not exist, so this also expects the .work folder itself to
  // remain.
  EXPECT_TRUE(fs::is_empty(fs::path(store) / ".work")) << "no copy is left on its way";
  ASSERT_EQ(M().Enabled().size(), 1u);
}

TEST_F(InstallFixture, LeftoversOfAnInterruptedInstallAreNeverInstalled) {
  fs::path src = WritePlugin(t, "src/p", "p");
  t.Write("src/p/data.txt", "v1");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  // The content changes between the installs so that a second install that did nothing would be
  // noticed.
  t.Write("src/p/data.txt", "v2");
  // What an install cut short left: each install copies into a folder of
  // its own, so this is never part of the next one.
  t.Write("store/.work/p-AAAAAA/tree/leftover.txt", "x");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  EXPECT_EQ(t.Read("store/plugins/p/data.txt"), "v2");
  EXPECT_FALSE(fs::exists(fs::path(store) / "plugins/p/leftover.txt"));
}

TEST_F(InstallFixture, OldCopyThatCannotBeDeletedNeverCostsAWorkingInstall) {
  fs::path src = WritePlugin(t, "src/p", "p");
  t.Write("src/p/data.txt", "v1");
  t.Write("src/p/locked/file.txt", "x");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  // A file of the installed copy that cannot be deleted: removing the old
  // copy before moving the new one in would leave half of each.
  Undeletable stuck(fs::path(store) / "plugins/p/locked/file.txt");
  // GTEST_SKIP leaves the test here. Without a working lock the old copy could be deleted normally
  // and the rest would prove nothing.
  if (!stuck.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
  t.Write("src/p/data.txt", "v2");
  // Moving plugins/p away is still possible: a rename changes the entries of the folders around p,
  // while the lock covers only locked/ or the file inside it. Only deleting the old tree fails,
  // and the install has to succeed despite that.
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  EXPECT_EQ(t.Read("store/plugins/p/data.txt"), "v2");
  // The source has this file too, so its presence shows that the new copy is complete.
  EXPECT_TRUE(fs::exists(fs::path(store) / "plugins/p/locked/file.txt"));
  // The undeletable old copy stays in a work folder of its own and does
  // not stand in the way of the next install.
  t.Write("src/p/data.txt", "v3");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  EXPECT_EQ(t.Read("store/plugins/p/data.txt"), "v3");
}

TEST_F(InstallFixture, MarketplaceSourceWithoutPickGivesCandidatesAndCannotBeInstalled) {
  // The third entry has no name and is dropped, which is why two candidates are expected from
  // three entries.
  fs::path m = WriteMarket(t, "market", "market",
                           Json::array({Json{{"name", "a"}, {"source", "./a"}, {"description", "A"}},
                                        Json{{"name", "b"}, {"source", "./b"}}, Json{{"bad", true}}}));
  FetchedPlugin f = MustFetch(m.string());
  // An empty name with filled Candidates means that nothing has been chosen yet; Install has to
  // refuse such a value by itself.
  EXPECT_TRUE(f.Plugin.Name().empty());
  ASSERT_EQ(f.Candidates.size(), 2u);
  EXPECT_EQ(f.Candidates[0].Description, "A");
  auto st = M().Install(f);
  EXPECT_FALSE(st);
}

TEST_F(InstallFixture, PickedEntryWithoutManifestGetsOneFromTheCatalogue) {
  fs::path m = WriteMarket(t, "market", "market",
                           Json::array({Json{{"name", "bare"}, {"source", "./plugins/bare"}, {"description", "Bare one"}}}));
  // The plugin folder holds a command but no manifest, so the name and description checked below
  // can come only from the catalogue entry.
  t.Write("market/plugins/bare/commands/hello.md", "Say hello\n");
  FetchedPlugin f = MustFetch(m.string(), "bare");
  EXPECT_EQ(f.Source, m.string() + " → bare");
  ASSERT_TRUE(M().Install(f));
  auto p = ReadPluginManifest((fs::path(store) / "plugins/bare").string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Manifest.Description, "Bare one");
  std::string text = t.Read("store/plugins/bare/.pelkaris-plugin/plugin.json");
  // Pins the layout of the generated manifest: two-space indentation, and no newline after the
  // closing brace.
  EXPECT_NE(text.find("\n  \"name\": \"bare\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(InstallFixture, EntriesLeadingOutOfTheCheckoutOrThroughLinksAreRefused) {
  // A complete plugin, so an entry leading here is refused for where it points and not for a
  // missing manifest.
  WritePlugin(t, "outside", "outside");
  fs::path m = WriteMarket(t, "market", "market",
                           Json::array({Json{{"name", "up"}, {"source", "../outside"}},
                                        Json{{"name", "abs"}, {"source", (t.path() / "outside").string()}},
                                        Json{{"name", "home"}, {"source", "./home"}},
                                        Json{{"name", "ghost"}, {"source", "./ghost"}}}));
  // "./home" looks like a path inside the checkout, so comparing the text alone would accept it;
  // the link has to be noticed on disk.
  fs::create_symlink(t.path() / "outside", m / "home");
  // "ghost" is listed but has no folder, while "missing" is not in the catalogue at all.
  for (std::string name : {"up", "abs", "home", "ghost", "missing"}) {
    SCOPED_TRACE(name);
    auto f = M().Fetch(base::Context(), m.string(), name);
    EXPECT_FALSE(f);
  }
  // A plugin root that is itself a link.
  fs::create_symlink(t.path() / "outside", t.path() / "link-plugin");
  auto f = M().Fetch(base::Context(), (t.path() / "link-plugin").string(), "");
  // Either stage may refuse a linked root. If Fetch lets it through, Install must not.
  if (f) {
    EXPECT_FALSE(M().Install(*f));
  }
  EXPECT_FALSE(fs::exists(fs::path(store) / "plugins/outside"));
}

TEST_F(InstallFixture, ReferenceThroughAGitMarketplaceWithPinnedPluginRepository) {
  // The plugin lives in its own repository, pinned to a tag.
  fs::path plugin = WritePlugin(t, "plugin-work", "remote", Json{{"version", "1"}});
  fs::create_symlink(pelkaris::testing::HomeForLinks(), plugin / "home");
  pelkaris::testing::CommitAll(plugin);
  // The tag is set before the second commit. The branch then ends at version 2, and reading
  // version 1 below proves that the ref was honoured.
  pelkaris::testing::Git(plugin, {"tag", "v1"});
  WritePlugin(t, "plugin-work", "remote", Json{{"version", "2"}});
  pelkaris::testing::CommitAll(plugin, "two");
  // Cloned after both commits and the tag, so the bare repository offers both versions.
  pelkaris::testing::MakeBare(plugin, t.path() / "plugin.git");
  fs::path market = WriteMarket(
      t, "market-work", "gitmarket",
      Json::array({Json{{"name", "remote"},
                        {"source", Json{{"source", "git"}, {"url", "file://" + (t.path() / "plugin.git").string()},
                                        {"ref", "v1"}}}},
                   Json{{"name", "linked"}, {"source", "./home"}},
                   Json{{"name", "evil"},
                        {"source", Json{{"source", "git"}, {"url", "file://" + (t.path() / "plugin.git").string()},
                                        {"ref", "--upload-pack=touch " + (t.path() / "pwned").string()}}}}}));
  // A link to the user's home in the marketplace repository itself.
  fs::create_symlink(pelkaris::testing::HomeForLinks(), market / "home");
  pelkaris::testing::CommitAll(market);
  pelkaris::testing::MakeBare(market, t.path() / "market.git");
  ASSERT_TRUE(SaveUserMarketplaces(store, {{"gitmarket", "file://" + (t.path() / "market.git").string()}}));

  FetchedPlugin f = MustFetch("remote@gitmarket");
  EXPECT_EQ(f.Source, "remote@gitmarket");
  EXPECT_EQ(f.Plugin.Manifest.Version, "1");
  // Copied before Close, so the check afterwards does not depend on what Close leaves in f.
  std::vector<std::string> temps = f.TempDirs;
  ASSERT_EQ(temps.size(), 1u);  // the marketplace checkout is already gone
  EXPECT_TRUE(fs::is_symlink(fs::path(f.Plugin.Root) / "home"));  // git keeps the link in the checkout
  ASSERT_TRUE(M().Install(f));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(store) / "plugins/remote/home")));
  f.Close();
  for (const auto& d : temps) EXPECT_FALSE(fs::exists(d));
  // Here the entry's own folder is a link, so the fetch itself fails. A link further down in a
  // plugin, as above, is merely left out when installing.
  auto linked = M().Fetch(base::Context(), "linked@gitmarket", "");
  EXPECT_FALSE(linked);

  // Git would read a ref that starts with dashes as an option and run the touch command in it; the
  // absent file shows that this did not happen.
  auto evil = M().Fetch(base::Context(), "evil@gitmarket", "");
  EXPECT_FALSE(evil);
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));
  auto unknown = M().Fetch(base::Context(), "x@nowhere", "");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("nowhere"), std::string::npos);
}

TEST_F(InstallFixture, RemoveAndSetEnabledCheckNamesAndRecords) {
  fs::path src = WritePlugin(t, "src/p", "p");
  ASSERT_TRUE(M().Install(MustFetch(src.string())));
  // Kept as text for two uses: to show that a failed removal changes nothing, and to bring the
  // record of p back after the edit below.
  std::string before = t.Read("store/installed.json");
  EXPECT_FALSE(M().Remove("other"));
  EXPECT_EQ(t.Read("store/installed.json"), before);
  // A hand-edited record whose name climbs out of the store.
  t.Write("victim/keep.txt", "keep");
  // The record exists, so a check for "is it installed" would pass; the name itself has to be
  // rejected.
  std::string edited = R"({"../victim":{"source":"x","enabled":true,"installed":""}})";
  t.Write("store/installed.json", edited);
  EXPECT_FALSE(M().Remove("../victim"));
  EXPECT_FALSE(M().SetEnabled("../victim", false));
  EXPECT_TRUE(fs::exists(t.path() / "victim/keep.txt"));
  // The edited file held no record of p, so the saved one must return before p can be disabled and
  // removed.
  t.Write("store/installed.json", before);
  ASSERT_TRUE(M().SetEnabled("p", false));
  EXPECT_TRUE(M().Enabled().empty());
  ASSERT_TRUE(M().Remove("p"));
  EXPECT_FALSE(fs::exists(fs::path(store) / "p"));
  auto l = M().List();
  // With the last plugin removed, listing still succeeds and gives an empty list, not an error.
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}
