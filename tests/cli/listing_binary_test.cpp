// `pelkaris ls` into a pipe: the stored sessions as a table that is safe to
// page and keeps its columns.
#include <filesystem>

#include "cli_fixture.h"
#include "base/strings.h"
#include "config/home_paths.h"
#include "conversation/store.h"
#include "tui/text.h"

namespace pelkaris::cli::testing {
namespace {

class SessionListing : public ProgramTest {};

// Sessions are saved straight into the store, then the listing runs as a separate process whose
// output is a pipe.
TEST_F(SessionListing, HostileTitlesReachAPipeWithoutControlsAndAligned) {
  conversation::SessionStore store;
  store.Dir = config::NewHomePaths(home().string()).SessionsDir;
  const char* titles[] = {"\x1b]0;pwned\x07 title after OSC", "\x1b[2J\x1b[3Jcleared screen", "right\u202Eto left",
                          "全角のタイトル", "plain title"};
  int n = 0;
  for (const char* t : titles) {
    conversation::Session s = conversation::NewSession(project().string(), "m");
    s.ID = "20260101-00000" + std::to_string(n++);
    s.Title = t;
    s.AppendUser("hello");
    ASSERT_TRUE(store.Save(s));
  }
  auto r = Run({"ls"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The cast matters where char is signed: a UTF-8 byte such as 0xE5 would be -27 and count as a
  // control below 0x20.
  for (char c : r.out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << r.out;
  // The byte loop can't catch this one, since all three UTF-8 bytes of U+202E lie above 0x7f.
  EXPECT_EQ(r.out.find("\u202E"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("plain title"), std::string::npos) << r.out;
  auto lines = base::SplitLines(r.out);
  // One heading plus five sessions; a title that broke its row would raise the count.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  int column = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // Measured in terminal cells, not bytes: the full-width title is 7 characters, 21 bytes but 14
    // cells.
    int at = tui::StringWidth(l.substr(0, l.rfind("Today ")));
    if (column < 0) column = at;
    EXPECT_EQ(at, column) << r.out;
  }
}

}  // namespace
}  // namespace pelkaris::cli::testing
