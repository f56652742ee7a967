// The update screen under a real terminal: list with tags, notes scrolled,
// an install whose bar fills while a slow local server sends the build,
// and the Installed view; the copied program is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "integrations/release.h"
#include "integrations/service_fixture.h"
#include "support/temp_dir.h"
#include "tui/tmux.h"

namespace pelkaris::screens {
namespace {

#ifdef TUI_HARNESS
TEST(UpdateScreenTmux, ListsScrollsInstallsWithAFillingBarAndShowsInstalled) {
  const std::string build(2'000'000, 'n');
  platform::ProcessSpec sum;
  // Hashes the same two million n bytes with the system's sha256sum, so the expected digest does
  // not come from the code under test. The byte count and letter must match those of build.
  sum.argv = {"sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' n | sha256sum | cut -d' ' -f1"};
  auto digest = platform::RunProcess(sum);
  ASSERT_TRUE(digest && digest->exit_code == 0);
  std::string sha(base::TrimSpace(digest->out));

  std::string notes;
  // Writes a backslash and an n, not a line break: the notes are pasted into a JSON string, where
  // a raw line break is not allowed.
  for (int i = 1; i <= 60; ++i) notes += "- change " + std::to_string(i) + "\\n";
  pelkaris::testing::LocalServer srv;
  // The asset is filed under PlatformKey() so that the program finds a build for the machine the
  // test runs on.
  std::string index = R"({"latest":"0.1.54","releases":[
    {"version":"0.1.53","date":"2026-11-02T10:00:00Z","notes":"running"},
    {"version":"0.1.54","date":"2026-12-01T10:00:00Z","notes":")" +
                      notes + R"(","assets":{")" + std::string(integrations::PlatformKey()) +
                      R"(":{"url":"build","sha256":")" + sha + R"(","size":2000000}}}]})";
  srv.server().Get("/releases.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index, "application/json");
  });
  srv.server().Get("/build", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(build.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 50'000 bytes go out every 40 ms, so two million take at
                               // least 40 pieces and 1.6 seconds, long enough to catch the bar
                               // partly filled.
                               std::this_thread::sleep_for(std::chrono::milliseconds(40));
                               size_t n = std::min<size_t>(length, 50'000);
                               sink.write(build.data() + offset, n);
                               return true;
                             });
  });
  std::string base = srv.Start();
  pelkaris::testing::TempDir dir;
  auto exe = dir.Write("pelkaris", "old\n");

  tui::testing::Tmux t(100, 30, std::string(TUI_HARNESS) + " update " + base + " " + exe.string() + "; sleep 600",
                       {"COLORTERM=truecolor", "TERM=xterm-256color"});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitForText("0.1.54   latest · new")) << t.last();
  EXPECT_TRUE(t.WaitForText("0.1.53   installed")) << t.last();
  t.Keys({"Right"});
  t.Keys({"Space"});
  EXPECT_TRUE(t.WaitFor([](const std::string& s) {
    return s.find("• change 1\n") == std::string::npos && s.find("• change 13\n") != std::string::npos;
  })) << t.last();
  t.Keys({"Left"});  // Esc would merge with the Enter behind it into alt+enter
  ASSERT_TRUE(t.WaitForText("→ read notes")) << t.last();
  t.Keys({"Enter"});
  // Accepts only a bar in between: the total is shown, but the received amount is neither 0.0 nor
  // the full 2.0 MB.
  EXPECT_TRUE(t.WaitFor([](const std::string& s) {
    auto at = s.find("Installing 0.1.54");
    return at != std::string::npos && s.find("/ 2.0 MB", at) != std::string::npos &&
           s.find(" 0.0 / 2.0 MB") == std::string::npos && s.find("2.0 / 2.0 MB") == std::string::npos;
  })) << "a partly filled bar: "
      << t.last();
  ASSERT_TRUE(t.WaitForText("Installed 0.1.54", std::chrono::seconds(30))) << t.last();
  t.Keys({"q"});
  EXPECT_TRUE(t.WaitForText("UPDATE ok")) << t.last();
  // The file on disk must now hold the served bytes exactly, and the program it replaced must
  // remain beside it as .old.
  std::ifstream in(exe, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, build);
  EXPECT_TRUE(std::filesystem::exists(exe.string() + ".old"));
}
#endif

}  // namespace
}  // namespace pelkaris::screens
