/*
 * Sets up PromptBuilder in temporary folders and checks the system text it makes, its list of
 * sections and its cache prefix. Most cases take a builder from the fixture, set a few fields,
 * then read the text from SystemMessage and the names from SectionSizes. The ProjectInstructions
 * cases write instruction files into a folder tree and test the order, the size bounds and the
 * handling of a file reachable in two ways, both by a direct call and through a builder. Text is
 * matched together with its newlines where the spacing between sections is part of the rule.
 */
#include "conversation/prompt_builder.h"

#include <sys/utsname.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

#include <filesystem>

#include "base/strings.h"
#include "conversation/prompt_templates.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the order of SectionSizes, so a comparison with ElementsAre fails on a moved section as
// well as on a missing or extra one.
std::vector<std::string> SectionNames(const PromptBuilder& b) {
  std::vector<std::string> names;
  for (const auto& s : b.SectionSizes()) names.push_back(s.Name);
  return names;
}

// Setting such a source on the builder is what adds its section: the first test sets none and
// finds neither Skills nor Agents in the list.
class FixedSkills : public SkillCatalogSource {
 public:
  std::string Catalog() const override { return "- pdf: read PDF files"; }
};
class FixedAgents : public AgentCatalogSource {
 public:
  std::string CatalogXML() const override { return "<agent name=\"explore\"/>"; }
};

// Runs in an empty temporary folder so no instruction file is found above.
class PromptBuilderTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Sets the folder and leaves the other fields at their defaults. tmp belongs to the fixture, so
  // the path stays valid for the whole test body.
  PromptBuilder Empty() {
    PromptBuilder b;
    b.WorkDir = tmp.path().string();
    return b;
  }
};

TEST_F(PromptBuilderTest, EmptyBuilderHasCoreAddendumEnvironmentAndAgentMode) {
  PromptBuilder b = Empty();
  Message m = b.SystemMessage();
  EXPECT_EQ(m.Role, "system");
  // The core text must come first, with nothing before it, not merely be present.
  EXPECT_TRUE(m.Content.starts_with(ReadPromptTemplate(kCoreTemplate)));
  EXPECT_THAT(m.Content, HasSubstr("## How to work a task (critical)"));
  EXPECT_THAT(m.Content, HasSubstr("IMPORTANT: Understand → find the procedure → act → verify. Prefer tools. If "
                                   "blocked, try another path before telling the user you cannot.\n"));
  // No model is set here, and the discipline section still appears; it is left out only where
  // ExecutionAddendum gives an empty text for the model.
  EXPECT_THAT(m.Content, HasSubstr("\n\n## Execution discipline"));
  EXPECT_THAT(m.Content, HasSubstr("\n## Work mode: agent\n## ACTIVE MODE: Agent"));
  // Only the directory's own instruction files could add a section; there are none.
  EXPECT_THAT(SectionNames(b), ::testing::ElementsAre("core instructions", "execution discipline", "Environment",
                                                      "Work mode: agent"));
}

TEST_F(PromptBuilderTest, EnvironmentNamesTheRealSystem) {
  struct utsname u {};
  // The struct starts zeroed, so after a failed call sysname would be empty and the system check
  // below would match the bare label. The assert stops the test before that.
  ASSERT_EQ(::uname(&u), 0);
  PromptBuilder b = Empty();
  b.ScratchDir = "/tmp/scratch-1";
  std::string text = b.SystemMessage().Content;
  EXPECT_THAT(text, HasSubstr("Operating system: " + base::ToLower(u.sysname)));
  EXPECT_THAT(text, Not(HasSubstr("windows")));
  EXPECT_THAT(text, HasSubstr(tmp.path().string()));
  EXPECT_THAT(text, HasSubstr("/tmp/scratch-1"));
  // The kernel's machine name is translated: x86_64 becomes amd64 and aarch64 becomes arm64. On
  // other machines nothing is checked.
  std::string arch = u.machine;
  if (arch == "x86_64") {
    EXPECT_EQ(HostArch(), "amd64");
  } else if (arch == "aarch64") {
    EXPECT_EQ(HostArch(), "arm64");
  }
}

TEST_F(PromptBuilderTest, ExecutionAddendumAndModeSelection) {
  // The name has a prefix before the slash and capital letters, and still has to be recognised as
  // a model that gets no addendum.
  EXPECT_EQ(ExecutionAddendum("anthropic/Claude-Sonnet-4"), "");
  EXPECT_THAT(ExecutionAddendum("gpt-4.1"), HasSubstr("## Execution discipline"));
  // " PLAN " selects plan, so the mode is trimmed and its case ignored. An unknown mode such as
  // "review" and an empty one both fall back to agent instead of failing.
  struct Case {
    const char* mode;
    const char* title;
    const char* heading;
  } cases[] = {{" PLAN ", "Work mode: plan", "## ACTIVE MODE: Plan"},
               {"ask", "Work mode: ask", "## ACTIVE MODE: Ask"},
               {"review", "Work mode: agent", "## ACTIVE MODE: Agent"},
               {"", "Work mode: agent", "## ACTIVE MODE: Agent"}};
  for (const auto& c : cases) {
    PromptBuilder b = Empty();
    b.Mode = c.mode;
    // A model without an addendum, so the last check in the loop shows that the heading goes too
    // and no empty section is left.
    b.Model = "claude-opus";
    std::string text = b.SystemMessage().Content;
    // The title line and the mode's own heading must follow each other directly, with no blank
    // line between them.
    EXPECT_THAT(text, HasSubstr(std::string("\n## ") + c.title + "\n" + c.heading)) << c.mode;
    EXPECT_THAT(text, Not(HasSubstr("Execution discipline")));
  }
}

TEST_F(PromptBuilderTest, SectionsFormattingAndTheirOrder) {
  PromptBuilder b = Empty();
  b.Skills = std::make_shared<FixedSkills>();
  b.Agents = std::make_shared<FixedAgents>();
  b.CommitAttribution = "Co-authored-by: \"Bot\"";
  b.PullRequestAttribution = "Made with Pelkaris";
  b.AgentNote = "   \n  ";  // white space only: no heading at all
  // The three trailing newlines test two rules: the text below shows one blank line before the
  // next heading, while SectionSizes still counts the value as given.
  b.TeamOverlay = "team summary\n\n\n";
  b.ExtraContext = "extra";
  b.GoalCondition = "  all green  ";
  b.ImageNote = "images attached";
  std::string text = b.SystemMessage().Content;
  // The newline in the pattern matters: "## Agents" is present in this prompt and must not count
  // as a match.
  EXPECT_THAT(text, Not(HasSubstr("## Agent\n")));
  EXPECT_THAT(text, HasSubstr("\n## Team\nteam summary\n\n## Additional context\nextra\n"));
  EXPECT_THAT(text, HasSubstr("- pdf: read PDF files"));
  // The attribution is put inside double quotes, so its own quotes get a backslash and cannot end
  // the quoted text early.
  EXPECT_THAT(text, HasSubstr("Co-authored-by: \\\"Bot\\\"\"\n\n"));
  EXPECT_THAT(text, HasSubstr("all green"));
  // The order is the builder's own, not that of the assignments: ImageNote is set last but comes
  // before Team. The blank AgentNote has no entry here either.
  EXPECT_THAT(SectionNames(b),
              ::testing::ElementsAre("core instructions", "execution discipline", "Environment", "Skills",
                                     "Attribution", "Agents", "Images", "Team", "Additional context", "Goal",
                                     "Work mode: agent"));
  for (const auto& s : b.SectionSizes()) {
    if (s.Name == "Team") {
      // 12 characters and 3 newlines make 15, the length before trimming.
      EXPECT_EQ(s.Size, static_cast<int64_t>(std::string("team summary\n\n\n").size()));
    }
  }
}

TEST_F(PromptBuilderTest, CachePrefixIsStableAcrossVolatileChanges) {
  PromptBuilder b = Empty();
  b.CommitAttribution = "by pelkaris";
  Message first = b.SystemMessage();
  // The length is signed and counts bytes of Content. It is checked to be positive before the
  // casts, since a negative value would become a huge size_t.
  ASSERT_GT(first.CachePrefixLen, 0);
  ASSERT_LT(static_cast<size_t>(first.CachePrefixLen), first.Content.size());
  std::string prefix = first.Content.substr(0, static_cast<size_t>(first.CachePrefixLen));
  // With these fields the attribution closes the stable part. The goal, mode, memory and image
  // texts set below therefore have to come after it, or the prefix would change with them.
  EXPECT_TRUE(prefix.ends_with("by pelkaris\"\n\nAdd no other attribution lines.\n")) << prefix;

  b.GoalCondition = "ship it";
  b.Mode = "plan";
  b.MemoryIndex = "- note";
  b.ImageNote = "image";
  Message second = b.SystemMessage();
  // The second message is cut by its own length, so equality proves that both the bytes and the
  // length stayed the same.
  EXPECT_EQ(second.Content.substr(0, static_cast<size_t>(second.CachePrefixLen)), prefix);
  // Shows that the new fields did reach the prompt; without this, a builder that ignored them
  // would pass.
  EXPECT_NE(second.Content, first.Content);
}

TEST_F(PromptBuilderTest, MemoryFunctionReplacesTheStaticIndex) {
  PromptBuilder b = Empty();
  b.MemoryIndex = "static index";
  EXPECT_THAT(b.SystemMessage().Content, HasSubstr("static index"));
  // A blank answer from the function means no memory at all. The builder does not fall back to
  // MemoryIndex, which still holds text.
  b.MemoryIndexFunc = [] { return std::string("  "); };
  EXPECT_THAT(b.SystemMessage().Content, Not(HasSubstr("## Memory")));
  // The same builder shows the new answer at once, so the index is not kept from an earlier
  // SystemMessage call.
  b.MemoryIndexFunc = [] { return std::string("live index"); };
  EXPECT_THAT(b.SystemMessage().Content, HasSubstr("live index"));
}

TEST_F(PromptBuilderTest, BuildDropsSystemMessagesExactly) {
  PromptBuilder b = Empty();
  std::vector<Message> ctx = {NewTextMessage("system", "old system"), NewTextMessage("user", "hi"),
                              NewTextMessage("System", "kept: role differs in case"),
                              NewTextMessage("assistant", "hello")};
  auto out = b.Build(ctx);
  // One of the four inputs is dropped and the fresh system message is added in front, which makes
  // four again. The assert also guards the indexing below.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Role, "system");
  EXPECT_THAT(out[0].Content, HasSubstr("## How to work a task"));
  EXPECT_EQ(out[1].Content, "hi");
  EXPECT_EQ(out[2].Role, "System");
  EXPECT_EQ(ctx.size(), 4u) << "the input is not changed";
}

TEST(ProjectInstructionsTest, NearestFirstWithRelativeLabelsAndUserFile) {
  testing::TempDir tmp;
  tmp.Write("repo/AGENTS.md", "  outer rules \n");
  tmp.Write("repo/sub/AGENTS.md", "inner rules");
  tmp.Write("repo/sub/PELKARIS.md", "   ");  // blank: skipped
  tmp.Write("user.md", "\n user wide \n");
  // The search starts in repo/sub and goes up. Labels are relative to that start, so the parent's
  // file is shown as ../AGENTS.md.
  std::string docs = ProjectInstructions((tmp.path() / "repo/sub").string(), "");
  auto inner = docs.find("### AGENTS.md\n\ninner rules");
  auto outer = docs.find("### ../AGENTS.md\n\nouter rules");
  ASSERT_NE(inner, std::string::npos) << docs;
  ASSERT_NE(outer, std::string::npos) << docs;
  EXPECT_LT(inner, outer);
  // One blank line parts the two files, and the blank PELKARIS.md leaves no heading between them.
  EXPECT_THAT(docs, HasSubstr("inner rules\n\n### ../AGENTS.md"));

  PromptBuilder b;
  b.WorkDir = (tmp.path() / "repo/sub").string();
  b.UserInstructionsFile = (tmp.path() / "user.md").string();
  std::string text = b.SystemMessage().Content;
  EXPECT_THAT(text, HasSubstr("\n## User instructions\nuser wide\n"));
  EXPECT_THAT(text, HasSubstr("\n## Project instructions\n### AGENTS.md"));
  // Given docs take the place of the files found on disk.
  b.ProjectDocs = "preloaded docs";
  EXPECT_THAT(b.SystemMessage().Content, HasSubstr("\n## Project instructions\npreloaded docs\n"));
  // A user file that does not exist drops its section; the message is still built.
  b.UserInstructionsFile = (tmp.path() / "missing.md").string();
  EXPECT_THAT(b.SystemMessage().Content, Not(HasSubstr("## User instructions")));
}

// Each instruction file and all of them together have a bound; what is cut
// says so where it was cut, and what no longer fits is named, not sent.
TEST(ProjectInstructionsTest, FilesAreCutToTheirBoundWithANote) {
  testing::TempDir tmp;
  // The accented letter takes two bytes in UTF-8, so the size is 2 + 2400 * 1024 = 2457602, the
  // number the note has to report.
  const std::string huge = "é" + std::string(2400 * 1024, 'x');  // a 2.4 MB file
  tmp.Write("repo/a/b/AGENTS.md", huge);
  tmp.Write("repo/a/AGENTS.md", std::string(40 * 1024, 'y'));
  tmp.Write("repo/AGENTS.md", "outer rules");
  tmp.Write("user.md", std::string(50 * 1024, 'u'));
  std::string docs = ProjectInstructions((tmp.path() / "repo/a/b").string(), "");
  // The 1024 bytes on top leave room for the headings and notes, which are not part of the bound.
  EXPECT_LE(docs.size(), kInstructionsTotalBytes + 1024);
  EXPECT_THAT(docs, HasSubstr("[AGENTS.md is cut here: only its first 32768 of 2457602 bytes are included."));
  // The next file gets what is left of the bound; the farthest none.
  EXPECT_THAT(docs, HasSubstr("[../AGENTS.md is cut here:"));
  EXPECT_THAT(docs, HasSubstr("[../../AGENTS.md is left out:"));
  EXPECT_THAT(docs, Not(HasSubstr("outer rules")));
  EXPECT_TRUE(base::utf8::IsValid(docs));

  PromptBuilder b;
  b.WorkDir = (tmp.path() / "repo").string();
  b.UserInstructionsFile = (tmp.path() / "user.md").string();
  std::string text = b.SystemMessage().Content;
  EXPECT_LE(text.size(), 2 * kInstructionFileBytes + 64 * 1024) << "the user file is bounded too";
  // 50 * 1024 is 51200. The cut user file does not push out the short project file checked next.
  EXPECT_THAT(text, HasSubstr("is cut here: only its first 32768 of 51200 bytes"));
  EXPECT_THAT(text, HasSubstr("outer rules"));
}

TEST(ProjectInstructionsTest, TheUserFileUnderTheHomeIsNotAlsoAProjectFile) {
  // The user file lives at <home>/.pelkaris/PELKARIS.md, which is also an
  // instruction name of every folder: a workspace below the home finds it
  // again. It must reach the prompt once, in its own section.
  testing::TempDir tmp;
  tmp.Write("home/.pelkaris/PELKARIS.md", "user wide rules");
  tmp.Write("home/proj/AGENTS.md", "project rules");
  fs::create_directories(tmp.path() / "link");
  // The link lies outside the folders above home/proj, so it is reached only as the user file. Its
  // path differs from the one the search finds, so comparing path strings would let the same text
  // in twice.
  fs::create_symlink(tmp.path() / "home/.pelkaris/PELKARIS.md", tmp.path() / "link/user.md");
  for (std::string user : {"home/.pelkaris/PELKARIS.md", "link/user.md"}) {
    SCOPED_TRACE(user);
    PromptBuilder b;
    b.WorkDir = (tmp.path() / "home/proj").string();
    b.UserInstructionsFile = (tmp.path() / user).string();
    std::string text = b.SystemMessage().Content;
    auto first = text.find("user wide rules");
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from just past the first hit proves that the text occurs once.
    EXPECT_EQ(text.find("user wide rules", first + 1), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("\n## User instructions\nuser wide rules\n"));
    EXPECT_THAT(text, HasSubstr("project rules"));
    EXPECT_THAT(ProjectInstructions(b.WorkDir, b.UserInstructionsFile), Not(HasSubstr("user wide")));
  }
  // Without a user file the same file is an ordinary ancestor's instructions.
  EXPECT_THAT(ProjectInstructions((tmp.path() / "home/proj").string(), ""), HasSubstr("user wide rules"));
}

}  // namespace
}  // namespace pelkaris::conversation
