#include "agent/session_saver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/fs.h"
#include "conversation/session_json.h"
#include "support/temp_dir.h"

namespace pelkaris::agent {
namespace {

namespace conv = conversation;
namespace fs = std::filesystem;

size_t Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  return static_cast<size_t>(std::count(text->begin(), text->end(), '\n'));
}

// A turn's steps go to the journal, one line each, and leave the file as
// it was; the turn's end writes the file whole and the journal goes.
TEST(SessionSaver, StepsAppendToTheJournalAndTheTurnsEndFoldsIt) {
  pelkaris::testing::TempDir dir;
  auto store = std::make_shared<conv::SessionStore>();
  store->Dir = (dir.path() / "sessions").string();
  conv::Session s = conv::NewSession(dir.path().string(), "m");
  SessionSaver saver(store);
  s.AppendUser("first prompt");
  saver.Save(s);
  const std::string file = *base::ReadFile(store->Path(s.ID));
  for (int i = 0; i < 10; ++i) {
    conv::Message a = conv::NewTextMessage(conv::roles::kAssistant, "step " + std::to_string(i));
    s.AppendAssistant(std::move(a));
    saver.Save(s);
  }
  saver.Save(s);  // nothing new: no line
  saver.Flush();
  EXPECT_EQ(*base::ReadFile(store->Path(s.ID)), file);
  EXPECT_EQ(Lines(store->JournalPath(s.ID)), 10u);
  {
    auto hold = store->Lock(s.ID);  // read as a second process would, without folding
    auto mid = store->Load(s.ID);
    ASSERT_TRUE(mid) << mid.error().message();
    EXPECT_EQ(mid->History.size(), 11u);
  }
  saver.Fold(s);
  saver.Flush();
  EXPECT_FALSE(fs::exists(store->JournalPath(s.ID)));
  EXPECT_EQ(*base::ReadFile(store->Path(s.ID)), conv::EncodeSession(s));
  // A change that is not an append (a rewind here) writes the whole file.
  s.MarkPrompt("again");
  s.AppendUser("again");
  const std::string mark = s.Rewinds.back().ID;
  saver.Save(s);
  ASSERT_TRUE(s.RewindTo(mark));
  saver.Save(s);
  saver.Flush();
  EXPECT_EQ(*base::ReadFile(store->Path(s.ID)), conv::EncodeSession(s));
  EXPECT_FALSE(fs::exists(store->JournalPath(s.ID)));
}

// kill -9 at random points of a long run of steps with folds among them:
// the file always loads, with every step whose save was reported done.
TEST(SessionSaver, AKillAtAnyPointKeepsEveryStepThatWasWritten) {
  std::mt19937 rng(43);
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    pelkaris::testing::TempDir dir;
    auto store = std::make_shared<conv::SessionStore>();
    store->Dir = (dir.path() / "sessions").string();
    conv::Session s = conv::NewSession(dir.path().string(), "m");
    // A long history, so a fold takes long enough to be hit.
    for (int i = 0; i < 3000; ++i) s.AppendUser("earlier " + std::to_string(i) + " " + std::string(400, 'e'));
    ASSERT_TRUE(store->Save(s));
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      SessionSaver saver(store);
      for (int step = 0; step < 100000; ++step) {
        s.AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, "step " + std::to_string(step)));
        saver.Save(s);
        if (step % 9 == 8) saver.Fold(s);
        saver.Flush();
        if (::write(done[1], &step, sizeof step) != sizeof step) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(done[1]);
    const int target = std::uniform_int_distribution<int>(3, 60)(rng);
    int last = -1;
    while (last < target) {
      int step = 0;
      ASSERT_EQ(::read(done[0], &step, sizeof step), static_cast<ssize_t>(sizeof step));
      last = step;
    }
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Steps reported after `last` was read may have landed too.
    int step = 0;
    while (::read(done[0], &step, sizeof step) == static_cast<ssize_t>(sizeof step)) last = step;
    ::close(done[0]);

    auto loaded = store->Load(s.ID);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_GE(loaded->History.size(), 3000u + static_cast<size_t>(last) + 1);
    for (size_t i = 3000; i < loaded->History.size(); ++i)
      ASSERT_EQ(loaded->History[i].Content, "step " + std::to_string(i - 3000)) << "the steps run on in order";
  }
}

}  // namespace
}  // namespace pelkaris::agent
