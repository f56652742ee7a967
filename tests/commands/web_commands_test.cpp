/*
 * Drives /search and /fetch through their handlers on a temporary home, then compares the answer,
 * the configuration in memory and the user file on disk. Reset writes that file, loads cfg_ from
 * it and points ctx_ at both, so it runs before a command does. A command that lacks a key returns
 * a prompt, which AnswerBackendPrompt takes together with the key. Work that goes to the network
 * comes back as jobs, which the tests run themselves against FixtureServer on the loopback
 * address.
 */
#include "commands/web_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "commands/web_backends.h"
#include "config/home_paths.h"
#include "config/load.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

using base::Json;
using testing::ScopedEnv;
using testing::TempDir;

// A web service on 127.0.0.1: fixed bodies per path, and what it was asked.
class FixtureServer {
 public:
  // The port is bound before the thread starts, so URL() is right as soon as the constructor
  // returns. The wait for is_running makes sure that requests find a listener, and that stop() in
  // the destructor has a running server to stop.
  FixtureServer() {
    // The pattern catches GET requests for any path, so one that no test prepared is recorded too
    // and answered with 404. The handler runs on the server's threads, hence the lock around what
    // the test reads.
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      paths_.push_back(req.path);
      auth_ = req.get_header_value("Authorization");
      // A request without q leaves the last query standing, while auth_ is replaced each time, by
      // an empty text if the header is absent.
      if (req.has_param("q")) query_ = req.get_param_value("q");
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // Closes each connection after one request, so no idle client keeps a server thread waiting
    // when the server stops.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FixtureServer() {
    // stop() makes listen_after_bind return, so the join can end. Both must happen before the
    // members go: the thread still uses them, and destroying a joinable std::thread terminates the
    // program.
    srv_.stop();
    th_.join();
  }
  // May be called while the server runs; a later body for the same path replaces the earlier one.
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[path] = body;
  }
  // Needs no lock, because port_ is written before the thread starts and not changed afterwards.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so the caller reads it after the lock is released while new requests may still
  // come in.
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  std::string Auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }
  std::string Query() {
    std::lock_guard<std::mutex> lock(mu_);
    return query_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> paths_;
  std::string auth_, query_;
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A temp home whose user file starts as given and a running configuration
// loaded from it, with values a project file could have added on top.
class WebCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset("{}"); }

  // Starts over with a new home, so nothing saved by an earlier table row remains. cfg_ is
  // assigned, not replaced, which keeps ctx_.config pointing at the same object. An ASSERT that
  // fails here leaves just this function, not the test that called it.
  void Reset(const std::string& user_file) {
    std::filesystem::remove_all(home_.path() / "h");
    paths_ = config::NewHomePaths((home_.path() / "h").string());
    // The path is made relative because it is given to home_, whose Write and Read work from the
    // temporary folder.
    home_.Write(std::filesystem::relative(paths_.ConfigFile, home_.path()).string(), user_file);
    auto loaded = config::LoadConfigFile(paths_.ConfigFile, false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    cfg_ = *loaded;
    cfg_.ApprovalMode = config::ApprovalMode::kYolo;  // from a project file: must never reach the user file
    ctx_.paths = paths_;
    ctx_.config = &cfg_;
  }

  // Reads the file from disk each time, so it shows what was saved and not what is in memory. A
  // file that does not parse is reported and comes back as null, which differs from an empty
  // object.
  Json UserFile() {
    auto j = base::ParseJson(home_.Read(std::filesystem::relative(paths_.ConfigFile, home_.path()).string()));
    EXPECT_TRUE(j.has_value());
    return j ? *j : Json();
  }

  // The line must hold at least one word, since front() needs an element. A first word other than
  // /fetch goes to the search handler.
  CommandResult Run(const std::string& line) {
    auto w = Words(line);
    std::string cmd = w.front();
    w.erase(w.begin());
    return cmd == "/fetch" ? HandleFetchCommand(&ctx_, w) : HandleSearchCommand(&ctx_, w);
  }

  // Keys set in the environment of whoever runs the tests would count as configured, and commands
  // that should ask for a key would not. As members these overrides are in place before SetUp
  // loads the configuration.
  ScopedEnv brave1_{"BRAVE_API_KEY", nullptr};
  ScopedEnv brave2_{"BRAVE_SEARCH_API_KEY", nullptr};
  ScopedEnv firecrawl_{"FIRECRAWL_API_KEY", nullptr};
  TempDir home_;
  config::HomePaths paths_;
  config::Config cfg_;
  CommandContext ctx_;
};

// The back end's settings name a credential, and the token lies under that name in a separate
// section. Removing the key can therefore drop the credential and leave the link behind.
const std::string kBraveLinked =
    R"({"web_search":"brave","brave":{"credential":"brave"},)"
    R"("credentials":{"brave":{"type":"bearer","parameters":{"token":"bsk-0123456789abcdef"}}}})";

TEST_F(WebCommandTest, CommandTable) {
  // One command line with the state before it and the results after it. prompt and menu are
  // compared exactly, so an empty string there means that none may be opened.
  struct Case {
    std::string name;
    std::string user_file;
    const char* brave_env;  // BRAVE_API_KEY, or nullptr
    std::string line;
    bool ok;
    std::string prompt;    // backendPrompt
    std::string menu;
    std::string in_text;   // "" : no check; "-" : the text must be empty
    std::string not_in_text;
    Json file;             // the user file afterwards
  };
  // A prompt name says what happens once the key is given: use: also chooses the back end for
  // search, fetch: chooses it for page reading, and key: just stores the key. Rows that end in a
  // prompt expect the file unchanged, as the choice waits for the key. After /search remove brave
  // the search is back on auto and the whole credentials section is gone, while the brave link
  // stays.
  const Case cases[] = {
      {"brave without any key asks for one and changes nothing", "{}", nullptr, "/search brave", true, "use:brave",
       "", "-", "", Json::object()},
      {"brave with the key in the environment is chosen at once", "{}", "bsk-env-0123456789", "/search Brave", true,
       "", "", "Brave", "", Json{{"web_search", "brave"}}},
      {"a name in capitals is stored in small letters", "{}", nullptr, "/search SearXNG", true, "", "", "SearXNG", "",
       Json{{"web_search", "searxng"}}},
      {"duckduckgo never asks for a key", "{}", nullptr, "/search duckduckgo extra words", true, "", "",
       "DuckDuckGo", "", Json{{"web_search", "duckduckgo"}}},
      {"firecrawl with only a server is chosen and reads pages too", R"({"firecrawl":{"url":"http://127.0.0.1:9"}})",
       nullptr, "/search firecrawl", true, "", "", "Pages are read through Firecrawl too", "",
       Json{{"web_search", "firecrawl"}, {"firecrawl", {{"url", "http://127.0.0.1:9"}}}}},
      {"firecrawl with fetch set to direct says nothing on pages",
       R"({"web_fetch":"direct","firecrawl":{"url":"http://127.0.0.1:9"}})", nullptr, "/search firecrawl", true, "",
       "", "Firecrawl", "Pages are read",
       Json{{"web_search", "firecrawl"}, {"web_fetch", "direct"}, {"firecrawl", {{"url", "http://127.0.0.1:9"}}}}},
      {"key form asks for a key only", "{}", nullptr, "/search KEY Brave", true, "key:brave", "", "-", "",
       Json::object()},
      {"key form for a back end without keys", "{}", nullptr, "/search key searxng", false, "", "", "Usage", "",
       Json::object()},
      {"key form without a back end", "{}", nullptr, "/search key", false, "", "", "Usage", "", Json::object()},
      {"removing the key of the search back end goes back to auto", kBraveLinked, nullptr, "/search remove brave",
       true, "", "", "automatic", "bsk-",
       Json{{"web_search", "auto"}, {"brave", {{"credential", "brave"}}}}},
      {"remove without a name", kBraveLinked, nullptr, "/search remove", false, "", "", "Usage", "",
       Json::parse(kBraveLinked)},
      {"url default clears the server", R"({"firecrawl":{"url":"http://127.0.0.1:9"}})", nullptr,
       "/search url default", true, "", "", "hosted", "", Json{{"firecrawl", Json::object()}}},
      {"url with another scheme is refused", "{}", nullptr, "/search url ftp://example.org", false, "", "",
       "ftp://example.org", "", Json::object()},
      {"url without a value", "{}", nullptr, "/search url", false, "", "", "Usage", "", Json::object()},
      {"url over plain http to another host warns", "{}", nullptr, "/search url http://10.0.0.7:3002", true, "", "",
       "unencrypted", "", Json{{"firecrawl", {{"url", "http://10.0.0.7:3002"}}}}},
      {"status shows the text and opens no screen", kBraveLinked, nullptr, "/search status", true, "", "",
       "bsk…cdef", "bsk-0123456789abcdef", Json::parse(kBraveLinked)},
      {"bare search opens the settings screen", "{}", nullptr, "/search", true, "", "search", "Brave key: not set",
       "", Json::object()},
      {"unknown word", "{}", nullptr, "/search bing", false, "", "", "Usage", "", Json::object()},
      {"fetch stores direct given in capitals", "{}", nullptr, "/fetch DIRECT", true, "", "", "read directly", "",
       Json{{"web_fetch", "direct"}}},
      {"fetch firecrawl without key or server asks for the key", "{}", nullptr, "/fetch firecrawl", true,
       "fetch:firecrawl", "", "-", "", Json::object()},
      {"fetch refuses other names", "{}", nullptr, "/fetch curl", false, "", "", "Usage", "", Json::object()},
      {"bare fetch opens its screen", "{}", nullptr, "/fetch", true, "", "fetch", "Page reading", "",
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.user_file);
    // Ends with each pass of the loop, which puts back the fixture's state without the variable
    // before the next row.
    ScopedEnv brave("BRAVE_API_KEY", c.brave_env);
    CommandResult r = Run(c.line);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    EXPECT_EQ(BackendPromptOf(r), c.prompt);
    EXPECT_EQ(MenuOf(r), c.menu);
    // A separate mark is needed because the empty string already means that the text is not
    // checked.
    if (c.in_text == "-") {
      EXPECT_EQ(r.text, "");
    } else if (!c.in_text.empty()) {
      EXPECT_NE(r.text.find(c.in_text), std::string::npos) << r.text;
    }
    if (!c.not_in_text.empty()) {
      EXPECT_EQ(r.text.find(c.not_in_text), std::string::npos) << r.text;
    }
    // Compares the whole file, so a setting that was saved by mistake fails the row, including the
    // approval mode that Reset puts in memory.
    EXPECT_EQ(UserFile(), c.file) << UserFile().dump();
  }
}

// Looks at cfg_ without loading it again: the removal has to take effect in the running session as
// well as in the file.
TEST_F(WebCommandTest, RemovalKeepsTheChangeInMemory) {
  Reset(kBraveLinked);
  ASSERT_TRUE(Run("/search remove brave").ok);
  EXPECT_EQ(cfg_.SearchBackend(), "auto");
  EXPECT_EQ(cfg_.Credentials.count("brave"), 0u);
  // The link to the credential may remain, but it leads to nothing, and the fixture has cleared
  // the variables that could supply a key instead.
  EXPECT_TRUE(cfg_.BackendKey("brave").first.empty());
}

TEST_F(WebCommandTest, WithoutAConfigurationNothingChanges) {
  // Lines that merely show something are refused just like those that change something, and
  // neither a prompt nor a screen may open.
  ctx_.config = nullptr;
  for (const char* line : {"/search", "/search brave", "/search url default", "/fetch direct", "/fetch"}) {
    SCOPED_TRACE(line);
    CommandResult r = Run(line);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(BackendPromptOf(r).empty() && MenuOf(r).empty());
  }
  EXPECT_EQ(UserFile(), Json::object());
}

TEST_F(WebCommandTest, AFailedSaveIsReportedAndNotShownAsSuccess) {
  // The file is broken after SetUp has loaded it, so the configuration in memory is valid and the
  // save is the step that fails.
  home_.Write(std::filesystem::relative(paths_.ConfigFile, home_.path()).string(), "{ not json");
  CommandResult r = Run("/search duckduckgo");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("saving it failed"), std::string::npos) << r.text;
  EXPECT_EQ(cfg_.SearchBackend(), "duckduckgo");  // still this session's choice
  // The unreadable file must stay as it is; writing a new one over it would lose what the user had
  // in it.
  EXPECT_EQ(home_.Read(std::filesystem::relative(paths_.ConfigFile, home_.path()).string()), "{ not json");
}

TEST_F(WebCommandTest, KeyPromptAnswerStoresTheKeyAndNeverShowsIt) {
  // search and fetch are the expected settings in the file, where null stands for a setting that
  // is absent.
  struct Case {
    std::string name;
    std::string user_file;
    std::string prompt;
    std::string cred;  // where the key lands
    Json search, fetch;
  };
  // The fourth row has a link to a credential that does not exist yet, so the key is stored under
  // the linked name, not the back end's. In the last row the old entry has to go completely: the
  // exact comparison below would fail if its username or password were left beside the token.
  const Case cases[] = {
      {"use stores and chooses for search", "{}", "use:brave", "brave", "brave", nullptr},
      {"key only stores", R"({"web_search":"searxng"})", "key:brave", "brave", "searxng", nullptr},
      {"fetch verb chooses for page reading", "{}", "fetch:firecrawl", "firecrawl", nullptr, "firecrawl"},
      {"a linked credential keeps its name and link", R"({"brave":{"credential":"team-brave"}})", "use:brave",
       "team-brave", "brave", nullptr},
      {"a credential of another type is replaced",
       R"({"credentials":{"brave":{"type":"basic","parameters":{"username":"u","password":"p"}}}})", "key:brave",
       "brave", nullptr, nullptr},
  };
  // The blanks on both sides must be trimmed before the key is stored; file and memory are both
  // compared with the bare key.
  const std::string key = "  bsk-live-00112233445566  ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.user_file);
    // Takes the part after the colon, so fetch:firecrawl gives firecrawl.
    std::string backend = c.prompt.substr(c.prompt.find(':') + 1);
    CommandResult r = AnswerBackendPrompt(&ctx_, c.prompt, key);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text.find("bsk-live"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find(c.cred), std::string::npos) << r.text;
    Json f = UserFile();
    // Indexing a Json that can be changed adds null for a missing name, so an absent credential
    // shows up as a mismatch here.
    EXPECT_EQ(f["credentials"][c.cred], (Json{{"type", "bearer"}, {"parameters", {{"token", "bsk-live-00112233445566"}}}}));
    EXPECT_EQ(f[backend]["credential"], c.cred);
    EXPECT_EQ(f.value("web_search", Json()), c.search);
    EXPECT_EQ(f.value("web_fetch", Json()), c.fetch);
    EXPECT_FALSE(f.contains("approval_mode"));
    // The file now holds a key, so no one but its owner may read or write it.
    EXPECT_EQ(testing::ModeOf(paths_.ConfigFile), 0600u);
    EXPECT_EQ(cfg_.BackendKey(backend).first, "bsk-live-00112233445566");  // memory follows the file
    EXPECT_EQ(MenuOf(r), c.prompt.starts_with("fetch:") ? "fetch" : "search");
    EXPECT_EQ(JobsOf(r).size(), c.prompt.starts_with("fetch:") ? 1u : 0u);  // the credit check
  }
}

TEST_F(WebCommandTest, ABlankKeyStoresNothing) {
  for (const char* blank : {"", "   "}) {
    // The setter and the prompt's answer each have to refuse a blank key, since either can be
    // called without the other.
    EXPECT_FALSE(SetWebBackendCredential(&ctx_, "brave", blank, kKindSearch).has_value());
    CommandResult r = AnswerBackendPrompt(&ctx_, "use:brave", blank);
    EXPECT_FALSE(r.ok);
  }
  EXPECT_EQ(UserFile(), Json::object());
  EXPECT_TRUE(cfg_.Credentials.empty());
}

TEST_F(WebCommandTest, StatusTextMasksKeysAndNamesTheirSource) {
  std::string text = DescribeWebBackends(cfg_);
  EXPECT_NE(text.find("Firecrawl key: not set (/search key firecrawl)"), std::string::npos) << text;
  EXPECT_NE(text.find("Brave key: not set (/search key brave)"), std::string::npos) << text;
  EXPECT_LT(text.find("Firecrawl key"), text.find("Brave key"));
  EXPECT_FALSE(text.ends_with("\n"));

  // The fixture keeps BRAVE_API_KEY out of the environment, so the text has to name this second
  // variable as the source. Of the key it shows the first three and the last four characters.
  ScopedEnv brave("BRAVE_SEARCH_API_KEY", "bsk-from-the-env-9876");
  text = DescribeWebBackends(cfg_);
  EXPECT_NE(text.find("Brave key: bsk…9876 (from BRAVE_SEARCH_API_KEY)"), std::string::npos) << text;
  EXPECT_EQ(text.find("from-the-env"), std::string::npos);
}

// A key of eight characters is replaced by a fixed phrase, the same as an empty one. With nine the
// first three and last four appear: abc123456 becomes abc…3456.
TEST(MaskSecretTest, ShortKeysShowNothing) {
  EXPECT_EQ(MaskSecret(""), "(set, hidden)");
  EXPECT_EQ(MaskSecret("12345678"), "(set, hidden)");
  EXPECT_EQ(MaskSecret("abc123456"), "abc…3456");
}

TEST(FetchSummaryTest, AutomaticSuffixForBlankOrAutoInAnyCase) {
  struct Case {
    std::string web_fetch;
    bool automatic;
  };
  // A blank setting, even one made of spaces, is treated like auto, and case does not matter. A
  // back end named outright must not carry the suffix.
  for (const auto& c : {Case{"", true}, Case{"  ", true}, Case{"AUTO", true}, Case{"direct", false}}) {
    SCOPED_TRACE(c.web_fetch);
    config::Config cfg;
    cfg.WebFetch = c.web_fetch;
    EXPECT_EQ(FetchBackendSummary(cfg).ends_with("(automatic)"), c.automatic) << FetchBackendSummary(cfg);
  }
  config::Config chosen;
  // Chosen by name but with neither key nor server in the configuration, which the summary has to
  // say.
  chosen.WebFetch = "firecrawl";
  EXPECT_NE(FetchBackendSummary(chosen).find("not set up"), std::string::npos);
}

TEST_F(WebCommandTest, SelfHostedFirecrawlCreditsThroughTheCommands) {
  FixtureServer fc;
  // Storing the server first is what lets /fetch firecrawl take effect at once; the table above
  // has the same command asking for a key when there is no server.
  ASSERT_TRUE(Run("/search url " + fc.URL()).ok);
  CommandResult f = Run("/fetch firecrawl");
  ASSERT_TRUE(f.ok) << f.text;
  EXPECT_TRUE(BackendPromptOf(f).empty());  // a server is enough: no key asked
  EXPECT_EQ(UserFile(), (Json{{"web_fetch", "firecrawl"}, {"firecrawl", {{"url", fc.URL()}}}}));

  EXPECT_NE(CheckFirecrawlCredits(cfg_).find("unavailable"), std::string::npos);  // nothing served yet

  fc.Serve("/v2/team/credit-usage", R"({"success":true,"data":{"remainingCredits":1234,"planCredits":5000}})");
  // The key: form stores the key without changing the chosen back ends, and the next credit check
  // must already send it to the server.
  ASSERT_TRUE(AnswerBackendPrompt(&ctx_, "key:firecrawl", "fc-0123456789abcdef").ok);
  std::string line = CheckFirecrawlCredits(cfg_);
  EXPECT_NE(line.find("1234"), std::string::npos) << line;
  EXPECT_NE(line.find("5000"), std::string::npos) << line;
  EXPECT_EQ(fc.Auth(), "Bearer fc-0123456789abcdef");

  // A plan of 0 credits gives no useful total, so the line names the 77 that remain and leaves out
  // the part with the plan.
  fc.Serve("/v2/team/credit-usage", R"({"success":true,"data":{"remainingCredits":77,"planCredits":0}})");
  CommandResult fetch_key = AnswerBackendPrompt(&ctx_, "fetch:firecrawl", "fc-fedcba9876543210");
  ASSERT_EQ(JobsOf(fetch_key).size(), 1u);
  // The job runs on this thread, so its request is finished when the header is read below.
  auto [ok, credits] = OutcomeOf(JobsOf(fetch_key)[0].run(base::Context()));
  EXPECT_TRUE(ok) << credits;
  EXPECT_EQ(fc.Auth(), "Bearer fc-fedcba9876543210");  // the key just stored
  line = CheckFirecrawlCredits(cfg_);
  // The job and the direct call meet the same served body, so their texts must be equal.
  EXPECT_EQ(line, credits);
  EXPECT_NE(line.find("77"), std::string::npos) << line;
  EXPECT_EQ(line.find(" of "), std::string::npos) << line;

  // With neither server nor key there is nothing to ask, and the result is an empty text rather
  // than an error.
  config::Config bare;
  EXPECT_EQ(CheckFirecrawlCredits(bare), "");
}

TEST_F(WebCommandTest, TestSearchRunsAsAJobAgainstTheConfiguredServer) {
  FixtureServer sx;
  Json results = Json::array();
  // Five results for a report that shows three, so Hit 3 must appear and Hit 4 must not. Title and
  // content both carry terminal control sequences.
  for (int i = 1; i <= 5; ++i)
    results.push_back({{"title", "Hit " + std::to_string(i) + "\x1b]0;owned\x07"},
                       {"url", "https://example.org/" + std::to_string(i)}, {"content", "snippet\x1b[2J"}});
  sx.Serve("/search", Json{{"query", "q"}, {"results", results}}.dump());
  // The server has to be up first, because its port is not known until it is bound.
  Reset(R"({"web_search_url":")" + sx.URL() + R"("})");
  ASSERT_TRUE(Run("/search searxng").ok);

  // The extra blanks vanish when the line is split into words, and the query goes out joined by
  // single spaces.
  CommandResult r = Run("/search test  rust   async ");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.text.find("SearXNG"), std::string::npos) << r.text;
  ASSERT_EQ(JobsOf(r).size(), 1u);
  cfg_.WebSearchURL = "http://127.0.0.1:1";  // the job works on the copy taken when asked
  auto [ok, text] = OutcomeOf(JobsOf(r)[0].run(base::Context()));
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(sx.Query(), "rust async");
  EXPECT_NE(text.find("Hit 3"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hit 4"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;  // outside text never drives the terminal
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;

  // The at(0) throws if no job was returned, which fails the test cleanly instead of reading past
  // the end. The text is still a line about the test search, so the user can see which job failed.
  auto [ok2, text2] = OutcomeOf(JobsOf(Run("/search test")).at(0).run(base::Context()));
  EXPECT_FALSE(ok2);  // the session's address now points nowhere
  EXPECT_TRUE(text2.starts_with("Test search")) << text2;
  // The server is reachable again and still holds rust async from the first job, so the comparison
  // below passes only if a new request arrived with the default query.
  cfg_.WebSearchURL = sx.URL();
  (void)JobsOf(Run("/search test")).at(0).run(base::Context());
  EXPECT_EQ(sx.Query(), std::string(kDefaultTestQuery));
}

}  // namespace
}  // namespace pelkaris::commands
