// The interactive start on a real terminal, driven through tmux.
#include <fstream>

#include "cli_fixture.h"
#include "config/bootstrap.h"
#include "conversation/store.h"
#include "support/model_server.h"
#include "tui/tmux.h"

namespace pelkaris::cli::testing {
namespace {

using pelkaris::testing::ModelServer;
using pelkaris::tui::testing::Tmux;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class InteractiveOnTerminal : public ProgramTest {
 protected:
  std::string Command(const std::string& args) {
    std::string cmd = "cd " + Quote(project().string()) + " && exec env -i";
    for (const auto& e : Env())
      if (e.rfind("TERM=", 0) != 0) cmd += " " + Quote(e);
    cmd += " TERM=screen sh -c " + Quote(Quote(PELKARIS_BINARY) + " " + args + "; echo \"exit=$?\"; sleep 60");
    return cmd;
  }
  void WithModel() {
    std::ofstream(user_config()) << R"({"default_model": "m", "models": {"m": {"endpoint": ")" + server_.URL("/v1") +
                                        R"(", "model": "x"}}})";
  }
  fs::path SessionsDir() {
    ScopedHome env(home());
    auto boot = config::BootstrapIn(home().string(), nullptr);
    return boot ? fs::path(boot->Paths.SessionsDir) : fs::path();
  }
  size_t StoredCount() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(SessionsDir())) n += e.path().extension() == ".json";
    return n;
  }
  std::string StoreSession(const std::string& title) {
    conversation::SessionStore store;
    store.Dir = SessionsDir().string();
    auto s = conversation::NewSession(project().string(), "m");
    s.Title = title;
    s.AppendUser("hello there");
    EXPECT_TRUE(store.Save(s));
    return s.ID;
  }
  struct ScopedHome {
    explicit ScopedHome(const fs::path& p) : env("PELKARIS_HOME", p.c_str()) {}
    pelkaris::testing::ScopedEnv env;
  };
  ModelServer server_;
};

TEST_F(InteractiveOnTerminal, SessionBrowserEscapeStartsNothing) {
  WithModel();
  StoreSession("Fix the flaky build");
  Tmux t(100, 30, Command("ls"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("Fix the flaky build")) << t.last();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("exit=0")) << t.last();
  // No session was started or written.
  EXPECT_EQ(StoredCount(), 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace pelkaris::cli::testing
