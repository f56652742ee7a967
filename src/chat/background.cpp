#include "chat/background.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "base/context.h"
#include "base/fs.h"
#include "base/strings.h"
#include "permissions/hooks.h"
#include "tui/text.h"

namespace pelkaris::chat {

namespace {

constexpr std::string_view kNotificationPrefix = "Pelkaris: ";

// Line breaks, tabs and runs of blanks become one blank.
std::string CollapseBlanks(std::string_view text) {
  return base::Join(base::Fields(text), " ");
}

}  // namespace

NotifyWriter FdWriter(int fd) {
  return [fd](std::string_view bytes) { (void)base::WriteAll(fd, bytes); };
}

std::string NotificationSequence(std::string_view text) {
  // Sanitised first: the sequence ends at BEL or ESC, so the text must hold
  // neither (nor any other control the terminal would act on).
  std::string clean = tui::FlattenNewlines(CollapseBlanks(tui::SanitizeForTerminal(text)), kNotificationTextLimit);
  return "\x1b]9;" + std::string(kNotificationPrefix) + clean + "\x07";
}

tui::Cmd TerminalNotifyCmd(NotifyWriter out, std::string text) {
  if (!out) return {};
  return tui::Cmd([out = std::move(out), text = std::move(text)]() -> tui::Msg {
    out(NotificationSequence(text));
    return {};
  });
}

tui::Cmd NotificationHookCmd(std::shared_ptr<permissions::HookRunner> hooks, std::string session_id,
                             std::string message, std::string type) {
  if (!hooks) return {};
  return tui::Cmd([hooks = std::move(hooks), session_id = std::move(session_id), message = std::move(message),
                   type = std::move(type)]() -> tui::Msg {
    // The hook's own time-out bounds it; a stopped turn must not cut it.
    (void)hooks->RunNotification(base::Context::Background(), session_id, message, type);
    return NotificationHookDone{};
  });
}

std::string OneLineSummary(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::string(t);
  return std::string(base::TrimSpace(t.substr(0, nl))) + " …";
}

}  // namespace pelkaris::chat
