#pragma once
// Slow or waiting work of the chat, packaged as commands of the program
// loop, plus the small text helpers that go with them.
//
// A command captures what it needs when it is made, runs on a worker
// thread and returns one message (or none for an effect-only command); it
// never touches the ChatModel. Timeouts run on fresh background contexts,
// so stopping a turn never cuts a notification or hook short.
//
// Outside text that leaves through here (a notification carries a tool or
// model text) is stripped of terminal controls and folded to one line
// before it is written: a notification is an escape sequence of its own, so
// a stray BEL or ESC in the text would end it early or start another.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"

namespace pelkaris::permissions {
class HookRunner;
}

namespace pelkaris::chat {

// Where a terminal notification goes (the process's standard error in the
// product; a buffer in tests). Write errors are ignored by the caller.
using NotifyWriter = std::function<void(std::string_view bytes)>;
// Writes to a file descriptor (2 in the product), retrying short writes.
NotifyWriter FdWriter(int fd);

// The longest text a notification carries, in bytes (cut with "…").
inline constexpr int kNotificationTextLimit = 200;

// The notification escape sequence (OSC 9) for a text: sanitised, folded
// to one line with runs of blanks collapsed, behind a fixed prefix.
std::string NotificationSequence(std::string_view text);
// Writes NotificationSequence(text) through the writer; no message.
tui::Cmd TerminalNotifyCmd(NotifyWriter out, std::string text);
// Runs the Notification hooks with the session id, the message and the
// notification type, off the loop; the hook's result is ignored and its
// message is NotificationHookDone. No command without a runner. The chat's
// own requests for attention and a background task's approval both go
// through it.
struct NotificationHookDone {};
tui::Cmd NotificationHookCmd(std::shared_ptr<permissions::HookRunner> hooks, std::string session_id,
                             std::string message, std::string type);


// A tool summary as one line: trimmed; when it holds a line break, only the
// part before the first one, trimmed again, and " …".
std::string OneLineSummary(std::string_view text);

}  // namespace pelkaris::chat
