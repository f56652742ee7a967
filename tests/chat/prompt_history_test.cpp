/*
 * Checks that prompts survive a trip through the history file and that bad lines, missing files
 * and failed writes leave the usable entries intact. Tests load a history from a path in their own
 * temp folder, add to it, and then read the file raw or load it again. The file holds one quoted
 * string per line, with a prompt's own newlines escaped. Two limits apply: kHistoryMaxLineBytes
 * for a line and 500 for the entries.
 */
#include "chat/prompt_history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "support/temp_dir.h"
#include "tui/input_box.h"
#include "tui/key_messages.h"

namespace pelkaris::chat {
namespace {

std::vector<std::string> FileLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(PromptHistory, FileRoundTripsMultiLinePromptsAsOneLineEach) {
  pelkaris::testing::TempDir dir;
  // The folder "sub" does not exist yet; the first save has to create it.
  auto path = (dir.path() / "sub" / "history").string();
  {
    auto h = LoadPromptHistory(path);
    ASSERT_TRUE(h.AddPrompt("first line\nsecond \"quoted\" line").has_value());
    ASSERT_TRUE(h.AddPrompt("café ✓").has_value());
  }
  auto lines = FileLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"("first line\nsecond \"quoted\" line")");
  EXPECT_EQ(pelkaris::testing::ModeOf(path) & 0777, 0600u);
  auto again = LoadPromptHistory(path);
  EXPECT_EQ(again.Entries(), (std::vector<std::string>{"first line\nsecond \"quoted\" line", "café ✓"}));
  // The position starts one past the newest entry: two entries at 0 and 1 give 2.
  EXPECT_EQ(again.Position(), 2u);
}

// A pasted prompt comes back from the file whole; one past the line limit
// stays in memory and is not written (reading would skip it).
TEST(PromptHistory, APastedPromptIsStoredWholeWithinTheLineLimit) {
  pelkaris::testing::TempDir dir;
  auto path = (dir.path() / "history").string();
  // This is 36,009 bytes of text. Its 3,000 newlines take two bytes each once escaped, so the line
  // with its quotes is 39,011 bytes.
  const std::string pasted = "fix this:\n" + base::Join(std::vector<std::string>(3000, "stack frame"), "\n");
  const std::string huge(kHistoryMaxLineBytes + 1, 'h');
  {
    auto h = LoadPromptHistory(path);
    // The box holds the history, and Submit is what stores the paste: no AddPrompt call is made
    // for it.
    tui::InputBox box(&h);
    box.SetWidth(80);
    box.Update(tui::testing::Paste(pasted));
    EXPECT_EQ(box.Submit(), pasted);
    ASSERT_TRUE(h.AddPrompt(huge).has_value());
    EXPECT_EQ(h.Entries().back(), huge);
  }
  auto again = LoadPromptHistory(path);
  EXPECT_EQ(again.Entries(), std::vector<std::string>{pasted});
}

TEST(PromptHistory, LoadSkipsBadLinesAndAnOverlongLineAndReadsOn) {
  pelkaris::testing::TempDir dir;
  std::string big = "\"" + std::string(kHistoryMaxLineBytes + 10, 'x') + "\"";
  // The skipped lines are an unquoted word, broken UTF-8 without a closing quote, a number, a
  // blank prompt and the overlong one. Padding is kept, and neither a \r\n ending nor a missing
  // last newline costs an entry.
  std::string body =
      "\"old\"\n"
      "bare-word\n"
      "\"\xff\xfe broken\n"
      "42\n"
      "\"   \"\n"
      "\"  padded  \"\n" +
      big + "\n" +
      "\"after the big one\"\r\n"
      "\"last, no newline\"";
  auto path = dir.Write("history", body);
  auto h = LoadPromptHistory(path.string());
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"old", "  padded  ", "after the big one", "last, no newline"}));
}

TEST(PromptHistory, MissingFileAndFolderGiveEmptyHistory) {
  pelkaris::testing::TempDir dir;
  EXPECT_EQ(LoadPromptHistory((dir.path() / "none").string()).Count(), 0u);
  EXPECT_EQ(LoadPromptHistory(dir.path().string()).Count(), 0u);
  EXPECT_EQ(LoadPromptHistory("").Count(), 0u);
}

TEST(PromptHistory, KeepsTheNewest500InMemoryAndInTheFile) {
  pelkaris::testing::TempDir dir;
  std::string body;
  for (int i = 0; i < 600; ++i) body += "\"p" + std::to_string(i) + "\"\n";
  auto path = dir.Write("history", body);
  auto h = LoadPromptHistory(path.string());
  ASSERT_EQ(h.Count(), 500u);
  // Of p0 to p599 the newest 500 start at p100. Adding one more pushes p100 out, so the file then
  // starts at p101.
  EXPECT_EQ(h.Entry(0), "p100");
  ASSERT_TRUE(h.AddPrompt("new").has_value());
  auto lines = FileLines(path);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "\"p101\"");
  EXPECT_EQ(lines.back(), "\"new\"");
}

TEST(PromptHistory, FailedSaveKeepsTheEntryAndReportsIt) {
  pelkaris::testing::TempDir dir;
  // A plain file in the folder's place makes the save fail whatever rights the user running the
  // test has.
  dir.Write("blocker", "a file, not a folder");
  auto h = LoadPromptHistory((dir.path() / "blocker" / "history").string());
  h.Add("hello");
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"hello"}));
  EXPECT_NE(h.LastSaveError().find("save prompt history"), std::string::npos) << h.LastSaveError();
}

}  // namespace
}  // namespace pelkaris::chat
