/*
 * Checks the building blocks of an import: comparing and merging JSON, reading and writing
 * configuration files, digesting and copying trees, and adding marked blocks to an instructions
 * file. Each test works in its own temporary folder and compares exact bytes, modes or digests.
 * What the later undo relies on is tested from both sides: an append returns a sum, and the
 * removal takes that sum back to tell an untouched block from an edited one. The tree digest is
 * compared with a separate Python script, so a change to the format on one side alone shows up.
 */
#include "integrations/import_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace pelkaris::integrations {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;

// For literals in these tests only: the result is unwrapped without a check, so the text has to be
// valid JSON.
Json J(std::string_view text) { return *base::ParseJson(text); }

// Returns the command's standard output without its trailing newlines, so a printed digest can be
// compared directly. The exit status is not looked at; a command that cannot run yields an empty
// string, which never equals a 16-character digest.
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Key order and spacing do not count, nor does 1 against 1.0. List order, the type of a value, and
// a missing key against a null one do. Text that does not parse equals nothing here, so a damaged
// entry is not taken for an unchanged one.
TEST(ImportJson, EqualityByMeaning) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({ "b": [1, 2], "a": 1 })", true},
      {"1", "1.0", true},
      {R"({"x":{"p":1,"q":2}})", R"({"x":{"q":2,"p":1}})", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"{", "{}", false},
      {"{}", "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(JSONEqualText(c.a, c.b), c.equal);
  }
}

TEST(ImportJson, MergeAndSubtractLists) {
  Json groups = J(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]},{"matcher":"","hooks":[]}])");
  // The second group of the list above with its keys swapped, to show that groups are matched by
  // meaning and not by their text.
  Json reordered = J(R"([{"hooks":[],"matcher":""}])");
  Json added = J(R"([{"matcher":"x","hooks":[]},{"matcher":"x","hooks":[]},{"hooks":[],"matcher":""}])");

  // Merging a list with itself adds nothing, so importing the same hooks twice does not double
  // them.
  EXPECT_EQ(MergeJSONArrays(&groups, &groups), groups);
  Json merged = MergeJSONArrays(&groups, &added);
  ASSERT_EQ(merged.size(), 3u);  // the duplicate inside `added` and the reordered copy collapse
  // The two existing groups keep their places and the new one goes to the end.
  EXPECT_EQ(merged[2], J(R"({"matcher":"x","hooks":[]})"));

  // When nothing remains the result is no value rather than an empty list, so a caller can tell
  // that the key itself can go.
  EXPECT_FALSE(SubtractJSONArrays(&groups, &groups).has_value());
  auto rest = SubtractJSONArrays(&groups, &reordered);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, J(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]}])"));
  // A side that is no list counts as empty.
  Json obj = J(R"({"a":1})");
  EXPECT_EQ(MergeJSONArrays(&obj, &groups), groups);
  EXPECT_FALSE(SubtractJSONArrays(&obj, &groups).has_value());
  // A null pointer, for a side that is not there, takes nothing away.
  EXPECT_EQ(*SubtractJSONArrays(&groups, nullptr), groups);
}

TEST(ImportConfigFile, WriteDropsEmptyServersAndHooksAndKeepsTheRest) {
  TempDir dir;
  auto path = dir.Write("config.json", "{}").string();
  ::chmod(path.c_str(), 0640);
  // The keys are deliberately out of alphabetical order, zeta before alpha and b before a, because
  // the file has to keep the order its owner gave it. The empty mcpServers and the null hooks are
  // the two that must vanish.
  Json obj = J(R"({"zeta":{"b":1,"a":2},"mcpServers":{},"alpha":"x","hooks":null})");
  ASSERT_TRUE(WriteConfigObject(path, obj));
  EXPECT_EQ(dir.Read("config.json"), "{\n  \"zeta\": {\n    \"b\": 1,\n    \"a\": 2\n  },\n  \"alpha\": \"x\"\n}\n");
  // Rewriting keeps the mode the file already had; only a new file gets 0600, as checked below.
  EXPECT_EQ(testing::ModeOf(path), 0640u);

  // The folder sub does not exist yet, so the write has to create it.
  auto fresh = (dir.path() / "sub" / "new.json").string();
  // An event with an empty list still makes hooks a non-empty object, so it is written: only the
  // section itself is tested for emptiness, not what is inside it.
  ASSERT_TRUE(WriteConfigObject(fresh, J(R"({"hooks":{"a":[]}})")));
  EXPECT_EQ(testing::ModeOf(fresh), 0600u);
  EXPECT_EQ(dir.Read("sub/new.json"), "{\n  \"hooks\": {\n    \"a\": []\n  }\n}\n");
}

// The strict read serves callers about to write the file back, where taking damaged text for an
// empty object would wipe it. A file holding null passes as readable, while a list or a folder in
// its place does not.
TEST(ImportConfigFile, StrictReadNamesTheFileLenientReadGivesEmpty) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: a folder stands there
    bool ok;
  } cases[] = {
      {"good.json", R"({"models":{}})", true}, {"null.json", "null", true},
      {"bad.json", R"({"models": )", false},   {"array.json", "[1]", false},
      {"folder.json", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir.path() / c.name).string();
    if (c.content) {
      dir.Write(c.name, c.content);
    } else {
      fs::create_directories(path);
    }
    auto strict = ReadConfigObjectStrict(path);
    EXPECT_EQ(strict.has_value(), c.ok);
    if (!strict) {
      EXPECT_NE(strict.error().message().find(path), std::string::npos) << strict.error().message();
    }
    // The lenient read gives an object for every case, the broken file and the folder included, so
    // its callers need no error path.
    EXPECT_TRUE(ReadJSONObjectFile(path).is_object());
  }
  // A file that does not exist is no error even for the strict read: it counts as an empty
  // configuration.
  auto missing = ReadConfigObjectStrict((dir.path() / "none.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // A section of the wrong type is refused rather than treated as empty, since replacing it would
  // lose what stands there.
  auto member = ObjectMemberStrict(J(R"({"mcpServers":[1]})"), "mcpServers", "c.json");
  EXPECT_FALSE(member);
}

// The digest as the file format describes it, written independently.
constexpr const char* kDigestOracle = R"PY(
import hashlib, os, sys
root = sys.argv[1]
files = []
if os.path.isfile(root) and not os.path.islink(root):
    files = [root]
elif os.path.isdir(root) and not os.path.islink(root):
    for d, dirs, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files.append(p)
h = hashlib.sha256()
for f in sorted(files, key=lambda s: s.encode()):
    rel = "." if f == root else os.path.relpath(f, root)
    data = open(f, "rb").read()
    h.update(rel.encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
print(h.hexdigest()[:16])
)PY";

TEST(ImportDigest, MatchesIndependentDigestAndTracksContentOnly) {
  TempDir dir;
  dir.Write("oracle.py", kDigestOracle);
  dir.Write("tree/SKILL.md", "# skill\n");
  dir.Write("tree/empty", "");
  dir.Write("tree/a/b/c.txt", "deep");
  // Paths are sorted as bytes over the whole relative path: the dot (0x2E) comes before the slash
  // (0x2F), so a.txt precedes a/b/c.txt. A walk that sorts folder by folder could visit a first
  // and give another digest.
  dir.Write("tree/a.txt", "sorts before a/");
  // Files under .git do count in the digest; it is the copy that leaves them out.
  dir.Write("tree/.git/HEAD", "ref: x\n");
  fs::create_symlink(dir.path() / "tree/a.txt", dir.path() / "tree/link");
  auto oracle = [&](const fs::path& p) { return RunShell("python3 " + (dir.path() / "oracle.py").string() + " " + p.string()); };

  std::string root = (dir.path() / "tree").string();
  std::string d0 = TreeDigest(root);
  EXPECT_EQ(d0.size(), 16u);
  EXPECT_EQ(d0, oracle(root));
  // A single file is hashed under the name "." instead of its own, so the same content has the
  // same digest wherever it is stored.
  EXPECT_EQ(TreeDigest(root + "/SKILL.md"), oracle(root + "/SKILL.md"));
  // A missing path has a digest too, that of no files at all, and not an error.
  EXPECT_EQ(TreeDigest((dir.path() / "missing").string()), oracle(dir.path() / "missing"));

  ::chmod((root + "/a").c_str(), 0700);
  EXPECT_EQ(TreeDigest(root), d0) << "permissions of a folder do not count";
  // Same length, one letter changed: the size in the hashed header stays 4, so only the content
  // can make the difference.
  dir.Write("tree/a/b/c.txt", "deeP");
  std::string d1 = TreeDigest(root);
  EXPECT_NE(d1, d0);
  // The file is empty, so the rename changes nothing but the path.
  fs::rename(dir.path() / "tree/empty", dir.path() / "tree/empty2");
  std::string d2 = TreeDigest(root);
  EXPECT_NE(d2, d1);
  // Even an empty file adds its path and a length of 0 to the hash.
  dir.Write("tree/new", "");
  EXPECT_NE(TreeDigest(root), d2);
  // A link root is not followed.
  fs::create_directory_symlink(root, dir.path() / "tree-link");
  // A link as the root counts as nothing there, so its digest equals that of a missing path.
  EXPECT_EQ(TreeDigest((dir.path() / "tree-link").string()), TreeDigest((dir.path() / "missing").string()));
}

TEST(ImportCopy, FolderCopyLeavesOutGitAndLinksAndKeepsExtraFiles) {
  TempDir dir;
  dir.Write("src/SKILL.md", "v2");
  dir.Write("src/bin/run.sh", "#!/bin/sh\n");
  ::chmod((dir.path() / "src/bin/run.sh").c_str(), 0755);
  dir.Write("src/.git/config", "x");
  // A .git folder further down is left out just like the one at the top.
  dir.Write("src/sub/.git/config", "x");
  dir.Write("secret", "key");
  fs::create_symlink(dir.path() / "secret", dir.path() / "src/leak");
  // The target already exists, with an older SKILL.md to be overwritten and a file of the user's
  // that the copy must not remove.
  dir.Write("dst/SKILL.md", "v1");
  dir.Write("dst/extra", "mine");

  ASSERT_TRUE(CopyPath((dir.path() / "src").string(), (dir.path() / "dst").string()));
  EXPECT_EQ(dir.Read("dst/SKILL.md"), "v2");
  EXPECT_EQ(dir.Read("dst/extra"), "mine");
  // The executable bit has to survive, or a skill's scripts would no longer run.
  EXPECT_EQ(testing::ModeOf(dir.path() / "dst/bin/run.sh"), 0755u);
  EXPECT_FALSE(fs::exists(dir.path() / "dst/.git"));
  EXPECT_FALSE(fs::exists(dir.path() / "dst/sub/.git"));
  // symlink_status looks at the link itself, so a copied link would be noticed even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dst/leak")));

  // The digest of a copy covers only what was copied.
  ASSERT_TRUE(CopyPath((dir.path() / "src").string(), (dir.path() / "fresh").string()));
  // Takes out of the source what the copy leaves out. The digests then agree, which means that to
  // compare a copy with its source one has to digest the copy and not the original folder.
  fs::remove_all(dir.path() / "src/.git");
  fs::remove_all(dir.path() / "src/sub/.git");
  fs::remove(dir.path() / "src/leak");
  EXPECT_EQ(TreeDigest((dir.path() / "fresh").string()), TreeDigest((dir.path() / "src").string()));

  // A single file is copied under the target's name, and the missing folder one is created.
  ASSERT_TRUE(CopyPath((dir.path() / "src/SKILL.md").string(), (dir.path() / "one/agent.md").string()));
  EXPECT_EQ(dir.Read("one/agent.md"), "v2");
  EXPECT_FALSE(CopyPath((dir.path() / "nothing").string(), (dir.path() / "x").string()));
}

TEST(ImportInstructions, AppendAndRemoveBlocks) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after_remove;  // nullptr: file deleted
  } cases[] = {
      {"missing file", nullptr, nullptr},
      {"empty file", "", nullptr},
      {"text with newline", "# Mine\n\nkeep this\n", "# Mine\n\nkeep this\n"},
      {"text without newline", "keep", "keep\n"},
      {"text with many newlines", "keep\n\n\n", "keep\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The blank lines and spaces around the text are trimmed, but the indent of the second line
    // stays, as the expected block shows.
    auto from = dir.Write("claude/CLAUDE.md", "\n\n  Use tabs.\n  Be brief.\n\n").string();
    std::string target = (dir.path() / "home/PELKARIS.md").string();
    if (c.before) dir.Write("home/PELKARIS.md", c.before);
    // The returned sum has to be kept: the removal below needs it to recognise the block as
    // unchanged.
    auto sum = AppendInstructionsBlock(target, "claude", from);
    ASSERT_TRUE(sum) << sum.error().message();
    std::string begin = InstructionsBeginMarker("claude", from);
    std::string end = InstructionsEndMarker("claude", from);
    EXPECT_NE(begin, end);
    // If the begin marker contained the end marker, a search for the end would already stop at the
    // beginning.
    EXPECT_EQ(begin.find(end), std::string::npos);
    std::string block = begin + "\nUse tabs.\n  Be brief.\n" + end + "\n";
    std::string prefix = c.before && *c.before ? std::string(c.before) : "";
    while (!prefix.empty() && prefix.back() == '\n') prefix.pop_back();
    // However many newlines the text ended with, exactly one blank line separates it from the
    // block: "keep" and "keep\n\n\n" both become "keep\n\n" before the marker.
    if (c.before && *c.before) prefix += "\n\n";
    EXPECT_EQ(dir.Read("home/PELKARIS.md"), prefix + block);

    auto removed = RemoveInstructionsBlock(target, "claude", from, *sum);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, BlockState::kRemoved);
    // What remains ends in a single newline, so the original run of newlines is not restored. If
    // nothing remains the file is deleted, even one that existed empty before.
    if (c.after_remove) {
      EXPECT_EQ(dir.Read("home/PELKARIS.md"), c.after_remove);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST(ImportInstructions, EditedMisorderedOrUnreadableBlocksAreLeftAlone) {
  TempDir dir;
  auto from = dir.Write("GEMINI.md", "rules").string();
  std::string target = (dir.path() / "PELKARIS.md").string();
  auto sum = AppendInstructionsBlock(target, "gemini", from);
  ASSERT_TRUE(sum);
  std::string text = dir.Read("PELKARIS.md");
  // Edits the text between the markers while the markers stay, so the block is found but no longer
  // fits its sum.
  dir.Write("PELKARIS.md", base::ReplaceAll(text, "rules", "my rules"));
  auto edited = RemoveInstructionsBlock(target, "gemini", from, *sum);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, BlockState::kChanged);
  EXPECT_NE(dir.Read("PELKARIS.md").find("my rules"), std::string::npos);

  std::string swapped = InstructionsEndMarker("gemini", from) + "\nx\n" + InstructionsBeginMarker("gemini", from) + "\n";
  dir.Write("PELKARIS.md", swapped);
  // An end marker that comes before its begin marker encloses nothing, so the block counts as
  // absent and the file stays byte for byte the same.
  EXPECT_EQ(*RemoveInstructionsBlock(target, "gemini", from, ""), BlockState::kAbsent);
  EXPECT_EQ(dir.Read("PELKARIS.md"), swapped);

  // A target that exists but cannot be read is never rewritten.
  fs::create_directories(dir.path() / "folder.md");
  // A folder stands in for an unreadable target. Treating it like a missing file would mean
  // writing over something whose content is unknown.
  EXPECT_FALSE(AppendInstructionsBlock((dir.path() / "folder.md").string(), "gemini", from));
  EXPECT_FALSE(RemoveInstructionsBlock((dir.path() / "folder.md").string(), "gemini", from, ""));
  EXPECT_FALSE(AppendInstructionsBlock(target, "gemini", (dir.path() / "none.md").string()));
}

TEST(ImportInstructions, MarkersStayOneLineWhateverTheFileName) {
  std::string m = InstructionsBeginMarker("cursor", "/p/.cursor/rules/a\nb-->.mdc");
  EXPECT_EQ(m.find('\n'), std::string::npos);
  // The first "-->" has to be the marker's own last three characters. One coming from the file
  // name would close the comment early and leave the rest as visible text.
  EXPECT_EQ(m.find("-->"), m.size() - 3);
}

}  // namespace
}  // namespace pelkaris::integrations
