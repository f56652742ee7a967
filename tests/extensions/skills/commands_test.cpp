/*
 * Checks how Markdown command files become templates and how a template turns typed arguments into
 * a prompt. The first test fills two folders, loads both with LoadCommands, looks the results up
 * by name in the registry and then parses one file directly. The second needs no files: it sets
 * Body by hand and calls Expand.
 */
#include "extensions/skills/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace pelkaris::extensions::skills {
namespace {

TEST(CommandFiles, ParseAndLoad) {
  testing::TempDir dir;
  dir.Write("user/review.md", "---\ndescription: 'Review the change'\nargument-hint: <file>\n---\nReview $1 carefully.\n");
  dir.Write("user/heading.md", "# Fix the build\n\nRun the build and fix it.\n");
  dir.Write("user/unclosed.md", "---\ndescription: x\nbody without a closing line\n");
  dir.Write("user/has space.md", "body\n");
  dir.Write("user/empty.md", "---\ndescription: nothing\n---\n\n");
  dir.Write("user/sub/nested.md", "not a command\n");
  dir.Write("user/notes.txt", "not markdown\n");
  // Opening a FIFO for reading blocks until a writer comes, so a loader that opened this one would
  // hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "user/pipe.md").c_str(), 0600), 0);
  dir.Write("plugin/review.md", "Plugin review of $ARGUMENTS\n");

  auto reg = LoadCommands({{{(dir.path() / "user").string()}, "user", ""},
                           {{(dir.path() / "plugin").string()}, "plugin:kit", "kit"}});
  std::vector<std::string> names;
  for (const auto& c : reg.List()) names.push_back(c.Name);
  // "review" is listed once although both folders have it.
  EXPECT_EQ(names, (std::vector<std::string>{"heading", "review", "unclosed"}));

  const CommandTemplate* review = reg.Get("review");
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->Source, "plugin:kit");  // the later source takes the bare name
  ASSERT_NE(reg.Get("kit:review"), nullptr);
  EXPECT_EQ(reg.Get("kit:review")->Body, review->Body);
  EXPECT_EQ(reg.Get("user:review"), nullptr);

  // The registry gives "review" to the plugin, so the user's file is parsed directly to see its
  // own fields.
  CommandTemplate own;
  ASSERT_TRUE(ParseCommandFile((dir.path() / "user/review.md").string(), own));
  EXPECT_EQ(own.Description, "Review the change");
  EXPECT_EQ(own.ArgumentHint, "<file>");
  EXPECT_EQ(own.Expand("a.cpp b.cpp"), "Review a.cpp carefully.");
  EXPECT_EQ(reg.Get("heading")->Description, "Fix the build");
  EXPECT_EQ(reg.Get("unclosed")->Body, "---\ndescription: x\nbody without a closing line");
}

TEST(CommandTemplate, Expand) {
  struct Case {
    std::string body, args, want;
  } cases[] = {
      {"Summarise the file.", "", "Summarise the file."},
      {"Summarise the file.\n", " notes.md ", "Summarise the file.\n\nnotes.md"},
      {"It costs $5 or $HOME", "x", "It costs  or $HOME"},
      {"Fix $1 then $2", "a", "Fix a then "},
      {"Do: $ARGUMENTS!", " all of it ", "Do: all of it!"},
      // Typed words are not expanded again.
      {"$1 and $2", "$2 $ARGUMENTS", "$2 and $ARGUMENTS"},
  };
  // Without a placeholder the trimmed arguments follow the body after a blank line. A numbered
  // placeholder with no matching word becomes empty, while $HOME stays.
  for (const auto& c : cases) {
    CommandTemplate t;
    t.Body = c.body;
    EXPECT_EQ(t.Expand(c.args), c.want) << c.body << " / " << c.args;
  }
}

}  // namespace
}  // namespace pelkaris::extensions::skills
