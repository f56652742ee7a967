// One writer per session: the hold a run takes on its session, tried from
// other processes (forked children of this test) as two real runs would.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "conversation/store.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A child process that runs fn, reports one line to the parent, then waits
// until the parent lets it go (or ends at once when `linger` is false).
class Child {
 public:
  template <class Fn>
  Child(Fn fn, bool linger) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      std::string line = fn() + "\n";
      (void)!::write(up[1], line.data(), line.size());
      char c;
      if (linger) (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  ~Child() { Finish(); }

  std::string Line() {
    std::string out;
    char c;
    while (::read(up_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  pid_t pid() const { return pid_; }
  void Finish() {
    if (pid_ <= 0) return;
    ::close(down_);
    ::close(up_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int up_ = -1, down_ = -1;
};

class SessionLockTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  SessionStore store{(tmp.path() / "sessions").string()};
};

TEST_F(SessionLockTest, ASecondWriterIsRefusedWhileTheFirstHoldsTheSession) {
  Session s = NewSession("/w", "m");
  s.AppendUser("first run");
  ASSERT_TRUE(store.Save(s));

  base::Result<SessionLock> theirs = base::Fail("not taken");
  Child other(
      [&] {
        theirs = store.Lock(s.ID);  // kept until the child ends
        return theirs ? std::string("held") : theirs.error().message();
      },
      true);
  ASSERT_EQ(other.Line(), "held");

  SessionLock hold;
  for (const std::string& ref : {s.ID, std::string("last"), s.ID.substr(0, 10)}) {
    SCOPED_TRACE(ref);
    auto r = store.ResolveID(ref, &hold);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kBusyCode)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("in use"));
    EXPECT_THAT(r.error().message(), HasSubstr("process " + std::to_string(other.pid())));
    EXPECT_FALSE(hold.Held());
  }
  auto del = store.Delete(s.ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(kBusyCode));
  EXPECT_TRUE(fs::exists(store.Path(s.ID)));
  EXPECT_TRUE(store.ResolveID(s.ID)) << "reading without a hold stays possible";

  other.Finish();  // the first run ends
  auto r = store.ResolveID(s.ID, &hold);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(hold.Held());
  EXPECT_EQ(testing::ModeOf(fs::path(store.Dir) / (s.ID + ".lock")), 0600u);
  // A second run in the same process is refused too.
  auto again = store.Lock(s.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kBusyCode));
  hold.Release();
  EXPECT_TRUE(store.Lock(s.ID));

  // A store that writes nothing holds nothing.
  SessionStore off{store.Dir, true};
  auto none = off.Lock("anything");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Held());
}

TEST_F(SessionLockTest, ParallelRunsWithOneOutsideIdShareOneSession) {
  // Children wait at a gate, then all find-or-create at once.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::make_unique<Child>(
        [&] {
          ::close(gate[1]);
          char c;
          (void)!::read(gate[0], &c, 1);
          auto s = store.LoadOrCreateByExternalID("host-42", "/w", "m");
          return s ? s->ID : "error: " + s.error().message();
        },
        false));
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  std::set<std::string> ids;
  for (auto& r : runs) ids.insert(r->Line());
  runs.clear();
  ASSERT_EQ(ids.size(), 1u) << *ids.begin() << " and " << *ids.rbegin();
  EXPECT_THAT(*ids.begin(), ::testing::Not(HasSubstr("error")));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(store.Dir)) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 1u);
}

TEST_F(SessionLockTest, TheHoldFollowsANewSessionMovedToAFreshId) {
  Session first = NewSession("/w", "m");
  ASSERT_TRUE(store.Save(first));
  Session second = first;  // made in the same instant elsewhere
  second.OnDisk = false;
  auto hold = store.Lock(second.ID);
  ASSERT_TRUE(hold);
  ASSERT_TRUE(store.Save(second, &*hold));
  ASSERT_NE(second.ID, first.ID);
  EXPECT_EQ(hold->ID(), second.ID);
  EXPECT_TRUE(store.Lock(first.ID)) << "the id it left is free again";
  EXPECT_FALSE(store.Lock(second.ID));
}

}  // namespace
}  // namespace pelkaris::conversation
