/*
 * Exercises a message queue kept in a file, from both ends. `FollowUpCommand`, or the `Append`
 * helper in its place, adds JSON lines to the inbox file; `RunInbox::Drain` turns the complete
 * lines into conversation messages and removes them from the file. Separate `RunInbox` objects on
 * one folder share nothing but that file, so a message taken by one is gone for the others. The
 * folder must exist before `Append` is used, while `FollowUpCommand` makes it when needed.
 */
#include "headless/inbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "support/temp_dir.h"

using namespace pelkaris;
using namespace pelkaris::headless;
namespace fs = std::filesystem;

namespace {

// A 1x1 PNG.
const std::string kPng = [] {
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89,
                                 0, 0, 0, 13, 'I', 'D', 'A', 'T', 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0, 0, 1, 1, 0, 5,
                                 0x18, 0xd8, 0x4e, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  // The size is passed explicitly because the data contains zero bytes, and a string built from
  // the pointer alone would stop at the first of them.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// The stream is closed on return, so the bytes are in the file before the next `Drain`. It creates
// a missing file but not a missing folder.
void Append(const fs::path& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::app | std::ios::binary);
  f << bytes;
}

std::vector<std::string> Texts(const std::vector<conversation::Message>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs) out.push_back(m.DisplayText());
  return out;
}

// Runs the command in this process with one pipe for both of its descriptors, so `err` receives
// everything it printed, whichever descriptor was used. Nothing is read until the command has
// returned, so its output must fit in the pipe's buffer or it would block.
int FollowUp(const std::vector<std::string>& args, std::string* err = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int code = FollowUpCommand(args, fds[1], fds[1]);
  ::close(fds[1]);
  // Our write end is closed by now. If it were still open, the read loop would never see the end
  // of the data.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (err) *err = all;
  return code;
}

}  // namespace

TEST(RunInbox, EveryCompleteLineIsDeliveredOnce) {
  pelkaris::testing::TempDir dir;
  fs::path file = dir.path() / kInboxFileName;
  RunInbox inbox(dir.path().string(), dir.path().string());
  EXPECT_TRUE(inbox.Drain()->empty());  // no file yet

  // Three lines are complete, but the empty one and the one of spaces give no message.
  Append(file, "{\"text\":\"before the run\"}\n\n   \n");
  auto first = inbox.Drain();
  ASSERT_TRUE(first);
  EXPECT_EQ(Texts(*first), (std::vector<std::string>{"before the run"}));
  EXPECT_TRUE(inbox.Drain()->empty());

  // A bad line, an empty message and a missing image are skipped, never
  // blocking what follows; an unfinished last line waits for its end.
  Append(file, "not json\n{\"text\":\"  \"}\n{\"text\":\"x\",\"media\":[\"nosuch.png\"]}\n{\"text\":\"second\"}\n{\"text\":\"thi");
  auto second = inbox.Drain();
  ASSERT_TRUE(second);
  EXPECT_EQ(Texts(*second), (std::vector<std::string>{"second"}));
  // The two writes join into `{"text":"third"}`. Had the previous `Drain` consumed the fragment,
  // both halves would be broken lines and the message would be lost.
  Append(file, "rd\"}\n");
  auto third = inbox.Drain();
  ASSERT_TRUE(third);
  EXPECT_EQ(Texts(*third), (std::vector<std::string>{"third"}));
  EXPECT_TRUE(inbox.Drain()->empty());
}

TEST(RunInbox, AMessageReachesOneRunOnlyEvenAcrossRuns) {
  pelkaris::testing::TempDir dir;
  std::string proj = dir.path().string();
  std::string folder = DefaultInboxDir(proj);
  ASSERT_EQ(FollowUp({"--cwd", proj, "--text", "for the first run"}), 0);
  // The inbox is opened after the message was written and still delivers it: reading starts with
  // what the file holds, not at its end.
  RunInbox first(folder, proj);
  EXPECT_EQ(Texts(first.Drain().value()), (std::vector<std::string>{"for the first run"}));

  // A later run of the same folder starts with nothing old.
  RunInbox second(folder, proj);
  EXPECT_TRUE(second.Drain()->empty());
  ASSERT_EQ(FollowUp({"--cwd", proj, "--text", "for whoever is running"}), 0);
  EXPECT_EQ(Texts(second.Drain().value()), (std::vector<std::string>{"for whoever is running"}));
  // `first` never saw this message, yet it gets nothing. What has been taken is decided by the
  // file, not by a position each object remembers.
  EXPECT_TRUE(first.Drain()->empty());
  // What was taken is gone from the file, which so stays small; an unfinished line stays.
  Append(fs::path(folder) / kInboxFileName, "{\"text\":\"done\"}\n{\"text\":\"half");
  EXPECT_EQ(Texts(first.Drain().value()), (std::vector<std::string>{"done"}));
  // The 29 bytes just appended shrink to the 13 of the unfinished line.
  EXPECT_EQ(dir.Read(".pelkaris/inbox/messages.jsonl"), "{\"text\":\"half");
  Append(fs::path(folder) / kInboxFileName, "\"}\n");
  // The line is delivered by `second` although its first half was in the file when `first` drained
  // it.
  EXPECT_EQ(Texts(second.Drain().value()), (std::vector<std::string>{"half"}));
  EXPECT_EQ(dir.Read(".pelkaris/inbox/messages.jsonl"), "");
}

// The image lies in the project folder, not in the inbox folder, so relative media are resolved
// against the second constructor argument. The empty text is accepted here because an image comes
// with it.
TEST(RunInbox, RelativeMediaBecomesAnImage) {
  pelkaris::testing::TempDir dir;
  dir.Write("shot.png", kPng);
  RunInbox inbox((dir.path() / "in").string(), dir.path().string());
  fs::create_directories(dir.path() / "in");
  Append(dir.path() / "in" / kInboxFileName, "{\"text\":\"\",\"media\":[\"shot.png\"]}\n");
  auto msgs = inbox.Drain();
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_TRUE((*msgs)[0].IsMultimodal());
}

TEST(FollowUp, WritesOneLineUnderTheCwdInbox) {
  pelkaris::testing::TempDir dir;
  dir.Write("proj/shot.png", kPng);
  std::string proj = (dir.path() / "proj").string();
  ASSERT_EQ(FollowUp({"--cwd", proj, "--text", "more please"}), 0);
  // Covers the `--cwd=` form and a message that has media but no text.
  ASSERT_EQ(FollowUp({"--cwd=" + proj, "--media", "shot.png"}), 0);
  fs::path file = dir.path() / "proj/.pelkaris/inbox" / kInboxFileName;
  auto lines = base::SplitLines(dir.Read("proj/.pelkaris/inbox/messages.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"text":"more please"})");
  auto second = base::ParseJson(lines[1]).value();
  // The relative name is stored as a full path under `--cwd`, so the reader does not depend on its
  // own working directory.
  EXPECT_EQ(second["media"][0], (dir.path() / "proj/shot.png").string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // `st_mode` also holds the file type, so the mask leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The run's inbox reads both back.
  RunInbox inbox(file.parent_path().string(), proj);
  auto msgs = inbox.Drain();
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->size(), 2u);
}

// Exit code 2 stands for bad arguments or unusable media, 3 for an inbox folder that cannot be
// made, and 0 with the usage text for no arguments or `--help`.
TEST(FollowUp, UsageAndMediaFailures) {
  pelkaris::testing::TempDir dir;
  dir.Write("file.txt", "not a folder");
  // Starts as the same image that is accepted elsewhere, followed by 4,194,304 zero bytes, so its
  // size is what sets it apart.
  dir.Write("big.png", kPng + std::string(4u << 20, '\0'));
  dir.Write("notes.txt", "plain text");
  dir.Write("--media-box", "a file where the inbox folder should be");
  std::string d = dir.path().string();
  struct Case { std::vector<std::string> args; int code; std::string needle; } cases[] = {
      {{}, 0, "Usage"},
      {{"--help"}, 0, "Usage"},
      {{"--text", "hi"}, 2, "--cwd"},
      {{"--cwd", d + "/nosuch", "--text", "hi"}, 2, "nosuch"},
      {{"--cwd", d + "/file.txt", "--text", "hi"}, 2, "file.txt"},
      {{"--cwd", d}, 2, "--text"},
      {{"--cwd", d, "--media", "big.png"}, 2, "big.png"},
      {{"--cwd", d, "--media", "notes.txt", "--text", "x"}, 2, "notes.txt"},
      {{"--cwd", d, "--bogus"}, 2, "--bogus"},
      {{"--cwd"}, 2, "--cwd"},
      // A folder that cannot be made is a failure, whatever words its name holds.
      {{"--inbox", d + "/--media-box", "--text", "x"}, 3, "--media-box"},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(FollowUp(c.args, &out), c.code) << base::Join(c.args, " ");
    EXPECT_NE(out.find(c.needle), std::string::npos) << out;
  }
  // None of the refused calls may leave a message behind, not even those with a valid text.
  EXPECT_FALSE(fs::exists(dir.path() / ".pelkaris/inbox/messages.jsonl"));
  // --inbox alone, the text as trailing words.
  EXPECT_EQ(FollowUp({"--inbox", d + "/box", "two", "words"}), 0);
  EXPECT_EQ(dir.Read("box/messages.jsonl"), "{\"text\":\"two words\"}\n");
}
