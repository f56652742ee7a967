#pragma once
// The list of stored sessions to resume or delete, in two scopes (every
// folder, or the current one), with a window that follows the cursor and a
// deletion that waits for a second key. Used by the stand-alone resume
// program here and by the chat's session picker.
//
// A row remembers the file it was read from, and deletion removes that
// file: the id written inside a session file never chooses what is
// deleted. Titles, folders and error texts are sanitised before drawing.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "conversation/store.h"
#include "tui/program.h"

namespace pelkaris::screens {

enum class BrowserScope : int { kAll = 0, kFolder = 1 };

struct ListedSession {
  conversation::Session record;  // the listing record (ids may come from the file's text)
  std::string file_id;           // the file name without ".json": what Delete removes
};

// The store's session files, newest change first; files that are not
// regular or cannot be read are left out.
base::Result<std::vector<ListedSession>> ListSessionFiles(const conversation::SessionStore& store);

struct SessionBrowser {
  conversation::SessionStore store;
  std::string folder;
  std::vector<ListedSession> sessions;
  BrowserScope scope = BrowserScope::kAll;
  int cursor = 0;
  int offset = 0;
  int width = 80;
  int height = 24;
  bool confirm_delete = false;
  std::string status;           // an error shown in the footer instead of the hint
  conversation::Timestamp now;  // the current time when zero

  // Computed anew from sessions and the scope each time.
  std::vector<ListedSession> Visible() const;
  int PageSize() const { return std::max(height - 5, 3); }
  base::Status Reload();
  // The cursor on the newest visible session that holds a prompt, other
  // than `except` (the chat's own); on the first row when there is none.
  void PointAtLatestConversation(std::string_view except = {});
  void Move(int delta);
  void CycleScope(int direction);
  std::pair<ListedSession, bool> Selected() const;
  void FollowCursor();
  std::string View() const;
};

// "→ " (selected) or two blanks, the title fitted to the room left, the
// project, and the time at the right end: width - 2 cells in all.
std::string RenderSessionRow(const conversation::Session& s, bool selected, int width,
                             const conversation::Timestamp& now);
// The text whole when it fits in room cells, else cut by characters with
// "…" (room <= 0: "").
std::string FitSessionTitle(std::string_view text, int room);

// The browser the chat opens over its input: the store listed once, the
// current folder for the folder scope, width max(20, columns - 4) and
// height max(10, rows - 1). A listing failure is returned (the chat shows
// it as a notice and stays as it was).
base::Result<SessionBrowser> OpenSessionPicker(const conversation::SessionStore& store, const std::string& folder,
                                               int columns, int rows, conversation::Timestamp now);

// What a key did in the browser; the owner closes it or resumes.
struct PickerAction {
  enum class Kind { kNone, kClose, kResume };
  Kind kind = Kind::kNone;
  std::string id;  // kResume: the chosen session file's id
};
// up/k, down/j move; left/h, right/l switch the scope; delete or backspace
// asks to delete the selected session and enter then deletes it (a failure
// shows in the footer); esc, ctrl+c or q cancel a pending deletion, else
// close; enter over a session resumes it. Other keys do nothing.
PickerAction SessionPickerKey(SessionBrowser& browser, const tui::KeyMsg& key);

struct ResumeResult {
  std::string id;
  bool cancelled = true;
};

class ResumeProgramModel : public tui::Model {
 public:
  explicit ResumeProgramModel(SessionBrowser browser) : browser_(std::move(browser)) {}
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override { return browser_.View(); }

  const SessionBrowser& browser() const { return browser_; }
  const ResumeResult& result() const { return result_; }

 private:
  SessionBrowser browser_;
  ResumeResult result_;
};

// Lists the store (a failure ends here, before any screen), then runs the
// browser on the alternate screen until a session is chosen or the user
// leaves. The id returned is the chosen file's.
base::Result<ResumeResult> RunResumeProgram(const conversation::SessionStore& store, const std::string& folder,
                                            tui::ProgramOptions options = {});

}  // namespace pelkaris::screens
