/*
 * Exercises reading, normalising, migrating, updating and saving the configuration file, using
 * real files in a temporary directory. The fixture gives each test a path, cleared legacy key
 * variables, and helpers that write raw text and read it back, so the bytes on disk can be
 * compared with the record in memory. The first tests write JSON and check what LoadConfigFile
 * makes of it, or which error it returns. The later ones change the file through UpdateConfig,
 * SaveSettings or SaveConfig, then check its keys, its permission bits and the result of a reload.
 * The last one covers LoadUserConfig, which finds the file from a home directory.
 */
#include "config/load.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "config/codec.h"
#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::ModeOf;
using testing::TempDir;

// Returns the keys in the order the object iterates them. The lists compared against it are not
// alphabetical, so those checks pin the order in which settings are written as well as which ones
// are present.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Each test gets a fresh instance, so no file carries over from one test to the next.
class LoadTest : public ::testing::Test {
 protected:
  // Must stay above path: members are initialised in declaration order, and the initialiser of
  // path calls tmp.path().
  TempDir tmp;
  // Both legacy key variables are cleared because migration can turn a key from the environment
  // into a credential. A key set on the machine running the tests would break the checks below
  // that expect no credentials.
  ScopedEnv key1{std::string(kLegacyKeyEnv), nullptr};
  ScopedEnv key2{std::string(kLegacyKeyEnvFallback), nullptr};
  // Names the same file as the "home/config.json" used by Write and Text; change all three
  // together.
  std::string path = (tmp.path() / "home" / "config.json").string();

  std::string Write(const std::string& text) { return tmp.Write("home/config.json", text).string(); }
  std::string Text() { return tmp.Read("home/config.json"); }
  // Uses EXPECT because ASSERT needs a function returning void. After a parse failure the caller
  // goes on with a null Json, so the first failure reported is the one to read.
  base::Json File() {
    auto j = base::ParseJson(Text());
    EXPECT_TRUE(j.has_value());
    return j ? *j : base::Json();
  }
};

TEST_F(LoadTest, MissingFileIsWrittenWithDefaultsWhenAsked) {
  // The second argument says whether a missing file may be created. With false the defaults are
  // still returned, but the disk is left untouched.
  auto c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(c->ApprovalMode, config::ApprovalMode::kAsk);

  c = LoadConfigFile(path, true);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Path, path);
  std::string text = Text();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It pins the two-space indent and the first key.
  EXPECT_EQ(text.rfind("{\n  \"default_model\": \"auto\",\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  base::Json j = File();
  // The list is complete: models, credentials and hooks are absent from a default file, while
  // sandbox is written even though it is an empty object.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"default_model", "auto", "provider", "stream", "approval_mode",
                                                "work_mode", "max_turns", "web_search", "web_search_url",
                                                "auto_compact", "context_limit_tokens", "auto_compact_at",
                                                "cross_session_inbound", "sandbox", "footer"}));
  EXPECT_EQ(j["auto"], base::Json({{"optimize_for", "balance"}}));
  EXPECT_EQ(j["stream"], true);
  EXPECT_EQ(j["max_turns"], 80);
  EXPECT_EQ(j["context_limit_tokens"], 128000);
  EXPECT_EQ(j["auto_compact_at"], 0.85);
  EXPECT_EQ(j["sandbox"], base::Json::object());
  // A file without credentials may be read by others; compare the 0600 expected once credentials
  // are stored.
  EXPECT_EQ(ModeOf(path), 0644u);
}

// Odd values do not fail the load. Numbers out of range and unknown words fall back to the
// default, synonyms become the canonical word, and blanks, letter case and trailing slashes are
// cleaned up.
TEST_F(LoadTest, NormalisesValues) {
  Write(R"({
    "auto_compact_at": 1.5, "max_turns": 0, "work_mode": "Plan", "web_crawl": "firecrawl",
    "approval_mode": " Force ", "base_url": "https://x/v1//", "web_search_url": "http://s:1/",
    "cross_session_inbound": "maybe", "auto": {"optimize_for": "cheap"},
    "models": {"m": {"endpoint": "https://e", "model": "id", "tier": " Heavy"}},
    "credentials": {"c": {"type": " Bearer ", "parameters": {"token": "t"}}}
  })");
  auto c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // 1.5 lies above the allowed range and 0 turns is not a usable limit, so both settings return to
  // their defaults of 0.85 and 80.
  EXPECT_EQ(c->AutoCompactAt, 0.85);
  EXPECT_EQ(c->MaxTurns, 80);
  // "Plan" is plan, not a word to drop for the default.
  EXPECT_EQ(c->WorkMode, config::WorkMode::kPlan);
  // The file says web_crawl, so that key is accepted as another name for this setting.
  EXPECT_EQ(c->WebFetch, "firecrawl");
  // " Force " is trimmed and lower-cased, and "force" is a synonym of the yolo mode.
  EXPECT_EQ(c->ApprovalMode, config::ApprovalMode::kYolo);
  EXPECT_EQ(c->BaseURL, "https://x/v1");
  EXPECT_EQ(c->WebSearchURL, "http://s:1");
  EXPECT_EQ(c->CrossSessionInbound, "accept");
  EXPECT_EQ(c->Auto.OptimizeFor, "cost");
  EXPECT_EQ(c->Models.at("m").Tier, "strong");
  EXPECT_EQ(c->Credentials.at("c").Type, "bearer");
  // The file names no default model, so the router name stays. It can route only to "m", which is
  // where the id below comes from.
  EXPECT_EQ(c->DefaultModel, "auto");
  EXPECT_EQ(c->Model, "id");  // the active model's id
}

// The accepted range is above 0 and up to 1 inclusive: 1 is kept, while 0 and 1.0001 both give
// 0.85. A value outside it is replaced by the default, not clamped to the nearest bound.
TEST_F(LoadTest, CompactionThresholdBounds) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {{"0", 0.85}, {"-1", 0.85}, {"1", 1}, {"0.5", 0.5}, {"1.0001", 0.85}};
  for (const auto& c : cases) {
    Write(std::string(R"({"auto_compact_at": )") + c.value + "}");
    auto cfg = LoadConfigFile(path, false);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->AutoCompactAt, c.want) << c.value;
  }
}

// Key names match in any letter case, unknown keys are skipped, and null leaves the default in
// place, as it does for approval_mode here.
TEST_F(LoadTest, LenientDecoding) {
  Write(R"({"Stream": false, "AUTO_COMPACT": false, "unknown": [1], "approval_mode": null})");
  auto c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->Stream);
  EXPECT_FALSE(c->AutoCompact);
  EXPECT_EQ(c->ApprovalMode, config::ApprovalMode::kAsk);
  EXPECT_EQ(c->ContextLimitTokens, 128000);  // absent keys keep their defaults

  // Two spellings of one setting would be read differently by whoever
  // reads the file by exact name: the file is refused.
  Write(R"({"hooks": {}, "Hooks": {"PreToolUse": []}})");
  auto twice = LoadConfigFile(path, false);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("\"hooks\" and \"Hooks\""), std::string::npos) << twice.error().message();
}

// Syntax errors are located by line and column, type errors by the path of the key. In the
// approval_mode case the brace is column 1, the quoted key takes columns 2 to 16, the colon 17 and
// the blank 18, so the bare word starts at column 19.
TEST_F(LoadTest, BadFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"{\n  \"stream\": true,\n  \"x\": sk-live-secret\n}\n", {"line 3", "column"}},
      {R"({"max_turns": "sk-live-secret"})", {"max_turns"}},
      {R"({"credentials": {"c": {"type": 7}}})", {"credentials.c", "type"}},
      {"[1, 2]", {"object"}},
      {"", {"line 1"}},
      {R"({"approval_mode": yolo})", {"line 1, column 19: ", "invalid literal"}},
      {R"({"context_limit_tokens": 1e400})", {"line 1, column ", "number overflow"}},
      {"{\"unknown\": " + std::string(600, '[') + std::string(600, ']') + "}", {"nested deeper than 512 levels"}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    // Creation is allowed here on purpose: a file that exists but cannot be parsed, even an empty
    // one, must not be treated as missing and replaced with defaults.
    auto loaded = LoadConfigFile(path, true);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    const std::string& msg = loaded.error().message();
    EXPECT_THAT(msg, HasSubstr(path));
    for (const auto& w : c.want) EXPECT_THAT(msg, HasSubstr(w)) << c.text;
    // A mistyped file can hold a key, so messages give the place of the error without quoting the
    // text found there.
    EXPECT_THAT(msg, Not(HasSubstr("sk-live-secret")));
    // Both ways of writing must refuse as well. SaveConfig is handed a complete record, yet it
    // still fails instead of replacing a file that cannot be read.
    EXPECT_FALSE(UpdateConfig(path, [](Config& cfg) { cfg.MaxTurns = 3; }).has_value());
    EXPECT_FALSE(SaveConfig(path, DefaultConfig()).has_value());
    EXPECT_EQ(Text(), c.text);
  }
}

// Top-level model and base_url become one entry named "default", but only when the file has no
// models of its own.
TEST_F(LoadTest, MigratesLegacyKeysInMemoryOnly) {
  std::string text = R"({"model": "m-1", "base_url": "https://x/v1/"})";
  Write(text);
  auto c = LoadConfigFile(path, true);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->Models.size(), 1u);
  const ModelEntry& e = c->Models.at("default");
  EXPECT_EQ(e.Endpoint, "https://x/v1");
  EXPECT_EQ(e.Model, "m-1");
  EXPECT_EQ(e.Credential, "");
  EXPECT_TRUE(c->Credentials.empty());
  EXPECT_EQ(c->DefaultModel, "auto");
  EXPECT_EQ(Text(), text);  // loading never rewrites the file
  auto rm = c->ResolveModel("auto");
  ASSERT_TRUE(rm.has_value());
  EXPECT_EQ(rm->Model, "m-1");

  // An endpoint without a model id is enough to migrate; the id is then filled in.
  Write(R"({"base_url": "https://x/v1"})");
  c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Models.at("default").Model, "gpt-4.1");

  // With a models section present no "default" entry is added, and the legacy "legacy" value gives
  // way to the id of the active entry.
  Write(R"({"model": "legacy", "models": {"mine": {"endpoint": "https://e", "model": "id"}}})");
  c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Models.count("default"), 0u);
  EXPECT_EQ(c->Model, "id");  // kept equal to the active model's id
}

// api_key_env holds the name of a variable, not a key. The value is read from that variable during
// the load and becomes the credential of the migrated entry.
TEST_F(LoadTest, MigrationTakesKeyFromNamedVariable) {
  ScopedEnv key("MY_PROVIDER_KEY", "sk-from-env");
  Write(R"({"model": "m-1", "api_key_env": "MY_PROVIDER_KEY"})");
  auto c = LoadConfigFile(path, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Models.at("default").Endpoint, kDefaultEndpoint);
  // An empty name falls back to the default model, which is the router, and the router has just
  // the migrated entry to choose from.
  auto rm = c->ResolveModel("");
  ASSERT_TRUE(rm.has_value()) << rm.error().message();
  EXPECT_TRUE(rm->HasCredential);
  EXPECT_EQ(BearerToken(rm->Credential).first, "sk-from-env");

  // Saving a model change persists the migrated models with their credential,
  // privately, so the file stays usable without the variable.
  ASSERT_TRUE(UpdateConfig(path, [](Config& cfg) { cfg.Models["extra"].Model = "x"; }));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Cleared before the reload, so the credential found next can only have come from the file.
  ScopedEnv gone("MY_PROVIDER_KEY", nullptr);
  auto again = LoadConfigFile(path, false);
  ASSERT_TRUE(again.has_value());
  auto r2 = again->ResolveModel("default");
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_TRUE(r2->HasCredential);
}

TEST_F(LoadTest, UpdateWritesOnlyChangedKeysAndKeepsTheRest) {
  std::string original = R"({
  "approval_mode": "Force",
  "future_key": {"a": [1, 2]},
  "Stream": false
})";
  Write(original);
  // The callback changes nothing, so the text must match byte for byte, including its layout and
  // the "Force" and "Stream" spellings.
  ASSERT_TRUE(UpdateConfig(path, [](Config&) {}));
  EXPECT_EQ(Text(), original);  // nothing changed: not rewritten

  ASSERT_TRUE(UpdateConfig(path, [](Config& c) {
    c.MaxTurns = 12;
    c.Footer.Command = "echo <a> && b";
  }));
  base::Json j = File();
  // Known settings come out in the writer's own order, whatever their place in the old file, and
  // unknown keys follow at the end. That is why "Stream" moves ahead of "approval_mode".
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"Stream", "approval_mode", "max_turns", "footer", "future_key"}));
  // This value loads as the yolo mode, but the callback did not touch it, so the user's own word
  // is kept.
  EXPECT_EQ(j["approval_mode"], "Force");
  EXPECT_EQ(j["future_key"], base::Json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(j["max_turns"], 12);
  // The writer escapes <, > and &. The expected text is a raw literal, so its backslashes stand
  // for themselves.
  EXPECT_THAT(Text(), HasSubstr(R"("command": "echo \u003ca\u003e \u0026\u0026 b")"));
  EXPECT_EQ(ModeOf(path), 0644u);

  // A key spelled in other letter case is replaced, not duplicated.
  ASSERT_TRUE(UpdateConfig(path, [](Config& c) { c.Stream = true; }));
  j = File();
  EXPECT_FALSE(j.contains("Stream"));
  EXPECT_EQ(j["stream"], true);
}

TEST_F(LoadTest, CredentialsMakeTheFilePrivate) {
  Write("{}");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(UpdateConfig(path, [](Config& c) { c.Effort = "low"; }));
  EXPECT_EQ(ModeOf(path), 0640u);  // an existing mode is kept
  ASSERT_TRUE(UpdateConfig(path, [](Config& c) {
    c.Credentials["k"] = Credential{"bearer", R"({"token":"sk-1"})"};
  }));
  EXPECT_EQ(ModeOf(path), 0600u);
  base::Json j = File();
  EXPECT_EQ(j["credentials"]["k"]["parameters"]["token"], "sk-1");
  // Removing the last credential drops the key from the file but does not widen the permissions
  // again.
  ASSERT_TRUE(UpdateConfig(path, [](Config& c) { c.Credentials.clear(); }));
  EXPECT_FALSE(File().contains("credentials"));
  EXPECT_EQ(ModeOf(path), 0600u);
}

// The three settings changed in the running record but not named in the call differ from the file,
// so any that leaked into it would show up.
TEST_F(LoadTest, SaveSettingsCopiesOnlyNamedSettings) {
  Write(R"({"approval_mode": "ask", "max_turns": 40})");
  // The running record carries a project's values and a one-off flag.
  Config running = DefaultConfig();
  running.ApprovalMode = config::ApprovalMode::kYolo;
  running.MaxTurns = 5;
  running.WebSearchURL = "http://project-search";
  running.Stream = false;
  running.Auto.OptimizeFor = "cost";
  ASSERT_TRUE(SaveSettings(path, running, {"stream", "auto"}));
  base::Json j = File();
  EXPECT_EQ(j["stream"], false);
  EXPECT_EQ(j["auto"]["optimize_for"], "cost");
  EXPECT_EQ(j["approval_mode"], "ask");
  EXPECT_EQ(j["max_turns"], 40);
  EXPECT_FALSE(j.contains("web_search_url"));

  // Credentials cannot be saved by this route; the call fails and names the refused setting.
  auto bad = SaveSettings(path, running, {"credentials"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("credentials"));
}

// Fills nearly every section with values unlike the defaults, so a field lost in encoding or
// decoding shows up as a difference.
TEST_F(LoadTest, FullRecordRoundTrips) {
  Config c = DefaultConfig();
  c.DefaultModel = "main";
  // Initialised by position: endpoint, id, credential, tier, API, tool calls, context window,
  // output limit, temperature, effort, price. A member inserted in the middle of the struct would
  // shift these values.
  ModelEntry m{"https://e/v1", "id", "key", "strong", "anthropic", "native", 200000, 8000, 0.5, "high",
               ModelPrice{3, 15, 0.3}};
  c.Models["main"] = m;
  c.Models["bare"] = ModelEntry{};
  c.Credentials["key"] = Credential{"custom", R"({"header:X-A":"1","query:b":2})"};
  c.Auto = AutoSettings{"intelligence", false, {"main"}};
  c.APIKeyEnv = "K";
  c.AutoMemoryEnabled = false;
  c.CompletionReview = true;
  c.Firecrawl = FirecrawlSettings{"fc", "https://fc"};
  c.Brave = BraveSettings{};
  c.Effort = "medium";
  c.Network = NetworkSettings{"http://p:3128", "localhost", {"~/ca.pem"}, "", ""};
  // An empty commit text and an absent second text are different states. The first must be written
  // as "", the second must be left out.
  c.Attribution = AttributionSettings{std::string(""), std::nullopt};
  c.McpServerEntries["srv"] = McpServerConfig{"stdio", "run", {"-v"}, {{"A", "1"}}, "", {}, "key", 30,
                                              McpToolFilter{{}, {"x"}}};
  c.Hooks["PreToolUse"] = {HookGroup{"shell", {HookCommand{"command", "check.sh", 0}, HookCommand{"command", "b", 5}}}};
  c.CrossSessionInbound = "hold";
  c.Notifications = "off";
  c.Sandbox = SandboxSettings{true, false, {"/tmp"}};
  c.Footer = ToggleSet{{"cost"}, ""};
  c.Env = {{"A", "b"}};
  c.AutoCompactAt = 1;
  ASSERT_TRUE(SaveConfig(path, c));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(Text(), HasSubstr("\"auto_compact_at\": 1,"));
  auto back = LoadConfigFile(path, false);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Loading normalises, so the original is normalised before the comparison. Comparing encoded
  // texts also covers sections that have no check of their own below.
  EXPECT_EQ(EncodeConfigFile(ConfigToJson(*back)), EncodeConfigFile(ConfigToJson(NormalizeConfig(c))));
  EXPECT_EQ(back->Models.at("main"), m);
  EXPECT_EQ(back->Hooks, c.Hooks);
  EXPECT_EQ(back->McpServerEntries, c.McpServerEntries);
  base::Json j = File();
  // Endpoint, model and credential are written even when empty; the other unset members of an
  // entry are omitted.
  EXPECT_EQ(j["models"]["bare"], base::Json::parse(R"({"endpoint":"","model":"","credential":""})"));
  // The zero in the first command's third member is left out of the file.
  EXPECT_EQ(j["hooks"]["PreToolUse"][0]["hooks"][0], base::Json::parse(R"({"type":"command","command":"check.sh"})"));
  EXPECT_EQ(j["attribution"], base::Json::parse(R"({"commit":""})"));
  EXPECT_EQ(j["brave"], base::Json::object());
}

TEST_F(LoadTest, UserConfigIsCreatedOnlyAtTheStandardLocation) {
  HomePaths p = NewHomePaths((tmp.path() / "home").string());
  ASSERT_TRUE(LoadUserConfig(p).has_value());
  EXPECT_TRUE(fs::exists(StandardConfigPath(p.Home)));

  // This home already has a file in its .pelkaris directory. That file is read, and no second one
  // is created at the standard location.
  HomePaths q = NewHomePaths((tmp.path() / "other").string());
  tmp.Write("other/.pelkaris/config.json", R"({"max_turns": 7})");
  auto c = LoadUserConfig(q);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->MaxTurns, 7);
  EXPECT_FALSE(fs::exists(StandardConfigPath(q.Home)));
}

}  // namespace
}  // namespace pelkaris::config
