/*
 * Feeds patch texts to ParsePatch and checks either the operations that come back or fragments of
 * the error message. Operations are expected in the order of their sections, and both outcomes
 * travel in one result, so the tests assert which one they got before reading it. Failure checks
 * look for file names, line numbers or key words instead of whole sentences, which leaves the
 * wording free to change. The marker predicates and ParsePatchHunk are also called directly.
 */
#include "tools/patch.h"

#include <gtest/gtest.h>

namespace pelkaris::tools {
namespace {

TEST(ParsePatchTest, ParsesEveryOperation) {
  const std::string patch =
      "*** Begin Patch\n"
      "*** Add File: new.txt\n"
      "+one\n"
      "+\n"
      "*** Update File:  src/a.go \n"
      "*** Move to: src/b.go\n"
      "@@ -10,3 +10,4 @@ func main() {\n"
      " ctx\n"
      "-old\n"
      "+new\n"
      "*** End of File\n"
      "@@ second anchor\n"
      "*** Delete File: gone.txt\n"
      "*** Update File: moved-only.txt\n"
      "*** Move to: elsewhere.txt\n"
      "*** End Patch\n";
  auto ops = ParsePatch(patch);
  ASSERT_TRUE(ops) << ops.error().message();
  ASSERT_EQ(ops->size(), 4u);
  EXPECT_EQ((*ops)[0].Kind, "add");
  EXPECT_EQ((*ops)[0].Lines, (std::vector<std::string>{"one", ""}));
  // This refers into ops, which stays alive and unchanged to the end of the test, so the CRLF
  // comparison below can still use it.
  const PatchOp& up = (*ops)[1];
  EXPECT_EQ(up.Kind, "update");
  // The header has two spaces before the path and one after it; neither may end up in Path.
  EXPECT_EQ(up.Path, "src/a.go");
  EXPECT_EQ(up.MoveTo, "src/b.go");
  ASSERT_EQ(up.Hunks.size(), 2u);
  // The line ranges between the two "@@" marks are dropped and only the text after them is kept as
  // the anchor.
  EXPECT_EQ(up.Hunks[0].Header, "func main() {");
  // A context line belongs to both sides: " ctx", "-old", "+new" gives Old {ctx, old} and New
  // {ctx, new}.
  EXPECT_EQ(up.Hunks[0].Old, (std::vector<std::string>{"ctx", "old"}));
  EXPECT_EQ(up.Hunks[0].New, (std::vector<std::string>{"ctx", "new"}));
  EXPECT_TRUE(up.Hunks[0].AtEnd);
  EXPECT_EQ(up.Hunks[1].Header, "second anchor");  // header-only hunk
  EXPECT_TRUE(up.Hunks[1].Old.empty());
  EXPECT_EQ((*ops)[2].Kind, "delete");
  EXPECT_EQ((*ops)[3].MoveTo, "elsewhere.txt");
  // A move alone is a complete update. Without the move, an update that has no hunks is an error,
  // as the lonely.txt case in Messages shows.
  EXPECT_TRUE((*ops)[3].Hunks.empty());

  std::string crlf;
  for (char c : patch) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto ops2 = ParsePatch(crlf);
  ASSERT_TRUE(ops2);
  // Had the carriage returns stayed in the parsed lines, New would hold "ctx\r" and differ from
  // the LF result.
  EXPECT_EQ((*ops2)[1].Hunks[0].New, up.Hunks[0].New);
}

TEST(ParsePatchTest, EnvelopeIsLenient) {
  const std::string body = "*** Update File: a\n-x\n+y\n";
  // The four forms are no markers at all, an end marker with extra stars and spaces, an end marker
  // followed by blank lines, and leading blank lines with no begin marker.
  for (const std::string& p : {body, "*** Begin Patch\n" + body + "*** End Patch ***  \n",
                               body + "*** End Patch\n\n  \n", "\n\n" + body + "*** End Patch"}) {
    auto ops = ParsePatch(p);
    ASSERT_TRUE(ops) << p << ": " << ops.error().message();
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ((*ops)[0].Hunks.size(), 1u);
  }
  // An end marker with a stray line after it: the stray line is parsed,
  // here outside any section.
  auto stray = ParsePatch("*** Delete File: a\n*** End Patch\ntrailing words\n");
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().message().find("line 2"), std::string::npos) << stray.error().message();
  EXPECT_NE(stray.error().message().find("trailing words"), std::string::npos);
  // Two updates of one path stay two operations.
  auto twice = ParsePatch(body + body);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
}

TEST(ParsePatchTest, Messages) {
  struct Case {
    std::string patch;
    std::vector<std::string> want;  // pieces the message must carry
  };
  const Case cases[] = {
      {" \n\t", {"empty"}},                                                         // A
      {"*** Begin Patch\n\nhello\n", {"line 2", "hello"}},                          // B, counted after the begin marker
      {"*** Add File:   \n+x\n", {"line 1"}},                                       // C
      {"*** Add File: n.txt\n+x\n\n+y\n", {"n.txt", "\"+\""}},                      // D: empty line in an add
      {"*** Add File: n.txt\nx\n", {"n.txt", "x"}},                                 // D
      {"*** Update File: a\n-x\n*** Delete File: \n", {"line 3"}},                  // E
      {"*** Update File:\n-x\n", {"line 1"}},                                       // F
      {"*** Update File: lonely.txt\n", {"lonely.txt"}},                            // G
      {"*** Begin Patch\n*** End Patch\n", {"no file operation"}},                  // H
      {"*** Update File: a\n-x\n\n+y\n", {"empty line", "single space"}},           // J
      {"*** Update File: a\n-x\nbad line\n", {"bad line"}},                         // K
      {"*** Update File: a\n@@\n", {"no anchor"}},                                  // L
  };
  for (const Case& c : cases) {
    auto ops = ParsePatch(c.patch);
    // Fatal on purpose: error() below may only be read when parsing failed.
    ASSERT_FALSE(ops) << c.patch;
    for (const auto& w : c.want)
      EXPECT_NE(ops.error().message().find(w), std::string::npos) << c.patch << " -> " << ops.error().message();
  }
  // Index 1 is one past the only line, so there is nothing to read and an error must come back.
  auto past = ParsePatchHunk({"a"}, 1);  // I
  ASSERT_FALSE(past);
  EXPECT_FALSE(past.error().message().empty());
}

TEST(PatchMarkersTest, Recognition) {
  EXPECT_TRUE(IsPatchEndMarker("  *** End Patch*** "));
  EXPECT_FALSE(IsPatchEndMarker("*** End Patches"));
  EXPECT_TRUE(IsPatchFileHeader("*** Delete File: x"));
  // Headers must start in the first column, because a leading space marks a context line inside a
  // hunk. The end marker above does tolerate indentation.
  EXPECT_FALSE(IsPatchFileHeader(" *** Delete File: x"));
}

}  // namespace
}  // namespace pelkaris::tools
