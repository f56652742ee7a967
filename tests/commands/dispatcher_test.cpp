/*
 * Feeds command lines to HandleSlashCommand and checks the result it returns (handled, ok, notice,
 * follow-ups) as well as what the handlers leave in the context, the running configuration and the
 * user's file. The command table is also tested directly, because lookup, completion, help,
 * session switching and running during a turn must agree with its rows. Tests on the fixture work
 * through the shared ctx and cfg, and later steps often rely on settings left by earlier ones, so
 * their order matters. The last group adds commands and skills loaded from files, which are tried
 * after the built-in words: file commands first, then skills.
 */
#include "commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "commands/command_fixture.h"
#include "commands/help.h"
#include "commands/listings.h"
#include "commands/modes.h"
#include "commands/team_commands.h"
#include "config/load.h"
#include "conversation/store.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/commands.h"
#include "permissions/policy.h"
#include "commands/follow_up_views.h"
#include "support/golden.h"
#include "tools/plan.h"
#include "views/command_list.h"

namespace pelkaris::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DispatcherTest : public CommandTest {};

// Line in, the result's fields out. Text is checked by substring, the
// follow-up fields exactly.
TEST_F(DispatcherTest, LinesToResults) {
  // Makes /btw available. The runner it returns is empty, which is enough here because the test
  // reads the question from the result and runs nothing.
  ctx.side_question = [](const std::string&, const std::string&) { return ModelRunner(); };
  // Rows may leave out trailing fields; the defaults then demand no prompt, no menu, no quit and
  // no side question.
  struct Case {
    std::string line;
    bool handled;
    bool ok;
    std::string text;  // substring of the notice
    std::string prompt = "";
    bool skills_menu = false;
    bool quit = false;
    std::string side = "";
  };
  // Leading blanks and the case of the command word do not matter, but the text after it keeps its
  // case, as in "Fix the Bug". /btw also keeps inner blanks, so "Why  IS it" arrives with both
  // spaces. Commands whose callback or registry the context lacks answer "not available": handled,
  // but not ok.
  const Case cases[] = {
      {"help", false, false, ""},  // no slash: no command
      {"", false, false, ""},
      {"   ", false, false, ""},
      {"  /HELP  ", true, true, "\nPelkaris commands:\n  /help"},
      {"/h", true, true, "Pelkaris commands:"},
      {"/?", true, true, "Pelkaris commands:"},
      {"/", true, false, "Unknown command: / "},
      {"/nosuch x", true, false, "Unknown command: /nosuch"},
      // Words handed to handlers reach them.
      {"/copy", true, false, "There is no such reply to copy."},
      {"/cost", true, true, "No model responses in this chat yet."},
      {"/skills", true, true, "", "", true},
      {"/skills foo", true, true, "", "", true},
      {"/cwd", true, true, "work"},
      {"/EXIT", true, true, "", "", false, true},
      {"/quit", true, true, "", "", false, true},
      {"/btw", true, false, "usage: /btw"},
      {"/btw    why?", true, true, "", "", false, false, "why?"},
      {"/btw Why  IS it", true, true, "", "", false, false, "Why  IS it"},
      {"/execute now", true, true, "Work mode: agent", "now"},
      {"/go", true, true, "Work mode: agent", ""},
      {"/plan Fix the Bug", true, true, "Work mode: plan", "Fix the Bug"},
      {"/ask", true, true, "Ask mode (read-only Q&A)", ""},
      {"/tools", true, false, "/tools is not available"},
      {"/new", true, false, "/new is not available"},
      {"/clear", true, false, "/clear is not available"},
      {"/resume x", true, false, "/resume is not available"},
      {"/compact", true, false, "/compact is not available"},
      {"/recap", true, false, "/recap is not available"},
      {"/agents", true, false, "/agents is not available"},
      {"/skills list", true, false, "not available"},
      {"/team", true, false, "Agent teams are not available"},
      {"/todos", true, true, "no todo list"},
      {"/stream", true, true, "Streaming is on."},
      {"/approval", true, true, "Approval mode: ask"},
      {"/approval maybe", true, false, "Unknown approval mode \"maybe\""},
      {"/model nosuch", true, false, "Cannot switch to nosuch: model \"nosuch\" is not configured; configured: fast, strong (run /model"},
      {"/goal", true, true, "No goal is set"},
      {"/loop", true, false, "usage: /loop"},
  };
  // The rows share one context and run in order, so a row that changes a setting affects those
  // after it. The /approval row, for instance, relies on no earlier row having changed the mode.
  for (const auto& c : cases) {
    SCOPED_TRACE("line: [" + c.line + "]");
    CommandResult r = HandleSlashCommand(&ctx, c.line);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.ok, c.ok);
    // An empty expectation needs its own branch: every string contains the empty string, so the
    // substring check would accept any notice.
    if (c.text.empty())
      EXPECT_EQ(r.text, "");
    else
      EXPECT_THAT(r.text, HasSubstr(c.text));
    EXPECT_EQ(PromptOf(r), c.prompt);
    EXPECT_EQ(r.Has<followups::OpenSkillsMenu>(), c.skills_menu);
    EXPECT_EQ(r.Has<followups::Quit>(), c.quit);
    EXPECT_EQ(SideQuestionOf(r), c.side);
    // No row may cause these follow-ups; /loop without arguments stops at its usage notice and
    // starts nothing.
    EXPECT_FALSE(r.Has<followups::StartLoop>() || r.Has<followups::StopLoop>() || r.Has<followups::Recap>() || r.Has<followups::ReviewPlan>());
  }
}

// The rows of handlers written beside the dispatcher reach them.
TEST_F(DispatcherTest, WiredHandlersAreReached) {
  // The title is rebuilt from the split words, so the three blanks become one.
  CommandResult r = HandleSlashCommand(&ctx, "/rename Blue   Fox");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.Has<followups::Renamed>());
  EXPECT_EQ(ctx.session->Title, "Blue Fox");
  EXPECT_TRUE(HandleSlashCommand(&ctx, "/hooks").ok);
  EXPECT_TRUE(HandleSlashCommand(&ctx, "/mcp").ok);
  EXPECT_TRUE(HandleSlashCommand(&ctx, "/memory").ok);
  // Checks that each word is recognised, whatever the handler then answers; ok is left unchecked
  // on purpose of scope, as these lines carry little or no argument.
  for (std::string line : {"/service", "/SERVICES up x", "/fork", "/export", "/import list"}) {
    SCOPED_TRACE(line);
    r = HandleSlashCommand(&ctx, line);
    EXPECT_TRUE(r.handled);
    EXPECT_THAT(r.text, Not(StartsWith("Unknown command")));
  }
}

TEST_F(DispatcherTest, HelpMatchesGolden) {
  CommandResult r = HandleSlashCommand(&ctx, "/help");
  ASSERT_TRUE(r.ok);
  // The notice is the help text after one extra line break, which keeps it apart from the line
  // above.
  EXPECT_EQ(r.text, "\n" + HelpText());
  testing::ExpectGolden("help.txt", HelpText() + "\n");
  // No line carries trailing blanks (the /approval line has no description).
  for (const auto& line : base::Split(HelpText(), "\n")) EXPECT_FALSE(line.ends_with(" ")) << "[" << line << "]";
}

// Every word reaches exactly one row, and what the completion list offers
// and the help names are words of the row that lists them.
TEST(CommandTable, EveryWordReachesOneRow) {
  // Collects words across all rows, so a duplicate shows up even when its two rows are far apart.
  std::set<std::string_view> seen;
  std::set<std::string> listed;
  for (const auto& row : CommandTable()) {
    ASSERT_FALSE(row.words.empty());
    for (auto w : row.words) {
      EXPECT_TRUE(seen.insert(w).second) << w << " is in two rows: the first would hide the second";
      // Table words must be lower case because lookup ignores the case of what was typed; the next
      // check confirms it by finding each word in capitals.
      EXPECT_EQ(base::ToLower(w), w);
      // Compares addresses, so FindCommand has to return the table's own row and not a copy of it.
      EXPECT_EQ(FindCommand("/" + base::ToUpper(w)), &row) << w;
    }
    auto in_row = [&](std::string_view word) {
      return std::find(row.words.begin(), row.words.end(), word) != row.words.end();
    };
    for (const auto& l : row.listed) {
      // Listed names carry the slash and table words do not, hence the substr(1).
      EXPECT_TRUE(in_row(l.name.substr(1))) << l.name;
      // The text put into the input line may continue after the name but must begin with it.
      EXPECT_TRUE(l.insert.starts_with(l.name)) << l.name;
      EXPECT_FALSE(l.description.empty()) << l.name;
      // A name offered twice would fail here. The set also gives the total that ListedCommands is
      // compared with at the end.
      EXPECT_TRUE(listed.insert(std::string(l.name)).second) << l.name;
    }
    for (const auto& h : row.help)
      for (const auto& word : base::Fields(h.left))
        if (word.size() > 1 && word[0] == '/') {
          // The left column of a help line can mix command words with argument hints. Fields that
          // start with a slash and have more than that one character are taken as commands; a lone
          // "/" is passed over.
          EXPECT_TRUE(in_row(word.substr(1))) << h.left;
        }
    // A row the chat does not handle itself has a handler.
    if (!row.run) {
      // These two bare actions are the ones allowed without a handler. Any other row lacking one
      // would have nothing to run.
      EXPECT_TRUE(row.bare == BareAction::kContextView || row.bare == BareAction::kPasteImage) << row.words[0];
    }
  }
  // The slash is part of the lookup: a bare word finds no row.
  EXPECT_EQ(FindCommand("nosuch"), nullptr);
  EXPECT_EQ(ListedCommands().size(), listed.size());
}

// The session switch and the bare-word overlay of a line come from its row,
// for every word of the row.
TEST(CommandTable, SwitchAndOverlayByTheRow) {
  // The whole line is passed, so arguments and capitals must not change the answer. "new" without
  // a slash is ordinary text and switches nothing.
  for (std::string line : {"/new", "/NEW-CHAT", "/resume abc", "/clear"}) EXPECT_TRUE(SwitchesSession(line)) << line;
  for (std::string line : {"/fork", "/session", "/rename x", "new", ""}) EXPECT_FALSE(SwitchesSession(line)) << line;
  // Several of these are aliases, which shows that the overlay belongs to the row and not to its
  // first word. /new-chat has a row but opens no overlay.
  struct Case {
    const char* word;
    BareAction bare;
  } cases[] = {
      {"/perms", BareAction::kPermissionsMenu}, {"/statusline", BareAction::kFooterMenu},
      {"/clipboard", BareAction::kPasteImage},  {"/image", BareAction::kPasteImage},
      {"/?", BareAction::kHelpMenu},            {"/ls", BareAction::kSessionPicker},
      {"/subagents", BareAction::kAgentsMenu},  {"/new-chat", BareAction::kNone},
  };
  for (const auto& c : cases) {
    const CommandRow* row = FindCommand(c.word);
    // Stops before the pointer is used if the word has no row.
    ASSERT_NE(row, nullptr) << c.word;
    EXPECT_EQ(row->bare, c.bare) << c.word;
  }
}

// The help lists the keys it is given, after the commands.
TEST(CommandTable, HelpListsTheGivenKeys) {
  std::string text = HelpText({{"Ctrl+Q", "Do the thing"}});
  // The blanks that pad the key column are part of the match, so a change of column width shows up
  // here.
  size_t keys = text.find("\nKeys:\n  Ctrl+Q                Do the thing\n");
  ASSERT_NE(keys, std::string::npos) << text;
  // /exit belongs to the command section, so finding it before the heading proves that the keys
  // follow the commands.
  EXPECT_LT(text.find("/exit"), keys);
  // Without keys the heading is left out too.
  EXPECT_EQ(HelpText().find("Keys:"), std::string::npos);
}

// Whether a line runs during a turn comes from its command's row: commands
// that only show something run, those that change the session or the
// settings the turn reads wait.
TEST(CommandTable, RunsDuringTurnByTheRow) {
  // False covers two situations: a command that has to wait, such as /model, and a line that is no
  // known command, such as "/" or "hi /model", where the slash word does not come first. Blanks
  // before the slash and capitals are accepted.
  struct Case {
    const char* text;
    bool runs;
  } cases[] = {
      {"/help me", true},      {"/H", true},          {"  /cost", true},     {"/quit", true},
      {"/peers held", true},   {"/btw why?", true},   {"/model", false},     {"/MODEL gpt", false},
      {"/effort high", false}, {"/compact", false},   {"/ls", false},        {"/export a.md", false},
      {"/rename x", false},    {"/copy 2", false},    {"/bug it broke", false}, {"/sandbox on", false},
      {"/theme dark", false},  {"model", false},      {"", false},          {"/", false},
      {"hi /model", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunsDuringTurn(c.text), c.runs) << c.text;
}

TEST_F(DispatcherTest, NoContextIsAnErrorNotACrash) {
  CommandResult r = HandleSlashCommand(nullptr, "/help");
  EXPECT_TRUE(r.handled);
  EXPECT_FALSE(r.ok);
  // Even without a context, text that is no command is reported as not handled, so the caller can
  // still treat it as a message.
  EXPECT_FALSE(HandleSlashCommand(nullptr, "plain text").handled);
}

// Handlers other code may call directly answer a missing context with a
// notice too.
TEST(Handlers, NullContextGivesANotice) {
  using Handler = CommandResult (*)(CommandContext*, const std::vector<std::string>&);
  // These handlers share one signature and fit in a table; SwitchWorkMode takes other arguments
  // and is called on its own below.
  const std::pair<const char*, Handler> handlers[] = {
      {"session", SessionCommand}, {"skill-creator", CreateSkillCommand}, {"goal", GoalCommand},
      {"team", TeamCommand},       {"peers", PeersCommand},
  };
  for (const auto& [name, fn] : handlers) {
    SCOPED_TRACE(name);
    // Arguments are supplied so that a usage error for an empty list is not what produces the
    // failure.
    CommandResult r = fn(nullptr, {"x", "y"});
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
  }
  EXPECT_FALSE(SwitchWorkMode(nullptr, config::WorkMode::kPlan, {}, "Plan mode").ok);
}

TEST_F(DispatcherTest, SettingsWithoutConfigurationAreRefused) {
  // Each line below needs the configuration, including /model without a name, which would
  // otherwise print the list.
  ctx.config = nullptr;
  for (std::string line : {"/stream on", "/approval auto", "/yolo", "/execute", "/model", "/plan"}) {
    SCOPED_TRACE(line);
    CommandResult r = HandleSlashCommand(&ctx, line);
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
  }
}

// The running record holds a project's "yolo"; turning streaming on must
// write only "stream" into the user's file.
TEST_F(DispatcherTest, SettingsSaveOnlyTheChangedKey) {
  // The file and the running record differ on purpose: ask against yolo, 40 turns against 7, and
  // no work mode against plan. If a save wrote out the whole record, the checks below would find
  // 7, "yolo" or a work_mode key in the file.
  std::ofstream(ctx.paths.ConfigFile) << R"({"approval_mode": "ask", "stream": false, "max_turns": 40})";
  cfg.ApprovalMode = config::ApprovalMode::kYolo;
  cfg.MaxTurns = 7;
  cfg.WorkMode = config::WorkMode::kPlan;
  CommandResult r = HandleSlashCommand(&ctx, "/stream on");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Streaming on.");
  base::Json j = UserFile();
  EXPECT_EQ(j["stream"], true);
  EXPECT_EQ(j["approval_mode"], "ask");
  EXPECT_EQ(j["max_turns"], 40);
  EXPECT_FALSE(j.contains("work_mode"));

  // "ON" is not one of the words that turn streaming on.
  r = HandleSlashCommand(&ctx, "/stream ON");
  // Case is ignored for command words but not for this argument: streaming, switched on a moment
  // ago, goes off in both the record and the file.
  EXPECT_FALSE(cfg.Stream);
  EXPECT_EQ(UserFile()["stream"], false);
  for (std::string on : {"1", "true"}) {
    HandleSlashCommand(&ctx, "/stream " + on);
    EXPECT_TRUE(cfg.Stream) << on;
  }

  // "smart" is another word for auto; the record and the file get the one canonical name.
  r = HandleSlashCommand(&ctx, "/approval smart");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(cfg.ApprovalMode, config::ApprovalMode::kAuto);
  j = UserFile();
  EXPECT_EQ(j["approval_mode"], "auto");
  // The record still says 7 here, so 40 shows that this second kind of setting is also saved by
  // its key alone.
  EXPECT_EQ(j["max_turns"], 40);
  EXPECT_FALSE(j.contains("work_mode"));
}

TEST_F(DispatcherTest, FailedSaveKeepsTheChangeAndSaysSo) {
  // The configuration file's place is taken by a folder: no save can work.
  std::filesystem::create_directories(ctx.paths.ConfigFile);
  // The command counts as a success because the running chat did change; the failed save is added
  // to the notice as a warning.
  CommandResult r = HandleSlashCommand(&ctx, "/stream off");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(cfg.Stream);
  EXPECT_THAT(r.text, StartsWith("Streaming off.\nWarning: the change applies to this chat but was not saved"));

  // The work mode follows the same rule: it applies in memory, and the notice admits that it was
  // not saved.
  r = HandleSlashCommand(&ctx, "/plan");
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kPlan);
  EXPECT_THAT(r.text, HasSubstr("was not saved"));
}

TEST_F(DispatcherTest, ApprovalReachesTheLivePolicy) {
  // The test keeps its own pointer to the policy, so it can see a mode change that a handler makes
  // through ctx.
  auto policy = std::make_shared<permissions::PermissionPolicy>(config::ApprovalMode::kAsk);
  ctx.permissions = policy;
  CommandResult r = HandleSlashCommand(&ctx, "/approval allowlist");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(policy->CurrentMode(), config::ApprovalMode::kAllowlist);

  // A refused mode changes nothing anywhere.
  r = HandleSlashCommand(&ctx, "/approval maybe");
  // The mode name is checked before anything is written, so both the policy and the record stay on
  // allowlist from the step above.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(policy->CurrentMode(), config::ApprovalMode::kAllowlist);
  EXPECT_EQ(cfg.ApprovalMode, config::ApprovalMode::kAllowlist);

  for (std::string word : {"/run-everything", "/force", "/YOLO"}) {
    // Back to ask before each word; otherwise the yolo mode left by the previous word would
    // satisfy the check.
    policy->SetMode(config::ApprovalMode::kAsk);
    r = HandleSlashCommand(&ctx, word);
    ASSERT_TRUE(r.ok) << word;
    EXPECT_EQ(policy->CurrentMode(), config::ApprovalMode::kYolo) << word;
    EXPECT_EQ(UserFile()["approval_mode"], "yolo") << word;
  }
}

TEST_F(DispatcherTest, ModelListSwitchAndOptimize) {
  CommandResult r = HandleSlashCommand(&ctx, "/Model");
  ASSERT_TRUE(r.ok);
  // The notice names the current model first, then lists the configured ones with a star before
  // the one in use. fast must come before strong.
  EXPECT_THAT(r.text, HasSubstr("Model: fast\n"));
  EXPECT_THAT(r.text, HasSubstr("* fast  model=m-fast"));
  EXPECT_THAT(r.text, HasSubstr("  strong  model=m-strong"));
  EXPECT_LT(r.text.find("fast  model"), r.text.find("strong  model"));

  // Without a switch callback the dispatcher sets and saves the model.
  r = HandleSlashCommand(&ctx, "/model strong");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Model: strong");
  EXPECT_EQ(cfg.DefaultModel, "strong");
  EXPECT_EQ(UserFile()["default_model"], "strong");

  // With one, the callback decides and its error is the notice.
  std::vector<std::string> asked;
  // Records the request and then refuses it, so the test can tell being asked apart from being
  // switched.
  ctx.switch_model = [&](const std::string& m) -> base::Status {
    asked.push_back(m);
    return base::Fail("the endpoint refused the key");
  };
  r = HandleSlashCommand(&ctx, "/model fast");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(asked, std::vector<std::string>{"fast"});
  EXPECT_THAT(r.text, HasSubstr("Cannot switch to fast: the endpoint refused the key"));
  // Still the model chosen before the callback was set: a refusal leaves the configuration alone.
  EXPECT_EQ(cfg.DefaultModel, "strong");

  // An unresolvable name never reaches the callback.
  r = HandleSlashCommand(&ctx, "/model Nope");
  EXPECT_FALSE(r.ok);
  // The count is unchanged from the previous step, which shows that the name was checked against
  // the configured models first.
  EXPECT_EQ(asked.size(), 1u);

  // Without the callback the command sets and saves the model itself again. "AUTO" is accepted
  // although it is not in the configured list, and is stored in lower case.
  ctx.switch_model = nullptr;
  r = HandleSlashCommand(&ctx, "/model AUTO");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(cfg.DefaultModel, "auto");
  EXPECT_EQ(UserFile()["default_model"], "auto");

  // The running router settings hold a project's pool: only optimize_for
  // reaches the user's file.
  cfg.Auto.Pool = {"strong"};
  // The value is stored in lower case as well, in a nested object of the file.
  r = HandleSlashCommand(&ctx, "/model optimize COST");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(cfg.Auto.OptimizeFor, "cost");
  EXPECT_EQ(UserFile()["auto"]["optimize_for"], "cost");
  EXPECT_FALSE(UserFile()["auto"].contains("pool"));
  EXPECT_EQ(cfg.Auto.Pool, std::vector<std::string>{"strong"});
  // With no value the command shows the current setting instead of changing it.
  r = HandleSlashCommand(&ctx, "/model optimize");
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("cost"));
}

TEST_F(DispatcherTest, SessionCallbacks) {
  // One log for both callbacks, so the final check covers their order as well as their arguments.
  std::vector<std::string> calls;
  ctx.new_session = [&]() -> base::Result<std::string> {
    calls.push_back("new");
    return std::string("New session started.");
  };
  ctx.resume = [&](const std::string& id) -> base::Result<std::string> {
    calls.push_back("resume:" + id);
    if (id == "bad") return base::Fail("no session matches \"bad\"");
    return std::string("Resumed.");
  };
  EXPECT_EQ(HandleSlashCommand(&ctx, "/new-chat").text, "New session started.");
  // An empty session names no previous one.
  CommandResult r = HandleSlashCommand(&ctx, "/clear");
  // /clear uses the new-session callback but gives its own notice, not the callback's text.
  EXPECT_EQ(r.text, "Started with an empty context.");
  ctx.session->AppendUser("hello");
  // Copied before the command, because the notice has to lead back to the session that was just
  // left.
  const std::string old_id = ctx.session->ID;
  r = HandleSlashCommand(&ctx, "/clear");
  EXPECT_THAT(r.text, HasSubstr("/resume " + old_id));

  // Without an argument the callback receives an empty ID, and its answer decides the outcome.
  r = HandleSlashCommand(&ctx, "/resume");
  EXPECT_TRUE(r.ok);
  // The first word alone is the ID; "extra" does not reach the callback.
  r = HandleSlashCommand(&ctx, "/resume bad extra");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "no session matches \"bad\"");
  // Three "new" entries: one from /new-chat and one from each /clear.
  EXPECT_EQ(calls, (std::vector<std::string>{"new", "new", "new", "resume:", "resume:bad"}));
}

TEST_F(DispatcherTest, CompactRunsAsBackgroundWork) {
  int runs = 0;
  ctx.compact = [&]() -> base::Result<std::string> {
    ++runs;
    return std::string("Compacted 12 messages.");
  };
  // The handler returns a job and does not call compact itself. The count stays 0 until the test
  // runs the job, then becomes 1.
  CommandResult r = HandleSlashCommand(&ctx, "/summarize");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(runs, 0) << "the model request must not run on the chat's thread";
  ASSERT_EQ(JobsOf(r).size(), 1u);
  auto [ok, text] = OutcomeOf(JobsOf(r)[0].run(base::Context::Background()));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "Compacted 12 messages.");
  EXPECT_EQ(runs, 1);

  // An error from the callback becomes a failed outcome with the error's message as its text, so
  // it still reaches the user after the command has returned.
  ctx.compact = []() -> base::Result<std::string> { return base::Fail("nothing to compact"); };
  r = HandleSlashCommand(&ctx, "/compress");
  // at(0) throws if no job came back, which fails the test cleanly where plain indexing would read
  // past the end.
  auto [ok2, text2] = OutcomeOf(JobsOf(r).at(0).run(base::Context::Background()));
  EXPECT_FALSE(ok2);
  EXPECT_EQ(text2, "nothing to compact");
}

TEST_F(DispatcherTest, RecapFillsTheTranscriptFirst) {
  // With the callback present, the answer depends on what the session holds and not on whether
  // recaps are available.
  ctx.recap = [](const std::string&) { return ModelRunner(); };
  CommandResult r = HandleSlashCommand(&ctx, "/recap");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.Has<followups::Recap>());
  EXPECT_THAT(r.text, HasSubstr("Nothing to recap"));

  // A session stored before the transcript existed has only its model
  // context: the transcript is filled from it, then the recap runs.
  ctx.session->Messages.push_back(conversation::NewTextMessage("user", "fix the build"));
  r = HandleSlashCommand(&ctx, "/recap");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.Has<followups::Recap>());
  // The one message was carried over once, not duplicated.
  EXPECT_EQ(ctx.session->History.size(), 1u);

  // Having no session is treated like having nothing to recap: a success without the follow-up.
  ctx.session = nullptr;
  r = HandleSlashCommand(&ctx, "/recap");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.Has<followups::Recap>());
}

TEST_F(DispatcherTest, ExecuteNamesTheWrittenPlan) {
  ctx.plan = std::make_shared<tools::PlanState>(ctx.paths.PlansDir, work.string(), nullptr);
  ctx.plan->SetLastPlanPath("/plans/p1.md");
  // Without words of its own, the command builds a prompt that points to the plan's path.
  CommandResult r = HandleSlashCommand(&ctx, "/execute");
  EXPECT_THAT(PromptOf(r), HasSubstr("/plans/p1.md"));
  // Words typed after the command become the whole prompt; the exact comparison shows that the
  // plan's path is not added.
  EXPECT_EQ(PromptOf(HandleSlashCommand(&ctx, "/build now please")), "now please");
}

TEST_F(DispatcherTest, LsShowsAtMostThirtySessions) {
  // One more than the limit, so the cut is visible: 31 saved, 30 shown.
  for (int i = 0; i < 31; ++i) {
    auto s = conversation::NewSession(work.string(), "fast");
    s.Title = "chat " + std::to_string(i);
    ASSERT_TRUE(ctx.store.Save(s));
  }
  CommandResult r = HandleSlashCommand(&ctx, "/ls");
  ASSERT_TRUE(r.ok) << r.text;
  int rows = 0;
  // Adds 1 for each line that holds a title; every title above starts with "chat ".
  for (const auto& line : base::Split(r.text, "\n")) rows += line.find("chat ") != std::string::npos;
  EXPECT_EQ(rows, 30);
}

// Adds three file commands, each for one rule: Deploy.md has a capital letter and a placeholder,
// review.md has neither, and model.md shares its name with a built-in command.
class FileCommandTest : public DispatcherTest {
 protected:
  void SetUp() override {
    // Must come first, since the folders and the context used below are taken from the base
    // fixture.
    DispatcherTest::SetUp();
    auto dir = tmp.path() / "commands";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Deploy.md") << "---\ndescription: Ship it\n---\nDeploy $1 now.\n";
    std::ofstream(dir / "review.md") << "Review carefully.\n";
    std::ofstream(dir / "model.md") << "Never reached.\n";
    // Loaded after the files are written. The "user" label is what the notices show in brackets,
    // as in "/Deploy (user)".
    ctx.commands = std::make_shared<extensions::skills::CommandRegistry>(
        extensions::skills::LoadCommands({{{dir.string()}, "user", ""}}));
  }
};

TEST_F(FileCommandTest, ListedNameRunsAsTypedThenLowerCased) {
  // Listed as "/Deploy": the word as typed finds it.
  CommandResult r = HandleSlashCommand(&ctx, "/Deploy staging");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "/Deploy (user)");
  // $1 was replaced by the first argument, and the header between the dashes is not part of the
  // prompt.
  EXPECT_EQ(PromptOf(r), "Deploy staging now.");
  // A lower-case file is found whatever case is typed.
  r = HandleSlashCommand(&ctx, "/REVIEW src/a.cc  fully");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "/review (user)");
  // Without a placeholder the arguments follow the text after an empty line, exactly as typed,
  // with both blanks kept.
  EXPECT_EQ(PromptOf(r), "Review carefully.\n\nsrc/a.cc  fully");
  // Neither the typed nor the lower-cased word names "Deploy".
  EXPECT_THAT(HandleSlashCommand(&ctx, "/deploy").text, HasSubstr("Unknown command: /deploy"));
}

// A built-in wins over a file command and a skill of the same name.
TEST_F(FileCommandTest, BuiltinWordsWin) {
  auto skills_dir = home / "skills" / "model";
  std::filesystem::create_directories(skills_dir);
  std::ofstream(skills_dir / "SKILL.md") << "---\nname: model\ndescription: A skill\n---\nbody\n";
  auto skills = std::make_shared<extensions::skills::SkillCatalog>();
  ASSERT_TRUE(skills->Discover({{(home / "skills").string(), "user"}}));
  // Makes sure the skill really is in the catalog; otherwise the built-in would win merely for
  // lack of a rival.
  ASSERT_TRUE(skills->GetMeta("model"));
  ctx.skills = skills;
  CommandResult r = HandleSlashCommand(&ctx, "/model");
  EXPECT_THAT(r.text, HasSubstr("Model: fast"));
  // Both the skill and the file command would have produced a prompt, so an empty one rules out
  // both.
  EXPECT_EQ(PromptOf(r), "");
}

TEST_F(FileCommandTest, SkillsRunAfterFileCommands) {
  auto root = home / "skills";
  // lint has no rival among the file commands, while Deploy competes with the file of the same
  // name.
  for (std::string name : {"lint", "Deploy"}) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\nDo " << name << ".\n";
  }
  auto skills = std::make_shared<extensions::skills::SkillCatalog>();
  ASSERT_TRUE(skills->Discover({{root.string(), "user"}}));
  ctx.skills = skills;
  std::vector<std::string> activated;
  // Notes each skill that is activated and checks that the instructions from its file come along.
  ctx.on_skill_activated = [&](const std::string& name, const std::string& text) {
    activated.push_back(name);
    EXPECT_THAT(text, HasSubstr("Do " + name));
  };
  // The lower-cased word finds the skill. Unlike with file commands, the arguments are joined
  // again with single blanks.
  CommandResult r = HandleSlashCommand(&ctx, "/Lint the   diff");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(PromptOf(r), "the diff");
  r = HandleSlashCommand(&ctx, "/lint");
  // Without arguments a skill supplies a default prompt that names it.
  EXPECT_EQ(PromptOf(r), "Apply the lint skill.");
  // The file command of the same name comes first.
  r = HandleSlashCommand(&ctx, "/Deploy x");
  EXPECT_EQ(r.text, "/Deploy (user)");
  // Two entries for the two lint lines and none for Deploy, so the skill that lost was not
  // activated either.
  EXPECT_EQ(activated, (std::vector<std::string>{"lint", "lint"}));
}

}  // namespace
}  // namespace pelkaris::commands
