// Marketplaces: adding and removing them, their catalogues over HTTP or git,
// the day-long cache, and entry sources.
#include "extensions/plugins/market.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "extensions/plugins/store.h"
#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using base::Json;
using pelkaris::testing::TempDir;
using pelkaris::testing::WriteMarket;
namespace fs = std::filesystem;

namespace {

// Serves one raw catalogue file on 127.0.0.1, or 404 for every path.
class RawServer {
 public:
  // The port is bound before the thread starts, so URL() is valid once construction ends. Waiting
  // for is_running keeps a test from connecting too early and the destructor from stopping a
  // server that has not started. The handler captures this, so the object must stay where it was
  // built.
  explicit RawServer(std::string body, int status = 200) {
    srv_.Get(".*", [this, body, status](const httplib::Request& req, httplib::Response& res) {
      // Runs on a server thread, hence the atomic counter. last_path is a plain string, set before
      // the response goes out; read it only after the request has returned.
      ++hits;
      last_path = req.path;
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Closes each connection after one response, so that stopping does not wait for an idle
    // client.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind return, which lets join() finish. Destroying the thread
  // unjoined would end the process.
  ~RawServer() {
    srv_.stop();
    th_.join();
  }
  // The closing slash is needed because the shorthand is appended directly: "owner/repo" becomes
  // "/owner/repo" plus the suffix.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> hits{0};
  std::string last_path;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

struct MarketFixture : ::testing::Test {
  TempDir t;
  std::string store = (t.path() / "store").string();
  MarketplaceEndpoints ep;
  void SetUp() override {
    // Offline unless a test points these at a local server.
    ep.ClonePrefix = "file://" + (t.path() / "hosted").string() + "/";
    ep.RawPrefix = "http://127.0.0.1:1/";
    ep.RawSuffix = "/catalog.json";
    // One built-in entry lets the tests tell it apart from those the user added.
    ep.Builtin = {{"builtin", "nobody/nothing"}};
  }
  PluginManager M() const { return PluginManager(store, ep); }
};

// Entries({"lint"}) gives one object with name "lint", source "./lint" and description "lint
// plugin". The plugin folders are not created, as reading a catalogue does not need them.
Json Entries(std::initializer_list<std::string> names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(Json{{"name", n}, {"source", "./" + n}, {"description", n + " plugin"}});
  return a;
}

// Moves the modification time back, which is what the cache's age is judged by. Call it after
// writing the file, since a write sets the time to now.
void SetAge(const fs::path& p, std::chrono::hours age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

}  // namespace

TEST_F(MarketFixture, AddLocalFolderStoresAbsolutePathAndReplacesByName) {
  WriteMarket(t, "m1", "market", Entries({"lint"}));
  WriteMarket(t, "m2", "market", Entries({"fmt"}));
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  fs::path old_cwd = fs::current_path();
  fs::current_path(t.path());
  auto a = M().AddMarketplace(base::Context(), "./m1");
  fs::current_path(old_cwd);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Name, "market");
  EXPECT_EQ(a->Source, (t.path() / "m1").string());
  auto b = M().AddMarketplace(base::Context(), (t.path() / "m2").string());
  ASSERT_TRUE(b);
  auto user = LoadUserMarketplaces(store);
  // Both folders carry the catalogue name "market", so the second add replaces the first instead
  // of standing beside it.
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user["market"], (t.path() / "m2").string());
  auto list = M().Marketplaces();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "builtin");
  EXPECT_FALSE(list[0].UserAdded);
  EXPECT_EQ(list[1].Name, "market");
  EXPECT_TRUE(list[1].UserAdded);
  // The cache holds the catalogue read at add time.
  auto cat = M().Catalog(base::Context(), "market", false);
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->size(), 1u);
  EXPECT_EQ((*cat)[0].ID(), "fmt@market");
}

TEST_F(MarketFixture, BadCatalogueNamesAreRefusedAndNothingIsWritten) {
  // The name comes from inside the catalogue, not from the folder, which is plain "bad" each time.
  // The cases are a climb, an empty name, a separator and a leading dot.
  for (std::string name : {"../up", "", "a/b", ".x"}) {
    SCOPED_TRACE(name);
    WriteMarket(t, "bad", name, Entries({"x"}));
    EXPECT_FALSE(M().AddMarketplace(base::Context(), (t.path() / "bad").string()));
    EXPECT_FALSE(fs::exists(fs::path(store) / "marketplaces.json"));
    EXPECT_FALSE(fs::exists(fs::path(store) / "cache"));
  }
}

TEST_F(MarketFixture, RemoveRefusesBuiltinAndUnknownAndHandEditedNames) {
  WriteMarket(t, "m", "market", Entries({"x"}));
  ASSERT_TRUE(M().AddMarketplace(base::Context(), (t.path() / "m").string()));
  auto builtin = M().RemoveMarketplace("builtin");
  ASSERT_FALSE(builtin);
  EXPECT_NE(builtin.error().message().find("builtin"), std::string::npos);
  auto unknown = M().RemoveMarketplace("other");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("other"), std::string::npos);
  // A hand-edited file can hold any key; it must never become a path.
  t.Write("victim.json", "keep");
  // Saving replaces the whole list, so "market" is given again for its removal below. Joined as
  // cache/<name>.json, the other key would reach victim.json beside the store.
  SaveUserMarketplaces(store, {{"../../victim", "x"}, {"market", (t.path() / "m").string()}}).value();
  EXPECT_FALSE(M().RemoveMarketplace("../../victim"));
  EXPECT_TRUE(fs::exists(t.path() / "victim.json"));
  EXPECT_FALSE(M().Catalog(base::Context(), "../../victim", true));
  ASSERT_TRUE(M().RemoveMarketplace("market"));
  // Removing a marketplace takes its cached catalogue along with its source.
  EXPECT_FALSE(fs::exists(fs::path(store) / "cache/market.json"));
  EXPECT_FALSE(M().LookupMarketplaceSource("market"));
}

TEST_F(MarketFixture, CacheLivesADayAndRefreshAlwaysFetches) {
  fs::path src = WriteMarket(t, "m", "market", Entries({"one"}));
  ASSERT_TRUE(M().AddMarketplace(base::Context(), src.string()));
  // The source now lists two plugins while the cache is written with one, so the size tells where
  // an answer came from: 1 is the cache, 2 the source.
  WriteMarket(t, "m", "market", Entries({"one", "two"}));
  fs::path cache = fs::path(store) / "cache/market.json";
  struct Case {
    std::chrono::hours age;
    bool refresh;
    size_t expect;
  } cases[] = {{std::chrono::hours(23), false, 1}, {std::chrono::hours(23), true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh);
    ASSERT_TRUE(SaveUserMarketplaces(store, {{"market", src.string()}}));
    // Written anew in each round because a refresh overwrites it. The cache is a bare array of
    // entries, without the name and plugins keys of a catalogue.
    base::WriteFileAtomic(cache, Json::array({Entries({"one"})[0]}).dump()).value();
    SetAge(cache, c.age);
    auto cat = M().Catalog(base::Context(), "market", c.refresh);
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->size(), c.expect);
  }
  base::WriteFileAtomic(cache, Json::array({Entries({"one"})[0]}).dump()).value();
  // Just past a day, so the cached single entry is ignored even though no refresh was asked for.
  SetAge(cache, std::chrono::hours(25));
  auto stale = M().Catalog(base::Context(), "market", false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), 2u);
  // Sorted by name, undecodable entries dropped.
  base::WriteFileAtomic(cache, R"([{"name":"b"},{"nope":1},"x",{"name":"a"}])").value();
  // The write above made the file new again, so it is read as it is: of four items the one without
  // a name and the bare string go, leaving a before b.
  auto sorted = M().Catalog(base::Context(), "market", false);
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0].Entry.Name, "a");
}

TEST_F(MarketFixture, FreshFetchIsReturnedWhenTheCacheCannotBeWritten) {
  fs::path src = WriteMarket(t, "m", "market", Entries({"one", "two"}));
  ASSERT_TRUE(SaveUserMarketplaces(store, {{"market", src.string()}}));
  // A folder where the cache file should go: the write fails.
  fs::create_directories(fs::path(store) / "cache/market.json");
  // Storing the catalogue is secondary: a fetch that worked is returned even when it cannot be
  // kept.
  auto cat = M().Catalog(base::Context(), "market", true);
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->size(), 2u);
}

TEST_F(MarketFixture, ShorthandReadsTheRawFileOverHttp) {
  RawServer raw(Json{{"name", "hosted"}, {"plugins", Entries({"web"})}}.dump());
  ep.RawPrefix = raw.URL();
  ASSERT_TRUE(SaveUserMarketplaces(store, {{"hosted", "owner/repo"}}));
  auto cat = M().Catalog(base::Context(), "hosted", true);
  ASSERT_TRUE(cat) << cat.error().message();
  ASSERT_EQ(cat->size(), 1u);
  EXPECT_EQ((*cat)[0].ID(), "web@hosted");
  // The address is the prefix, the shorthand and then RawSuffix.
  EXPECT_EQ(raw.last_path, "/owner/repo/catalog.json");
}

TEST_F(MarketFixture, ShorthandFallsBackToCloneWhenTheRawFileIs404) {
  RawServer raw("not found", 404);
  ep.RawPrefix = raw.URL();
  fs::path work = WriteMarket(t, "work", "hosted", Entries({"cloned"}));
  pelkaris::testing::CommitAll(work);
  fs::create_directories(t.path() / "hosted/owner");
  // Placed where the fallback looks: ClonePrefix, then "owner/repo", then ".git".
  pelkaris::testing::MakeBare(work, t.path() / "hosted/owner/repo.git");
  ASSERT_TRUE(SaveUserMarketplaces(store, {{"hosted", "owner/repo"}}));
  auto cat = M().Catalog(base::Context(), "hosted", true);
  ASSERT_TRUE(cat) << cat.error().message();
  // A single request shows that a 404 leads straight to the clone without another try.
  EXPECT_EQ(raw.hits.load(), 1);
  ASSERT_EQ(cat->size(), 1u);
  EXPECT_EQ((*cat)[0].Entry.Name, "cloned");
}

TEST_F(MarketFixture, OversizedRawCatalogueIsNotRead) {
  // The spaces alone reach the limit and the wrapper goes past it. The text is still valid JSON
  // with an empty plugin list, so only its size can be the reason for refusal.
  std::string huge = R"({"name":"h","plugins":[)" + std::string(kMaxCatalogBytes, ' ') + "]}";
  RawServer raw(huge);
  ep.RawPrefix = raw.URL();
  ASSERT_TRUE(SaveUserMarketplaces(store, {{"hosted", "owner/repo"}}));
  // The raw file is refused; the clone fallback has no repository either.
  EXPECT_FALSE(M().Catalog(base::Context(), "hosted", true));
}

TEST(EntrySources, Table) {
  // A row with an error text must fail with a message containing it; the other rows must parse
  // into exactly these fields. A plain string lands in path, while the "path" of a git source
  // lands in sub. An unknown key such as "note" is ignored, but a known one of the wrong type is
  // refused.
  struct Case {
    std::string json;
    std::string url, path, sub, ref, sha, error;
  } cases[] = {
      {R"("./plugins/lint")", "", "./plugins/lint", "", "", "", ""},
      {R"({"source":"git","url":"file:///r.git","path":"p","ref":"v1","sha":"abcdef0"})", "file:///r.git", "", "p",
       "v1", "abcdef0", ""},
      {R"({"source":"github","repo":"o/r","note":7})", "PREFIX/o/r.git", "", "", "", "", ""},
      {R"({"source":"git","url":"file:///r.git","ref":1})", "", "", "", "", "", "\"ref\" is not a string"},
      {R"({"source":"github","repo":"not a repo"})", "", "", "", "", "", "not a repo"},
      {R"({"source":"url"})", "", "", "", "", "", "no URL"},
      {R"({"source":"svn","url":"x"})", "", "", "", "", "", "svn"},
      {R"(42)", "", "", "", "", "", "neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // "PREFIX/" stands in front of a github repo, so "o/r" becomes "PREFIX/o/r.git"; a git URL is
    // kept unchanged.
    auto s = ParseEntrySource(*base::ParseJson(c.json), "PREFIX/");
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->URL, c.url);
    EXPECT_EQ(s->Path, c.path);
    EXPECT_EQ(s->Subdir, c.sub);
    EXPECT_EQ(s->Ref, c.ref);
    EXPECT_EQ(s->SHA, c.sha);
  }
}
