/*
 * Checks the first-run setup without a terminal: a replacement screen function returns ready
 * answers, and the tests look at the config file and the printed text that follow. Finished
 * answers are saved, while quitting comes back as an error that IsQuitRequested recognises. The
 * endpoint test sends its request to a local model server and saves nothing.
 */
#include "cli/first_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "cli/entry.h"
#include "config/load.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace pelkaris::cli {
namespace {

namespace fs = std::filesystem;

// An unknown id marks the test as failed but still returns an empty preset, so the test runs on.
screens::SetupPreset Preset(const std::string& id) {
  for (auto& p : SetupPresets())
    if (p.id == id) return p;
  ADD_FAILURE() << id;
  return {};
}

class FirstRun : public ::testing::Test {
 protected:
  FirstRun() : paths_(config::NewHomePaths((tmp_.path() / "home").string())) {
    EXPECT_TRUE(config::EnsureHomeDirs(paths_));
    out_ = std::tmpfile();
  }
  ~FirstRun() override { std::fclose(out_); }
  // Reads from the start each time, so repeated calls give the same text, up to 1023 bytes.
  std::string Output() {
    std::rewind(out_);
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out_);
    return std::string(buf, n);
  }
  // The returned function holds its own copies of the answers, ignores the endpoint test it is
  // handed and returns at once.
  SetupScreenFn Screen(screens::SetupAnswers answers, bool completed) {
    return [=](const screens::SetupTestFn&) -> base::Result<screens::SetupOutcome> {
      return screens::SetupOutcome{answers, completed};
    };
  }
  // Must stay above paths_, which is built from it: members are initialised in the order of
  // declaration.
  testing::TempDir tmp_;
  config::HomePaths paths_;
  FILE* out_;
};

TEST_F(FirstRun, CompletedAnswersAreSavedOnceWithTheCredentialPrivate) {
  screens::SetupAnswers a;
  a.preset = Preset("other");
  // The slash at the end is dropped on saving.
  a.endpoint = "http://127.0.0.1:9/v1/";
  a.model = "llama3";
  a.api_key = "sk-local-key-123";
  ASSERT_TRUE(RunFirstRunSetup(Screen(a, true), paths_, fileno(out_)));
  std::string path = config::ConfigFilePath(paths_.Home);
  // The file holds the key, so only its owner may read or write it.
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  auto cfg = config::LoadConfigFile(path, false);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Models.size(), 1u);
  EXPECT_EQ(cfg->Models.begin()->second.Endpoint, "http://127.0.0.1:9/v1");
  EXPECT_EQ(cfg->Models.begin()->second.Model, "llama3");
  EXPECT_EQ(cfg->Credentials.size(), 1u);
  EXPECT_NE(Output().find("other (standard)"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("sk-local-key-123"), std::string::npos);
}

TEST_F(FirstRun, QuittingWritesOneLineAndNoFile) {
  auto r = RunFirstRunSetup(Screen({}, false), paths_, fileno(out_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsQuitRequested(r.error()));
  std::string out = Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(config::ConfigFilePath(paths_.Home)));
}

TEST_F(FirstRun, EndpointTestAgainstALocalServer) {
  pelkaris::testing::ModelServer server;
  server.Push(pelkaris::testing::ModelReply::Text("ok"));
  screens::SetupAnswers a;
  a.preset = Preset("other");
  a.endpoint = server.URL("/v1");
  a.model = "m";
  ASSERT_TRUE(TestSetupEndpoint(a));
  EXPECT_EQ(server.Request(0).json["model"], "m");
  EXPECT_FALSE(fs::exists(config::ConfigFilePath(paths_.Home)));

  // A refusal shows host and status; the key never.
  a.api_key = "sk-should-not-show-up";
  // The server repeats the key in its error body, so passing that text on unchanged would show it.
  server.Push(pelkaris::testing::ModelReply::HttpError(400, R"({"error":{"message":"bad key sk-should-not-show-up"}})"));
  auto failed = TestSetupEndpoint(a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("sk-should-not-show-up"), std::string::npos) << failed.error().message();
}

TEST(SetupPresets, OllamaFollowsItsHostVariable) {
  testing::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:5555");
  EXPECT_EQ(Preset("ollama").base_url, "http://127.0.0.1:5555/v1");
  testing::ScopedEnv none("OLLAMA_HOST", nullptr);
  EXPECT_EQ(Preset("ollama").base_url, "http://localhost:11434/v1");
}

}  // namespace
}  // namespace pelkaris::cli
