// The search sidecar and the compose runner against a fake docker program
// (a real child process) and a SearXNG-like JSON endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/paths.h"
#include "config/home_paths.h"
#include "integrations/compose.h"
#include "integrations/searxng.h"
#include "integrations/service_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

using testing::FakeDocker;
using testing::LocalServer;
using testing::TempDir;

// A well-formed JSON answer, which is what makes the service count as reachable. The status table
// replaces it with HTML to show that a 200 alone is not enough.
const char kSearchReply[] = R"({"query":"pelkaris","number_of_results":1,"results":[{"title":"t","url":"https://e"}]})";

// A search endpoint: status and body as set before Start.
struct SearchFixture {
  LocalServer srv;
  int status = 200;
  std::string body = kSearchReply;
  // The route is added before the listening thread starts. The handler keeps a pointer to this
  // object and reads status and body at the time of the request, so the fixture must stay in place
  // while the server runs.
  std::string Start() {
    srv.server().Get("/search", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    return srv.Start();
  }
};

// The limit counts bytes of the text that is kept, and the ellipsis comes on top: "abcdef" with
// limit 3 becomes "abc…". A line break turns into a space.
TEST(ShortenOutput, OneLineCutOnACharacterBoundary) {
  EXPECT_EQ(ShortenOutput("a\nb", 10), "a b");
  EXPECT_EQ(ShortenOutput("abcdef", 3), "abc…");
  // "é" is two bytes; a cut at 2 bytes of "aé" must not split it.
  EXPECT_EQ(ShortenOutput("aéb", 2), "a…");
}

// PATH names an empty folder, so the lookup cannot find a docker program even on a machine that
// has one. Compose then returns the reason from Detect as its error instead of trying to run
// something.
TEST(ComposeRunner, DockerMissingFromPathStartsNothing) {
  TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  ComposeRunner runner;
  auto d = runner.Detect();
  EXPECT_FALSE(d.available);
  EXPECT_EQ(d.docker_path, "");
  EXPECT_NE(d.reason.find("not found"), std::string::npos) << d.reason;
  auto r = runner.Compose(base::Context(), empty.path().string(), {"ps"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d.reason);
}

TEST(ComposeRunner, InfoFailureReasonIsOneShortLine) {
  FakeDocker docker;
  std::string long_text;
  // Thirty lines of 43 or 44 bytes make 1310 bytes, far more than the 200 kept, so both the
  // joining of lines and the cut are exercised.
  for (int i = 0; i < 30; ++i) long_text += "Cannot connect to the Docker daemon line " + std::to_string(i) + "\n";
  docker.Set("info_fail", long_text);
  ComposeRunner runner(docker.path());
  auto d = runner.Detect();
  EXPECT_FALSE(d.available);
  EXPECT_EQ(d.docker_path, docker.path());
  EXPECT_EQ(d.reason.find('\n'), std::string::npos);
  EXPECT_TRUE(d.reason.ends_with("…")) << d.reason;
  // The prefix has 22 bytes and the ellipsis 3 in UTF-8, so the reason may have at most 200 + 22 +
  // 3 = 225 bytes. It is an upper bound because a cut may fall a little earlier at a character
  // boundary.
  EXPECT_LE(d.reason.size(), 200 + std::string("Docker is not usable: ").size() + std::string("…").size());
  // Once decided, the answer holds for the run.
  std::filesystem::remove(docker.folder() + "/info_fail");
  EXPECT_FALSE(runner.Detect().available);
  // A new runner on the same program finds Docker usable, so the kept answer belongs to the runner
  // object and not to the process.
  EXPECT_TRUE(ComposeRunner(docker.path()).Detect().available);
}

TEST(ComposeRunner, InfoThatHangsIsCutByItsOwnBound) {
  FakeDocker docker;
  docker.Set("info_hang", "");
  // The fake sleeps for 30 seconds and the bound is 300 ms, so the answer has to come from the
  // bound. The script uses exec, which makes the sleep take over the shell's process: ending that
  // one process ends the sleep too.
  ComposeRunner runner(docker.path(), std::chrono::milliseconds(300));
  auto d = runner.Check();
  EXPECT_FALSE(d.available);
  EXPECT_NE(d.reason.find("no answer within 300 ms"), std::string::npos) << d.reason;
}

TEST(ComposeRunner, RealDockerClientWithoutEngineIsUnavailable) {
  if (!platform::LookPath("docker")) GTEST_SKIP() << "no docker client on this machine";
  // Points the client at a socket that does not exist, so the result is the same whether or not an
  // engine runs on this machine.
  testing::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent");
  ComposeRunner runner;
  auto d = runner.Check();
  EXPECT_FALSE(d.available);
  EXPECT_NE(d.reason.find("Docker is not usable"), std::string::npos) << d.reason;
}

TEST(ComposeRunner, OutputAndErrorTextsOfComposeCommands) {
  FakeDocker docker;
  TempDir project;
  ComposeRunner runner(docker.path());
  // A successful command that wrote only to stderr returns that text.
  auto up = runner.Compose(base::Context(), project.path().string(), {"-p", "x", "up", "-d"});
  ASSERT_TRUE(up) << up.error().message();
  // The line break that echo adds is gone, while the two spaces inside the text stay: the output
  // is trimmed at its ends, not reformatted.
  EXPECT_EQ(*up, "Container pelkaris-searxng  Started");
  // The script looks for this file on each call, so the same runner can meet a success first and a
  // failure next.
  docker.Set("up_fail", "pull access denied\n");
  auto bad = runner.Compose(base::Context(), project.path().string(), {"-p", "x", "up", "-d"});
  ASSERT_FALSE(bad);
  // The message is the command as typed, a colon and the trimmed stderr text, so a reader sees
  // which call failed without other logs.
  EXPECT_EQ(bad.error().message(), "docker compose -p x up -d: pull access denied");
  EXPECT_NE(docker.Calls().find(project.path().string() + "|compose -p x up -d"), std::string::npos)
      << "compose runs in the project folder";
}

TEST(SearxngFiles, WrittenOnceWithALoopbackPortAPinnedImageAndAFreshSecret) {
  TempDir home;
  // The project folder does not exist yet and no runner is passed: WriteFiles has to create the
  // folder and must work without Docker.
  SearxngService svc((home.path() / "services/searxng").string(), "", nullptr);
  ASSERT_TRUE(svc.WriteFiles());
  std::string compose = home.Read("services/searxng/compose.yaml");
  EXPECT_NE(compose.find("- \"127.0.0.1:8888:8080\""), std::string::npos);
  EXPECT_EQ(compose.find("latest"), std::string::npos);
  EXPECT_NE(compose.find("image: docker.io/searxng/searxng:"), std::string::npos);
  std::string settings = home.Read("services/searxng/settings.yml");
  std::string secret;
  // Asks for exactly 64 hex digits, the text form of 32 bytes, and captures them for the
  // comparison with the second secret below.
  ASSERT_TRUE(RE2::PartialMatch(settings, R"re(secret_key: "([0-9a-f]{64})")re", &secret)) << settings;
  EXPECT_EQ(settings.find("pelkaris-replace-this-secret"), std::string::npos);
  EXPECT_EQ(testing::ModeOf(home.path() / "services/searxng/compose.yaml"), 0644u);

  // The user's edits survive; a deleted file comes back with a new secret.
  home.Write("services/searxng/compose.yaml", "# mine\n");
  std::filesystem::remove(home.path() / "services/searxng/settings.yml");
  // The decision is made per file: compose.yaml exists and is left alone, settings.yml is missing
  // and is written again.
  ASSERT_TRUE(svc.WriteFiles());
  EXPECT_EQ(home.Read("services/searxng/compose.yaml"), "# mine\n");
  std::string again;
  ASSERT_TRUE(RE2::PartialMatch(home.Read("services/searxng/settings.yml"), R"re(secret_key: "([0-9a-f]{64})")re", &again));
  EXPECT_NE(again, secret);

  SearxngService nowhere("", "", nullptr);
  EXPECT_FALSE(nowhere.WriteFiles());
}

TEST(SearxngFiles, ValidForDockerCompose) {
  auto dc = platform::LookPath("docker-compose");
  if (!dc) GTEST_SKIP() << "docker-compose (the offline validator) is not installed";
  TempDir home;
  SearxngService svc(home.path().string(), "", nullptr);
  ASSERT_TRUE(svc.WriteFiles());
  platform::ProcessSpec spec;
  // `config -q` parses and checks the file without printing it, and needs no engine. That catches
  // mistakes that the text searches of the test above would let through.
  spec.argv = {*dc, "-f", (home.path() / "compose.yaml").string(), "config", "-q"};
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

TEST(SearxngService, EndpointDropsTrailingSlashesOnly) {
  EXPECT_EQ(SearxngService("d", "", nullptr).Endpoint(), "http://127.0.0.1:8888");
  // All three slashes at the end go and the path /x stays, so a path such as /search can be
  // appended without a double slash.
  EXPECT_EQ(SearxngService("d", "http://10.0.0.2:9000/x///", nullptr).Endpoint(), "http://10.0.0.2:9000/x");
}

TEST(ComposeReportsRunning, RecordedOutputs) {
  struct Case {
    const char* text;
    bool running;
  };
  // The output may be one object, one object per line or an array, and one running entry is
  // enough. State ignores case, and a Status that starts with "Up" counts even beside the state
  // "exited". Text that cannot be parsed means not running rather than an error. The third row
  // needs the j delimiter because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  const Case cases[] = {
      {R"({"Name":"pelkaris-searxng","State":"running","Status":"Up 2 minutes"})", true},
      {R"({"Name":"pelkaris-searxng","State":"RUNNING","Status":""})", true},
      {R"j({"Name":"pelkaris-searxng","State":"exited","Status":"Up 5 seconds (health: starting)"})j", true},
      {"{\"State\":\"exited\",\"Status\":\"Exited (0)\"}\n{\"State\":\"running\",\"Status\":\"Up 1s\"}", true},
      {R"([{"Name":"a","State":"exited"},{"Name":"pelkaris-searxng","State":"running"}])", true},
      {R"([{"Name":"a","State":"exited"}])", false},
      {R"({"State":"exited","Status":"Exited (1) 3 minutes ago"})", false},
      {"", false},
      {"  \n ", false},
      {"garbage {not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ComposeReportsRunning(c.text), c.running) << c.text;
}

// Status for Docker x compose file x container x endpoint.
TEST(SearxngService, StatusTable) {
  struct Case {
    const char* name;
    bool docker;
    bool compose_file;
    const char* ps;
    int endpoint;  // 0 silent, 200 JSON, -1 200 with non-JSON body
    const char* state;
    bool reachable;
  };
  // The rows fix the order of the checks. Without Docker the state is "unavailable" although the
  // endpoint answers, and without a compose file it is "stopped", again despite an answer. After
  // that a JSON answer means "running", even with no container listed. With no such answer, a
  // running container gives "starting", and none gives "stopped".
  const Case cases[] = {
      {"no docker", false, true, "", 200, "unavailable", false},
      {"not set up", true, false, "", 200, "stopped", false},
      {"stopped", true, true, "", 0, "stopped", false},
      {"starting", true, true, R"({"State":"running","Status":"Up 3s"})", 0, "starting", false},
      {"running", true, true, R"({"State":"running","Status":"Up 3s"})", 200, "running", true},
      {"answers without container", true, true, "", 200, "running", true},
      {"body not json", true, true, R"({"State":"running","Status":"Up"})", -1, "starting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    if (!c.docker) docker.Set("info_fail", "Cannot connect to the Docker daemon");
    // Written when the row has text; without the file the fake prints nothing for ps, which reads
    // as no container.
    if (*c.ps) docker.Set("ps.out", c.ps);
    SearchFixture search;
    if (c.endpoint == -1) search.body = "<html>not json</html>";
    // For a silent endpoint the fixture's server is not started, and the url names a port on which
    // this test has no listener.
    std::string url = c.endpoint == 0 ? "http://127.0.0.1:9" : search.Start();
    TempDir home;
    if (c.compose_file) home.Write("compose.yaml", "# present\n");
    SearxngService svc(home.path().string(), url, std::make_shared<ComposeRunner>(docker.path()));
    auto st = svc.Status(base::Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->State, c.state);
    EXPECT_EQ(st->Reachable, c.reachable);
    EXPECT_EQ(st->DockerAvailable, c.docker);
    EXPECT_EQ(st->Endpoint, url);
    if (!c.docker) {
      EXPECT_NE(st->Detail.find("Cannot connect"), std::string::npos) << st->Detail;
    }
    if (!c.compose_file && c.docker) {
      // Without a compose file there is no project to ask about, so the fake may see `info` but no
      // compose command.
      EXPECT_EQ(docker.Calls().find("compose"), std::string::npos);
    }
  }
}

TEST(SearxngService, DownWithoutComposeFileRunsNothingAndLogsAskForEightyLinesByDefault) {
  FakeDocker docker;
  TempDir home;
  SearxngService svc(home.path().string(), "", std::make_shared<ComposeRunner>(docker.path()));
  EXPECT_TRUE(svc.Down(base::Context()));
  // The log is completely empty, so Down returns before even asking whether Docker works.
  EXPECT_EQ(docker.Calls(), "");
  // Zero and a negative count both stand for the default. The folder still has no compose.yaml,
  // so, unlike Down, Logs runs its command without one.
  for (int n : {0, -3}) {
    auto logs = svc.Logs(base::Context(), n);
    ASSERT_TRUE(logs);
  }
  EXPECT_NE(docker.Calls().find("compose -p pelkaris-searxng logs --no-color --tail 80"), std::string::npos)
      << docker.Calls();
}

TEST(WaitReady, UnavailableFailsAtOnceAndSilenceTimesOut) {
  FakeDocker docker;
  docker.Set("info_fail", "engine down");
  TempDir home;
  SearxngService gone(home.path().string(), "http://127.0.0.1:9", std::make_shared<ComposeRunner>(docker.path()));
  // The limit of 30 seconds is there to be left unused: waiting cannot help when Docker is
  // unavailable, so the call fails with the reason from the status.
  auto st = WaitReady(base::Context(), gone, std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("engine down"), std::string::npos) << st.error().message();

  FakeDocker ok;
  // With the file present the status goes on to the container and the endpoint. The fake lists no
  // container and the port is silent, so the state stays "stopped" until the limit of 200 ms.
  home.Write("compose.yaml", "#\n");
  SearxngService silent(home.path().string(), "http://127.0.0.1:9", std::make_shared<ComposeRunner>(ok.path()));
  auto t = WaitReady(base::Context(), silent, std::chrono::milliseconds(200), std::chrono::milliseconds(50));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::codes::kTimeout));
  EXPECT_NE(t.error().message().find("stopped"), std::string::npos) << "names the last state";
}

TEST(SearxngService, EnsureWritesFilesRunsExactlyUpAndIsReadyAgainstTheFixture) {
  FakeDocker docker;
  SearchFixture search;
  std::string url = search.Start();
  TempDir home;
  SearxngService svc((home.path() / "searxng").string(), url, std::make_shared<ComposeRunner>(docker.path()));
  ASSERT_TRUE(svc.Ensure(base::Context()));
  std::string calls = docker.Calls();
  EXPECT_NE(calls.find("|info "), std::string::npos);
  // The text before the bar is the working folder and the line break closes the entry, so a
  // different folder or an extra argument would fail the search.
  EXPECT_NE(calls.find((home.path() / "searxng").string() + "|compose -p pelkaris-searxng up -d --pull missing\n"),
            std::string::npos)
      << calls;
  EXPECT_TRUE(base::PathExists(home.path() / "searxng/settings.yml"));
}

// `pelkaris service` as the entry runs it: home from the environment,
// web_search_url from the user configuration, docker from PATH.
class ServiceCommandTest : public ::testing::Test {
 protected:
  // A runner keeps its first answer about Docker, so the shared default must be dropped before and
  // after a test. Otherwise the PATH of one test would decide the result of the next.
  void SetUp() override { SetDefaultComposeRunner(nullptr); }
  void TearDown() override { SetDefaultComposeRunner(nullptr); }
  // ServiceCommand writes to file descriptors, so pipes catch its output. They are read after the
  // command returns, which means the output has to fit in the pipes' buffers.
  std::pair<int, std::string> Run(const std::vector<std::string>& args, std::string* err = nullptr) {
    int out[2], er[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(er), 0);
    int code = ServiceCommand(args, out[1], er[1]);
    // The write ends must be closed before draining: read reports the end of a pipe when no writer
    // is left, and the loop in drain would otherwise block.
    close(out[1]);
    close(er[1]);
    auto drain = [](int fd) {
      std::string s;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
      close(fd);
      return s;
    };
    std::string o = drain(out[0]);
    std::string e = drain(er[0]);
    if (err) *err = e;
    return {code, o};
  }
};

TEST_F(ServiceCommandTest, UpWritesTheProjectAndReportsReady) {
  FakeDocker docker;
  SearchFixture search;
  std::string url = search.Start();
  TempDir home;
  // The configured url ends in a slash and the expected message below does not, so this also
  // covers the trimming on the way from the configuration to the endpoint.
  home.Write("config.json", "{\"web_search_url\": \"" + url + "/\"}\n");
  // The fake's folder comes first, so `docker` resolves to it. The rest of PATH is kept because
  // the script itself needs programs such as dirname and cat.
  std::string path = docker.folder() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  testing::ScopedEnv p("PATH", path.c_str());
  testing::ScopedEnv h("PELKARIS_HOME", home.path().c_str());

  std::string err;
  auto [code, out] = Run({"up", "searxng"}, &err);
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(out.find("searxng is ready at " + url), std::string::npos) << out;
  std::string project = base::JoinPath(config::NewHomePaths(home.path().string()).ServicesDir, "searxng");
  EXPECT_TRUE(base::PathExists(project + "/compose.yaml"));
  EXPECT_TRUE(base::PathExists(project + "/settings.yml"));

  auto [c2, logs] = Run({"searxng", "logs"});
  EXPECT_EQ(c2, 0);
  EXPECT_NE(logs.find("listening on"), std::string::npos);
  auto [c3, down] = Run({"down", "searxng"});
  EXPECT_EQ(c3, 0);
  EXPECT_EQ(down, "searxng stopped\n");
  std::string calls = docker.Calls();
  EXPECT_NE(calls.find("|compose -p pelkaris-searxng up -d --pull missing\n"), std::string::npos) << calls;
  // The command asks for 100 lines when no number is given; the 80 of the service applies to a
  // count of zero or less.
  EXPECT_NE(calls.find("|compose -p pelkaris-searxng logs --no-color --tail 100\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("|compose -p pelkaris-searxng down\n"), std::string::npos) << calls;
}

TEST_F(ServiceCommandTest, WithoutDockerTheListSaysUnavailableWithTheReason) {
  // One empty folder as PATH hides Docker, and an empty home means there is no configuration to
  // read.
  TempDir empty, home;
  testing::ScopedEnv p("PATH", empty.path().c_str());
  testing::ScopedEnv h("PELKARIS_HOME", home.path().c_str());
  auto [code, out] = Run({});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("searxng    unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("Docker not found"), std::string::npos) << out;
  EXPECT_FALSE(base::PathExists(home.path() / "config.json")) << "a listing creates no configuration";
  std::string err;
  // Without a name, ensure handles the autostart services. This one is skipped since Docker is
  // missing, and a skip leaves the exit code at 0, unlike a start that fails.
  auto [c2, o2] = Run({"ensure"}, &err);
  EXPECT_EQ(c2, 0) << "skipped is no failure: " << err;
  EXPECT_NE(o2.find("searxng: skipped"), std::string::npos);
  EXPECT_FALSE(base::PathExists(base::JoinPath(config::NewHomePaths(home.path().string()).ServicesDir, "searxng")))
      << "no files without Docker";
}

}  // namespace
}  // namespace pelkaris::integrations
