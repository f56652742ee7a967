// Fetching sources with the real git program: clones by path, file:// and
// git://, a pinned ref or sha, and everything an outside catalogue could use
// to turn git against the user refused before git runs.
#include "extensions/plugins/git.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin_fixture.h"

using namespace pelkaris;
using namespace pelkaris::extensions::plugins;
using pelkaris::testing::CommitAll;
using pelkaris::testing::Git;
using pelkaris::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string and no error, so the comparisons below fail
// on the text when a file is missing.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A repository with two commits: "v1" tagged, then "v2" on main.
struct TwoVersions {
  // Members are initialised in the order they are declared. The folder must stay first because
  // both paths are computed from it.
  TempDir t;
  fs::path work = t.path() / "work";
  fs::path bare = t.path() / "repo.git";
  std::string sha1, sha2;
  // The tag is set between the two commits, so v1 stays on "one" while main moves to "two". The
  // bare copy is made last so that it holds both commits and the tag.
  TwoVersions() {
    t.Write("work/file.txt", "one\n");
    sha1 = CommitAll(work, "one");
    Git(work, {"tag", "v1"});
    t.Write("work/file.txt", "two\n");
    sha2 = CommitAll(work, "two");
    pelkaris::testing::MakeBare(work, bare);
  }
};

}  // namespace

TEST(GitChecks, RefsShasAndUrls) {
  // A leading dash would let git read the name as an option. Forms such as "a~1", "a^", "a..b" and
  // "a@{1}" are revision expressions and not plain names.
  struct RefCase {
    std::string ref;
    bool ok;
  } refs[] = {
      {"main", true}, {"v1.2", true}, {"refs/heads/x", true}, {"feature/a-b", true},
      {"--upload-pack=touch /tmp/x", false}, {"-x", false}, {"a..b", false}, {"a b", false},
      {"a~1", false}, {"a^", false}, {"a:b", false}, {"x.lock", false}, {"/a", false}, {"a/", false},
      {".hidden", false}, {"a@{1}", false}, {"@", false}, {"", false},
  };
  for (const auto& c : refs) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(RefOk(c.ref), c.ok);
  }
  EXPECT_TRUE(ShaOk("abcdef0"));
  EXPECT_TRUE(ShaOk(std::string(40, 'a')));
  // Six hex digits are too short where seven pass, and 65 are too long where a full 40 pass. "g"
  // is no hex digit.
  EXPECT_FALSE(ShaOk("abcdef"));
  EXPECT_FALSE(ShaOk(std::string(65, 'a')));
  EXPECT_FALSE(ShaOk("-abcdef0"));
  EXPECT_FALSE(ShaOk("abcdefg"));
  // A double colon selects one of git's remote helpers, and "ext" is the one that runs a command;
  // it is refused even when "://" appears later in the string. Plain http is refused too.
  struct UrlCase {
    std::string url;
    bool ok;
  } urls[] = {
      {"https://example.invalid/r.git", true}, {"file:///tmp/r.git", true}, {"git://127.0.0.1/r", true},
      {"ssh://git@host/r", true}, {"git@host:o/r.git", true},
      {"ext::sh -c touch% /tmp/pwned://x", false}, {"ext::sh -c 'x'", false}, {"-u://x", false},
      {"--upload-pack=x://y", false}, {"http://example.invalid/r", false}, {"fd::3", false},
      {"git@host::x", false}, {"plain", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckGitUrl(c.url).has_value(), c.ok);
  }
  EXPECT_TRUE(IsShorthand("owner/repo.name"));
  EXPECT_FALSE(IsShorthand("owner/../x"));
  EXPECT_FALSE(IsShorthand("-o/r"));
  // The short form has exactly two parts, owner and repository.
  EXPECT_FALSE(IsShorthand("a/b/c"));
}

TEST(GitFetch, MaterializeClonesByFileUrlAndShorthandAndUsesFoldersInPlace) {
  TwoVersions r;
  base::Context ctx;
  auto by_url = MaterializeSource(ctx, "file://" + r.bare.string(), "");
  ASSERT_TRUE(by_url) << by_url.error().message();
  EXPECT_EQ(ReadText(fs::path(by_url->Folder) / "file.txt"), "two\n");
  // A clone lives in a temporary folder that belongs to the caller, who has to remove it when
  // done.
  RemoveTempDir(by_url->TempDir);
  EXPECT_FALSE(fs::exists(by_url->TempDir));

  // owner/repository through the clone prefix.
  fs::create_directories(r.t.path() / "hosted/owner");
  // The bare repository moves away here, so r.bare names nothing from this point on. The prefix
  // ends in a slash, and "owner/repo" appended to it leads to the new place.
  fs::rename(r.bare, r.t.path() / "hosted/owner/repo.git");
  auto by_short = MaterializeSource(ctx, "owner/repo", "file://" + (r.t.path() / "hosted").string() + "/");
  ASSERT_TRUE(by_short) << by_short.error().message();
  RemoveTempDir(by_short->TempDir);

  auto local = MaterializeSource(ctx, r.work.string(), "");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Folder, r.work.string());
  // A local folder is used where it is, and the empty TempDir tells the caller that there is
  // nothing to remove. Treating Folder as temporary would delete the user's own files.
  EXPECT_TRUE(local->TempDir.empty());

  auto bad = MaterializeSource(ctx, "not a source", "");
  EXPECT_FALSE(bad);
}

TEST(GitFetch, CloneAtTagAndPinnedSha) {
  TwoVersions r;
  std::string url = "file://" + r.bare.string();
  base::Context ctx;
  auto tag = CloneAtRevision(ctx, url, "v1", "");
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(ReadText(fs::path(tag->Folder) / "file.txt"), "one\n");
  RemoveTempDir(tag->TempDir);

  // A sha takes precedence over the ref: main is at "two", but the first commit's sha brings back
  // "one".
  auto pinned = CloneAtRevision(ctx, url, "main", r.sha1);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(ReadText(fs::path(pinned->Folder) / "file.txt"), "one\n");
  RemoveTempDir(pinned->TempDir);

  // With neither ref nor sha the clone stays on the default branch, whose last commit is "two".
  auto head = CloneAtRevision(ctx, r.bare.string().insert(0, "file://"), "", "");
  ASSERT_TRUE(head);
  EXPECT_EQ(ReadText(fs::path(head->Folder) / "file.txt"), "two\n");
  RemoveTempDir(head->TempDir);

  auto missing = CloneAtRevision(ctx, url, "no-such-tag", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(url), std::string::npos);
}

TEST(GitFetch, OptionLikeRefsAndCommandTransportsNeverReachGit) {
  TwoVersions r;
  // The calls below could fail for many reasons, so the failure alone proves little. The marker
  // file would appear if git had run one of the embedded touch commands.
  fs::path marker = r.t.path() / "pwned";
  std::string url = "file://" + r.bare.string();
  base::Context ctx;
  EXPECT_FALSE(CloneAtRevision(ctx, url, "--upload-pack=touch " + marker.string(), ""));
  EXPECT_FALSE(CloneAtRevision(ctx, url, "", "--upload-pack=touch " + marker.string()));
  EXPECT_FALSE(CloneAtRevision(ctx, "-" + url, "", ""));
  EXPECT_FALSE(CloneAtRevision(ctx, "ext::sh -c touch% " + marker.string(), "", ""));
  EXPECT_FALSE(MaterializeSource(ctx, "ext::sh -c touch% " + marker.string() + "://", ""));
  EXPECT_FALSE(MaterializeSource(ctx, "--upload-pack=touch " + marker.string() + "://x", ""));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GitFetch, GitDaemonUrl) {
  TwoVersions r;
  // A free port on 127.0.0.1 for the daemon.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which it was. The socket is closed so that the daemon can take the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  platform::ProcessSpec spec;
  // --export-all serves repositories that lack git's export marker file, and the base path maps
  // /repo.git in the URL to repo.git in the temporary folder.
  spec.argv = {"git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", "--port=" + std::to_string(port),
               "--base-path=" + r.t.path().string(), r.t.path().string()};
  auto daemon = platform::Process::Start(spec);
  ASSERT_TRUE(daemon);
  std::string url = "git://127.0.0.1:" + std::to_string(port) + "/repo.git";
  base::Result<Checkout> co = base::Fail("not tried");
  // The daemon may not listen yet when the first clone is tried. Up to 50 attempts with pauses of
  // 100 ms allow it about five seconds, and the initial failed result is what lets the loop begin.
  for (int i = 0; i < 50 && !co; ++i) {
    co = CloneAtRevision(base::Context(), url, "v1", "");
    if (!co) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(co) << co.error().message();
  EXPECT_EQ(ReadText(fs::path(co->Folder) / "file.txt"), "one\n");
  RemoveTempDir(co->TempDir);
  (*daemon)->Terminate(std::chrono::milliseconds(500));
}

TEST(GitFetch, RepositoryVariablesOfTheCallerAreIgnored) {
  TwoVersions r;
  TempDir other;
  pelkaris::testing::Git(other.path(), {"init", "-q"});
  // As inside a hook of another project.
  pelkaris::testing::ScopedEnv dir("GIT_DIR", (other.path() / ".git").c_str());
  // These variables would point git at the other repository. They are set after the helper calls
  // that build both repositories, because those run git too and must not see them.
  pelkaris::testing::ScopedEnv tree("GIT_WORK_TREE", other.path().c_str());
  auto co = CloneAtRevision(base::Context(), "file://" + r.bare.string(), "v1", "");
  ASSERT_TRUE(co) << co.error().message();
  EXPECT_EQ(ReadText(fs::path(co->Folder) / "file.txt"), "one\n");
  // Had the work tree variable been honoured, the checked-out file would have landed in the other
  // project.
  EXPECT_FALSE(fs::exists(other.path() / "file.txt"));
  RemoveTempDir(co->TempDir);
}
