#include "tools/plan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;
using pelkaris::testing::TempDir;

TEST(PlanSlug, FileNameSafeAndBounded) {
  // Runs of other bytes collapse into one dash, and dashes and dots at the ends are trimmed: in
  // "Plan für Äpfel" the two bytes of "ü" become one dash, and so do the space and "Ä" together.
  // The 48-byte cut comes before a last trim: 47 letters plus " tail" would end in a dash at byte
  // 48, so 47 bytes remain.
  struct {
    std::string title;
    std::string slug;
  } cases[] = {
      {"Plan", "Plan"},
      {"  Refactor the HTTP layer (v2) ", "Refactor-the-HTTP-layer-v2"},
      {"../../etc/passwd", "etc-passwd"},
      {"a/b\\c", "a-b-c"},
      {".hidden plan.", "hidden-plan"},
      {"release_1.2-final", "release_1.2-final"},
      {"Plan f\xC3\xBCr \xC3\x84pfel", "Plan-f-r-pfel"},
      {std::string("nul\0byte", 8), "nul-byte"},
      {"!!! ??? ...", "plan"},
      {"", "plan"},
      {std::string(47, 'a') + " tail", std::string(47, 'a')},
      {std::string(60, 'b'), std::string(48, 'b')},
  };
  for (const auto& c : cases) {
    std::string s = PlanSlug(c.title);
    EXPECT_EQ(s, c.slug) << c.title;
    EXPECT_LE(s.size(), kPlanSlugMaxBytes);
  }
}

TEST(NewPlanID, EightLowerCaseHexDigits) {
  std::string a = NewPlanID(), b = NewPlanID();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}")) << a;
  EXPECT_NE(a, b);
}

TEST(FormatPlanDocument, FrontMatterHeadingAndBody) {
  // The second item has an empty status, which is written as "pending". Its quotes and newline
  // must be escaped, or the "---" in its content would stand on a line of its own and close the
  // front matter early.
  std::vector<TodoItem> items = {{"1", "Read the code", "in_progress"}, {"x", "Say: \"hi\"\n---", ""}};
  EXPECT_EQ(FormatPlanDocument("0a1b2c3d", "Fix it", "Step one.", items, true),
            "<!-- plan 0a1b2c3d -->\n"
            "---\n"
            "todos:\n"
            "  - id: \"1\"\n"
            "    content: \"Read the code\"\n"
            "    status: \"in_progress\"\n"
            "  - id: \"x\"\n"
            "    content: \"Say: \\\"hi\\\"\\n---\"\n"
            "    status: \"pending\"\n"
            "save_to_workspace: true\n"
            "---\n"
            "# Fix it\n\n"
            "Step one.\n");
  EXPECT_EQ(FormatPlanDocument("id", "T", "# Own heading\n\nText\n", {}, false),
            "<!-- plan id -->\n---\nsave_to_workspace: false\n---\n# Own heading\n\nText\n");
}

// Keeps the home and project folders apart below one temporary directory, so a path shows which of
// them was chosen. The fixture creates neither folder.
class WritePlanTest : public ::testing::Test {
 protected:
  std::string home_plans() const { return (tmp_.path() / "home" / "plans").string(); }
  std::string root() const { return (tmp_.path() / "proj").string(); }
  // Builds a new tool for each call, so whatever one call leaves for the next has to live in the
  // PlanState. A call that fails outright is recorded as a test failure and yields a default
  // result, which avoids reading a value that isn't there; refusals arrive as IsError and are left
  // to the caller.
  ToolResult Run(const std::shared_ptr<PlanState>& state, const base::Json& args) {
    WritePlanTool tool(state);
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult();
  }
  TempDir tmp_;
};

TEST_F(WritePlanTest, WritesNamedFileAndRemembersIt) {
  auto todos = std::make_shared<TodoList>();
  todos->Replace({{"old", "Old item", "pending"}});
  auto state = std::make_shared<PlanState>(home_plans(), root(), todos);
  // Longer than the 1,200 bytes shown to the user, so the file must hold the full text while the
  // preview is cut.
  std::string body(1300, 'b');
  ToolResult r = Run(state, {{"title", "Ship the web tools"},
                             {"body", "  " + body + "\n\n"},
                             {"todos", {{{"id", "1"}, {"content", "Write code"}}, {{"content", "Test"}, {"status", "Done"}}}}});
  ASSERT_FALSE(r.IsError) << r.Text;
  std::string path = state->LastPlanPath();
  // The folder is quoted because a temporary path may contain characters that mean something in a
  // regular expression.
  EXPECT_TRUE(RE2::FullMatch(path, RE2::QuoteMeta(home_plans()) + "/Ship-the-web-tools-[0-9a-f]{8}\\.plan\\.md")) << path;
  std::string doc = base::ReadFile(path).value_or("");
  EXPECT_TRUE(doc.ends_with("# Ship the web tools\n\n" + body + "\n")) << doc.substr(0, 300);
  EXPECT_NE(doc.find("todos:\n  - id: \"1\"\n    content: \"Write code\"\n    status: \"pending\"\n"
                     "  - id: \"\"\n    content: \"Test\"\n    status: \"Done\"\n"),
            std::string::npos)
      << doc.substr(0, 300);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The session's list is replaced with the normalised items.
  auto now = todos->Snapshot();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].content, "Write code");
  EXPECT_EQ(now[1].id, "todo-2");
  EXPECT_EQ(now[1].status, kTodoCompleted);

  // The shown body is the argument cut at 1,200 bytes.
  std::string shown = "  " + body.substr(0, 1198) + "\n…";
  // The preview is cut from the untrimmed argument, so its two leading spaces count: 2 + 1198 =
  // 1200 bytes. The saved document has them trimmed.
  EXPECT_EQ(r.Text, "Plan saved to " + path + "\n\n" + shown);
  EXPECT_EQ(r.Display.Kind, "write");
  EXPECT_EQ(r.Display.Subject, path);
  EXPECT_EQ(r.Display.Preview, shown);
  EXPECT_TRUE(r.Display.Body.empty());
}

TEST_F(WritePlanTest, WhereItGoesAndWhatItLeavesAlone) {
  auto todos = std::make_shared<TodoList>();
  todos->Replace({{"keep", "Keep me", "pending"}});
  auto state = std::make_shared<PlanState>(home_plans(), root(), todos);
  ToolResult in_project = Run(state, {{"title", ""}, {"body", "Do it."}, {"save_to_workspace", true}});
  ASSERT_FALSE(in_project.IsError) << in_project.Text;
  std::string path = state->LastPlanPath();
  // PlanSlug("") gives lower-case "plan", so the capital here shows that an empty title is
  // replaced by "Plan" before the slug is made.
  EXPECT_TRUE(path.starts_with(root() + "/.pelkaris/plans/Plan-")) << path;
  std::string doc = base::ReadFile(path).value_or("");
  EXPECT_EQ(doc.find("todos:"), std::string::npos);
  EXPECT_NE(doc.find("save_to_workspace: true\n---\n# Plan\n\nDo it.\n"), std::string::npos) << doc;
  EXPECT_EQ(todos->Snapshot().size(), 1u) << "a plan without items leaves the list";

  // Without a project root the home folder is used even when asked otherwise.
  auto no_root = std::make_shared<PlanState>(home_plans(), "", nullptr);
  ASSERT_FALSE(Run(no_root, {{"title", "t"}, {"body", "b"}, {"save_to_workspace", true}}).IsError);
  EXPECT_TRUE(no_root->LastPlanPath().starts_with(home_plans() + "/t-"));
}

TEST_F(WritePlanTest, FailuresWriteNothingAndKeepTheLastPath) {
  auto state = std::make_shared<PlanState>(home_plans(), root(), nullptr);
  ASSERT_FALSE(Run(state, {{"title", "First"}, {"body", "ok"}}).IsError);
  std::string first = state->LastPlanPath();

  ToolResult blank = Run(state, {{"title", "Second"}, {"body", " \n\t "}});
  EXPECT_TRUE(blank.IsError);
  EXPECT_EQ(state->LastPlanPath(), first);
  // Counts directory entries, so a partly written or temporary file left by the refused call would
  // show up as well.
  size_t files = std::distance(fs::directory_iterator(home_plans()), fs::directory_iterator());
  EXPECT_EQ(files, 1u);

  // A home folder of only spaces counts as none, and with no project root there is nowhere to
  // write.
  auto nowhere = std::make_shared<PlanState>("  ", "", nullptr);
  EXPECT_TRUE(Run(nowhere, {{"title", "x"}, {"body", "y"}}).IsError);
  EXPECT_TRUE(Run(nullptr, {{"title", "x"}, {"body", "y"}}).IsError);
  EXPECT_EQ(LastPlanPath(nullptr), "");

  // Called without Run, which expects the call itself to succeed. Arguments of the wrong type fail
  // while being decoded and come back as the call's error, not as a result with IsError set.
  WritePlanTool tool(state);
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"title":"x","body":"y","todos":[{"id":7}]})", Caller()));
  EXPECT_FALSE(CallTool(tool, base::Context(), R"({"title":"x","body":"y","todos":"all"})", Caller()));
}

TEST_F(WritePlanTest, TitleCannotLeaveThePlansFolder) {
  auto state = std::make_shared<PlanState>(home_plans(), root(), nullptr);
  ASSERT_FALSE(Run(state, {{"title", "../../../../tmp/evil"}, {"body", "x"}}).IsError);
  std::string path = state->LastPlanPath();
  // The leading dots and slashes are trimmed and the inner slash becomes a dash, so
  // "../../../../tmp/evil" shrinks to the single path component "tmp-evil".
  EXPECT_EQ(fs::path(path).parent_path().string(), home_plans()) << path;
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("tmp-evil-")) << path;
}

}  // namespace
}  // namespace pelkaris::tools
