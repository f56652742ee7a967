// The settings commands through the program, as a user types them.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "cli_fixture.h"

namespace pelkaris::cli::testing {
namespace {

class ManageCommands : public ProgramTest {};

TEST_F(ManageCommands, CreateListUseAndTheFilesWritten) {
  auto created = Run({"model", "create", "--name", "GPT", "--endpoint", "http://127.0.0.1:9/v1///", "--model",
                      "gpt-4.1", "--credential", "openai"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_NE(created.out.find("GPT"), std::string::npos);
  EXPECT_NE(created.err.find("openai"), std::string::npos);  // the credential does not exist yet
  base::Json cfg = ReadJson(user_config());
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["models"]["GPT"]["endpoint"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(cfg["models"]["GPT"]["credential"], "openai");
  EXPECT_EQ(cfg["default_model"], "GPT");

  auto secret = Run({"credential", "create", "--name", "openai", "--type", "bearer"}, "sk-x-secret-value\n");
  ASSERT_EQ(secret.exit_code, 0) << secret.err;
  EXPECT_EQ(secret.out.find("sk-x-secret-value"), std::string::npos);
  EXPECT_NE(secret.out.find("Token: "), std::string::npos);
  cfg = ReadJson(user_config());
  EXPECT_EQ(cfg["credentials"]["openai"]["type"], "bearer");
  EXPECT_EQ(pelkaris::testing::ModeOf(user_config()), 0600u);
  // Only the keys the command changed: the model stays as written.
  EXPECT_EQ(cfg["models"]["GPT"]["endpoint"], "http://127.0.0.1:9/v1");

  auto creds = Run({"credential", "list"});
  ASSERT_EQ(creds.exit_code, 0) << creds.err;
  EXPECT_NE(creds.out.find("openai"), std::string::npos);
  EXPECT_EQ(creds.out.find("sk-x-secret-value"), std::string::npos);

  auto list = Run({"model", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("* GPT  http://127.0.0.1:9/v1  model=gpt-4.1"), std::string::npos) << list.out;

  ASSERT_EQ(Run({"model", "create", "--name", "mini", "--endpoint", "http://127.0.0.1:9/v1", "--model", "gpt-4.1-mini",
                 "--credential", "--tier", "light", "--price-in", "0.4", "--price-out", "1.6"})
                .exit_code,
            0);
  auto use = Run({"model", "use", "Auto"});
  ASSERT_EQ(use.exit_code, 0) << use.err;
  cfg = ReadJson(user_config());
  EXPECT_EQ(cfg["default_model"], "auto");
  EXPECT_EQ(cfg["auto"]["optimize_for"], "balance");
  EXPECT_EQ(cfg["models"]["mini"].value("credential", ""), "");  // "--credential" alone: none, nothing asked
  list = Run({"models", "list"});
  EXPECT_EQ(list.out.find("* "), std::string::npos) << list.out;  // no marker while Auto is active
  EXPECT_NE(list.out.find("    price: $0.4 in, $1.6 out per million tokens"), std::string::npos) << list.out;

  ASSERT_EQ(Run({"model", "optimize", "--for", "Cost"}).exit_code, 0);
  EXPECT_EQ(ReadJson(user_config())["auto"]["optimize_for"], "cost");
}

// The README's lines, then the model deleted: nothing derived was stored,
// so no model comes back that nobody made.
TEST_F(ManageCommands, TheReadmeFlowStoresOnlyWhatWasTyped) {
  ASSERT_EQ(Run({"credential", "create", "--name", "openai", "--type", "bearer"}, "sk-readme-flow\n").exit_code, 0);
  ASSERT_EQ(Run({"model", "create", "--name", "GPT", "--endpoint", "https://api.openai.com/v1", "--model", "gpt-4.1",
                 "--credential", "openai"})
                .exit_code,
            0);
  base::Json file = ReadJson(user_config());
  EXPECT_FALSE(file.contains("base_url")) << file.dump();
  EXPECT_FALSE(file.contains("model")) << file.dump();
  ASSERT_EQ(Run({"model", "delete", "GPT"}).exit_code, 0);
  file = ReadJson(user_config());
  EXPECT_FALSE(file.contains("base_url")) << file.dump();
  EXPECT_FALSE(file.contains("model")) << file.dump();
  auto list = Run({"model", "list"});
  EXPECT_NE(list.out.find("No models configured"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("default"), std::string::npos) << list.out;
}

// Writers in separate processes each load, change and save under the
// file's lock: none reads over another's change.
TEST_F(ManageCommands, ParallelWritersInSeparateProcessesKeepEveryChange) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<platform::Process>> procs;
  for (int i = 0; i < kWriters; ++i) {
    platform::ProcessSpec spec;
    const std::string n = std::to_string(i);
    spec.argv = {PELKARIS_BINARY, "model", "create", "--name", "m" + n, "--endpoint", "http://127.0.0.1:9/v1",
                 "--model", "x" + n, "--credential", "c" + n};
    if (i % 2) spec.argv = {PELKARIS_BINARY, "credential", "create", "--name", "k" + n, "--type", "bearer"};
    spec.env = Env();
    spec.cwd = project().string();
    auto p = platform::Process::Start(spec, {});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    if (i % 2) {
      ASSERT_TRUE((*p)->WriteStdin("sk-" + n + "\n"));
      (*p)->CloseStdin();
    }
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) {
    auto code = p->Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  base::Json cfg = ReadJson(user_config());
  for (int i = 0; i < kWriters; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2)
      EXPECT_TRUE(cfg["credentials"].contains("k" + n)) << cfg.dump();
    else
      EXPECT_TRUE(cfg["models"].contains("m" + n)) << cfg.dump();
  }
}

TEST_F(ManageCommands, EditClearsAndKeepsByTheEmptyValueRules) {
  ASSERT_EQ(Run({"model", "create", "m", "--endpoint", "http://h/v1", "--model", "x", "--credential=", "--tier",
                 "strong", "--context-window", "200k", "--price-in", "3", "--price-out", "15"})
                .exit_code,
            0);
  auto edit = Run({"model", "edit", "m", "--context-window=", "--tier=", "--price-in", "0", "--price-out="});
  ASSERT_EQ(edit.exit_code, 0) << edit.err;
  base::Json m = ReadJson(user_config())["models"]["m"];
  EXPECT_FALSE(m.contains("context_window")) << m.dump();
  EXPECT_EQ(m["tier"], "strong");
  EXPECT_FALSE(m.contains("price")) << m.dump();
  // A bad value writes nothing.
  std::string before = ReadJson(user_config()).dump();
  auto bad = Run({"model", "edit", "m", "--temperature", "7"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(ReadJson(user_config()).dump(), before);
  auto missing = Run({"model", "edit", "nope", "--tier", "light"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("nope"), std::string::npos);
}

TEST_F(ManageCommands, ScopesAndTheProjectFile) {
  ASSERT_EQ(Run({"model", "create", "--name", "both", "--endpoint", "http://u/v1", "--model", "u", "--credential="})
                .exit_code,
            0);
  // The same name in the other file is fine.
  ASSERT_EQ(Run({"model", "create", "--project", "--name", "both", "--endpoint", "http://p/v1", "--model", "p",
                 "--credential="})
                .exit_code,
            0);
  auto dup = Run({"model", "create", "--project", "--name", "both", "--endpoint", "http://p/v1", "--model", "p",
                  "--credential="});
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_NE(dup.err.find(project_config().string()), std::string::npos) << dup.err;
  // Defined in both files: `use` writes the project file.
  ASSERT_EQ(Run({"model", "use", "both"}).exit_code, 0);
  EXPECT_EQ(ReadJson(project_config())["default_model"], "both");
  // A word the command does not read is refused, not passed over.
  EXPECT_EQ(Run({"config", "path", "extra"}).exit_code, 2);
  auto paths = Run({"config", "path"});
  ASSERT_EQ(paths.exit_code, 0);
  EXPECT_EQ(std::count(paths.out.begin(), paths.out.end(), '\n'), 3) << paths.out;
  EXPECT_NE(paths.out.find("not created yet"), std::string::npos);  // the permission rules file
  EXPECT_EQ(Run({"config"}).exit_code, 1);
  EXPECT_EQ(Run({"config", "paths"}).exit_code, 1);
}

TEST_F(ManageCommands, CredentialTypesAndFields) {
  ASSERT_EQ(Run({"credential", "create", "--name", "k", "--type", "API-Key", "--key", "X-Key", "--value", "v1v2v3v4",
                 "--located-in", "QUERY"})
                .exit_code,
            0);
  base::Json k = ReadJson(user_config())["credentials"]["k"];
  EXPECT_EQ(k["type"], "api_key");
  EXPECT_EQ(k["parameters"]["located_in"], "query");
  ASSERT_EQ(Run({"credential", "create", "--name", "c", "--type", "custom", "--field", "Cookie:sid=abc", "--field",
                 "header:X=1", "--field", "header:X=2", "--query", "a=b=c"})
                .exit_code,
            0);
  base::Json c = ReadJson(user_config())["credentials"]["c"]["parameters"];
  EXPECT_EQ(c["cookie:sid"], "abc");
  EXPECT_EQ(c["header:X"], "2");
  EXPECT_EQ(c["query:a"], "b=c");
  // Edit with only a header replaces the whole custom set.
  ASSERT_EQ(Run({"credential", "edit", "c", "--header", "Y=2"}).exit_code, 0);
  c = ReadJson(user_config())["credentials"]["c"]["parameters"];
  EXPECT_EQ(c.size(), 1u) << c.dump();
  // A header typed with ":" instead of "=" carries its secret: never quoted.
  auto bad = Run({"credential", "create", "--name", "d", "--type", "custom", "--header",
                  "Authorization: Bearer sk-very-secret"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.find("sk-very-secret"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("--header"), std::string::npos) << bad.err;
  // Nor stored as a name ending in the secret when an "=" follows it.
  auto named = Run({"credential", "create", "--name", "e", "--type", "custom", "--header",
                    "Authorization: Bearer sk-very-secret=="});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err.find("sk-very-secret"), std::string::npos) << named.err;
  EXPECT_EQ(ReadJson(user_config()).dump().find("sk-very-secret"), std::string::npos);
  auto oauth = Run({"credential", "create", "--name", "o", "--type", "oauth"});
  EXPECT_EQ(oauth.exit_code, 1);
  EXPECT_NE(oauth.err.find("oauth"), std::string::npos);
  // Basic: only the password changes; the user name stays.
  ASSERT_EQ(Run({"credential", "create", "b", "--type", "basic", "--username", "ann", "--password", "pw-one-1"}).exit_code, 0);
  ASSERT_EQ(Run({"credential", "edit", "b", "--password", "pw-two-2"}).exit_code, 0);
  base::Json b = ReadJson(user_config())["credentials"]["b"]["parameters"];
  EXPECT_EQ(b["username"], "ann");
  EXPECT_EQ(b["password"], "pw-two-2");
}

TEST_F(ManageCommands, DamagedFileStopsAndIsNeverRewritten) {
  std::ofstream(user_config()) << "{\n  \"models\": {,\n}";
  auto r = Run({"model", "create", "--name", "x", "--endpoint", "http://h", "--model", "m", "--credential="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(user_config().string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  std::ifstream f(user_config());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"models\": {,\n}");
}

TEST_F(ManageCommands, EntryExitCodes) {
  auto bogus = Run({"--bogus"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_NE(bogus.err.find("Usage:"), std::string::npos);
  auto version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "pelkaris 0.1.53\n") << "the one version, set in the build";
  auto help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("pelkaris credential …"), std::string::npos);
  // Inside a session only the settings commands, help and version run.
  auto nested_version = Run({"version"}, std::nullopt, {"PELKARIS_SESSION=1"});
  EXPECT_EQ(nested_version.exit_code, 0);
  auto nested_run = Run({"run", "--text", "hi"}, std::nullopt, {"PELKARIS_SESSION=1"});
  EXPECT_EQ(nested_run.exit_code, 1);
  EXPECT_NE(nested_run.err.find("already running"), std::string::npos);
  EXPECT_EQ(Run({}, std::nullopt, {"PELKARIS_SESSION=1"}).exit_code, 1);
  EXPECT_EQ(Run({"model", "list"}, std::nullopt, {"PELKARIS_SESSION=1"}).exit_code, 0);
  for (std::vector<std::string> w : {std::vector<std::string>{"model", "--help"}, {"credential", "create", "-h"}}) {
    auto h = Run(w);
    EXPECT_EQ(h.exit_code, 0) << w[0];
    EXPECT_EQ(h.out.rfind("Models:\n", 0), 0u) << h.out;
  }
  EXPECT_EQ(Run({"model"}).exit_code, 1);
  EXPECT_EQ(Run({"models", "Bogus"}).exit_code, 1);
  // The session list, piped, is a table and starts nothing.
  EXPECT_EQ(Run({"ls"}).exit_code, 0);
  // The branches of the table this build has.
  for (const char* w : {"plugin", "import", "install", "service"}) {
    auto r = Run({w, "--help"});
    EXPECT_EQ(r.err.find("not part of this build"), std::string::npos) << w << r.err;
  }
  // No sub-command, piped: the steps run, then the session is missing.
  auto plain = Run({});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("interactive session"), std::string::npos) << plain.err;
}

// An option a sub-command does not read is refused, named with the nearest
// one it does read, and nothing is changed: a typo never passes for a
// change made.
TEST_F(ManageCommands, AnUnknownOptionIsRefusedWithTheNearestOne) {
  ASSERT_EQ(Run({"model", "create", "--name", "a", "--endpoint", "http://127.0.0.1:9/v1", "--model", "m",
                 "--credential", ""})
                .exit_code,
            0);
  const std::string before = *base::ReadFile(user_config().string());
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  const Case cases[] = {
      {{"model", "edit", "a", "--temprature", "0.2"}, "unknown option --temprature; did you mean --temperature?"},
      {{"model", "create", "b", "--endpoint", "http://x", "--model", "m", "--credential", "", "--price-input", "3"},
       "did you mean --price-in?"},
      {{"model", "list", "--bogus"}, "model list: unknown option --bogus"},
      {{"model", "delete", "a", "--force"}, "model delete: unknown option --force"},
      {{"model", "use", "a", "--global"}, "model use: unknown option --global"},
      {{"model", "optimize", "cost", "--fr"}, "did you mean --for?"},
      {{"credential", "list", "--bogus"}, "credential list: unknown option --bogus"},
      {{"credential", "create", "--name", "c", "--type", "bearer", "--tokn", "x"}, "did you mean --token?"},
      {{"credential", "edit", "c", "--paswd", "x"}, "did you mean --password?"},
      {{"credential", "delete", "c", "--now"}, "credential delete: unknown option --now"},
      {{"config", "path", "--bogus"}, "config path: unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.words, " "));
    auto r = Run(c.words, "");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(*base::ReadFile(user_config().string()), before);
  }
}

// Every word on a settings command line is read or refused: a word with
// one dash or none that the command does not take changes nothing.
TEST_F(ManageCommands, EveryWordIsReadOrRefused) {
  ASSERT_EQ(Run({"model", "create", "--name", "m", "--endpoint", "http://127.0.0.1:9/v1", "--model", "x",
                 "--credential", ""})
                .exit_code,
            0);
  ASSERT_EQ(Run({"credential", "create", "--name", "k", "--type", "bearer"}, "OLD-TOKEN\n").exit_code, 0);
  const std::string before = *base::ReadFile(user_config().string());
  struct Case {
    std::vector<std::string> words;
    std::string says;  // part of what the refusal says; empty: any refusal
  } cases[] = {
      {{"model", "edit", "m", "-temperature", "0.2"}, "did you mean --temperature?"},
      {{"model", "edit", "m", "temperature", "0.2"}, "unexpected word \"temperature\""},
      {{"credential", "edit", "k", "-token", "NEW"}, "did you mean --token?"},
      {{"model", "create", "--name", "q", "--endpoint", "http://h/v1", "--model", "x", "--credential", "",
        "-price-in", "3"},
       "did you mean --price-in?"},
      {{"model", "list", "-bogus"}, "unknown option -bogus"},
      {{"model", "list", "extra"}, "unexpected word"},
      {{"config", "path", "-bogus"}, "unknown option -bogus"},
      {{"model", "create", "-n", "q", "--endpoint", "http://h/v1", "--model", "x", "--credential", ""}, "-n"},
      {{"model", "delete", "m", "now"}, "unexpected word \"now\""},
      {{"model", "use", "m", "-g"}, "unknown option -g"},
      {{"credential", "list", "all"}, "unexpected word"},
      {{"credential", "delete", "k", "-f"}, "unknown option -f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.words, " "));
    auto r = Run(c.words, "");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(*base::ReadFile(user_config().string()), before);
    EXPECT_FALSE(fs::exists(project_config()));
  }
}

// Following the README in a fresh home: a follow-up makes the project's
// .pelkaris folder, which is no project settings; a project file gets only
// what its command set, and the user's own settings keep holding there.
TEST_F(ManageCommands, ASettingsCommandWritesOnlyTheKeysItSet) {
  std::ofstream(user_config()) << R"({"approval_mode": "auto", "context_limit_tokens": 400000,
                                      "web_search": "duckduckgo", "auto_compact": false})";
  ASSERT_EQ(Run({"follow-up", "--cwd", project().string(), "--text", "Also update the changelog"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(project() / ".pelkaris"));
  // Into the user's file, the project having no settings file.
  ASSERT_EQ(Run({"model", "create", "--name", "gpt", "--endpoint", "http://127.0.0.1:9/v1", "--model", "gpt-4.1",
                 "--credential", ""})
                .exit_code,
            0);
  EXPECT_FALSE(fs::exists(project_config()));
  EXPECT_TRUE(ReadJson(user_config())["models"].contains("gpt"));
  // Edit and delete of a user-file model from the project work on that file.
  auto edit = Run({"model", "edit", "gpt", "--tier", "light"});
  ASSERT_EQ(edit.exit_code, 0) << edit.err;
  EXPECT_EQ(ReadJson(user_config())["models"]["gpt"]["tier"], "light");
  EXPECT_FALSE(fs::exists(project_config().string() + ".lock"));
  // A project file holds the model and the default it became, nothing else.
  ASSERT_EQ(Run({"model", "create", "--project", "--name", "p", "--endpoint", "http://127.0.0.1:9/v1", "--model", "x",
                 "--credential", ""})
                .exit_code,
            0);
  base::Json project = ReadJson(project_config());
  std::vector<std::string> keys;
  for (auto it = project.begin(); it != project.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"default_model", "models"})) << project.dump();
  auto del = Run({"model", "delete", "gpt"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  EXPECT_FALSE(ReadJson(user_config())["models"].contains("gpt"));
  // The user's own settings still are what the user wrote.
  base::Json user = ReadJson(user_config());
  EXPECT_EQ(user["approval_mode"], "auto");
  EXPECT_EQ(user["context_limit_tokens"], 400000);
}

TEST_F(ManageCommands, HelpForEveryWordAndNetworkOnlyBare) {
  for (std::vector<std::string> w : {std::vector<std::string>{"config", "--help"}, {"config", "-h"},
                                     {"model", "edit", "--help"}, {"credential", "--help"}, {"network", "--help"},
                                     {"network", "-h"}, {"run", "--help"}}) {
    SCOPED_TRACE(base::Join(w, " "));
    auto r = Run(w);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find("Model endpoints"), std::string::npos) << "help sent no request";
  }
  auto stray = Run({"network", "anything"});
  EXPECT_EQ(stray.exit_code, 2);
  EXPECT_EQ(stray.out.find("Model endpoints"), std::string::npos);
}

// A style nobody speaks stops the load, naming the file, the model and the
// styles there are; one that differs only in case is that style.
TEST_F(ManageCommands, AnUnknownApiStyleStopsTheLoad) {
  {
    std::ofstream(user_config()) << R"({"models": {"a": {"endpoint": "http://127.0.0.1:9/v1", "model": "m",
                                        "api": "antropic"}}})";
  }
  auto bad = Run({"model", "list"});
  EXPECT_NE(bad.exit_code, 0);
  for (const std::string& part : std::vector<std::string>{user_config().string(), "models.a", "\"antropic\"", "openai, responses or anthropic"})
    EXPECT_NE(bad.err.find(part), std::string::npos) << part << "\n" << bad.err;
  {
    std::ofstream(user_config()) << R"({"models": {"a": {"endpoint": "http://127.0.0.1:9/v1", "model": "m",
                                        "api": "Anthropic"}}})";
  }
  auto ok = Run({"model", "list"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("api=anthropic"), std::string::npos) << ok.out;
  auto run = Run({"run", "--json", "--model", "A", "hi"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find(R"(model \"A\" is not configured; configured: a (configured in )"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace pelkaris::cli::testing
