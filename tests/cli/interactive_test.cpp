// The interactive session's assembly and the operations it hands the chat,
// over a real program home, session store, hooks and the model server.
#include "cli/interactive.h"
#include "session/side_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/router.h"
#include "config/bootstrap.h"
#include "config/merge.h"
#include "conversation/prompt_builder.h"
#include "conversation/store.h"
#include "extensions/plugins/contents.h"
#include "permissions/policy.h"
#include "providers/factory/factory.h"
#include "support/model_server.h"
#include "support/temp_dir.h"
#include "tools/todo.h"

namespace pelkaris::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;
using pelkaris::testing::ModelReply;
using pelkaris::testing::ModelServer;
using pelkaris::testing::ScopedEnv;
using pelkaris::testing::TempDir;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Assembles a real session over a temporary home and project. A test writes the user config with
// WriteUser, stores sessions if it needs them, then calls Assemble and works on the reference it
// returns. The model server answers with replies pushed beforehand, and what the session writes to
// its two descriptors is read back with Out and Err.
class Interactive : public ::testing::Test {
 public:
  // The environment is set in the initialiser list, before any test body runs, so the developer's
  // own home is not used. Cross-session peers are switched off; agent teams stay on because their
  // variable is cleared.
  Interactive()
      : home_env_("PELKARIS_HOME", (dir_.path() / "phome").c_str()),
        user_env_("HOME", dir_.path().c_str()),
        peers_env_("PELKARIS_DISABLE_CROSS_SESSION", "1"),
        teams_env_("PELKARIS_DISABLE_AGENT_TEAMS", nullptr) {
    fs::create_directories(phome());
    fs::create_directories(project());
    out_fd_ = ::open((dir_.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err_fd_ = ::open((dir_.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  ~Interactive() override {
    // The session goes first: it was given both descriptors and may still write to them while it
    // is torn down.
    session_.reset();
    ::close(out_fd_);
    ::close(err_fd_);
  }

  fs::path phome() const { return dir_.path() / "phome"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path user_config() const { return phome() / "config.json"; }
  std::string Out() const { return ReadAll(dir_.path() / "out.txt"); }
  std::string Err() const { return ReadAll(dir_.path() / "err.txt"); }

  // Each entry points at the local server, so the id in a request shows which model was chosen.
  Json Model(std::string id) const {
    return Json{{"endpoint", server_.URL("/v1")}, {"model", std::move(id)}, {"api", "openai"}};
  }
  // Two models, "main" the default.
  Json TwoModels() const {
    return Json{{"default_model", "main"}, {"models", Json{{"main", Model("main-id")}, {"fast", Model("fast-id")}}}};
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is written when the method returns.
  void WriteUser(const Json& j) const { std::ofstream(user_config()) << j.dump(2); }
  Json ReadUser() const { return Json::parse(ReadAll(user_config())); }

  // Runs the start-up steps in order: bootstrap the home, load the merged config, assemble. The
  // old session is destroyed first, so a second call makes references from the first one invalid.
  // A failed assembly throws, since a reference cannot carry an error;
  // FailedStartLeavesNoSessionBehind relies on that.
  AssembledSession& Assemble(CliOptions opts = {}) {
    session_.reset();
    auto boot = config::BootstrapIn(phome().string(), nullptr);
    EXPECT_TRUE(boot) << (boot ? "" : boot.error().message());
    auto cfg = config::LoadMergedConfig(boot->Paths, project().string(), config::ProjectTrust::kNotAsked,
                                        extensions::plugins::ConfigPluginCollector());
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
    StartupState st{boot->Paths, project().string(), *cfg, config::ProjectTrust::kTrusted};
    InteractiveDeps deps;
    deps.NewClient = [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
      return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
    };
    // Bridges the session's route request to the router: the tier text becomes a tier and a flag,
    // the excluded names are passed on, and the decision is turned back into a RoutedModel.
    deps.Router = [](const agent::RouteRequest& req, const config::Config& c) -> base::Result<session::RoutedModel> {
      RouteSignals sig;
      std::tie(sig.Tier, sig.TierSet) = ParseModelTier(req.Tier);
      sig.Exclude = req.Excluded;
      PK_ASSIGN(Route r, RouteAutoModel(req.Prompt, req.Mode, c, sig));
      return session::RoutedModel{r.Decision.Name, TierName(r.Decision.Tier), r.Decision.Optimize, r.Resolved};
    };
    deps.OutFd = out_fd_;
    deps.ErrFd = err_fd_;
    auto s = AssembleInteractive(opts, st, deps);
    if (!s) throw std::runtime_error("assembly failed: " + s.error().message());
    session_ = std::move(*s);
    return *session_;
  }

  // A stored session with `n` plain exchanges.
  std::string SessionsDir() const {
    // Bootstraps the home again just to learn the folder, so it also works before Assemble. A
    // failure gives an empty string.
    auto boot = config::BootstrapIn(phome().string(), nullptr);
    return boot ? boot->Paths.SessionsDir : std::string();
  }
  // Writes straight through the store, as an earlier run would have, and returns the id. An
  // exchange is a user and an assistant message, so 3 exchanges make 6 messages. With history
  // false only the messages are stored, which lets a test see History being filled again on
  // resume.
  std::string StoreSession(int exchanges, std::string model, bool history = true) {
    conversation::SessionStore store;
    store.Dir = SessionsDir();
    auto s = conversation::NewSession(project().string(), model);
    for (int i = 0; i < exchanges; ++i) {
      s.AppendUser("question " + std::to_string(i));
      conversation::Message a;
      a.Role = "assistant";
      a.Content = "answer " + std::to_string(i);
      s.AppendAssistant(a);
    }
    if (!history) s.History.clear();
    EXPECT_TRUE(store.Save(s));
    return s.ID;
  }

  // Must stay first: the environment members below take their values from it, and it is destroyed
  // after them.
  TempDir dir_;
  ScopedEnv home_env_, user_env_, peers_env_, teams_env_;
  ModelServer server_;
  int out_fd_ = -1, err_fd_ = -1;
  std::unique_ptr<AssembledSession> session_;
};

// ---------------------------------------------------------------------------
// Tool set

TEST_F(Interactive, ToolRegistrationOrderAndVariants) {
  WriteUser(TwoModels());
  const std::vector<std::string> writable = {"shell",         "apply_patch", "write_file", "todo_write", "write_plan",
                                             "monitor",       "enter_worktree", "exit_worktree"};
  const std::vector<std::string> always = {"read_file",      "grep",          "glob",          "diagnostics",
                                           "lsp",            "web_search",    "web_fetch",     "activate_skill",
                                           "ask_user",       "enter_plan_mode", "exit_plan_mode", "memory", "mcp"};
  // Puts the groups together in the given order and ends with load_tools. The registry is compared
  // with this list by order as well as content.
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.push_back("load_tools");
    return out;
  };
  struct Case {
    const char* name;
    bool teams, agent_tools, read_only;
    std::vector<std::string> want;
  };
  // Read-only drops the whole writable group, shell included. Turning teams off removes only
  // "team"; send_message and list_agents come and go with the agent tools.
  const Case cases[] = {
      {"main agent", true, true, false, join({writable, always, {"task", "send_message", "list_agents", "team"}})},
      {"subagent", true, false, false, join({writable, always, {"team"}})},
      {"read-only subagent", true, false, true, join({always, {"team"}})},
      {"read-only with agent tools", true, true, true, join({always, {"task", "send_message", "list_agents", "team"}})},
      {"teams off", false, true, false, join({writable, always, {"task", "send_message", "list_agents"}})},
      {"teams off, subagent", false, false, false, join({writable, always})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be set before Assemble and lasts until the row ends, so it covers BuildToolRegistry
    // too.
    ScopedEnv teams("PELKARIS_DISABLE_AGENT_TEAMS", c.teams ? nullptr : "1");
    auto& s = Assemble();
    auto reg = s.BuildToolRegistry(c.agent_tools, c.read_only);
    EXPECT_EQ(reg->Names(), c.want);
    // The rarely used tools wait behind load_tools.
    for (const auto& n : reg->Names()) {
      if (n == "monitor" || n == "lsp" || n == "team" || n == "send_message" || n == "list_agents" ||
          n == "enter_worktree" || n == "exit_worktree") {
        // Names lists deferred tools like the others, so the order check above cannot show the
        // difference.
        EXPECT_TRUE(reg->IsDeferred(n)) << n;
      }
    }
  }
}

TEST_F(Interactive, WorkModeReachesTheRuntimeAndIsSaved) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  auto rt = s.BuildAgentRuntime();
  // The mode changes after the runtime was built, so a runtime that already exists has to pick it
  // up.
  s.SetWorkMode(config::WorkMode::kPlan);
  EXPECT_EQ(s.Live().Settings().WorkMode, config::WorkMode::kPlan);
  EXPECT_EQ(rt->Wiring().Mode, config::WorkMode::kPlan);
  EXPECT_EQ(ReadUser()["work_mode"], "plan");
}

// ---------------------------------------------------------------------------
// What reaches the user's file

TEST_F(Interactive, PersistSessionSettingsWritesOnlyWhatTheUserChanged) {
  struct Case {
    const char* name;
    std::function<void(Interactive&)> setup;  // before assembly
    CliOptions opts;
    std::function<void(AssembledSession&)> act;
    std::map<std::string, Json> want;     // keys with their value in the user file afterwards
    std::vector<std::string> absent;      // keys the user file must not have
  };
  CliOptions yolo;
  // A command-line flag holds for this session only. Saving a model switch must not carry it into
  // the file, where it would apply to later starts.
  yolo.ApprovalMode = config::ApprovalMode::kYolo;
  const Case cases[] = {
      {"switch model", nullptr, {}, [](AssembledSession& s) { ASSERT_TRUE(s.SwitchModel("fast")); },
       {{"default_model", "fast"}}, {"approval_mode"}},
      {"one-off approval flag", nullptr, yolo, [](AssembledSession& s) { ASSERT_TRUE(s.SwitchModel("fast")); },
       {{"default_model", "fast"}}, {"approval_mode"}},
      {"project value",
       [](Interactive& t) {
         // These values take part in the merged config but belong to the project's file, so a save
         // must not copy them into the user's.
         fs::create_directories(t.project() / ".pelkaris");
         std::ofstream(t.project() / ".pelkaris" / "config.json") << R"({"stream": false, "max_turns": 7})";
       },
       {}, [](AssembledSession& s) { ASSERT_TRUE(s.SwitchModel("fast")); }, {{"default_model", "fast"}},
       {"stream", "max_turns"}},
      {"work mode", nullptr, {}, [](AssembledSession& s) { s.SetWorkMode(config::WorkMode::kAsk); },
       {{"default_model", "main"}, {"work_mode", "ask"}}, {"approval_mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder left by the "project value" row would otherwise change the row after it.
    fs::remove_all(project() / ".pelkaris");
    WriteUser(TwoModels());
    if (c.setup) c.setup(*this);
    auto& s = Assemble(c.opts);
    c.act(s);
    Json file = ReadUser();
    // Indexing inserts a null for a missing key, so a missing value fails the comparison instead
    // of throwing. The names in absent differ from those in want, so the insertion does not
    // disturb the next loop.
    for (const auto& [k, v] : c.want) EXPECT_EQ(file[k], v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(file.contains(k)) << k << " = " << file[k];
  }
}

TEST_F(Interactive, ManagementCommandsAndReloadFromTheChat) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  auto* env = s.Env();
  ASSERT_TRUE(env->manage && env->text_action);
  // The command changes the file only: the running session does not know "extra" until text_action
  // has run, and only then is it switched to.
  auto st = env->manage({"model", "create", "extra", "--endpoint", server_.URL("/v1"), "--model", "extra-id", "--user",
                         "--credential"},
                        project().string(), out_fd_, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(s.Live().Settings().Models.contains("extra"));
  auto r = env->text_action();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(s.Live().Settings().Models.contains("extra"));
  ASSERT_TRUE(env->switch_model("extra"));
  EXPECT_EQ(s.Live().Settings().Model, "extra-id");
}

TEST_F(Interactive, ResumedSessionKeepsItsModelWithoutChangingTheDefault) {
  WriteUser(TwoModels());
  // Two exchanges make the 4 messages that the notice below counts.
  std::string id = StoreSession(2, "fast");
  CliOptions opts;
  opts.ResumeID = id;
  auto& s = Assemble(opts);
  EXPECT_EQ(s.Live().DisplayName(), "fast");
  EXPECT_EQ(s.Live().Settings().Model, "fast-id");
  EXPECT_NE(Err().find("Resumed session " + id + " (4 messages)"), std::string::npos) << Err();
  // Switching to the session from inside leaves the file alone too.
  std::string other = StoreSession(1, "main");
  ASSERT_TRUE(s.ResumeSessionByID(other));
  ASSERT_TRUE(s.ResumeSessionByID(id));
  // A resume that saved its model as the default would leave "fast" here, the model of the session
  // resumed last.
  EXPECT_EQ(ReadUser()["default_model"], "main");
}

// ---------------------------------------------------------------------------
// Model switching and reload

TEST_F(Interactive, SwitchModelCases) {
  Json cfg = TwoModels();
  // Gives auto a pool to choose from, for the last case.
  cfg["auto"] = Json{{"pool", Json::array({"main", "fast"})}};
  WriteUser(cfg);
  auto& s = Assemble();
  // An unknown name changes nothing.
  auto before = s.Live().Client();
  EXPECT_FALSE(s.SwitchModel("nope"));
  EXPECT_EQ(s.Live().Client(), before);
  EXPECT_EQ(s.Live().DisplayName(), "main");
  EXPECT_EQ(s.Session()->Model, "main");
  // The canonical name is stored, and the client changes.
  ASSERT_TRUE(s.SwitchModel(" fast "));
  // The blanks around the name are gone: the name kept is the one in the config.
  EXPECT_EQ(s.Live().DisplayName(), "fast");
  EXPECT_EQ(s.Live().Settings().Model, "fast-id");
  EXPECT_NE(s.Live().Client(), before);
  // Auto, in any spelling, is stored as "auto".
  ASSERT_TRUE(s.SwitchModel(" AUTO "));
  EXPECT_EQ(s.Live().Settings().DefaultModel, "auto");
  EXPECT_EQ(s.Session()->Model, "auto");
  EXPECT_EQ(ReadUser()["default_model"], "auto");
}

TEST_F(Interactive, ReloadCases) {
  struct Case {
    const char* name;
    std::function<void(AssembledSession&)> before;  // in the session, before the edit
    std::function<void(Json&)> edit;                  // of the user file
    std::string notice;                               // "" for none; "*" for an error
    std::string model;                                // display name afterwards
  };
  // The outcome depends on the file's default and on whether the session's model still exists. A
  // changed default switches the session and a removed model falls back to the default. If that
  // cannot be resolved either, the reload fails and the session stays on its model.
  const Case cases[] = {
      {"credentials only", nullptr,
       [](Json& j) { j["credentials"] = Json{{"k", Json{{"type", "bearer"}, {"token", "t0ken-value"}}}}; }, "",
       "main"},
      {"default changed", nullptr, [](Json& j) { j["default_model"] = "fast"; }, "Model switched to fast.", "fast"},
      {"session's model removed",
       [](AssembledSession& s) { ASSERT_TRUE(s.SwitchModel("fast")); },
       [](Json& j) {
         j["models"].erase("fast");
         // SwitchModel has saved "fast" as the default, so this must change too, or the default
         // would name the entry just removed.
         j["default_model"] = "main";
       },
       "Model fast is no longer usable (", "main"},
      {"session's model removed, default unknown", nullptr,
       [](Json& j) {
         j["models"].erase("main");
         j["default_model"] = "ghost";
       },
       "*", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUser(TwoModels());
    auto& s = Assemble();
    if (c.before) c.before(s);
    // Read only now, because the step before may have saved to the file; editing an older copy
    // would undo that.
    Json j = ReadUser();
    c.edit(j);
    WriteUser(j);
    auto r = s.ReloadConfiguration();
    if (c.notice == "*") {
      ASSERT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      if (c.notice.empty())
        EXPECT_EQ(*r, "");
      else
        EXPECT_TRUE(r->starts_with(c.notice)) << *r;
    }
    // Checked after a failed reload as well: the last row still shows "main" although its entry
    // has left the file.
    EXPECT_EQ(s.Live().DisplayName(), c.model);
  }
}

TEST_F(Interactive, ReloadComparesTheFilesDefaultWithTheLastLoadedOne) {
  // The session runs on the resumed session's model; the file's default is
  // unchanged, so a reload keeps the session's model.
  WriteUser(TwoModels());
  std::string id = StoreSession(1, "fast");
  CliOptions opts;
  opts.ResumeID = id;
  auto& s = Assemble(opts);
  ASSERT_EQ(s.Live().DisplayName(), "fast");
  auto r = s.ReloadConfiguration();
  ASSERT_TRUE(r) << r.error().message();
  // The file's default, "main", differs from the model in use, "fast". Comparing those two would
  // look like a change and switch the model; the empty notice shows that nothing was taken as
  // changed.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(s.Live().DisplayName(), "fast");
}

// ---------------------------------------------------------------------------
// Routing

TEST_F(Interactive, RouteTurnLimitsWithoutAuto) {
  struct Case {
    const char* name;
    Json entry_extra;
    Json top;
    int64_t window;
    bool priced;
  };
  // The entry's own context_window wins over context_limit_tokens, so 200000 beats 50000 in the
  // third row, and 128000 applies when neither is set. Prices that are all zero count as no price,
  // while one value above zero is enough.
  const Case cases[] = {
      {"nothing set", Json::object(), Json::object(), 128000, false},
      {"configuration limit", Json::object(), Json{{"context_limit_tokens", 50000}}, 50000, false},
      {"entry window", Json{{"context_window", 200000}}, Json{{"context_limit_tokens", 50000}}, 200000, false},
      {"zero price", Json{{"price", Json{{"input", 0}, {"output", 0}, {"cached_input", 0}}}}, Json::object(), 128000,
       false},
      {"price", Json{{"price", Json{{"input", 1}, {"output", 0}}}}, Json::object(), 128000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = TwoModels();
    // Merges the extra keys into the entry, so its endpoint and model id stay.
    cfg["models"]["main"].update(c.entry_extra);
    cfg.update(c.top);
    WriteUser(cfg);
    auto& s = Assemble();
    // The request can be empty: without auto nothing is routed, so the configured model is used
    // and Status and Tier stay empty.
    auto d = s.Live().RouteTurn(agent::RouteRequest{});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Model, "main-id");
    EXPECT_EQ(d->ContextLimit, c.window);
    EXPECT_EQ(d->Pricing.has_value(), c.priced);
    EXPECT_EQ(d->Status, "");
    EXPECT_EQ(d->Tier, "");
  }
}

TEST_F(Interactive, RouteTurnInAutoSwitchesTheClientAndKeepsAuto) {
  struct Case {
    const char* name;
    bool show;
    std::vector<std::string> excluded;
    bool fails;
  };
  const Case cases[] = {
      {"routed with notice", true, {}, false},
      {"routed quietly", false, {}, false},
      {"everything excluded", true, {"main", "fast"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cfg = TwoModels();
    cfg["default_model"] = "auto";
    cfg["models"]["main"]["tier"] = "strong";
    cfg["models"]["fast"]["tier"] = "light";
    // Only this entry has a window, so the limit tells which model was picked: 32000 for "fast",
    // the default 128000 for "main".
    cfg["models"]["fast"]["context_window"] = 32000;
    cfg["auto"] = Json{{"pool", Json::array({"main", "fast"})}, {"show_routed", c.show}};
    WriteUser(cfg);
    auto& s = Assemble();
    EXPECT_EQ(s.Session()->Model, "auto");
    auto before = s.Live().Client();
    agent::RouteRequest in;
    in.Prompt = "fix typo";
    in.Excluded = c.excluded;
    auto d = s.Live().RouteTurn(in);
    // With both names excluded the pool is empty. The failed turn must leave the client and the
    // display name as they were.
    if (c.fails) {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().message().find("every model in the pool is unavailable"), std::string::npos);
      EXPECT_EQ(s.Live().Client(), before);
      EXPECT_EQ(s.Live().DisplayName(), "auto");
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_FALSE(d->Model.empty());
    EXPECT_EQ(d->Client, s.Live().Client());
    EXPECT_NE(s.Live().Client(), before);
    // ExcludeOnFailure carries the name of the routed model, so these checks hold whichever one
    // the router picks.
    EXPECT_EQ(s.Live().DisplayName(), std::string(session::kRoutedPrefix) + d->ExcludeOnFailure);
    EXPECT_EQ(d->Status.empty(), !c.show);
    if (c.show) {
      EXPECT_TRUE(d->Status.starts_with("Routed to " + d->ExcludeOnFailure + " (")) << d->Status;
    }
    EXPECT_EQ(d->ContextLimit, d->ExcludeOnFailure == "fast" ? 32000 : 128000);
    // The session and the default stay "auto"; the routed name is for display.
    EXPECT_EQ(s.Session()->Model, "auto");
    EXPECT_EQ(s.Live().Settings().DefaultModel, "auto");
    // A reload and a new session after a routed turn stay on "auto" too.
    auto reload = s.ReloadConfiguration();
    ASSERT_TRUE(reload) << reload.error().message();
    // No notice: the default is still "auto", even though a routed client is in use.
    EXPECT_EQ(*reload, "");
    ASSERT_TRUE(s.StartNewSession());
    EXPECT_EQ(s.Session()->Model, "auto");
  }
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(Interactive, SessionSwitching) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  std::string first = s.Session()->ID;
  // This item shows whether state was reset: it must survive the failed resume and be gone after
  // one that works.
  s.Env()->todos->Replace({tools::TodoItem{"1", "keep", "pending"}});
  // An unknown id changes nothing.
  EXPECT_FALSE(s.ResumeSessionByID("no-such-session"));
  EXPECT_EQ(s.Session()->ID, first);
  EXPECT_EQ(s.Env()->todos->Snapshot().size(), 1u);
  // A session stored with messages only is counted from them and back-filled.
  std::string id = StoreSession(3, "main", false);
  auto r = s.ResumeSessionByID(id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("6 messages"), std::string::npos) << *r;
  // StoreSession cleared History before saving, so these six entries were made from the six stored
  // messages.
  EXPECT_EQ(s.Session()->History.size(), 6u);
  EXPECT_TRUE(s.Env()->todos->Snapshot().empty());
  // Env keeps its own pointer to the session, which has to follow each switch, or its users would
  // go on with the old one.
  EXPECT_EQ(s.Env()->session, s.Session());
  // A session whose model is gone still resumes, on the current model.
  std::string orphan = StoreSession(1, "removed-model");
  ASSERT_TRUE(s.ResumeSessionByID(orphan));
  EXPECT_EQ(s.Live().DisplayName(), "main");
  // A new session keeps the current model.
  ASSERT_TRUE(s.SwitchModel("fast"));
  auto n = s.StartNewSession();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::string(session::kNewSessionText) + s.Session()->ID);
  EXPECT_EQ(s.Session()->Model, "fast");
}

TEST_F(Interactive, ResumeHintAndShutdown) {
  WriteUser(TwoModels());
  {
    auto& s = Assemble();
    EXPECT_EQ(s.ResumeHint(), "");
    // No message was added, so there is nothing to resume: the hint is empty and the shutdown
    // prints nothing.
    s.Shutdown();
    EXPECT_EQ(Out(), "");
  }
  auto& s = Assemble();
  s.Session()->AppendUser("hi");
  std::string id = s.Session()->ID;
  s.Shutdown();
  // Both sessions write to the same file, so the exact match also needs the first one to have
  // printed nothing.
  EXPECT_EQ(Out(), std::string(session::kResumeHintPrefix) + id + "\n");
  // Saved, and the marker points at it: "continue" reopens it.
  CliOptions opts;
  opts.ResumeID = "latest";
  auto& again = Assemble(opts);
  EXPECT_EQ(again.Session()->ID, id);
}

TEST_F(Interactive, ContinueWithoutSessionsFails) {
  WriteUser(TwoModels());
  auto boot = config::BootstrapIn(phome().string(), nullptr);
  ASSERT_TRUE(boot);
  auto cfg = config::LoadMergedConfig(boot->Paths, project().string(), config::ProjectTrust::kNotAsked);
  ASSERT_TRUE(cfg);
  CliOptions opts;
  opts.ResumeID = "latest";
  // Built by hand because Assemble would throw on the failure expected here.
  InteractiveDeps deps;
  deps.NewClient = [](const config::ResolvedModel& m) -> base::Result<std::shared_ptr<conversation::ChatClient>> {
    return std::shared_ptr<conversation::ChatClient>(providers::factory::NewChatClient(m));
  };
  deps.ErrFd = err_fd_;
  auto s = AssembleInteractive(opts, StartupState{boot->Paths, project().string(), *cfg, config::ProjectTrust::kTrusted}, deps);
  EXPECT_FALSE(s);
}

TEST_F(Interactive, FailedStartLeavesNoSessionBehind) {
  std::string kept = StoreSession(1, "main");
  conversation::SessionStore store;
  store.Dir = SessionsDir();
  // Gives the failing start a known state to leave alone: one stored session, and a marker that
  // points at it.
  ASSERT_TRUE(store.RememberLast(kept));
  Json cfg = TwoModels();
  // The server entry names a credential that is not in the config, which makes the assembly fail.
  cfg["mcpServers"] = Json{{"srv", Json{{"command", "true"}, {"credential", "missing"}}}};
  WriteUser(cfg);
  EXPECT_THROW(Assemble(), std::runtime_error);
  size_t files = 0;
  // The comparison adds 0 or 1, so other files in the folder are not counted.
  for (const auto& e : fs::directory_iterator(SessionsDir())) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 1u);
  auto last = store.ResolveID("latest");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, kept);
  EXPECT_EQ(Out(), "");
}

TEST_F(Interactive, UnresolvedModelWarnsAndSendsNothing) {
  WriteUser(Json{{"default_model", "ghost"}, {"models", Json::object()}});
  auto& s = Assemble();
  EXPECT_NE(Err().find("pelkaris: warning: model \"ghost\""), std::string::npos) << Err();
  EXPECT_EQ(s.Live().Settings().Model, "gpt-4.1");
  // OneLine only returns a function; the request would go out when that is called. Here the call
  // fails before anything is sent, so the server's count stays at zero.
  auto run = s.Live().OneLine("hello");
  auto r = run(base::Context());
  EXPECT_FALSE(r);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ---------------------------------------------------------------------------
// Compaction and hooks


TEST(PeerHubName, TitleOrPrefixedIdCut) {
  conversation::Session s;
  s.ID = "20260101-120000-abcdefabcdef";
  // The cut to 24 characters covers prefix and id together. The id in the expected value is
  // already shortened to 22, which with the prefix still reaches the cut. A title is used whole,
  // even when it is longer than 24.
  EXPECT_EQ(PeerHubName(s), (std::string(kPeerNamePrefix) + "20260101-120000-abcdef").substr(0, 24));
  EXPECT_EQ(PeerHubName(s).size(), 24u);
  s.Title = "a long title that is kept whole as it is";
  EXPECT_EQ(PeerHubName(s), s.Title);
}

TEST_F(Interactive, HooksAndCompaction) {
  fs::path log = dir_.path() / "hooks.log";
  // Each hook appends its stdin to the log and then a line break, so the log holds one JSON event
  // per line. The single quotes keep the path in one piece for the shell.
  std::string script = "cat >> '" + log.string() + "'; echo >> '" + log.string() + "'";
  auto hook = [&](std::string extra = "") {
    return Json::array({Json{{"matcher", ""}, {"hooks", Json::array({Json{{"type", "command"}, {"command", script + extra}}})}}});
  };
  Json cfg = TwoModels();
  // The extra command runs after the logging. What it prints on stdout becomes the hook context
  // checked below.
  cfg["hooks"] = Json{{"SessionStart", hook("; echo 'remember the build flags'")},
                      {"PreCompact", hook()},
                      {"SessionEnd", hook()}};
  WriteUser(cfg);
  std::string stored = StoreSession(3, "main");  // 6 messages: too few to compact
  auto& s = Assemble();
  std::string first = s.Session()->ID;
  EXPECT_EQ(s.HookContext(), "remember the build flags");

  ASSERT_TRUE(s.ResumeSessionByID(stored));
  // The hook runs before the size is judged: this compaction is refused but still logs a
  // PreCompact event, the first of the two "manual" ones.
  auto small = s.CompactNow();
  EXPECT_FALSE(small);

  // Eight exchanges make 16 messages, enough to compact; the stored session must end up with
  // fewer.
  std::string big = StoreSession(8, "main");
  ASSERT_TRUE(s.ResumeSessionByID(big));
  // The summary is longer than the 1200 characters the notice shows. Finding 1201 in a row would
  // mean that it was cut too late.
  server_.Push(ModelReply::Text(std::string(1300, 's')));
  auto r = s.CompactNow();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find(std::string(1200, 's') + "…"), std::string::npos);
  EXPECT_EQ(r->find(std::string(1201, 's')), std::string::npos);
  // Saved compacted.
  conversation::SessionStore store;
  store.Dir = SessionsDir();
  auto back = store.ResolveID(big);
  ASSERT_TRUE(back);
  EXPECT_LT(back->Messages.size(), 16u);
  s.Shutdown();

  std::vector<Json> events;
  for (auto& line : base::Split(ReadAll(log), "\n"))
    if (!base::TrimSpace(line).empty()) events.push_back(Json::parse(line));
  // One start, two compactions and one end. The two resumes in between add no event of their own.
  ASSERT_EQ(events.size(), 4u) << ReadAll(log);
  EXPECT_EQ(events[0]["source"], "startup");
  EXPECT_EQ(events[1]["trigger"], "manual");
  EXPECT_EQ(events[2]["trigger"], "manual");
  // The end hooks name the session of the start, not the one switched to.
  EXPECT_EQ(events[3]["reason"], "exit");
  EXPECT_EQ(events[3]["session_id"], first);
}

TEST_F(Interactive, SessionStartContextAndWorkModeReachTheRequests) {
  Json cfg = TwoModels();
  cfg["hooks"] = Json{{"SessionStart", Json::array({Json{
                                           {"matcher", ""},
                                           {"hooks", Json::array({Json{{"type", "command"},
                                                                       {"command", "echo 'the deploy key is in vault'"}}})}}})}};
  WriteUser(cfg);
  auto& s = Assemble();
  auto rt = s.BuildAgentRuntime();
  s.SetWorkMode(config::WorkMode::kPlan);
  server_.Push(ModelReply::Text("fine"));
  conversation::Message hi;
  hi.Role = "user";
  hi.Content = "hi";
  auto st = rt->RunUserTurn(base::Context(), hi, [](agent::AgentEvent) {});
  ASSERT_TRUE(st) << st.error().message();
  // Dumping the content lets a plain string and a list of parts be searched in the same way, but
  // the text then carries JSON escapes.
  std::string system = server_.Request(0).json["messages"][0]["content"].dump();
  EXPECT_NE(system.find("the deploy key is in vault"), std::string::npos);
  EXPECT_EQ(server_.Request(0).json["model"], "main-id");
  EXPECT_EQ(rt->Wiring().Mode, config::WorkMode::kPlan);
  // The plan-mode text, set after the runtime was built, is in the prompt.
  std::string plan = base::Json(conversation::ModePrompt("plan").substr(0, 60)).dump();
  // The plan text went through dump too, so its escapes match those in system; taking off the
  // first and last character removes the quotes that dump adds.
  EXPECT_NE(system.find(plan.substr(1, plan.size() - 2)), std::string::npos);
}

// ---------------------------------------------------------------------------
// One-shot requests and the judge

TEST_F(Interactive, OneShotRequests) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  // Line breaks, tabs and runs of blanks must come back as single blanks, with none at either end.
  server_.Push(ModelReply::Text("  one\n\n  two\tthree \n"));
  auto line = s.Live().OneLine("sum up")(base::Context());
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "one two three");
  auto req = server_.Request(0);
  ASSERT_EQ(req.json["messages"].size(), 2u);
  EXPECT_EQ(req.json["messages"][0]["role"], "system");
  EXPECT_EQ(req.json["messages"][1]["content"], "sum up");
  EXPECT_FALSE(req.json.contains("tools"));

  // Built before a switch, run after it: still the earlier model.
  auto two = s.Live().AboutSession("the transcript", "the question");
  ASSERT_TRUE(s.SwitchModel("fast"));
  server_.Push(ModelReply::Text("  answer  "));
  // The request goes out only here, after the switch, yet it has to use the model that was current
  // when AboutSession was called.
  auto a = two(base::Context());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "answer");
  auto req2 = server_.Request(1);
  EXPECT_EQ(req2.json["model"], "main-id");
  std::string user = req2.json["messages"][1]["content"];
  EXPECT_LT(user.find("the transcript"), user.find("the question"));
}

TEST_F(Interactive, JudgeVerdicts) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  auto client = s.Live().Client();
  agent::ReviewerRequest rq;
  rq.Tool = "shell";
  rq.RecentRequests = "- build it";
  // 5999 bytes of ASCII then a two-byte character across the 6000 limit.
  rq.Arguments = std::string(5999, 'x') + "é" + "tail";
  struct Case {
    ModelReply reply;
    bool ok;
    bool allow;
  };
  // The verdict is a JSON object that may have text around it, as in the first row. A reply
  // without one, an object without "allow" and a server error all give no verdict, so none of them
  // can pass for a yes.
  const Case cases[] = {
      {ModelReply::Text("Sure: {\"allow\": true, \"reason\": \"fits\"} done"), true, true},
      {ModelReply::Text("{\"allow\": false, \"reason\": \"deletes files\"}"), true, false},
      {ModelReply::Text("looks fine to me"), false, false},
      {ModelReply::Text("{\"reason\": \"no verdict\"}"), false, false},
      {ModelReply::HttpError(500, "{\"error\":{\"message\":\"down\"}}"), false, false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    server_.Push(c.reply);
    auto v = session::JudgeToolCall(base::Context(), *client, "main-id", project().string(), rq);
    EXPECT_EQ(v.has_value(), c.ok) << n;
    if (v) {
      EXPECT_EQ(v->Allow, c.allow) << n;
    }
    ++n;
  }
  // All rows send the same rq, so the first request is enough to check the text.
  std::string user = server_.Request(0).json["messages"][1]["content"];
  // A plain cut at 6000 bytes would keep half of the two-byte character and send broken UTF-8. The
  // text has to stop at 5999, before the whole character.
  EXPECT_NE(user.find(std::string(5999, 'x') + "…"), std::string::npos);
  EXPECT_EQ(user.find("é"), std::string::npos);
  EXPECT_LT(user.find(project().string()), user.find("- build it"));
}

TEST_F(Interactive, ConfiguredMcpServerStartsOnFirstUse) {
  fs::path entry = fs::path(PELKARIS_NPM_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(entry)) {
    // Missing packages fail the test under CI and only skip it elsewhere, so a CI run cannot pass
    // without them.
    if (!base::Getenv("CI").empty()) ADD_FAILURE() << "npm servers missing";
    GTEST_SKIP() << "npm servers not installed";
  }
  Json cfg = TwoModels();
  cfg["mcpServers"] = Json{{"everything", Json{{"command", "node"}, {"args", Json::array({entry.string(), "stdio"})}}}};
  WriteUser(cfg);
  auto& s = Assemble();
  // Nothing runs until a tool asks.
  EXPECT_NE(s.Mcp()->Status().find("not connected"), std::string::npos) << s.Mcp()->Status();
  // Asking for the tools is what starts the configured server.
  auto tools = s.Env()->mcp->ListTools(base::Context(), "everything");
  ASSERT_TRUE(tools) << tools.error().message();
  bool echo = false;
  for (const auto& t : *tools) echo = echo || t.Name == "echo";
  EXPECT_TRUE(echo);
  // The model reaches them through the mcp tool of the session's set.
  EXPECT_NE(s.ToolCatalogText().find("mcp"), std::string::npos);
  s.Shutdown();
}

// ---------------------------------------------------------------------------
// Runtimes, notices, subtasks

TEST_F(Interactive, RuntimeFactoryAndNotices) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  EXPECT_TRUE(s.DrainNotices().empty());
  s.PushNotice("a", "one");
  s.PushNotice("b", "two");
  auto got = s.DrainNotices();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Text, "two");
  // A notice is handed out once, so a second drain finds nothing.
  EXPECT_TRUE(s.DrainNotices().empty());

  auto first = s.BuildAgentRuntime();
  // Changes the config that the session shares; the next BuildAgentRuntime carries the mode into
  // the permissions, and CurrentRuntime then returns the newer runtime.
  s.Env()->config->ApprovalMode = config::ApprovalMode::kYolo;
  auto second = s.BuildAgentRuntime();
  EXPECT_NE(first, second);
  EXPECT_EQ(s.CurrentRuntime(), second);
  EXPECT_EQ(s.Env()->permissions->CurrentMode(), config::ApprovalMode::kYolo);
  EXPECT_EQ(second->Wiring().Model, "main-id");
  EXPECT_TRUE(second->Wiring().Tools->Get("task"));
  EXPECT_TRUE(second->Wiring().Links);
  EXPECT_EQ(s.CurrentDepth(), 0);
  // The runtime's own notice drain hands queued notices to the turn.
  s.PushNotice("Task done", "report");
  // Takes from the queue that PushNotice fills. The count is 1 because the two earlier notices
  // were drained above.
  auto drained = second->Wiring().InboxDrain(base::Context());
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), 1u);
  EXPECT_NE((*drained)[0].Content.find("report"), std::string::npos);
}

TEST_F(Interactive, StartSubtaskFromUI) {
  WriteUser(TwoModels());
  auto& s = Assemble();
  s.Session()->AppendUser("earlier");
  // Pushed before the start, because the subtask may send its request at once.
  server_.Push(ModelReply::Text("subtask report"));
  auto task = s.StartSubtaskFromUI("look into the logs");
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_FALSE(task->ID.empty());
  // The start may return before the request is sent, so the test waits for it, at most 20 seconds.
  EXPECT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  // Saved right after the start.
  conversation::SessionStore store;
  store.Dir = SessionsDir();
  EXPECT_TRUE(store.ResolveID(s.Session()->ID));
  // A prompt of blanks counts as empty and is refused.
  EXPECT_FALSE(s.StartSubtaskFromUI("   "));
}

}  // namespace
}  // namespace pelkaris::cli
