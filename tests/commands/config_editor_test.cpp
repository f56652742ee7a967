/*
 * Runs /config command lines through ConfigSlashCommand against a real configuration file in a
 * temporary home. A line ends in a list of choices, a direct management run with its report as
 * text, or an editor run that still needs answers. For the last kind a test takes the run from the
 * result, calls Run with scripted questions and hands the outcome to Finish. Effects are checked
 * in the file on disk, in the report text and in the number of reloads.
 */
#include "commands/config_editor.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "cli/manage.h"
#include "config/home_paths.h"
#include "config/load.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> Words(const std::string& line) { return base::Fields(line); }

// Answers the editor's questions from a script; a question past the end of
// the script keeps the current value (an empty answer). "<esc>" declines.
class ScriptedQuestions final : public EditorQuestions {
 public:
  explicit ScriptedQuestions(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
  base::Result<std::string> AskText(std::string_view q) override { return Next(q, "text"); }
  base::Result<std::string> AskSecret(std::string_view q) override { return Next(q, "secret"); }
  // Answers are matched by option text, not by position. An exhausted script gives an empty string
  // here, which fails as an unknown option unless one of the options is empty, so a choice
  // normally has to be scripted.
  base::Result<size_t> Choose(std::string_view q, const std::vector<std::string>& options) override {
    PK_ASSIGN(std::string a, Next(q, "choose"));
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i] == a) return i;
    return base::Fail("no such option " + a);
  }
  std::vector<std::string> asked;  // "kind: question"

 private:
  // The question is recorded before the script is consulted, so asked also includes questions that
  // were declined or that ran past the end.
  base::Result<std::string> Next(std::string_view q, std::string_view kind) {
    asked.push_back(std::string(kind) + ": " + std::string(q));
    if (answers_.empty()) return std::string();
    std::string a = answers_.front();
    answers_.pop_front();
    // The kCancelled code marks this as a refusal by the user; the cancel test expects Finish to
    // report it as "cancelled" and not with this message.
    if (a == "<esc>") return base::Fail("the question was declined", base::codes::kCancelled);
    return a;
  }
  std::deque<std::string> answers_;
};

// The tests depend on these details: "local" has no credential, "main" is written before "alt"
// although listings sort them, and the secrets begin with "sk-main" and "v-secret", which the
// reports are searched for.
const char* kUserFile = R"({
  "default_model": "gpt",
  "models": {
    "gpt": {"endpoint": "https://api.example.org/v1", "model": "gpt-4.1", "credential": "main"},
    "local": {"endpoint": "http://127.0.0.1:1/v1", "model": "qwen"}
  },
  "credentials": {
    "main": {"type": "bearer", "parameters": {"token": "sk-main-0000000000"}},
    "alt": {"type": "api_key", "parameters": {"key": "X-Key", "value": "v-secret-1", "located_in": "header"}}
  }
})";

class ConfigEditorTest : public ::testing::Test {
 protected:
  // The file has to be written before it is loaded. From then on there are two copies: management
  // runs work on the file through paths_, while ctx_ points at cfg_ in memory. The reload callback
  // only counts its calls and leaves cfg_ unchanged.
  void SetUp() override {
    paths_ = config::NewHomePaths((dir_.path() / "home").string());
    dir_.Write(fs::relative(paths_.ConfigFile, dir_.path()).string(), kUserFile);
    fs::create_directories(dir_.path() / "project");
    auto cfg = config::LoadConfigFile(paths_.ConfigFile, false);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    cfg_ = *cfg;
    ctx_.paths = paths_;
    ctx_.manage = cli::InProcessManagement(paths_);
    ctx_.config = &cfg_;
    ctx_.work_dir = (dir_.path() / "project").string();
    ctx_.text_action = [this]() -> base::Result<std::string> {
      ++reloads_;
      return std::string("Configuration reloaded.");
    };
  }

  // Drops the leading "/config", as ConfigSlashCommand expects only the words after it. The line
  // must hold at least one word, because erasing from an empty vector is undefined.
  CommandResult Run(const std::string& line) {
    auto w = Words(line);
    w.erase(w.begin());
    return ConfigSlashCommand(&ctx_, w);
  }

  // Reads the file afresh on each call, so changes made by a management run are seen. Text that
  // does not parse gives a null value.
  Json UserFile() {
    auto j = base::ParseJson(dir_.Read(fs::relative(paths_.ConfigFile, dir_.path()).string()));
    return j ? *j : Json();
  }

  // The cast does not check the type and passes a null pointer through, so callers assert
  // EditorOf(r) before using the result.
  std::shared_ptr<ConfigEditorRun> Editor(const CommandResult& r) {
    return std::static_pointer_cast<ConfigEditorRun>(EditorOf(r));
  }

  TempDir dir_;
  // HOME is the temporary folder itself, which is why reports show the configuration under
  // "~/home/". It is initialized from dir_ and must stay declared after it.
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  config::HomePaths paths_;
  config::Config cfg_;
  CommandContext ctx_;
  int reloads_ = 0;
};

TEST_F(ConfigEditorTest, MenuAndPickers) {
  CommandResult menu = Run("/config");
  ASSERT_TRUE(menu.ok && ChoicesOf(menu));
  EXPECT_EQ(menu.text, "");
  ASSERT_EQ(ChoicesOf(menu)->options.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // Comparing the two booleans checks both directions: the entries at 2 and 5 must have no
    // description, and the other five must have one.
    EXPECT_EQ(ChoicesOf(menu)->options[i].description.empty(), i == 2 || i == 5);
    EXPECT_TRUE(ChoicesOf(menu)->options[i].command.starts_with("/config ")) << ChoicesOf(menu)->options[i].command;
  }

  CommandResult creds = Run("/config credential remove");
  ASSERT_TRUE(creds.ok && ChoicesOf(creds));
  ASSERT_EQ(ChoicesOf(creds)->options.size(), 2u);
  EXPECT_EQ(ChoicesOf(creds)->options[0].label, "alt");
  EXPECT_EQ(ChoicesOf(creds)->options[0].description, "api_key");
  EXPECT_EQ(ChoicesOf(creds)->options[1].label, "main");
  EXPECT_EQ(ChoicesOf(creds)->options[1].description, "bearer");
  // The line typed was "remove", but the choice carries "delete": aliases are turned into one
  // spelling before the follow-up commands are built. In the same way "models change" below leads
  // to "model edit".
  EXPECT_EQ(ChoicesOf(creds)->options[1].command, "/config credential delete main");

  CommandResult models = Run("/config models change");
  ASSERT_TRUE(models.ok && ChoicesOf(models));
  EXPECT_EQ(ChoicesOf(models)->options[0].description, "gpt-4.1  main");
  EXPECT_EQ(ChoicesOf(models)->options[1].description, "qwen");  // no credential: the id alone
  EXPECT_EQ(ChoicesOf(models)->options[1].command, "/config model edit local");

  // The picker takes its entries from cfg_, so clearing the copy in memory is enough even though
  // the file still has both credentials. With nothing to pick, the command fails with a text
  // instead of offering an empty list.
  cfg_.Credentials.clear();
  CommandResult none = Run("/config cred edit");
  EXPECT_FALSE(none.ok);
  EXPECT_FALSE(ChoicesOf(none));
  EXPECT_NE(none.text.find("credential"), std::string::npos);
  EXPECT_EQ(reloads_, 0);
}

TEST_F(ConfigEditorTest, WordsBecomeManagementRuns) {
  struct Case {
    std::string line;
    bool ok;
    std::vector<std::string> editor;  // expected editor args; empty: a direct run
    std::vector<std::string> in_order;  // pieces the text holds, in this order
  };
  // The rows share one file and run in order. The listing that expects "gpt-4.1" must come before
  // the row that changes the model to "gpt-5", and the checks after the loop rely on the last
  // edits. An edit with only a name opens the editor and drops extra words, while one with a flag
  // such as --model runs directly.
  const Case cases[] = {
      {"/config list and more", true, {}, {"gpt", "local", "alt", "main", "Configuration reloaded."}},
      {"/config models", true, {}, {"gpt-4.1", "Configuration reloaded."}},
      {"/config cred", true, {}, {"alt", "main"}},
      {"/config model Edit gpt", true, {"model", "edit", "gpt", "--interactive"}, {}},
      {"/config model edit gpt and more words", true, {"model", "edit", "gpt", "--interactive"}, {}},
      {"/config model add", true, {"model", "create"}, {}},
      {"/config credential new team", true, {"credential", "create", "team"}, {}},
      {"/config model edit gpt --model gpt-5", true, {}, {"gpt", "updated", "Configuration reloaded."}},
      {"/config model edit --endpoint https://x.example/v1", false, {}, {"name the model"}},
      {"/config model use local", true, {}, {"local"}},
      {"/config bogus", false, {}, {"Usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = Run(c.line);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    if (c.editor.empty()) {
      EXPECT_FALSE(EditorOf(r));
    } else {
      ASSERT_TRUE(EditorOf(r));
      EXPECT_EQ(Editor(r)->args(), c.editor);
      EXPECT_EQ(r.text, "");
    }
    // Each search starts after the previous match, which enforces the order: for "alt" then
    // "main", a "main" printed only before "alt" is not found. A missing piece leaves the position
    // alone, so the later pieces are still checked.
    size_t at = 0;
    for (const auto& piece : c.in_order) {
      size_t p = r.text.find(piece, at);
      EXPECT_NE(p, std::string::npos) << piece << " in " << r.text;
      if (p != std::string::npos) at = p + piece.size();
    }
    EXPECT_EQ(r.text.find("sk-main"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("v-secret"), std::string::npos) << r.text;
  }
  EXPECT_EQ(UserFile()["models"]["gpt"]["model"], "gpt-5");
  EXPECT_EQ(UserFile()["default_model"], "local");
}

TEST_F(ConfigEditorTest, AFailingRunShowsItsOutputThenTheErrorAndSkipsTheReload) {
  // The name "gpt" is already taken, so the create is refused; the count of 0 shows that a failed
  // run does not trigger a reload.
  CommandResult r = Run("/config model create --name gpt --endpoint https://x.example/v1 --model m --credential main");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("already exists"), std::string::npos) << r.text;
  EXPECT_EQ(reloads_, 0);

  // A run that printed before failing: its output, a line break, the error.
  auto failed = RunCredentialCommand(cli::InProcessManagement(paths_), ctx_.work_dir, {"model", "edit", "gpt", "--interactive"}, nullptr);
  // No questions object is passed, so the interactive edit prints its heading and then fails on
  // its first question. What was printed must not be lost, so it is placed in the error message
  // ahead of the error itself.
  ASSERT_FALSE(failed.has_value());
  const std::string& msg = failed.error().message();
  EXPECT_TRUE(msg.starts_with("Editing model \"gpt\" (~/home/")) << msg;
  EXPECT_TRUE(msg.ends_with("\nno answer: the input ended")) << msg;

  // The credential "ghost" does not exist in the file, yet the model is still saved and the run
  // succeeds.
  auto out = RunCredentialCommand(cli::InProcessManagement(paths_), ctx_.work_dir,
                                  {"model", "create", "--name", "n2", "--endpoint", "https://x.example/v1", "--model",
                                   "m", "--credential", "ghost"},
                                  nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("saved in ~/home/"), std::string::npos) << *out;  // the home folder shortened
  EXPECT_EQ(out->find(dir_.path().string()), std::string::npos) << *out;
}

TEST_F(ConfigEditorTest, AFailedReloadIsTheLastPartOfASuccessfulReport) {
  // The listing itself worked, so the result stays ok and the reload error is only appended after
  // a blank line.
  ctx_.text_action = []() -> base::Result<std::string> { return base::Fail("reload failed: bad project file"); };
  CommandResult r = Run("/config models");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.text.ends_with("\n\nreload failed: bad project file")) << r.text;

  // Without a reload callback the step is skipped, and the report must not end in the blank line
  // that would have separated it.
  ctx_.text_action = nullptr;
  CommandResult plain = Run("/config models");
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.text.ends_with("\n")) << plain.text;
  EXPECT_EQ(plain.text.find("reload"), std::string::npos) << plain.text;
}

TEST_F(ConfigEditorTest, AProjectFileCannotDriveTheTerminalThroughTheListing) {
  dir_.Write("project/.pelkaris/config.json",
             R"({"models":{"proj":{"endpoint":"https://p.example/v1\u001b]0;owned\u0007","model":"m\u001b[2J"}}})");
  CommandResult r = Run("/config models");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_NE(r.text.find("proj"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find('\x1b'), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find('\x07'), std::string::npos) << r.text;
}

TEST_F(ConfigEditorTest, InteractiveEditWithScriptedAnswersAndACancel) {
  CommandResult r = Run("/config model edit gpt");
  ASSERT_TRUE(EditorOf(r));
  auto run = Editor(r);

  // The empty answer keeps the endpoint and the refusal comes at the model id. Nothing may be
  // written at that point, even though one question was already answered.
  ScriptedQuestions cancel({"", "<esc>"});
  CommandResult declined = run->Finish(&ctx_, run->Run(cancel));
  EXPECT_FALSE(declined.ok);
  EXPECT_EQ(declined.text, "cancelled");
  EXPECT_EQ(UserFile()["models"]["gpt"]["model"], "gpt-4.1");
  EXPECT_EQ(reloads_, 0);

  ScriptedQuestions answers({"", "gpt-5-mini", "-"});  // keep the endpoint, new id, clear the credential
  // The same run object is used again after the cancel, so a declined attempt must leave no state
  // behind that affects the next one.
  CommandResult done = run->Finish(&ctx_, run->Run(answers));
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_NE(done.text.find("updated"), std::string::npos) << done.text;
  EXPECT_TRUE(done.text.ends_with("Configuration reloaded.")) << done.text;
  EXPECT_EQ(reloads_, 1);
  Json m = UserFile()["models"]["gpt"];
  EXPECT_EQ(m["model"], "gpt-5-mini");
  EXPECT_EQ(m["endpoint"], "https://api.example.org/v1");
  // The default makes this pass whether the key was removed or left as an empty string; both count
  // as cleared.
  EXPECT_EQ(m.value("credential", ""), "") << m.dump();
  ASSERT_GE(answers.asked.size(), 3u);
  EXPECT_TRUE(answers.asked[1].starts_with("text: Provider model id")) << answers.asked[1];
}

TEST_F(ConfigEditorTest, AddingAModelAsksForWhatTheWordsLeftOut) {
  CommandResult r = Run("/config model add fast");
  ASSERT_TRUE(EditorOf(r));
  auto run = Editor(r);
  EXPECT_EQ(run->args(), (std::vector<std::string>{"model", "create", "fast"}));
  // The endpoint is typed with a trailing slash and stored without it, as the comparison of the
  // whole entry below shows. That comparison would also catch any extra key.
  ScriptedQuestions answers({"https://fast.example/v1/", "fast-1", "alt"});
  CommandResult done = run->Finish(&ctx_, run->Run(answers));
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(answers.asked.size(), 3u);  // the name came with the words
  EXPECT_EQ(UserFile()["models"]["fast"],
            (Json{{"endpoint", "https://fast.example/v1"}, {"model", "fast-1"}, {"credential", "alt"}}));
  EXPECT_EQ(reloads_, 1);
}

TEST_F(ConfigEditorTest, AddingACredentialChoosesTheTypeAndKeepsTheSecretOutOfTheReport) {
  CommandResult r = Run("/config credential add");
  ASSERT_TRUE(EditorOf(r));
  auto run = Editor(r);
  // The answers must follow the order of the questions: type, name, secret. The type is matched
  // against the offered options, and the token has to be requested through AskSecret, which the
  // "secret: " prefix below confirms.
  ScriptedQuestions answers({"bearer", "team", "sk-team-5555555555"});
  CommandResult done = run->Finish(&ctx_, run->Run(answers));
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_NE(done.text.find("team"), std::string::npos) << done.text;
  EXPECT_EQ(done.text.find("sk-team"), std::string::npos) << done.text;
  ASSERT_EQ(answers.asked.size(), 3u);
  EXPECT_TRUE(answers.asked[0].starts_with("choose: ")) << answers.asked[0];
  EXPECT_TRUE(answers.asked[1].starts_with("text: ")) << answers.asked[1];
  EXPECT_TRUE(answers.asked[2].starts_with("secret: ")) << answers.asked[2];
  EXPECT_EQ(UserFile()["credentials"]["team"],
            (Json{{"type", "bearer"}, {"parameters", {{"token", "sk-team-5555555555"}}}}));
  // The file now holds a token in plain text, so only its owner may read or write it after the
  // save.
  EXPECT_EQ(testing::ModeOf(paths_.ConfigFile), 0600u);
}

}  // namespace
}  // namespace pelkaris::commands
