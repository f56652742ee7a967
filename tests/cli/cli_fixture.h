/*
 * Base for tests that start the real program as a child process: the constructor makes the
 * folders, Run starts the binary in the project folder with the environment from Env, and ReadJson
 * reads what it left on disk. The program home and the project both lie inside the one temporary
 * directory that serves as user home.
 */
#pragma once
// Runs the pelkaris binary in a private program home, user home and
// project folder, and reads back the files it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

namespace pelkaris::cli::testing {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    fs::create_directories(home());
    fs::create_directories(project());
  }
  fs::path home() const { return dir_.path() / "phome"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path user_home() const { return dir_.path(); }
  fs::path user_config() const { return home() / "config.json"; }
  fs::path project_config() const { return project() / ".pelkaris" / "config.json"; }
  std::vector<std::string> Env() const { return pelkaris::testing::ProgramEnv(home(), user_home()); }

  // Waits at most 60 seconds. If the process cannot be run, the test is marked as failed but goes
  // on with an empty result.
  platform::ProcessResult Run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                              std::vector<std::string> extra_env = {}) {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    for (auto& e : extra_env) spec.env->push_back(e);
    spec.cwd = project().string();
    spec.stdin_data = std::move(input);
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::ProcessResult{};
  }

  base::Json ReadJson(const fs::path& p) const {
    std::ifstream f(p);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Exceptions are off, so missing or broken JSON gives a discarded value instead of a throw.
    return base::Json::parse(text, nullptr, false);
  }

  pelkaris::testing::TempDir dir_;
};

}  // namespace pelkaris::cli::testing
