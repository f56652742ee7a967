#pragma once
// A test that runs the pelkaris binary against the scripted model server: a
// private program home and user home, a workspace folder to run in, and the
// process description every such run starts from. Include from a test
// folder whose target defines PELKARIS_BINARY.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/model_server.h"
#include "support/program_env.h"
#include "support/temp_dir.h"

namespace pelkaris::testing {

class ProgramRunTest : public ::testing::Test {
 protected:
  ProgramRunTest() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(ws());
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path ws() const { return dir_.path() / "ws"; }
  std::vector<std::string> Env() const { return ProgramEnv(home(), dir_.path()); }

  // The program with args, in the workspace, with its own homes; a run that
  // blocks is ended after a minute and fails the test instead of hanging it.
  platform::ProcessSpec Spec(const std::vector<std::string>& args) const {
    platform::ProcessSpec spec;
    spec.argv = {PELKARIS_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    spec.cwd = ws().string();
    spec.timeout = std::chrono::milliseconds(60000);
    return spec;
  }

  // The program with args, to its end.
  platform::ProcessResult Run(const std::vector<std::string>& args) const {
    auto r = platform::RunProcess(Spec(args));
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessResult{};
  }

  // Queues a model reply that makes one tool call.
  void PushToolCall(std::string name, std::string args) {
    ModelReply r;
    r.tool_calls.push_back({"", std::move(name), std::move(args)});
    server_.Push(r);
  }

  TempDir dir_;
  ModelServer server_;
};

}  // namespace pelkaris::testing
