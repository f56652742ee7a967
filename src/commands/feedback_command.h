#pragma once
// /feedback and /bug: a report to the Pelkaris team (subject, the user's
// text, an environment block and, on request, the chat transcript),
// delivered as a mail draft (--mail), saved as a Markdown file (--file), or,
// with neither flag, offered as a menu of those deliveries.
//
// The mail link is opened by starting the desktop opener directly with the
// link as its one argument, never through a shell, and only for a mailto:
// link. Report files never replace an earlier one: a taken name gets "-2",
// "-3"... They are private (0600), since a transcript can hold anything.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/context.h"
#include "conversation/session.h"

namespace pelkaris::commands {

// The folder below the program's own folder that holds the report files.
inline constexpr std::string_view kFeedbackFolder = "feedback";
// Where a mail draft is addressed.
inline constexpr std::string_view kFeedbackMailPrefix = "mailto:feedback@pelkaris.dev?";
// The desktop's opener for links.
inline constexpr std::string_view kLinkOpener = "xdg-open";

// What the command needs beyond the session, each replaceable: the Markdown
// transcript of a chat, the link opener and the clock.
struct FeedbackHooks {
  std::function<std::string(conversation::Session&)> exportTranscript;  // empty: /export's Markdown form
  std::function<base::Status(const std::string& link)> openLink;  // empty: OpenLink
  std::function<std::chrono::system_clock::time_point()> now;    // empty: the system clock
};

// bug: /bug rather than /feedback; words: the words after the command word.
CommandResult HandleFeedbackCommand(CommandContext* ctx, bool bug, const std::vector<std::string>& words,
                                    const FeedbackHooks& hooks = {});

// The delivery menu; a chat adds the two deliveries with the transcript.
Choices FeedbackChoices(std::string_view command, std::string_view text, bool chat_present);

// Writes a report file; returns its path (also when the write failed).
base::Result<std::string> WriteFeedbackReport(const config::HomePaths& paths, std::string_view kind,
                                              std::string_view subject, std::string_view text,
                                              std::string_view environment, std::string_view transcript,
                                              std::chrono::system_clock::time_point now);
// "<CliRoot>/feedback/<local time>-<stem>.md", or with "-2", "-3"... before
// ".md" when that name is taken; created exclusively, never replacing.
base::Result<std::string> SaveFeedbackFile(const config::HomePaths& paths, std::string_view stem,
                                           std::string_view content, std::chrono::system_clock::time_point now);
// Every line starting with "#" gets one more "#".
std::string DemoteHeadings(std::string_view text);
// The mail link of a report: body and subject as form-encoded query values
// with spaces as %20.
std::string FeedbackMailLink(std::string_view subject, std::string_view body);
// Starts the opener with the link and returns once it runs; its exit is
// collected in the background. Anything but a mailto: link is refused.
base::Status OpenLink(const std::string& link);

}  // namespace pelkaris::commands
