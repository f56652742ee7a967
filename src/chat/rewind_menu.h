#pragma once
// Going back to an earlier prompt from the chat: Esc twice on an empty,
// idle input (or a bare /rewind) opens the menu of the session's prompts,
// newest first. Choosing one asks, when files were changed since, whether
// to undo them too; the answer becomes a "/rewind to ID MODE" line that is
// submitted like typed input, so the dispatcher's /rewind does the work:
//
//   undo  the chat is cut back and the files changed since are restored
//   keep  the chat is cut back, the files stay (also when nothing changed)
//   code  the files are restored, the chat stays
//
// After the chat was cut (a Rewound follow-up) AfterRewind shows
// the rewound session again and puts the old prompt back into the input.
//
// A turn saves the session beside the loop; BeforeRewind waits for those
// saves, or a late one would write the uncut chat over the rewound file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.h"
#include "tui/menu_list.h"
#include "tui/program.h"

namespace pelkaris::chat {

// The second Esc must come within this time of the first.
inline constexpr std::chrono::milliseconds kDoubleEscWindow{1500};
// Characters of a prompt shown on its menu row.
inline constexpr int kRewindLabelLimit = 60;
// Names listed in the review question before the rest are counted.
inline constexpr size_t kReviewNamedFiles = 3;
inline constexpr std::string_view kRewindCommandPrefix = "/rewind to ";
inline constexpr std::string_view kRewindMenuTitle = "Rewind to before a prompt";
inline constexpr std::string_view kRewindMenuHint = "↑/↓ move · enter choose · esc close";

// Esc on an empty idle input: the first press arms (when the session has
// prompts to go back to), a second one within the window opens the menu.
tui::Cmd HandleDoubleEsc(ChatModel& m);
// The menu of the session's prompts; nothing without a session or prompts.
tui::Cmd OpenRewindMenu(ChatModel& m);
// The choice for one prompt: the keep form at once when no file changed
// since, else the question with undo / keep / code.
tui::Cmd ReviewRewind(ChatModel& m, const std::string& point_id);
// After the chat was cut: the transcript shown again from the session and
// the prompt back in the input.
void AfterRewind(ChatModel& m, const std::string& prompt);

// Called for every typed "/rewind…" line before the dispatcher sees it.
// A bare /rewind opens the menu when there are prompts (the returned
// command, possibly empty, replaces the dispatch); while a stopped turn
// is still ending the line waits in the queue behind it; otherwise the
// turn's pending saves are waited for and nothing is returned.
std::optional<tui::Cmd> BeforeRewind(ChatModel& m, const std::string& line);

// The menu's rows, newest prompt first (id = the prompt's mark id).
std::vector<tui::MenuItem> RewindMenuItems(ChatModel& m);
// The review question, and its answers as command lines.
std::string RewindReviewQuestion(std::string_view cwd, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& edited = {});
// With `edited_outside`, a row that undoes the rest and keeps the later edits.
std::vector<tui::MenuItem> RewindReviewItems(const std::string& point_id, bool edited_outside);

// The first line of the trimmed text, cut to `maximum` characters (code
// points) with "…" when longer.
std::string FirstLineEllipsis(std::string_view text, int maximum);
// "just now", "5m ago", "3h ago", "2d ago".
std::string FormatAge(std::chrono::system_clock::duration age);
// "1 file", "3 files".
std::string FileCountText(size_t n);

}  // namespace pelkaris::chat
