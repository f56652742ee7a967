#include "views/session_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using conversation::Session;
using conversation::Timestamp;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SessionListTest, ShowsTheLimitAndTheRest) {
  EXPECT_THAT(FormatSessionList({}, 0), HasSubstr("No saved sessions"));
  std::vector<Session> records;
  for (int i = 0; i < 25; ++i) {
    Session s;
    s.Title = "session " + std::to_string(i);
    s.Cwd = "/home/u/proj";
    s.UpdatedAt = Timestamp::Now();
    records.push_back(s);
  }
  std::string out = FormatSessionList(records, 0);
  auto lines = base::SplitLines(out);
  ASSERT_EQ(lines.size(), 22u);  // header, 20 sessions, the rest
  EXPECT_THAT(lines[1], HasSubstr("session 0  proj"));
  EXPECT_THAT(lines[1], HasSubstr("Today "));
  EXPECT_THAT(lines[21], HasSubstr("5"));
  EXPECT_THAT(out, Not(HasSubstr("session 20")));
}

// Titles come from prompts: a title that sets the window title, clears the
// screen or turns the text right to left reaches a pipe without its control
// bytes, and wide characters keep the times in one column.
TEST(SessionListTest, HostileAndWideTitlesPrintNoControlsAndStayAligned) {
  const char* titles[] = {"\x1b]0;owned\x07plain after OSC", "\x1b[2J\x1b[Hcleared", "abc\u202Eevil\u202C",
                          "日本語のタイトル", "tab\tand\nnewline", "a fine title"};
  std::vector<Session> records;
  for (const char* t : titles) {
    Session s;
    s.Title = t;
    s.Cwd = "/w/proj";
    s.UpdatedAt = Timestamp::Now();
    records.push_back(s);
  }
  std::string out = FormatSessionList(records, 0);
  for (char c : out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << out;
  EXPECT_THAT(out, Not(HasSubstr("\u202E")));
  auto lines = base::SplitLines(out);
  ASSERT_EQ(lines.size(), records.size() + 1);
  int column = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    int at = tui::StringWidth(l.substr(0, l.rfind("Today ")));
    if (column < 0) column = at;
    EXPECT_EQ(at, column) << lines[i];
  }
}

}  // namespace
}  // namespace pelkaris::views
