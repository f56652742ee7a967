/*
 * Turns the words after /feedback or /bug into a delivery menu, a Markdown file or a mail draft.
 * HandleFeedbackCommand drives it: it separates flags from text, builds the subject and
 * environment block, renders the transcript when asked, then goes through WriteFeedbackReport for
 * a file or FeedbackMailLink and the opener for a mail. Both ways can end in SaveFeedbackFile,
 * because the mail link holds only subject and body and a transcript needs a file of its own. The
 * menu leads back to the same syntax: its options hold complete command lines with the flags
 * filled in.
 */
#include "commands/feedback_command.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/query.h"
#include "base/strings.h"
#include "commands/session_commands.h"
#include "extensions/plugins/command.h"
#include "integrations/release.h"
#include "platform/process.h"
#include "tui/text.h"

namespace pelkaris::commands {
namespace {

// Limits only the part of the subject taken from the user's text; the prefix and ": " come on top
// of it.
constexpr size_t kSubjectRunes = 60;
// Names tried after the first before giving up on a folder that is full of
// same-second reports (or otherwise refuses every name).
constexpr int kMaxNameAttempts = 100;

#if defined(__x86_64__)
// Picked by the compiler's target macros, so a report names the architecture the program was built
// for.
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// kind also becomes part of the report's file name, so it must stay usable there. subjectPrefix
// alone is the subject when the user gave no text, and placeholder then stands in for that text.
struct Texts {
  std::string_view command;
  std::string_view kind;
  std::string_view subjectPrefix;
  std::string_view placeholder;
};

const Texts& TextsFor(bool bug) {
  static const Texts kFeedback{"/feedback", "feedback", "Pelkaris feedback",
                               "(Write your feedback here: what works, what does not, what you miss.)"};
  static const Texts kBug{"/bug", "bug", "Pelkaris bug report",
                          "(Describe the bug: what you did, what happened and what you expected.)"};
  return bug ? kBug : kFeedback;
}

// Without a config the "Model:" line is still written, with nothing after it.
std::string EnvironmentBlock(const CommandContext& ctx) {
  std::string model = ctx.config ? ctx.config->ActiveDisplayName() : std::string();
  return fmt::format("Pelkaris {}\nOS: linux\nArch: {}\nModel: {}", integrations::RunningVersion(), kArch, model);
}

// Eight digits, a dash and six digits: 15 characters for a four-digit year, well inside buf. The
// stamp resolves to seconds only, so two reports of one second share it and SaveFeedbackFile has
// to tell them apart by suffix.
std::string LocalFileStamp(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Creates path exclusively (never through a link) and writes data; a
// partly written file is removed again.
base::Status WriteNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes a taken name fail with EEXIST, which SaveFeedbackFile relies on to move to its
  // next name. This failure returns before the unlink below, since a file already at that path is
  // not ours to remove.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("create " + path, errno);
  base::Status st = base::WriteAll(fd, data, path);
  int err = 0;
  // errno is copied at once because close may overwrite it. The first failure is the one reported:
  // a close error counts only when the write and the sync both succeeded, yet close itself runs in
  // every case so the descriptor is released.
  if (st && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && st && err == 0) err = errno;
  if (st && err != 0) st = base::FailErrno("write " + path, err);
  if (!st) ::unlink(path.c_str());
  return st;
}

// For messages only; file operations keep using the full path.
std::string ShownPath(std::string_view path) { return tui::ShortenHome(path); }

}  // namespace

std::string DemoteHeadings(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  // Only a "#" in the first column counts: "# Title" becomes "## Title" while " # x" stays as it
  // is. Code fences are not tracked, so a "#" comment line inside one gets the extra character
  // too.
  for (auto& l : lines)
    if (!l.empty() && l[0] == '#') l.insert(0, "#");
  return base::Join(lines, "\n");
}

Choices FeedbackChoices(std::string_view command, std::string_view text, bool chat_present) {
  // For "/bug" with the text "crash" the first option holds "/bug --mail crash". With no text the
  // format leaves a trailing blank, which the trim removes.
  auto line = [&](std::string_view flags) {
    return std::string(base::TrimSpace(fmt::format("{} {} {}", command, flags, text)));
  };
  Choices c;
  c.title = "How should the report reach the Pelkaris team?";
  c.options.push_back({"Email", "Open a draft in your mail program", line("--mail")});
  if (chat_present)
    c.options.push_back({"Email with chat", "Draft a mail; the transcript is saved as a file to attach",
                         line("--mail --chat")});
  c.options.push_back({"Markdown file", "Save the report as a file to send or attach", line("--file")});
  if (chat_present)
    c.options.push_back({"Markdown file with chat", "Save the report with the chat transcript",
                         line("--file --chat")});
  return c;
}

base::Result<std::string> SaveFeedbackFile(const config::HomePaths& paths, std::string_view stem,
                                           std::string_view content, std::chrono::system_clock::time_point now) {
  if (paths.Home.empty()) return base::Fail("no Pelkaris home folder is set, so no report file can be written");
  const std::string folder = base::JoinPath(paths.CliRoot(), kFeedbackFolder);
  PK_TRY(base::EnsureDir(folder, 0755));
  const std::string base_name = LocalFileStamp(now) + "-" + std::string(stem);
  std::string path = base::JoinPath(folder, base_name + ".md");
  // n is the suffix of the next name to try. The first pass writes the plain name; if that is
  // taken, the passes that follow try "-2", "-3" and so on. The pass with n = 101 tries "-100",
  // and if that is taken as well the loop gives up.
  for (int n = 2;; ++n) {
    auto st = WriteNewFile(path, content);
    if (st) return path;
    // Only a taken name is worth another try; a full disk or a missing permission would most
    // likely fail the same way for each suffix.
    if (!st.error().Is(base::codes::kExists) && st.error().sys_errno() != EEXIST)
      return base::Fail(std::move(st.error()));
    if (n > kMaxNameAttempts) return base::Fail(std::move(st.error()).Wrap("no free report name"));
    path = base::JoinPath(folder, fmt::format("{}-{}.md", base_name, n));
  }
}

base::Result<std::string> WriteFeedbackReport(const config::HomePaths& paths, std::string_view kind,
                                              std::string_view subject, std::string_view text,
                                              std::string_view environment, std::string_view transcript,
                                              std::chrono::system_clock::time_point now) {
  std::string doc = fmt::format("# {}\n\n{}: {}\n\n{}\n\n## Environment\n\n{}\n", subject, "Subject", subject,
                                base::TrimSpace(text), environment);
  // An empty transcript leaves out the whole section, heading included. The transcript's own
  // top-level headings are demoted so that they do not stand level with the report's title.
  if (!transcript.empty()) doc += "\n## Chat transcript\n\n" + DemoteHeadings(transcript);
  return SaveFeedbackFile(paths, kind, doc, now);
}

std::string FeedbackMailLink(std::string_view subject, std::string_view body) {
  // Query escaping writes a blank as "+" and a real plus as "%2B", so each "+" left in the string
  // is a blank and can be replaced without harming the text: "a+b c" ends as "a%2Bb%20c". Mail
  // programs commonly show a "+" in a mailto: link literally, hence the change.
  std::string query = "body=" + base::QueryEscape(body) + "&subject=" + base::QueryEscape(subject);
  return std::string(kFeedbackMailPrefix) + base::ReplaceAll(query, "+", "%20");
}

base::Status OpenLink(const std::string& link) {
  if (!link.starts_with("mailto:")) return base::Fail("only mailto: links are opened", base::codes::kInvalid);
  platform::ProcessSpec spec;
  spec.argv = {std::string(kLinkOpener), link};
  platform::Process::Options opts;
  opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;  // /dev/null: the screen belongs to the chat
  // A failed start is returned from here. Once the opener runs, the result is success, and a bad
  // exit status later on is dropped by the waiting thread.
  PK_ASSIGN(std::unique_ptr<platform::Process> proc, platform::Process::Start(spec, opts));
  // The opener may hand over to the mail program and exit at once, or stay
  // until the draft is closed; only its exit status is collected.
  std::thread([p = std::move(proc)]() mutable { (void)p->Wait(); }).detach();
  return {};
}

CommandResult HandleFeedbackCommand(CommandContext* ctx, bool bug, const std::vector<std::string>& words,
                                    const FeedbackHooks& hooks) {
  if (!ctx) return Err("/feedback needs a session");
  const Texts& t = TextsFor(bug);
  bool chat = false, file = false, mail = false;
  std::vector<std::string> kept;
  // Flags are recognised anywhere among the words, by exact match, and repeats change nothing.
  // "/bug crash --file on start" sets file and keeps the text "crash on start"; an unknown flag
  // such as "--x" simply stays in the text.
  for (const auto& w : words) {
    if (w == "--chat")
      chat = true;
    else if (w == "--file")
      file = true;
    else if (w == "--mail")
      mail = true;
    else
      kept.push_back(w);
  }
  std::string text(base::TrimSpace(base::Join(kept, " ")));

  bool chat_present = false;
  if (ctx->session) {
    // Comes before History is read, both for the test on the next line and for the transcript
    // rendered further down.
    ctx->session->EnsureHistory();
    chat_present = !ctx->session->History.empty() || !ctx->session->Messages.empty();
  }
  // A lone --chat ends here as well: it names no delivery, so the user picks one from the menu,
  // where the options with the transcript carry --chat themselves.
  if (!mail && !file) {
    CommandResult r = Ok("");
    r.Then(FeedbackChoices(t.command, text, chat_present));
    return r;
  }

  std::string subject(t.subjectPrefix);
  // With the text "crash on start", /bug gives the subject "Pelkaris bug report: crash on start".
  if (!text.empty())
    subject += ": " + extensions::plugins::TruncateText(text, kSubjectRunes);
  else
    text = std::string(t.placeholder) + "\n\n";
  const std::string env = EnvironmentBlock(*ctx);
  const auto now = hooks.now ? hooks.now() : std::chrono::system_clock::now();

  std::string transcript;
  // The transcript stays empty without --chat, and also when --chat is given but the chat has
  // nothing in it. The steps below therefore test the transcript, not the flag.
  if (chat && chat_present) {
    transcript = hooks.exportTranscript ? hooks.exportTranscript(*ctx->session) : RenderSessionMarkdown(*ctx->session);
  }

  // This branch returns on each path, so --file wins when --mail is given too.
  if (file) {
    auto path = WriteFeedbackReport(ctx->paths, t.kind, subject, text, env, transcript, now);
    if (!path) return Err("Could not save the report: " + path.error().message());
    std::string msg = "Saved the report as " + ShownPath(*path) +
                      ". Send it to feedback@pelkaris.dev as an attachment, or open an issue with it. Thank you.";
    if (!transcript.empty()) msg += " It includes the chat transcript: check it for anything private first.";
    return Ok(msg);
  }

  std::string body = text + "\n\n--\n" + env;
  std::string transcript_path;
  if (!transcript.empty()) {
    // Saved before the draft is opened, so that the body can name the file to attach and a failed
    // save ends the command without a draft. The "-chat" in the stem keeps the name apart from
    // that of a full report.
    auto saved = SaveFeedbackFile(ctx->paths, std::string(t.kind) + "-chat", transcript, now);
    if (!saved) return Err("Could not save the chat transcript: " + saved.error().message());
    transcript_path = *saved;
    body = text + "\n\n(Chat transcript to attach: " + base::BaseName(transcript_path) + ")\n\n--\n" + env;
  }
  const std::string link = FeedbackMailLink(subject, body);
  auto opened = hooks.openLink ? hooks.openLink(link) : OpenLink(link);
  if (!opened)
    return Err(fmt::format("Could not open a mail program. Use {} --file and send the saved file instead.",
                           t.command));
  std::string msg = "Opened a mail draft to the Pelkaris team in your mail program.";
  if (!transcript_path.empty())
    msg += " The chat transcript is saved as " + ShownPath(transcript_path) + "; attach it before sending.";
  return Ok(msg);
}

}  // namespace pelkaris::commands
