// The registry and the `service` sub-command over scripted services.
#include <gtest/gtest.h>

#include <mutex>

#include "integrations/service.h"

namespace pelkaris::integrations {
namespace {

// A service whose answers the test sets; it records the operations called.
class ScriptedService : public Service {
 public:
  // Starts as "stopped" under its own name, so a test that sets nothing gets a service that still
  // has to be started: EnsureAutostart asks for its status and then calls Ensure. Tests change the
  // public fields before the service is used.
  explicit ScriptedService(std::string name, bool autostart = true) : name_(std::move(name)), autostart_(autostart) {
    status.Name = name_;
    status.State = "stopped";
  }
  bool Autostart() const override { return autostart_; }
  std::string Description() const override { return "scripted"; }
  base::Status Down(const base::Context&) override { return Note("down", down_err); }
  std::string Endpoint() const override { return "http://127.0.0.1:1"; }
  base::Status Ensure(const base::Context&) override { return Note("ensure", ensure_err); }
  // The line count goes into the record, so a test can see which default the command chose:
  // `searxng logs` without a number leaves "logs 100;".
  base::Result<std::string> Logs(const base::Context&, int lines) override {
    calls += "logs " + std::to_string(lines) + ";";
    return std::string("log text");
  }
  std::string Name() const override { return name_; }
  // The call is recorded before the error is returned, so a failed status still shows in calls.
  // When status_err is set it wins over the status field.
  base::Result<ServiceStatus> Status(const base::Context&) override {
    calls += "status;";
    if (status_err) return base::Fail(*status_err);
    return status;
  }
  // Has no error text to set. The `up` row of the argument table expects "ensure;", so a command
  // that came here instead would leave "up;" and fail the row.
  base::Status Up(const base::Context&) override { return Note("up", std::nullopt); }

  ServiceStatus status;
  // An unset text means success; a set one becomes the message of the returned error.
  std::optional<std::string> status_err, ensure_err, down_err;
  std::string calls;

 private:
  // Appends the operation first and fails afterwards, so calls lists attempts in their order,
  // failed ones included. A failing status followed by a good start gives "status;ensure;".
  base::Status Note(const std::string& op, const std::optional<std::string>& err) {
    calls += op + ";";
    if (err) return base::Fail(*err);
    return {};
  }
  std::string name_;
  bool autostart_;
};

// Builds a status in one expression for the tables below. What is left out means not reachable,
// with no endpoint and no detail.
ServiceStatus St(std::string name, std::string state, bool reachable = false, std::string endpoint = {},
                 std::string detail = {}) {
  ServiceStatus s;
  s.Name = std::move(name);
  s.State = std::move(state);
  s.Reachable = reachable;
  s.Endpoint = std::move(endpoint);
  s.Detail = std::move(detail);
  return s;
}

struct Run {
  base::Status st;
  std::string out;
};

// The callback appends, so output written in several pieces is compared as one text. It refers to
// the local r and is therefore valid for the duration of the call.
Run RunCmd(const ServiceRegistry& reg, const std::vector<std::string>& args) {
  Run r;
  r.st = RunServiceCommand(base::Context(), reg, args, [&](std::string_view t) { r.out += t; });
  return r;
}

// Names are matched without regard to case: "ZETA" takes the place of "Zeta" at index 0, so three
// registrations leave two entries. List keeps the order of registration, while Names gives
// lower-case names in sorted order.
TEST(ServiceRegistry, KeepsFirstPlaceForSameNameAndSortsNames) {
  ServiceRegistry reg;
  auto first = std::make_shared<ScriptedService>("Zeta");
  auto other = std::make_shared<ScriptedService>("alpha");
  auto again = std::make_shared<ScriptedService>("ZETA");
  reg.Register(first);
  reg.Register(other);
  reg.Register(again);
  auto list = reg.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], again) << "the later service replaces the first in its place";
  EXPECT_EQ(list[1], other);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(reg.Get("zEtA"), again);
  EXPECT_EQ(reg.Get("nope"), nullptr);
}

// Results come in the order of registration, so indexes 0 to 3 are the services a to d, and e,
// which has autostart off, adds none. The recorded calls show how far the registry went with a
// service.
TEST(ServiceRegistry, EnsureAutostartSkipsUnavailableAndRunningAndReportsFailures) {
  ServiceRegistry reg;
  auto unavailable = std::make_shared<ScriptedService>("a");
  unavailable->status = St("a", "unavailable", false, "", "no docker");
  auto running = std::make_shared<ScriptedService>("b");
  running->status = St("b", "running", true);
  auto failing = std::make_shared<ScriptedService>("c");
  failing->ensure_err = "pull failed";
  auto broken_status = std::make_shared<ScriptedService>("d");
  broken_status->status_err = "status broke";
  auto manual = std::make_shared<ScriptedService>("e", /*autostart=*/false);
  // The list copies pointers, not services, so the calls checked below are those of the registered
  // objects.
  for (auto s : {unavailable, running, failing, broken_status, manual}) reg.Register(s);

  auto results = reg.EnsureAutostart(base::Context());
  // This has to be an ASSERT: the lines below index up to results[3].
  ASSERT_EQ(results.size(), 4u) << "services without autostart get no result";
  EXPECT_TRUE(results[0].Skipped);
  EXPECT_EQ(results[0].Detail, "no docker");
  // No "ensure;" here means that the unavailable service was skipped on its status alone, without
  // trying a start.
  EXPECT_EQ(unavailable->calls, "status;");
  EXPECT_TRUE(results[1].Skipped);
  EXPECT_EQ(running->calls, "status;");
  EXPECT_FALSE(results[2].Skipped);
  ASSERT_TRUE(results[2].Err);
  EXPECT_EQ(results[2].Detail, "pull failed");
  EXPECT_FALSE(results[3].Err) << "a failed status still leads to a start";
  EXPECT_EQ(broken_status->calls, "status;ensure;");
  EXPECT_EQ(manual->calls, "");
}

TEST(ServiceCommand, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // Compared as a whole, not searched, so one additional call, such as a status query before a
    // stop, fails the row.
    std::string calls;        // of the service "searxng"
    std::string out_has;      // part of the output ("" = no output)
    std::string err_has = {};  // part of the error
  };
  // Name and action are accepted in either order and in any letter case, and words share actions:
  // "LS" lists like no argument at all, "Stop" acts as down, and "up" and "ensure" both reach
  // Ensure. An unknown word is quoted back in lower case, "Frobnicate" as "frobnicate". The
  // failing rows and --help leave calls empty, so they do not touch the service.
  const Case cases[] = {
      {{}, true, "status;", "searxng"},
      {{"LS"}, true, "status;", "searxng"},
      {{"status"}, true, "status;", "searxng"},
      {{"searxng"}, true, "status;", "searxng"},
      {{"SearXNG", "Logs"}, true, "logs 100;", "log text"},
      {{"logs", "SEARXNG"}, true, "logs 100;", "log text"},
      {{"searxng", "down"}, true, "down;", "stopped"},
      {{"Stop", "searxng"}, true, "down;", "stopped"},
      {{"up", "searxng"}, true, "ensure;", "ready at http://127.0.0.1:1"},
      {{"ensure", "searxng"}, true, "ensure;", "ready"},
      {{"up"}, false, "", "", "name"},
      {{"logs", "nosuch"}, false, "", "", "nosuch"},
      {{"Frobnicate"}, false, "", "", "\"frobnicate\""},
      {{"--help"}, true, "", "Usage: pelkaris service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new registry and service for each row keeps the calls of one row out of the next.
    ServiceRegistry reg;
    auto svc = std::make_shared<ScriptedService>("searxng");
    reg.Register(svc);
    auto r = RunCmd(reg, c.args);
    EXPECT_EQ(bool(r.st), c.ok);
    EXPECT_EQ(svc->calls, c.calls);
    // Empty needs its own branch, because find("") succeeds on whatever text was printed and would
    // prove nothing.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (!c.ok) {
      EXPECT_NE(r.st.error().message().find(c.err_has), std::string::npos) << r.st.error().message();
    }
  }
}

// The usage text travels in the error message here, whereas --help prints it as output and
// succeeds. The registry is empty, so the text does not depend on a registered service.
TEST(ServiceCommand, UnknownSubCommandCarriesHelp) {
  ServiceRegistry reg;
  auto r = RunCmd(reg, {"bogus"});
  ASSERT_FALSE(r.st);
  EXPECT_NE(r.st.error().message().find("Usage: pelkaris service"), std::string::npos);
}

// A list is a survey: a service whose status fails becomes an "unknown" line with the error below
// it, and the command still succeeds. Asking for that one service by name passes the error on.
TEST(ServiceCommand, ListShowsStatusFailureAsUnknownAndEmptyRegistryHasItsText) {
  ServiceRegistry empty;
  auto r0 = RunCmd(empty, {"list"});
  ASSERT_TRUE(r0.st);
  EXPECT_EQ(r0.out, "No sidecar services are registered.\n");

  ServiceRegistry reg;
  auto svc = std::make_shared<ScriptedService>("searxng");
  svc->status_err = "engine exploded";
  reg.Register(svc);
  auto r = RunCmd(reg, {"list"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "searxng    unknown\n  engine exploded\n");
  auto one = RunCmd(reg, {"status", "searxng"});
  EXPECT_FALSE(one.st) << "a named status returns the service's error";
}

// The start of b fails after a has started, and both lines are still printed. The output alone
// therefore does not tell success from failure; the returned status does.
TEST(ServiceCommand, EnsureWithoutNameFailsWhenAStartFailed) {
  ServiceRegistry reg;
  auto good = std::make_shared<ScriptedService>("a");
  auto bad = std::make_shared<ScriptedService>("b");
  bad->ensure_err = "boom";
  reg.Register(good);
  reg.Register(bad);
  auto r = RunCmd(reg, {"ensure"});
  EXPECT_FALSE(r.st) << "a failed start must end the command non-zero";
  EXPECT_EQ(r.out, "a: started\nb: failed: boom\n");

  ServiceRegistry fine;
  fine.Register(std::make_shared<ScriptedService>("a"));
  EXPECT_TRUE(RunCmd(fine, {"ensure"}).st);
}

TEST(FormatServiceStatus, MarksReachableAndAddsEndpointAndDetail) {
  std::vector<ServiceStatus> st = {
      St("searxng", "running", true, "http://127.0.0.1:8888", "ok"),
      St("other", "stopped"),
  };
  // States line up after 11 characters: "searxng" is followed by four spaces and "other" by six. A
  // detail takes a line of its own, indented by two, and the text has no line break at its end.
  EXPECT_EQ(FormatServiceStatus(st),
            "searxng    running ✓  http://127.0.0.1:8888\n  ok\nother      stopped");
}

// Shared between the test and the autostart task, so adding and reading take the same mutex, and
// Lines returns a copy made under it.
class RecordingLog : public AutostartLog {
 public:
  void Info(const std::string& l) override { Add("INFO " + l); }
  void Error(const std::string& l) override { Add("ERROR " + l); }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  void Add(std::string l) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SidecarAutostart, LogsOneLinePerResult) {
  auto reg = std::make_shared<ServiceRegistry>();
  auto skipped = std::make_shared<ScriptedService>("a");
  skipped->status = St("a", "unavailable", false, "", "Docker not found");
  auto failing = std::make_shared<ScriptedService>("b");
  failing->ensure_err = "pull failed";
  reg->Register(skipped);
  reg->Register(failing);
  reg->Register(std::make_shared<ScriptedService>("c"));
  auto log = std::make_shared<RecordingLog>();
  SidecarAutostart task;
  task.Start(reg, log);
  // The task must be finished before the log is read; an earlier look could miss lines of services
  // not yet handled.
  task.Wait();
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"INFO sidecar a: autostart skipped: Docker not found",
                                                    "ERROR sidecar b: autostart failed: pull failed",
                                                    "INFO sidecar c: started"}));
}

// A service whose start blocks until its context ends (a stalled pull).
class StalledService : public ScriptedService {
 public:
  StalledService() : ScriptedService("slow") {}
  // Five minutes is the ceiling, not the expected time: the sleep ends when the context is
  // cancelled, and the context's error becomes the failure that gets logged.
  base::Status Ensure(const base::Context& ctx) override {
    ctx.SleepFor(std::chrono::minutes(5));
    return base::Fail(ctx.Err());
  }
};

// One line is expected, not none: the cancelled start is itself reported as failed. The lines are
// read after Stop and after the task's destructor, so a later addition by either would change the
// count.
TEST(SidecarAutostart, StopCancelsTheTaskAndNothingIsLoggedAfterwards) {
  auto reg = std::make_shared<ServiceRegistry>();
  reg->Register(std::make_shared<StalledService>());
  auto log = std::make_shared<RecordingLog>();
  {
    SidecarAutostart task;
    task.Start(reg, log);
    task.Stop();
  }
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR sidecar slow: autostart failed"), std::string::npos) << lines[0];
}

// The comparison ignores case, as "SearXNG" and "Brave" show, and "auto" counts as wanting the
// sidecar.
TEST(AutostartWanted, HostedBackEndsDoNotStartTheSidecar) {
  for (auto b : {"", "auto", "searxng", "SearXNG"}) EXPECT_TRUE(AutostartWanted(b)) << b;
  for (auto b : {"brave", "Brave", "duckduckgo", "firecrawl"}) EXPECT_FALSE(AutostartWanted(b)) << b;
}

}  // namespace
}  // namespace pelkaris::integrations
