// `pelkaris install` and `pelkaris service` through the program itself: a
// copy of the built binary installs over itself from a python http.server,
// and the service command drives a fake docker found first on PATH. An
// entry that lost either sub-command fails them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/strings.h"
#include "integrations/release.h"
#include "integrations/service_fixture.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/temp_dir.h"
#include "tui/tmux.h"

namespace pelkaris::integrations {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the built program as a child process and judges it by exit code and captured output. The
// install test copies the binary into a temporary folder, points it at a local release server
// through the environment and lets it replace itself with small shell scripts whose output shows
// which build is in place. The screen test drives the same command in a tmux pane, and the service
// test changes PATH to decide which docker is found. Steps within a test build on each other: once
// a script has replaced the copy, the real binary must be put back before install can run again.
struct Out {
  int code = -1;
  std::string out, err;
};

Out RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(spec);
  // A process that could not be run yields code -1 with the reason in err, so checks for exit code
  // 0 fail and print that reason.
  if (!r) return {-1, "", r.error().message()};
  return {r->exit_code, r->out, r->err};
}

bool Offers(const std::string& program, const std::string& sub, const std::string& usage) {
  if (!fs::exists(program)) return false;
  auto r = RunProgram({program, sub, "--help"}, {});
  return r.code == 0 && r.out.find(usage) != std::string::npos;
}

TEST(ProgramInstall, ACopiedProgramListsChecksAndInstallsOverItself) {
  ASSERT_TRUE(Offers(PELKARIS_BINARY, "install", "Usage: pelkaris install")) << "install is missing from the entry";
  TempDir site, bin, home;
  // The release is a script that prints its version, so running the installed file later proves
  // that the swap took place.
  site.Write("src/pelkaris", "#!/bin/sh\necho pelkaris 0.1.54\n");
  platform::ProcessSpec sh;
  // The digest is taken from the unpacked script, not from p.gz, because the index describes the
  // program after unpacking. cut drops the file name that sha256sum prints after the digest.
  sh.argv = {"sh", "-c", "cd '" + site.path().string() +
                             "' && gzip -n -c src/pelkaris > p.gz && sha256sum src/pelkaris | cut -d' ' -f1"};
  auto made = platform::RunProcess(sh);
  ASSERT_TRUE(made && made->exit_code == 0);
  std::string digest(base::TrimSpace(made->out));
  // Each call rewrites releases.json in the served folder, so the test can change the digest while
  // the server keeps running.
  auto index = [&](const std::string& sha) {
    site.Write("releases.json", R"({"releases":[{"version":"0.1.54","date":"2026-12-01","notes":"Faster.",
      "assets":{")" + std::string(PlatformKey()) + R"(":{"url":"p.gz","gzip":true,"sha256":")" + sha + R"("}}}]})");
  };
  testing::PythonServer py(site.path());
  ASSERT_FALSE(py.url().empty());
  // Install replaces the file it runs from, so the test works on a copy and leaves the built
  // binary alone.
  fs::copy_file(PELKARIS_BINARY, bin.path() / "pelkaris");
  std::string exe = (bin.path() / "pelkaris").string();
  auto env = testing::ProgramEnv(home.path(), home.path());
  env.push_back(std::string(kReleaseURLEnv) + "=" + py.url());

  // 64 zeros have the length of a real digest, so the failure comes from the comparison. This has
  // to precede the good install, after which exe is a script that ignores its arguments.
  index(std::string(64, '0'));
  auto bad = RunProgram({exe, "install", "0.1.54"}, env);
  EXPECT_NE(bad.code, 0) << "a wrong digest fails";
  EXPECT_NE(bad.err.find("checksum"), std::string::npos) << bad.err;

  index(digest);
  auto list = RunProgram({exe, "install", "--list"}, env);
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("0.1.54")) << list.out;
  EXPECT_NE(list.out.find("latest"), std::string::npos);
  auto notes = RunProgram({exe, "install", "--notes"}, env);
  EXPECT_NE(notes.out.find("Faster."), std::string::npos) << notes.out << notes.err;
  auto check = RunProgram({exe, "install", "--check"}, env);
  EXPECT_EQ(check.code, 0);
  auto inst = RunProgram({exe, "install", "0.1.54"}, env);
  ASSERT_EQ(inst.code, 0) << inst.err;
  EXPECT_EQ(RunProgram({exe}, env).out, "pelkaris 0.1.54\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin.path())) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pelkaris", "pelkaris.old"})) << "no temporary file is left";

  // The index's latest is older than this program (0.1.53): only a version
  // the user names goes back. A size below the real one never takes the
  // progress past 100 %, and each step is printed once; what a killed
  // install left is swept.
  site.Write("old/pelkaris", "#!/bin/sh\necho pelkaris 0.1.50\n");
  // This asset is served unpacked, so the digest of the file itself goes into the index.
  made = platform::RunProcess([&] {
    platform::ProcessSpec s;
    s.argv = {"sh", "-c", "cd '" + site.path().string() + "' && sha256sum old/pelkaris | cut -d' ' -f1"};
    return s;
  }());
  ASSERT_TRUE(made && made->exit_code == 0);
  // The script is 31 bytes long but the index says 10; without a cap the progress would reach 310
  // %.
  site.Write("releases.json", R"({"latest":"0.1.50","releases":[{"version":"0.1.50","date":"2026-10-01","notes":"Old.",
      "assets":{")" + std::string(PlatformKey()) + R"(":{"url":"old/pelkaris","size":10,"sha256":")" +
                                 std::string(base::TrimSpace(made->out)) + R"("}}}]})");
  // exe is now the 0.1.54 script, so the real program has to come back. The old file is removed
  // first because copy_file fails on an existing target by default.
  fs::remove(bin.path() / "pelkaris");
  fs::copy_file(PELKARIS_BINARY, bin.path() / "pelkaris");
  fs::path stale = bin.path() / ".pelkaris-update-killed";
  site.Write("x", "");
  fs::copy_file(site.path() / "x", stale);
  // Two hours of age set this file apart from one that an install still running has just made.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  auto latest = RunProgram({exe, "install", "-y"}, env);
  EXPECT_EQ(latest.code, 0) << latest.err;
  EXPECT_NE(latest.out.find("Up to date: 0.1.53"), std::string::npos) << latest.out;
  EXPECT_EQ(RunProgram({exe, "--version"}, env).out, "pelkaris 0.1.53\n") << "no downgrade unasked";
  auto named = RunProgram({exe, "install", "0.1.50"}, env);
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(RunProgram({exe}, env).out, "pelkaris 0.1.50\n");
  std::vector<std::string> steps;
  // Keeps the text before the percent sign, such as "32" from "32% ...". std::stoi below throws if
  // that text does not begin with a number.
  for (const auto& line : base::SplitLines(named.out))
    if (line.find('%') != std::string::npos) steps.push_back(std::string(base::TrimSpace(line.substr(0, line.find('%')))));
  EXPECT_FALSE(steps.empty()) << named.out;
  // A set drops duplicates, so equal sizes mean that no percentage was printed twice.
  EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()).size(), steps.size()) << named.out;
  for (const auto& s : steps) EXPECT_LE(std::stoi(s), 100) << named.out;
  EXPECT_FALSE(fs::exists(stale)) << "a killed install's file is swept";

  auto plain = testing::ProgramEnv(home.path(), home.path());
  plain.push_back(std::string(kReleaseURLEnv) + "=http://releases.example");
  // exe has become the 0.1.50 script, so the refusal needs another copy of the real program.
  fs::copy_file(PELKARIS_BINARY, bin.path() / "second");
  auto refused = RunProgram({(bin.path() / "second").string(), "install", "--list"}, plain);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("https"), std::string::npos) << refused.err;
}

// Makes one shell word of any text: a single quote inside closes the quoting, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The update screen of the real program: the newest published release is
// older than this one, so Enter asks first, and the notice about that
// release stands above the question; "n" installs nothing.
TEST(ProgramInstall, TheUpdateScreenAsksBeforeADowngradeWithTheNoticeFirst) {
  TempDir site, bin, home;
  site.Write("releases.json", R"({"releases":[{"version":"0.1.46","date":"2026-06-01","notes":"Old times.",
      "assets":{")" + std::string(PlatformKey()) + R"(":{"url":"p","sha256":")" + std::string(64, '0') + R"("}}}]})");
  testing::PythonServer py(site.path());
  ASSERT_FALSE(py.url().empty());
  fs::copy_file(PELKARIS_BINARY, bin.path() / "pelkaris");
  // env -i clears the environment, so the program sees the variables listed here and not those of
  // the tmux server.
  std::string cmd = "exec env -i";
  for (const auto& e : testing::ProgramEnv(home.path(), home.path()))
    if (!e.starts_with("TERM=")) cmd += " " + Quote(e);
  // The path is quoted for the inner sh, then the whole script again for the outer shell. The
  // exit= line marks the end of the program, and the sleep keeps the pane open long enough to read
  // it.
  cmd += " " + Quote(std::string(kReleaseURLEnv) + "=" + py.url()) + " TERM=screen sh -c " +
         Quote(Quote((bin.path() / "pelkaris").string()) + " install; echo \"exit=$?\"; sleep 60");
  tui::testing::Tmux t(100, 30, cmd);
  ASSERT_TRUE(t.ok());
  // The notes appear once the index has been loaded; Enter sent earlier could arrive before there
  // is a release to choose.
  ASSERT_TRUE(t.WaitForText("Old times.")) << t.last();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("older than the installed 0.1.53?")) << t.last();
  std::string screen = t.Capture();
  size_t notice = screen.find("predates the current update service");
  ASSERT_NE(notice, std::string::npos) << screen;
  // The capture runs from top to bottom, so a smaller offset means higher on the screen.
  EXPECT_LT(notice, screen.find("older than the installed 0.1.53?")) << screen;
  t.Keys({"n"});
  // Waits for the question to go, so that q reaches the update screen and not the question.
  ASSERT_TRUE(t.WaitFor([](const std::string& s) { return s.find("older than the installed") == std::string::npos; }))
      << t.last();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitForText("exit=")) << t.last();
  platform::ProcessSpec v;
  v.argv = {(bin.path() / "pelkaris").string(), "--version"};
  auto version = platform::RunProcess(v);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, "pelkaris 0.1.53\n");
}

TEST(ProgramService, FakeDockerFirstOnPathAndNoDockerAtAll) {
  ASSERT_TRUE(Offers(PELKARIS_BINARY, "service", "Usage: pelkaris service")) << "service is missing from the entry";
  testing::FakeDocker docker;
  testing::LocalServer search;
  // Answers the search request, so the service can be found ready at this server's URL although
  // the fake docker starts nothing.
  search.server().Get("/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"query":"pelkaris","results":[]})", "application/json");
  });
  std::string url = search.Start();
  TempDir home;
  home.Write("config.json", "{\"web_search_url\": \"" + url + "\"}\n");
  auto env = testing::ProgramEnv(home.path(), home.path());
  // substr(5) cuts off "PATH=". The fake's folder goes in front and the rest of the search path
  // stays usable.
  for (auto& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + docker.folder() + ":" + e.substr(5);
  auto up = RunProgram({PELKARIS_BINARY, "service", "up", "searxng"}, env);
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("ready at " + url), std::string::npos) << up.out;
  EXPECT_NE(docker.Calls().find("|compose -p pelkaris-searxng up -d --pull missing\n"), std::string::npos);

  TempDir empty;
  auto none = testing::ProgramEnv(home.path(), home.path());
  // Here PATH is replaced, not extended, so no docker can be found; the listing must still succeed
  // and report that.
  for (auto& e : none)
    if (e.starts_with("PATH=")) e = "PATH=" + empty.path().string();
  auto list = RunProgram({PELKARIS_BINARY, "service"}, none);
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("unavailable"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace pelkaris::integrations
