// The configuration editor's questions through the chat: /config is typed
// as the user would, the editor's run asks on its worker, and each question
// is answered (or declined) with keys in the chat's dialogs.
#include "chat/questions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <mutex>

#include "chat/chat_fixture.h"
#include "chat/submit.h"
#include "tui/run_cmd.h"
#include "commands/follow_up_views.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;
using testing::Named;
using testing::Rune;
using tui::testing::RunCmdFor;

// Spaces and colons are stripped from the end together before one colon is added. "Key [abc] :"
// loses both the colon and the space before it, and an empty question still gets its colon.
TEST(QuestionLabel, EndsInExactlyOneColon) {
  struct Case {
    std::string question, want;
  };
  for (const auto& c : std::vector<Case>{{"Model name", "Model name:"},
                                         {"  Endpoint URL:  ", "Endpoint URL:"},
                                         {"Token::", "Token:"},
                                         {"Key [abc] :", "Key [abc]:"},
                                         {"", ":"}}) {
    EXPECT_EQ(QuestionLabel(c.question), c.want) << c.question;
  }
}

// What the management command saw: the words it was run with, each
// answer or the error in its place, and how it ended.
struct Seen {
  // Guards the three lists, which the run's worker fills while the test thread may read them. The
  // promise needs no lock.
  std::mutex mu;
  std::vector<std::string> words;
  std::vector<std::string> answers;
  std::vector<std::string> codes;  // error codes of failed questions
  // Set once, when the command returns by any path.
  std::promise<void> ended;
};

// Plays both sides of a run. RunCmdFor carries a command on until the wanted message arrives, Send
// hands that message to the chat, which opens the dialog, and keys answer it. The command that
// Send returns then brings the run's next message.
class ConfigQuestions : public ::testing::Test {
 protected:
  ConfigQuestions() {
    // Stands in for the program's `model`/`credential` commands, which
    // live in the program entry: it asks what the real edit form asks
    // (a plain question, then a secret) and reports without the secret.
    env_.manage = [seen = seen_](const std::vector<std::string>& words, std::string_view, int out_fd,
                                 commands::EditorQuestions* q) -> base::Status {
      // Signals the end from its destructor, so early returns count too. It is declared before the
      // locks in this function and so is destroyed after them: a test woken by it can take the
      // mutex at once.
      struct End {
        std::shared_ptr<Seen> s;
        ~End() { s->ended.set_value(); }
      } end{seen};
      {
        // The lock is dropped before the first question, because asking blocks until the test
        // thread has answered.
        std::lock_guard lk(seen->mu);
        seen->words = words;
      }
      if (!q) return base::Fail("no questions possible");
      std::vector<base::Result<std::string>> got;
      got.push_back(q->AskText("Endpoint URL [http://old]: "));
      // A declined first question ends the run here, so the secret is never asked for.
      if (!got.back()) {
        std::lock_guard lk(seen->mu);
        seen->codes.push_back(got.back().error().code());
        return base::Fail(got.back().error());
      }
      got.push_back(q->AskSecret("API key (Enter keeps the stored one): "));
      std::lock_guard lk(seen->mu);
      // The first answer is known to be good at this point, so only the secret can add a code.
      for (auto& g : got) {
        if (g) seen->answers.push_back(*g);
        else seen->codes.push_back(g.error().code());
      }
      if (!got.back()) return base::Fail(got.back().error());
      // The name is the third word: "model edit fast --interactive" gives "fast".
      std::string report = "Model \"" + words.at(2) + "\" updated.\n";
      (void)::write(out_fd, report.data(), report.size());
      return {};
    };
    ChatLaunch launch;
    launch.env = &env_;
    chat_ = std::make_unique<ChatFixture>(std::move(launch));
  }

  ChatModel& m() { return chat_->m(); }
  // Sends one key per byte, so the text must be ASCII.
  void Type(std::string_view text) {
    for (char c : text) chat_->Key(Rune(std::string(1, c)));
  }
  std::vector<std::string> Texts(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : chat_->model->scroll.entries)
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  // Call this once per test: a promise hands out its future a single time and a second call would
  // throw. The 20 seconds keep a stuck run from hanging the test.
  bool Ended() { return seen_->ended.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  // The command holds its own reference, so a worker that outlasts the fixture still writes to
  // live memory.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  commands::CommandContext env_;
  // Declared after env_, which it points to, so the chat is destroyed first.
  std::unique_ptr<ChatFixture> chat_;
};

TEST_F(ConfigQuestions, EachQuestionIsAnEntryAndTheSecretIsTypedMaskedAndNeverShown) {
  tui::Cmd run = SubmitPrompt(m(), "/config model edit fast");
  auto first = RunCmdFor<AskUserMsg>(std::move(run));
  ASSERT_TRUE(first.has_value());
  // The returned command is kept and run only after the question is answered, since the run sends
  // nothing more until then.
  tui::Cmd next = chat_->Send(*first);
  // Plain and secret questions share this focus; Secret() tells them apart.
  ASSERT_EQ(m().focus, FocusState::kSecretEntry);
  EXPECT_EQ(m().dialogs.entry.Label(), "Endpoint URL [http://old]:");
  EXPECT_FALSE(m().dialogs.entry.Secret());
  Type("http://new");
  chat_->Key(Named(tui::Key::kEnter));

  auto second = RunCmdFor<AskUserMsg>(std::move(next));
  ASSERT_TRUE(second.has_value());
  next = chat_->Send(*second);
  ASSERT_EQ(m().focus, FocusState::kSecretEntry);
  EXPECT_TRUE(m().dialogs.entry.Secret());
  Type("sk-hidden-42");
  EXPECT_EQ(m().View().find("sk-hidden-42"), std::string::npos) << "typed masked";
  chat_->Key(Named(tui::Key::kEnter));

  auto report = RunCmdFor<ReplyResultMsg>(std::move(next));
  ASSERT_TRUE(report.has_value());
  chat_->Send(*report);
  ASSERT_TRUE(Ended());
  {
    std::lock_guard lk(seen_->mu);
    // The words come without "/config", and the chat's side has added "--interactive".
    EXPECT_EQ(seen_->words, (std::vector<std::string>{"model", "edit", "fast", "--interactive"}));
    EXPECT_EQ(seen_->answers, (std::vector<std::string>{"http://new", "sk-hidden-42"}));
  }
  EXPECT_EQ(Texts("ok"), std::vector<std::string>{"Model \"fast\" updated."});
  EXPECT_EQ(m().focus, FocusState::kInput);
  // Both queues must be gone once the run is over; a reply queue left behind would make the next
  // /config look like a second run.
  EXPECT_FALSE(m().dialogs.ask_queue);
  EXPECT_FALSE(m().dialogs.reply_queue);
  // Looks for the start of the secret only, so a shortened copy would be caught as well.
  for (const auto& e : m().scroll.entries) EXPECT_EQ(e.text.find("sk-hidden"), std::string::npos) << e.kind;
  EXPECT_EQ(m().View().find("sk-hidden"), std::string::npos);
}

TEST_F(ConfigQuestions, EscAtAQuestionEndsTheRunWithTheCancelledNoticeNotAnError) {
  auto first = RunCmdFor<AskUserMsg>(SubmitPrompt(m(), "/config model edit fast"));
  ASSERT_TRUE(first.has_value());
  tui::Cmd next = chat_->Send(*first);
  Type("half typed");
  chat_->Key(Named(tui::Key::kEscape));
  auto report = RunCmdFor<ReplyResultMsg>(std::move(next));
  ASSERT_TRUE(report.has_value());
  chat_->Send(*report);
  ASSERT_TRUE(Ended());
  {
    std::lock_guard lk(seen_->mu);
    // The run fails with the cancelled code like any failed command. The chat has to recognise
    // that code to show the notice in place of an error.
    EXPECT_EQ(seen_->codes, std::vector<std::string>{std::string(base::codes::kCancelled)});
    EXPECT_TRUE(seen_->answers.empty());
  }
  EXPECT_TRUE(Texts("error").empty());
  ASSERT_FALSE(Texts("system").empty());
  EXPECT_EQ(Texts("system").back(), commands::kCancelledNotice);
  EXPECT_EQ(m().focus, FocusState::kInput);
  EXPECT_FALSE(m().dialogs.reply_queue);
}

TEST_F(ConfigQuestions, AChooseQuestionIsTheChoiceDialogAndADigitPicks) {
  // Adding a credential asks for its type first, as a choice.
  auto first = RunCmdFor<AskUserMsg>(SubmitPrompt(m(), "/config credential add"));
  ASSERT_TRUE(first.has_value());
  // Having options is what makes this a choice and not a typed answer.
  ASSERT_FALSE(first->options.empty());
  tui::Cmd next = chat_->Send(*first);
  ASSERT_EQ(m().focus, FocusState::kTextEntry);
  // Digits count from one, so "2" picks options[1].
  chat_->Key(Rune("2"));
  // The pick reaches the run, which goes on to its next question.
  auto second = RunCmdFor<AskUserMsg>(std::move(next));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->question, "Endpoint URL [http://old]: ");
  next = chat_->Send(*second);
  // Only the words passed to the run matter here, so its first question is declined to end it.
  chat_->Key(Named(tui::Key::kEscape));
  auto report = RunCmdFor<ReplyResultMsg>(std::move(next));
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(Ended());
  std::lock_guard lk(seen_->mu);
  // Guards the end() - 2 below. The words expected are credential, add, --type and the picked
  // option.
  ASSERT_GE(seen_->words.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen_->words.end() - 2, seen_->words.end()),
            (std::vector<std::string>{"--type", first->options[1]}));
}

TEST_F(ConfigQuestions, DuringATurnOrAnotherRunOnlyANoticeIsShownAndNothingRuns) {
  struct Case {
    const char* name;
    bool busy;
    bool running;
    std::string_view notice;
  };
  for (const auto& c : std::vector<Case>{{"a turn runs", true, false, kConfigBusyNotice},
                                         {"another run asks", false, true, kConfigRunningNotice}}) {
    SCOPED_TRACE(c.name);
    m().scroll.entries.clear();
    m().busy = c.busy;
    // A reply queue that is present is how the chat knows another run is going on. In the busy
    // case it is null and must stay null.
    auto other = c.running ? std::make_shared<base::Channel<ReplyResultMsg>>(1) : nullptr;
    m().dialogs.reply_queue = other;
    commands::CommandResult r = commands::HandleSlashCommand(&env_, "/config model edit fast");
    // The command itself is accepted and asks for the editor, so the refusal comes from
    // ApplyCommandResult.
    ASSERT_TRUE(EditorOf(r));
    tui::Cmd cmd = ApplyCommandResult(m(), "/config model edit fast", r);
    EXPECT_FALSE(cmd);
    EXPECT_EQ(m().dialogs.reply_queue, other) << "the running one keeps its queues";
    EXPECT_EQ(Texts("system"), std::vector<std::string>{std::string(c.notice)});
  }
  std::lock_guard lk(seen_->mu);
  // The command records its words before anything else, so an empty list means it never started.
  EXPECT_TRUE(seen_->words.empty());
}

TEST_F(ConfigQuestions, AQuestionLeftOpenWhenTheChatGoesIsDeclined) {
  auto first = RunCmdFor<AskUserMsg>(SubmitPrompt(m(), "/config model edit fast"));
  ASSERT_TRUE(first.has_value());
  (void)chat_->Send(*first);
  ASSERT_EQ(m().focus, FocusState::kSecretEntry);
  // Destroying the chat has to answer the open question with the cancelled code, just as Esc does.
  // Otherwise the worker would stay blocked and Ended() would run into its time limit.
  chat_.reset();
  // The run is not left waiting for an answer nobody can give.
  ASSERT_TRUE(Ended());
  std::lock_guard lk(seen_->mu);
  EXPECT_EQ(seen_->codes, std::vector<std::string>{std::string(base::codes::kCancelled)});
}

}  // namespace
}  // namespace pelkaris::chat
