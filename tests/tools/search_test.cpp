/*
 * Covers content search and file name search, from the pattern helpers up to the two tools walking
 * a real directory tree. ExpandBraces splits a pattern into alternatives and GlobMatch tests one
 * of them against a path and its base name. The fixture builds a tree in which several files
 * contain "foo" but must not be reported, so exact output comparisons check matching, skipping and
 * order together. Further tests cover symbolic links, files that arrive in short reads, and
 * agreement with ripgrep.
 */
#include "tools/search.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "base/utf8.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

TEST(ExpandBracesTest, FirstGroupOnly) {
  // Only the commas at the outer level split the group, so "{a,{b,c}}x{1,2}" gives two results
  // with the inner and later braces still in them. An unclosed brace leaves the pattern as it was,
  // and "{}" counts as one empty alternative.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"*.go", {"*.go"}},
      {"*.{ts,tsx}", {"*.ts", "*.tsx"}},
      {"{a,{b,c}}x{1,2}", {"ax{1,2}", "{b,c}x{1,2}"}},
      {"{a,b", {"{a,b"}},
      {"x{}y", {"xy"}},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ExpandBraces(p), want) << p;
}

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* rel;
    bool want;
  };
  const Case cases[] = {
      {"*.go", "deep/dir/main.go", true},        // base-name match at any depth
      {"*.go", "main.go.txt", false},
      {"src/*.ts", "lib/x.ts", true},            // last segment matches the base name
      {"src/**/*.ts", "a/b/c.ts", true},
      {"docs/*", "docs/a/b.md", true},
      {"docs/a/b.md", "docs/a/b.md", true},
      {"docs/?.md", "other/b.md", true},          // through the base name
      {"docs/??.md", "other/b.md", false},
      {"docs/?.md", "docs/b.md", true},
      {"[a-c]x.txt", "bx.txt", true},
      {"[^a-c]x.txt", "bx.txt", false},
      {"[^a-c]x.txt", "dx.txt", true},
      {"\\*.txt", "*.txt", true},
      {"[z-a", "[z-a", false},                   // a bad pattern matches nothing
      {"é?.txt", "éa.txt", true},
      {"?.txt", "é.txt", true},                  // "?" is one character, not one byte
  };
  for (const Case& c : cases) {
    std::string base = fs::path(c.rel).filename().string();
    EXPECT_EQ(GlobMatch(c.pattern, c.rel, base), c.want) << c.pattern << " ~ " << c.rel;
  }
  // Within a single name "*" doesn't cross a slash, so deeper matches in the table above can't
  // come from the star itself.
  EXPECT_FALSE(MatchName("*", "a/b"));
  EXPECT_TRUE(MatchName("a*b*c", "aXbYbZc"));
}

// The tree mixes files to be found with ones to be passed over: environment files, .git, vendor,
// node_modules and a pipe. app.env is the near miss that must still be searched.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.Root = dir.path().string();
    dir.Write("a.txt", "Foo bar\nnothing\nfoo again\n");
    dir.Write("b/c.go", "package c\n// foo in go\n");
    dir.Write("b/d.ts", "const foo = 1;\r\n");
    dir.Write(".env", "foo=secret\n");
    dir.Write("b/.env.local", "foo=secret\n");
    dir.Write(".git/config", "foo\n");
    dir.Write("vendor/lib.go", "foo\n");
    dir.Write("node_modules/m/index.js", "foo\n");
    dir.Write("app.env", "foo=ok\n");
    mkfifo((dir.path() / "b/fifo").c_str(), 0600);  // must not block the walk
  }
  // Returns the text of refusals as well; pass is_error to tell them from matches.
  std::string Grep(base::Json args, bool* is_error = nullptr) {
    GrepTool tool(paths);
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r);
    if (is_error) *is_error = r->IsError;
    return r->Text;
  }
  std::string Glob(base::Json args) {
    GlobTool tool(paths);
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r);
    EXPECT_FALSE(r->IsError) << r->Text;
    return r->Text;
  }

  testing::TempDir dir;
  PathResolver paths;
};

TEST_F(SearchTest, GrepFindsInWalkOrderAndSkips) {
  // The capital "Foo bar" is missing because matching is case sensitive by default.
  EXPECT_EQ(Grep({{"pattern", "foo"}}),
            "a.txt:3:foo again\napp.env:1:foo=ok\nb/c.go:2:// foo in go\nb/d.ts:1:const foo = 1;");
  // The limit counts matching lines over the whole walk, so the hits in app.env and below b are
  // never listed.
  EXPECT_EQ(Grep({{"pattern", "FOO"}, {"case_insensitive", true}, {"head_limit", 2}}),
            "a.txt:1:Foo bar\na.txt:3:foo again");
  EXPECT_EQ(Grep({{"pattern", "foo"}, {"glob", "*.{go,ts}"}}), "b/c.go:2:// foo in go\nb/d.ts:1:const foo = 1;");
  EXPECT_EQ(Grep({{"pattern", "foo"}, {"path", "b"}}), "b/c.go:2:// foo in go\nb/d.ts:1:const foo = 1;");
  EXPECT_EQ(Grep({{"pattern", "1;$"}}), "b/d.ts:1:const foo = 1;");  // "$" before CRLF
  EXPECT_EQ(Grep({{"pattern", "^nothing$"}}), "a.txt:2:nothing");
  EXPECT_EQ(Grep({{"pattern", "\\Afoo"}}), "a.txt:3:foo again\napp.env:1:foo=ok");
  EXPECT_EQ(Grep({{"pattern", "zzz"}}), "No matches found.");
}

TEST_F(SearchTest, GrepErrors) {
  bool err = false;
  std::string text = Grep({{"pattern", "("}}, &err);
  EXPECT_TRUE(err);
  EXPECT_NE(text.find("missing"), std::string::npos) << text;
  // The path leads out of the root, so this is an error and not an empty result.
  text = Grep({{"pattern", "x"}, {"path", "../"}}, &err);
  EXPECT_TRUE(err);
}

TEST_F(SearchTest, GrepLongLinesSecretsAndBinaryFiles) {
  base::RegisterSecretValues("s3cr3t-grep-value");
  std::string accents;
  for (int i = 0; i < 2500; ++i) accents += "é";
  // The word sits behind 299 + 5000 bytes, so matching has to use the full line although the shown
  // line is cut. The cut steps back to byte 299 to keep the output valid UTF-8.
  dir.Write("long.txt", std::string(299, 'x') + accents + "needle");  // the 300-byte cut falls inside "é"
  dir.Write("keys.txt", "token = s3cr3t-grep-value needle\n");
  // Zero bytes don't exclude a file from the search, unlike in the reading tool, and the two
  // invalid bytes must not reach the output as they are.
  dir.Write("bin.dat", std::string("\0\0needle\xff\xfe\n", 11));
  std::string out = Grep({{"pattern", "needle"}});
  std::vector<std::string> lines = base::SplitLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[0].starts_with("bin.dat:1:"));
  EXPECT_TRUE(base::utf8::IsValid(out));
  EXPECT_EQ(lines[1], "keys.txt:1:token = " + std::string(base::kRedactionMarker) + " needle");
  EXPECT_EQ(lines[2], "long.txt:1:" + std::string(299, 'x') + "…");
}

TEST(GrepShortReads, AFileHandedOutAPageAtATimeIsReadToItsEnd) {
  // procfs answers each read with at most a page or so, like FUSE and 9p.
  std::ifstream in("/proc/self/maps");
  std::string line, last;
  size_t size = 0;
  while (std::getline(in, line)) {
    size += line.size() + 1;
    last = line;
  }
  // Below three pages of 4096 bytes a few reads could already cover the file, and the test would
  // show little.
  if (size < 3 * 4096) GTEST_SKIP() << "maps too short to need several reads";
  // The range holds only hex digits and a dash, so it can go into the pattern unescaped. It comes
  // from the last line, which a search that stops after a short read would not reach.
  std::string range = last.substr(0, last.find(' '));  // the last mapping does not move
  PathResolver paths;
  paths.Root = "/proc/self";
  GrepTool tool(paths);
  auto r = CallTool(tool, base::Context(), base::DumpJson(base::Json{{"pattern", "^" + range}, {"path", "maps"}}),
                    Caller{});
  ASSERT_TRUE(r);
  EXPECT_NE(r->Text.find(range), std::string::npos) << r->Text;
}

TEST_F(SearchTest, WalksStayInsideTheWorkspace) {
  testing::TempDir outside;
  outside.Write("secret.txt", "foo outside\n");
  fs::create_directory_symlink(outside.path(), dir.path() / "linkdir");
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "linkfile.txt");
  // This link stays inside the root and is followed, unlike the two above. The next one also stays
  // inside but leads to an environment file, whose content must not appear under another name.
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "inner.txt");
  fs::create_symlink(dir.path() / ".env", dir.path() / "envlink.txt");
  std::string out = Grep({{"pattern", "foo"}});
  EXPECT_EQ(out.find("outside"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find("inner.txt:3:foo again"), std::string::npos) << out;
  bool err = false;
  Grep({{"pattern", "foo"}, {"path", "linkdir"}}, &err);
  // Naming the outside link as the start is an error, while meeting it during a walk just skips
  // it.
  EXPECT_TRUE(err);
  std::string files = Glob({{"pattern", "*.txt"}});
  EXPECT_EQ(files.find("secret.txt"), std::string::npos);
  EXPECT_NE(files.find("linkfile.txt"), std::string::npos);  // the name itself may be listed
}

TEST_F(SearchTest, GlobMatchesAndLimits) {
  EXPECT_EQ(Glob({{"pattern", "*.go"}}), "b/c.go");  // vendor is skipped
  EXPECT_EQ(Glob({{"pattern", "x/*.{go,ts}"}}), "b/c.go\nb/d.ts");
  // Environment files are listed by name even though Grep passes over their content.
  EXPECT_EQ(Glob({{"pattern", "*.env*"}}), ".env\napp.env\nb/.env.local");
  EXPECT_EQ(Glob({{"pattern", "{a.txt"}}), "No files found.");
  EXPECT_EQ(Glob({{"pattern", "*.go"}, {"path", "b"}}), "b/c.go");
  // Numbering from 1000 keeps the names equally long, so name order is also number order. Of the
  // 520 files the first 500 remain, f1000 to f1499.
  for (int i = 0; i < 520; ++i) dir.Write("many/f" + std::to_string(1000 + i) + ".log", "");
  std::vector<std::string> got = base::SplitLines(Glob({{"pattern", "*.log"}}));
  ASSERT_EQ(got.size(), kGlobLimit);
  EXPECT_EQ(got.front(), "many/f1000.log");
  EXPECT_EQ(got.back(), "many/f1499.log");
}

// The block prefilter must find exactly the lines a line-by-line search
// finds; ripgrep serves as the independent reference.
TEST_F(SearchTest, AgreesWithRipgrep) {
  if (!platform::LookPath("rg")) GTEST_SKIP() << "rg not installed";
  std::string text;
  // The different divisors make the endings overlap: row 77 has both words, and row 143 has
  // "beta", a tab and then CRLF.
  for (int i = 0; i < 3000; ++i) {
    text += "row " + std::to_string(i) + (i % 7 == 0 ? " alpha" : "") + (i % 11 == 0 ? " beta\t" : "") +
            (i % 13 == 0 ? "\r" : "") + "\n";
  }
  dir.Write("big/data.txt", text);
  for (const char* pattern : {"alpha", "^row 1\\d*$", "beta\\s*$", "(?i)ALPHA beta", "\\d{4} alpha$", "a\\sb",
                              "^$", "0 ", "row 2.*beta"}) {
    // The limit is far above the 3000 lines, so a cut can't be mistaken for a missing match.
    base::Json args = {{"pattern", pattern}, {"path", "big"}, {"head_limit", 100000}};
    std::string ours = Grep(args);
    if (ours == "No matches found.") ours.clear();
    platform::ProcessSpec spec;
    // With --crlf, "$" also matches before "\r\n", as it does in Grep. ripgrep runs inside the
    // folder, so the "big/" prefix is added to its lines afterwards.
    spec.argv = {"rg", "-n", "--no-heading", "--crlf", "-e", pattern, "data.txt"};
    spec.cwd = (dir.path() / "big").string();
    auto rg = platform::RunProcess(spec);
    ASSERT_TRUE(rg);
    std::vector<std::string> want;
    for (const auto& l : base::SplitLines(rg->out)) want.push_back("big/data.txt:" + l);
    std::vector<std::string> got = base::SplitLines(ours);
    ASSERT_EQ(got.size(), want.size()) << pattern;
    // "big/data.txt:" is 13 characters long, so the search from index 13 finds the colon after the
    // line number and the comparison covers path and number only.
    for (size_t i = 0; i < got.size(); ++i) {
      // rg keeps the carriage return in the shown line; compare numbers.
      EXPECT_EQ(got[i].substr(0, got[i].find(':', 13)), want[i].substr(0, want[i].find(':', 13))) << pattern;
    }
  }
}

}  // namespace
}  // namespace pelkaris::tools
