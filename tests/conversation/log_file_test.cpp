/*
 * Checks a log that writes dated lines to a file, both through its own methods and as the sink of
 * the process-wide logging functions. Create reports a folder it cannot use as an error, while
 * Open warns once and hands back a log that discards its lines. The tests read the file back and
 * match each line against one pattern.
 */
#include "conversation/log_file.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

// Used with FullMatch, so a line torn or mixed with another thread's output fails, not just one
// with a wrong start.
const RE2 kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (INFO|ERROR|DEBUG) .*)");

std::vector<std::string> Lines(const std::string& path) { return base::SplitLines(*base::ReadFile(path)); }

TEST(LogFileTest, LinesCarryDateTimeAndLevel) {
  testing::TempDir tmp;
  auto log = LogFile::Create((tmp.path() / "logs").string());
  ASSERT_TRUE(log) << log.error().message();
  (*log)->Infof("%s has %d items", "cart", 3);
  (*log)->Errorf("failed: %s\n", "disk");
  (*log)->Debugf("always written");
  (*log)->SessionEvent("saved", "abc", 42);
  (*log)->Infof("bad format %d");  // a bad format still leaves a line
  ASSERT_TRUE((*log)->Close());
  std::string text = *base::ReadFile((*log)->path());
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "a line ending in a line feed gets no second one";
  auto lines = Lines((*log)->path());
  // Five calls give five lines: the line feed ending the second message is not doubled, and the
  // call with a missing argument still leaves its line.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_TRUE(RE2::FullMatch(l, kLine)) << l;
  EXPECT_TRUE(lines[0].ends_with(" INFO cart has 3 items"));
  EXPECT_TRUE(lines[1].ends_with(" ERROR failed: disk"));
  EXPECT_TRUE(lines[2].ends_with(" DEBUG always written"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("saved abc: 42"));
  struct stat st {};
  ::stat((*log)->path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFileTest, AnExistingFileIsAppendedTo) {
  testing::TempDir tmp;
  // Whatever second the log opens in, its file already exists.
  std::time_t now = std::time(nullptr);
  // The file name holds the second of opening. Writing files for now and the next two seconds lets
  // the clock tick before Create without the test missing its file.
  for (int d = 0; d < 3; ++d) {
    std::time_t t = now + d;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S.log", &tm);
    tmp.Write(std::string("logs/") + name, "earlier run\n");
  }
  auto log = LogFile::Create((tmp.path() / "logs").string());
  ASSERT_TRUE(log);
  (*log)->Infof("this run");
  auto lines = Lines((*log)->path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with("INFO this run"));
}

TEST(LogFileTest, UnusableFolderGivesOneWarningAndADiscardingLog) {
  testing::TempDir tmp;
  // A plain file in the folder's place makes creating the folder fail for any user.
  tmp.Write("logs", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  auto log = LogFile::Open((tmp.path() / "logs").string());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->discarding());
  EXPECT_THAT(err, ::testing::HasSubstr("warning"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  log->Infof("goes nowhere");
  EXPECT_TRUE(log->Close());
}

TEST(LogFileTest, FacadeLinesLandRedactedAndWhole) {
  testing::TempDir tmp;
  auto log = LogFile::Open(tmp.path().string());
  LogFile::InstallAsLogSink(log);
  // The value must be registered before it is logged, as lines are written redacted.
  base::RegisterSecretValues("sk-test-0123456789abcdef");
  base::LogError("request failed with key {}", "sk-test-0123456789abcdef");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) base::LogInfo("thread {} line {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // The sink is shared by the whole process. It is removed once all threads are joined, so later
  // lines, here and in other tests, do not reach a file in this temporary folder.
  LogFile::InstallAsLogSink(nullptr);
  base::LogInfo("after the sink is gone");

  auto lines = Lines(log->path());
  // One error line plus 8 threads of 200 lines makes 1601; the line logged after the sink was
  // removed is not among them.
  ASSERT_EQ(lines.size(), 1u + 8 * 200);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ERROR request failed with key "));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("0123456789abcdef")));
  for (const auto& l : lines) ASSERT_TRUE(RE2::FullMatch(l, kLine)) << l;
}

}  // namespace
}  // namespace pelkaris::conversation
