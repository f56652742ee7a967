/*
 * Drives HandleFeedbackCommand through a fixture whose clock, transcript export and link opener
 * are replaced by hooks, then checks what reached the disk, the link list and the result's text.
 * Run turns a typed line into the command's arguments; a report ends up as a file under Folder()
 * or as a mailto link in links_. Because the clock is fixed and the zone is UTC, file names can be
 * spelled out in full. The last tests put back the built-in opener and place StubOpener's script
 * first on PATH, so a real process receives the link.
 */
#include "commands/feedback_command.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "config/home_paths.h"
#include "platform/process.h"
#include "commands/follow_up_views.h"
#include "support/temp_dir.h"

namespace pelkaris::commands {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ScopedEnv;
using testing::TempDir;

// 2026-03-29 01:30:00 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1774747800));

// Splits at whitespace, so runs of spaces vanish: "/bug crash   on start" gives four words, and
// the commands built from them have single spaces.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Subject and body of a mail link, decoded by Python's own URL parser.
Json DecodeMailLink(const std::string& link) {
  platform::ProcessSpec spec;
  // The link travels as its own argument, so no shell reads it. With strict_parsing a malformed
  // query field raises an error, which shows up as a non-zero exit code. parse_qs returns a list
  // per key, hence the [0] in the callers, while 'keys' is cut from the raw query and keeps the
  // link's order.
  spec.argv = {"python3", "-c",
               "import json,sys,urllib.parse as u\n"
               "s=u.urlsplit(sys.argv[1]); q=u.parse_qs(s.query, strict_parsing=True)\n"
               "print(json.dumps({'scheme':s.scheme,'to':s.path,'subject':q['subject'],'body':q['body'],"
               "'keys':[k.split('=')[0] for k in s.query.split('&')]}))",
               link};
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r.has_value());
  // This function returns a value, so it can't use ASSERT; it records the failure above and hands
  // back an empty Json instead of dereferencing a missing result.
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  auto j = base::ParseJson(r->out);
  return j ? *j : Json();
}

// Uses heading levels 1 and 3 so that a test can see both shifted by one in a report. It serves as
// the export hook and also as the expected content of a saved transcript.
std::string MarkdownTranscript(conversation::Session& s) {
  std::string out = "# Chat about tabs\n\n";
  for (const auto& m : s.History) out += "### " + std::string(m.Role) + "\n\n" + m.Content + "\n\n";
  return out;
}

// Fixture for the command tests. The environment members are built before SetUp runs, so the time
// zone is already UTC when tzset reads it. ctx_.session stays null until a test calls AddChat,
// which is how "no chat" is expressed. Tests may swap single hooks after SetUp to reach failures
// or the built-in defaults.
class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tzset();
    ctx_.paths = config::NewHomePaths((dir_.path() / "home").string());
    // A fixed time makes the file stem 20260329-013000 in each run, and makes repeated reports
    // collide on purpose.
    hooks_.now = [] { return kNow; };
    hooks_.exportTranscript = MarkdownTranscript;
    // Records the link and reports success, so no mail program starts; an empty links_ afterwards
    // means that no mail was tried.
    hooks_.openLink = [this](const std::string& link) -> base::Status {
      links_.push_back(link);
      return {};
    };
  }
  void TearDown() override { tzset(); }

  void AddChat() {
    ctx_.session = std::make_shared<conversation::Session>();
    ctx_.session->AppendUser("tabs or spaces?");
    conversation::Message reply;
    reply.Role = "assistant";
    reply.Content = "Tabs.";
    ctx_.session->AppendAssistant(reply);
  }

  // The first word picks the command: "/bug" sets the flag, anything else counts as feedback. It
  // is then removed, so the handler sees just the options and text. The line must hold at least
  // one word, since front() is read unchecked.
  CommandResult Run(const std::string& line) {
    auto w = Words(line);
    bool bug = w.front() == "/bug";
    w.erase(w.begin());
    return HandleFeedbackCommand(&ctx_, bug, w, hooks_);
  }

  fs::path Folder() const { return fs::path(ctx_.paths.CliRoot()) / kFeedbackFolder; }

  ScopedEnv tz_{"TZ", "UTC"};
  // Code that looks up HOME by itself finds a folder that isn't the user's; the command's own
  // paths come from ctx_.paths, below dir_.
  ScopedEnv home_{"HOME", "/nonexistent-home"};
  TempDir dir_;
  CommandContext ctx_;
  FeedbackHooks hooks_;
  std::vector<std::string> links_;
};

// "--chat" alone is no delivery, so the second case still gets the menu, and without a session no
// "--chat" choice is offered. With a session each delivery appears twice, plain and with "--chat",
// and the typed text is carried into each command.
TEST_F(FeedbackTest, WithoutADeliveryTheMenuOffersThem) {
  struct Case {
    std::string line;
    bool chat;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"/feedback", false, {"/feedback --mail", "/feedback --file"}},
      {"/feedback --chat", false, {"/feedback --mail", "/feedback --file"}},
      {"/bug crash   on start", true,
       {"/bug --mail crash on start", "/bug --mail --chat crash on start", "/bug --file crash on start",
        "/bug --file --chat crash on start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The cases share ctx_, so a chat left from one would add choices to the next.
    ctx_.session.reset();
    if (c.chat) AddChat();
    CommandResult r = Run(c.line);
    EXPECT_TRUE(r.ok && r.handled);
    EXPECT_EQ(r.text, "");
    ASSERT_TRUE(ChoicesOf(r) != nullptr);
    std::vector<std::string> got;
    for (const auto& o : ChoicesOf(r)->options) got.push_back(o.command);
    EXPECT_EQ(got, c.commands);
    EXPECT_EQ(ChoicesOf(r)->options.front().label, "Email");
  }
  // Showing the menu must have no effect of its own: no folder made, no link opened.
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_TRUE(links_.empty());
}

TEST_F(FeedbackTest, FileWithChatDemotesTheTranscriptAndNeverReplacesAnEarlierReport) {
  AddChat();
  CommandResult first = Run("/feedback --file --chat tabs are great");
  ASSERT_TRUE(first.ok) << first.text;
  const fs::path path = Folder() / "20260329-013000-feedback.md";
  ASSERT_TRUE(fs::exists(path)) << first.text;
  EXPECT_NE(first.text.find(path.string()), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("transcript"), std::string::npos) << first.text;
  // Readable and writable by the owner alone, as the report can contain a private chat.
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  // TempDir reads by a path relative to its root, hence the conversion.
  std::string doc = dir_.Read(fs::relative(path, dir_.path()).string());
  EXPECT_TRUE(doc.starts_with("# Pelkaris feedback: tabs are great\n")) << doc;
  EXPECT_NE(doc.find("Pelkaris "), std::string::npos);
  EXPECT_NE(doc.find("OS: linux"), std::string::npos);
  // The export's "# Chat about tabs" becomes "##" and "### user" becomes "####", which nests the
  // chat below the report's own title. The leading newline in each search pins the match to the
  // start of a line; without it "### user" would also be found inside "#### user".
  EXPECT_NE(doc.find("\n## Chat about tabs\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\n#### user\n"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\n### user\n"), std::string::npos) << doc;

  // Same second, same stem: a new name each time; the first stays as it was.
  for (const char* suffix : {"-2", "-3"}) {
    // The text differs from the first report, but the name depends on time and kind, so the
    // collision remains and the number grows to -2, then -3.
    CommandResult again = Run("/feedback --file second report");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(fs::exists(Folder() / ("20260329-013000-feedback" + std::string(suffix) + ".md"))) << again.text;
  }
  EXPECT_EQ(dir_.Read(fs::relative(path, dir_.path()).string()), doc);
}

TEST_F(FeedbackTest, TheDefaultTranscriptIsTheExportOfTheChat) {
  AddChat();
  // With no hook the command falls back to its own exporter, so this checks the real export's
  // shape, not MarkdownTranscript's.
  hooks_.exportTranscript = nullptr;
  CommandResult r = Run("/feedback --file --chat");
  ASSERT_TRUE(r.ok) << r.text;
  std::string doc = dir_.Read(fs::relative(Folder() / "20260329-013000-feedback.md", dir_.path()).string());
  size_t at = doc.find("## Chat transcript\n\n");
  ASSERT_NE(at, std::string::npos) << doc;
  // The heading "## Chat transcript" has 18 characters and two newlines follow, so 20 skips to the
  // first character of the transcript.
  std::string transcript = doc.substr(at + 20);
  EXPECT_TRUE(transcript.starts_with("## ")) << transcript;  // the export's title, one level down
  EXPECT_NE(transcript.find("tabs or spaces?"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Tabs."), std::string::npos) << transcript;
}

// Subjects hold at most 60 characters with the ellipsis counted in: 100 x's become 59 plus "…",
// while exactly 60 y's stay whole. "--mail" comes first on the line, yet "--file" decides.
TEST_F(FeedbackTest, FileWinsOverMailAndSubjectsAreShortened) {
  CommandResult r = Run("/bug --mail --file " + std::string(100, 'x'));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(links_.empty());
  std::string doc = dir_.Read(fs::relative(Folder() / "20260329-013000-bug.md", dir_.path()).string());
  EXPECT_TRUE(doc.starts_with("# Pelkaris bug report: " + std::string(59, 'x') + "…\n")) << doc;

  // Same second and same kind as the report above, so this one is saved under "-2".
  CommandResult exact = Run("/bug --file " + std::string(60, 'y'));
  ASSERT_TRUE(exact.ok);
  doc = dir_.Read(fs::relative(Folder() / "20260329-013000-bug-2.md", dir_.path()).string());
  EXPECT_TRUE(doc.starts_with("# Pelkaris bug report: " + std::string(60, 'y') + "\n")) << doc;
}

// The text contains the characters that would break a query: an unescaped "&" or "=" would add
// keys or cut the body short.
TEST_F(FeedbackTest, MailLinkDecodesBackToSubjectAndBody) {
  CommandResult r = Run("/feedback --mail a+b c & d=e?");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_NE(links_[0].find("a%2Bb%20c"), std::string::npos) << links_[0];
  // Checked on the raw link because parse_qs turns "+" into a space: a space written as "+" would
  // pass the decoded checks, yet a mail program may show it as a plus sign.
  EXPECT_EQ(links_[0].find('+'), std::string::npos) << links_[0];
  Json d = DecodeMailLink(links_[0]);
  EXPECT_EQ(d["scheme"], "mailto");
  EXPECT_EQ(d["to"], "feedback@pelkaris.dev");
  EXPECT_EQ(d["keys"], (Json{"body", "subject"}));
  EXPECT_EQ(d["subject"], (Json{"Pelkaris feedback: a+b c & d=e?"}));
  std::string body = d["body"][0];
  EXPECT_TRUE(body.starts_with("a+b c & d=e?\n\n--\nPelkaris ")) << body;

  // No text: the subject is the prefix alone and the body starts with the
  // placeholder and a blank line before the environment.
  links_.clear();
  ASSERT_TRUE(Run("/feedback --mail").ok);
  d = DecodeMailLink(links_.at(0));
  EXPECT_EQ(d["subject"], (Json{"Pelkaris feedback"}));
  body = d["body"][0];
  // Four newlines: two belong to the placeholder, and two come before "--" just as they do after
  // typed text.
  EXPECT_NE(body.find(")\n\n\n\n--\nPelkaris "), std::string::npos) << body;
  EXPECT_TRUE(body.starts_with("(Write your feedback")) << body;
}

// A mail link can't carry an attachment, so the chat goes to its own "-chat" file and the body
// names that file. The saved copy keeps its heading levels, unlike a transcript placed inside a
// report.
TEST_F(FeedbackTest, MailWithChatSavesThePlainTranscriptAndNamesIt) {
  AddChat();
  CommandResult r = Run("/feedback --mail --chat see chat");
  ASSERT_TRUE(r.ok) << r.text;
  const fs::path saved = Folder() / "20260329-013000-feedback-chat.md";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(dir_.Read(fs::relative(saved, dir_.path()).string()), MarkdownTranscript(*ctx_.session));
  EXPECT_NE(r.text.find(saved.string()), std::string::npos) << r.text;
  std::string body = DecodeMailLink(links_.at(0))["body"][0];
  EXPECT_NE(body.find("20260329-013000-feedback-chat.md)\n\n--\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("Tabs."), std::string::npos) << body;  // the transcript itself stays out of the mail
}

TEST_F(FeedbackTest, FailuresAreReportedWithoutOK) {
  hooks_.openLink = [](const std::string&) -> base::Status { return base::Fail("no opener"); };
  CommandResult mail = Run("/bug --mail it broke");
  EXPECT_FALSE(mail.ok);
  EXPECT_TRUE(mail.handled);
  // The message offers the file delivery as the way out and leaves the opener's own error text
  // unseen.
  EXPECT_NE(mail.text.find("/bug --file"), std::string::npos) << mail.text;
  EXPECT_EQ(mail.text.find("no opener"), std::string::npos) << mail.text;

  ctx_.paths = config::HomePaths{};  // no home folder
  CommandResult file = Run("/feedback --file x");
  EXPECT_FALSE(file.ok);
  EXPECT_TRUE(file.handled);
}

// A stand-in for the desktop opener, first on PATH: writes its argument
// count and first argument to a file (renamed into place when complete).
class StubOpener {
 public:
  // The script writes the argument count, a newline, then the first argument without a trailing
  // newline, so one link gives "1\nmailto:...". The permissions are set afterwards, since a file
  // without the execute bit would not be run from PATH.
  StubOpener()
      : bin_(t_.Write("bin/xdg-open", "#!/bin/sh\n{ echo \"$#\"; printf '%s' \"$1\"; } > \"" + Out() +
                                          ".tmp\" && mv \"" + Out() + ".tmp\" \"" + Out() + "\"\n")),
        path_("PATH", PathValue().c_str()) {
    fs::permissions(bin_, fs::perms(0755));
  }
  // The opener's arguments once it has run ("" if it never did).
  std::string Seen() const {
    // OpenLink may return before the script has finished, so this polls for up to 500 × 10 ms, or
    // 5 seconds. The rename in the script means that an existing file is a complete one.
    for (int i = 0; i < 500 && !fs::exists(Out()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(Out()) ? t_.Read("args.txt") : std::string();
  }

 private:
  std::string Out() const { return (t_.path() / "args.txt").string(); }
  std::string PathValue() const {
    // The former PATH stays behind the stub's folder, because the script needs mv and
    // DecodeMailLink needs python3.
    return (t_.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  }
  // Must stay the first member: bin_ and path_ are initialised in declaration order and both use
  // this folder.
  TempDir t_;
  fs::path bin_;
  ScopedEnv path_;
};

TEST_F(FeedbackTest, MailThroughTheDesktopOpener) {
  StubOpener opener;
  hooks_.openLink = nullptr;  // the real opener path
  CommandResult r = Run("/bug --mail it crashed; $(id) & `id`");
  ASSERT_TRUE(r.ok) << r.text;
  std::string seen = opener.Seen();
  ASSERT_TRUE(seen.starts_with("1\nmailto:")) << seen;
  // Drops the "1\n" that the stub writes before the link. That "$(id)" and the backquotes come
  // back unchanged shows that no shell expanded them on the way.
  Json d = DecodeMailLink(seen.substr(2));
  EXPECT_EQ(d["subject"], (Json{"Pelkaris bug report: it crashed; $(id) & `id`"}));
  EXPECT_TRUE(std::string(d["body"][0]).starts_with("it crashed; $(id) & `id`\n\n--\nPelkaris ")) << d.dump();
}

// Works line by line without tracking code fences, so "# in code" gains a "#" too. " #not" is left
// alone, and the last line gains no newline.
TEST(FeedbackHelpersTest, DemoteHeadings) {
  EXPECT_EQ(DemoteHeadings("# T\ntext\n### deep\n #not\n```\n# in code\n```"),
            "## T\ntext\n#### deep\n #not\n```\n## in code\n```");
}

// The real opener path: xdg-open is found on PATH and started directly with
// the link as its one argument.
TEST(OpenLinkTest, StartsTheOpenerWithTheLinkAsOneArgument) {
  StubOpener opener;
  const std::string link = FeedbackMailLink("s; rm -rf ~ & x", "b $(id) `id` | y");
  ASSERT_TRUE(OpenLink(link).has_value());
  // Comparing the whole output proves both that there was a single argument and that no character
  // of the link changed.
  EXPECT_EQ(opener.Seen(), "1\n" + link);
}

TEST(OpenLinkTest, OnlyMailLinksAreOpened) {
  // Stands in for the desktop's opener, so a link that got through by mistake would not open on
  // the machine running the tests.
  StubOpener opener;
  EXPECT_FALSE(OpenLink("https://example.org").has_value());
  EXPECT_FALSE(OpenLink("file:///etc/passwd").has_value());
  // The scheme must begin at the first character; a leading space is enough for a refusal.
  EXPECT_FALSE(OpenLink(" mailto:x@example.org").has_value());
}

}  // namespace
}  // namespace pelkaris::commands
