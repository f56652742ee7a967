#pragma once
// A command context over a private program home: a configuration with two
// models, a fresh session, the session store of that home, and a working
// folder. Callbacks and managers are left empty; tests add what they use.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/fs.h"
#include "commands/context.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "conversation/session.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    work = tmp.path() / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
    ctx.paths = config::NewHomePaths(home.string());
    cfg = config::DefaultConfig();
    config::ModelEntry fast, strong;
    fast.Endpoint = strong.Endpoint = "http://127.0.0.1:9/v1";
    fast.Model = "m-fast";
    fast.Tier = "light";
    strong.Model = "m-strong";
    cfg.Models["fast"] = fast;
    cfg.Models["strong"] = strong;
    cfg.DefaultModel = "fast";
    ctx.config = &cfg;
    ctx.session = std::make_shared<conversation::Session>(conversation::NewSession(work.string(), "fast"));
    ctx.store.Dir = ctx.paths.SessionsDir;
    ctx.work_dir = work.string();
  }

  // The user's configuration file as JSON (an empty object when absent).
  base::Json UserFile() const {
    auto text = base::ReadFile(ctx.paths.ConfigFile);
    if (!text) return base::Json::object();
    return base::Json::parse(*text);
  }

  testing::TempDir tmp;
  std::filesystem::path home, work;
  config::Config cfg;
  CommandContext ctx;
};

}  // namespace pelkaris::commands
