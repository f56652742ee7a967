/*
 * Checks the UTF-16 encoder against hand-written bytes and against iconv, and WriteClipboard
 * against small shell scripts posing as clipboard programs. The scripts write what they received
 * to files whose names start with the value of OUT, and the tests read those back through Out().
 * The last test uses the real xclip by running this same binary again under a virtual X server.
 */
#include "commands/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// one at a time so that zero bytes are kept rather than ending the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(EncodeUTF16WithBOM, CodeUnitsLowByteFirstAfterTheMark) {
  struct Case {
    std::string name, text, bytes;
  };
  // The astral case is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give the unit
  // 0xD83D and whose lower ten bits 0x200 give 0xDE00, each stored low byte first. Malformed input
  // becomes U+FFFD (bytes FD FF) once per bad byte, so the two bytes of the cut sequence give two
  // of them.
  const std::vector<Case> cases = {
      {"empty", "", Bytes({0xFF, 0xFE})},
      {"ascii", "A", Bytes({0xFF, 0xFE, 0x41, 0x00})},
      {"latin", "\xC3\xA9", Bytes({0xFF, 0xFE, 0xE9, 0x00})},
      {"astral", "\xF0\x9F\x98\x80", Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},
      {"invalid byte", "a\xFF", Bytes({0xFF, 0xFE, 0x61, 0x00, 0xFD, 0xFF})},
      {"cut sequence", "\xE2\x82", Bytes({0xFF, 0xFE, 0xFD, 0xFF, 0xFD, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeUTF16WithBOM(c.text), c.bytes);
  }
}

TEST(EncodeUTF16WithBOM, MatchesIconv) {
  auto iconv = platform::LookPath("iconv");
  if (!iconv) GTEST_SKIP() << "iconv is not installed";
  const std::string text = "Grüße, 世界! \xF0\x9F\x98\x80 tab\tnew\nline \xE2\x82\xAC";
  platform::ProcessSpec spec;
  // Naming the byte order makes iconv leave out the mark, which is why the comparison below puts
  // FF FE in front of its output.
  spec.argv = {*iconv, "-f", "UTF-8", "-t", "UTF-16LE"};
  spec.stdin_data = text;
  auto run = platform::RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(EncodeUTF16WithBOM(text), Bytes({0xFF, 0xFE}) + run->out);
}

// A folder of fake clipboard programs put alone on PATH, with DISPLAY set
// and WAYLAND_DISPLAY unset, as on an X desktop.
class ClipboardTest : public ::testing::Test {
 protected:
  // PATH holds nothing but the bin folder, so the scripts must call /bin/cat and /bin/sleep by
  // full path, while echo and printf work as shell builtins. The variables are built from dir_,
  // which has to be declared first.
  ClipboardTest()
      : path_("PATH", (dir_.path() / "bin").c_str()),
        display_("DISPLAY", ":99"),
        wayland_("WAYLAND_DISPLAY", nullptr),
        out_("OUT", (dir_.path() / "out").c_str()) {}

  void Program(const std::string& name, const std::string& body) {
    auto p = dir_.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // An absent file reads as "(missing)", so a plain comparison can show that a program was not
  // run.
  std::string Out(const std::string& suffix = "") {
    auto r = base::ReadFile(dir_.path() / ("out" + suffix));
    return r ? *r : "(missing)";
  }

  testing::TempDir dir_;
  testing::ScopedEnv path_, display_, wayland_, out_;
};

TEST_F(ClipboardTest, FeedsTheTextAsUtf8ToTheFirstUsableProgram) {
  Program("xclip", "printf '%s\\n' \"$@\" > \"$OUT.args\"; /bin/cat > \"$OUT\"");
  Program("xsel", "echo xsel > \"$OUT.xsel\"");
  const std::string text = "héllo \xF0\x9F\x98\x80\n";
  auto st = WriteClipboard(text);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Out(), text);
  EXPECT_EQ(Out(".args"), "-selection\nclipboard\n-in\n");
  EXPECT_EQ(Out(".xsel"), "(missing)");
}

TEST_F(ClipboardTest, ProgramsOfAnAbsentDisplayAreSkipped) {
  // A fake that never read its input could end before the text is written.
  Program("wl-copy", "/bin/cat > /dev/null; echo wayland > \"$OUT.wl\"");
  Program("xsel", "printf '%s\\n' \"$@\" > \"$OUT.args\"; /bin/cat > \"$OUT\"");
  ASSERT_TRUE(WriteClipboard("x"));
  EXPECT_EQ(Out(), "x");
  EXPECT_EQ(Out(".args"), "--clipboard\n--input\n");
  EXPECT_EQ(Out(".wl"), "(missing)");

  // DISPLAY is still set and xsel still present, yet wl-copy is now the one that runs, so a
  // Wayland display takes precedence over X.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_TRUE(WriteClipboard("y"));
  EXPECT_EQ(Out(".wl"), "wayland\n");
}

TEST_F(ClipboardTest, NoUsableProgramIsItsOwnError) {
  // The program is on PATH, but with WAYLAND_DISPLAY unset it does not count as usable. The result
  // is the dedicated error code, and the script is not started.
  Program("wl-copy", "echo ran > \"$OUT\"");
  auto st = WriteClipboard("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNoClipboardProgramCode)) << st.error().message();
  EXPECT_EQ(Out(), "(missing)");
}

TEST_F(ClipboardTest, FailingProgramGivesItsExitStatus) {
  // The script drains its input before exiting, so the failure seen is its exit status and not a
  // broken pipe while writing.
  Program("xclip", "/bin/cat > /dev/null; exit 3");
  auto st = WriteClipboard("x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("status 3"));
}

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool Ended(pid_t pid) {
  // The state letter follows the program name in parentheses. That name may itself contain
  // parentheses or spaces, so the search is for the last one: in "123 (sleep) Z 1" it is at index
  // 10 and the state at 12.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || stat->substr(paren + 2, 1) == "Z";
}

TEST_F(ClipboardTest, HangingProgramIsEndedWithItsGroup) {
  // The program and a child of it both hang; the time-out must end both.
  Program("xclip", "echo $$ > \"$OUT.pid\"; /bin/sleep 60 & echo $! > \"$OUT.child\"; wait");
  auto st = WriteClipboard("x", base::Context(), std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  for (const char* file : {".pid", ".child"}) {
    SCOPED_TRACE(file);
    // If the script never got as far as recording its pid, Out gives "(missing)" and stoi throws,
    // which fails the test.
    pid_t pid = std::stoi(Out(file));
    bool gone = false;
    // A killed process may linger briefly, so this polls up to 200 times 20 ms, about 4 seconds.
    // That is far below the 60 seconds of the sleep, so a process that merely finished by itself
    // cannot pass.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = Ended(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
  }
}

// The real program under a virtual X server: the outer test runs this test
// binary again under xvfb-run with only the inner test selected.
constexpr const char* kInnerEnv = "PELKARIS_XCLIP_INNER";

TEST(ClipboardXvfb, RealXclipReturnsTheSameText) {
  const char* inner = std::getenv(kInnerEnv);
  const std::string text = "Grüße \xF0\x9F\x98\x80 clipboard\nsecond line";
  // This branch runs in the second process, where DISPLAY belongs to the virtual server; it must
  // return before the code below, which would start yet another one.
  if (inner && *inner) {
    auto st = WriteClipboard(text);
    ASSERT_TRUE(st) << st.error().message();
    platform::ProcessSpec spec;
    spec.argv = {"xclip", "-selection", "clipboard", "-out"};
    spec.timeout = std::chrono::seconds(10);
    auto got = platform::RunProcess(spec);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->out, text);
    return;
  }
  auto xvfb = platform::LookPath("xvfb-run");
  auto xclip = platform::LookPath("xclip");
  if (!xvfb || !xclip) GTEST_SKIP() << "xvfb-run or xclip is not installed";
  platform::ProcessSpec spec;
  // The link in /proc gives the path of the running binary whatever the working folder is, and -a
  // lets xvfb-run pick a free display number.
  spec.argv = {*xvfb, "-a", fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=ClipboardXvfb.RealXclipReturnsTheSameText"};
  std::vector<std::string> env;
  // WAYLAND_DISPLAY is left out, since otherwise WriteClipboard could choose wl-copy and bypass
  // the X server under test.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("WAYLAND_DISPLAY=")) env.emplace_back(*e);
  env.push_back(std::string(kInnerEnv) + "=1");
  spec.env = env;
  spec.timeout = std::chrono::seconds(120);
  // With both streams in run->out, the failure message of the exit code check shows everything the
  // inner run printed.
  spec.merge_stderr = true;
  auto run = platform::RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->out;
  // The exit code alone is not enough: a filter that matches no test also ends with 0, so the
  // summary must report one passed test.
  EXPECT_THAT(run->out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace pelkaris::commands
