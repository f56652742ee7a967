/*
 * Runs MCP servers as child processes and checks the client that speaks to them over stdin and
 * stdout, then the manager that starts, shares and replaces such clients. The client tests call
 * Start, which performs the handshake, and then list or call tools on the returned client; the
 * manager tests register configurations with MergeServers and let the first use connect. Most
 * servers are a scripted Node fixture whose flags switch on one oddity at a time, or a shell line
 * that misbehaves before it hands over to that fixture. Results are checked for success before
 * they are dereferenced, and process ids written to a temporary folder show whether children
 * really ended.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "extensions/mcp/manager.h"
#include "extensions/mcp/stdio_client.h"
#include "support/temp_dir.h"

namespace pelkaris::extensions::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kFixture = fs::path(PELKARIS_TEST_DATA) / "fixture_server.mjs";
const fs::path kNpm = PELKARIS_NPM_DIR;

// The flags go after the script path, so node passes them on to the fixture instead of reading
// them as its own options.
config::McpServerConfig Fixture(std::vector<std::string> flags = {}) {
  config::McpServerConfig e;
  e.Command = "node";
  e.Args = {kFixture.string()};
  for (auto& f : flags) e.Args.push_back(f);
  return e;
}

// The real servers come from npm; CI installs them, elsewhere they may be
// missing.
bool HaveNpmServers() {
  if (fs::exists(kNpm / "node_modules/@modelcontextprotocol/server-everything/package.json")) return true;
  // ADD_FAILURE records the failure without leaving the function, so false is still returned. On
  // CI a missing install therefore fails the test, while elsewhere the caller just skips.
  if (!base::Getenv("CI").empty()) ADD_FAILURE() << "npm servers missing in " << kNpm;
  return false;
}

StdioOptions Quick() { return StdioOptions{std::chrono::milliseconds(3000)}; }

TEST(McpStdioClient, BothFramingsAndStringIds) {
  // The first element spells out its type because a nested brace list has none to deduce from; the
  // others then convert to the same vector type.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--headers"}, {"--string-ids"},
                                         {"--headers", "--string-ids", "--notify"}}) {
    // The label is the first flag alone, so a failure marked "--headers" can belong to the second
    // or the fourth combination.
    SCOPED_TRACE(flags.empty() ? "lines" : flags[0]);
    auto c = McpStdioClient::Start(base::Context(), "", Fixture(flags), Quick());
    ASSERT_TRUE(c) << c.error().message();
    (*c)->SetServerName("fx");
    auto tools = (*c)->ListTools(base::Context());
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 4u);
    // The middle part of the full name is the one given to SetServerName, so that call has to come
    // before the listing. CallTool below takes the bare "echo".
    EXPECT_EQ((*tools)[0].FullName, "mcp__fx__echo");
    auto r = (*c)->CallTool(base::Context(), "echo", Json{{"text", "hello"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Result.Text, "hello");
    EXPECT_FALSE(r->Error);
  }
}

TEST(McpStdioClient, ServerRequestIsAnsweredNotTakenForAResponse) {
  // The fixture pings us with id 1 (the id of our handshake) before it
  // answers the listing, and refuses to answer unless the ping got a result.
  auto c = McpStdioClient::Start(base::Context(), "", Fixture({"--ping"}), Quick());
  ASSERT_TRUE(c) << c.error().message();
  // The ping shares its id with a request of ours, so matching by id alone would swallow it as a
  // reply. It has to be recognised as a request and answered while the listing is still pending.
  auto tools = (*c)->ListTools(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 4u);
}

TEST(McpStdioClient, ToolErrorsAndUnknownMethods) {
  auto c = McpStdioClient::Start(base::Context(), "", Fixture(), Quick());
  ASSERT_TRUE(c) << c.error().message();
  (*c)->SetServerName("fx");
  // Two kinds of failure are kept apart. A tool that ran and failed gives a successful result with
  // Error set; a tool the server does not know makes the call itself fail, with no value to read.
  auto failed = (*c)->CallTool(base::Context(), "fail", Json::object());
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->Error);
  EXPECT_EQ(failed->Error->message(), "it broke");
  auto unknown = (*c)->CallTool(base::Context(), "nope", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("fx"), std::string::npos) << unknown.error().message();
  EXPECT_NE(unknown.error().message().find("nope"), std::string::npos) << unknown.error().message();
}

TEST(McpStdioClient, SilentServerFailsTheHandshakeAndIsEnded) {
  testing::TempDir dir;
  auto pidfile = dir.path() / "pid";
  config::McpServerConfig e;
  e.Command = "sh";
  // The shell writes its own pid, and exec then keeps that pid for sleep. The number in the file
  // is thus the process the client must end, and it stays silent for far longer than the 300 ms
  // allowed.
  e.Args = {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 30"};
  auto c = McpStdioClient::Start(base::Context(), "", e, StdioOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("handshake"), std::string::npos) << c.error().message();
  int pid = std::stoi(dir.Read("pid"));
  // Signal 0 delivers nothing and just tests whether the pid exists. An ended child that nobody
  // has waited for still exists, so the client must also have reaped it by the time Start returns.
  EXPECT_NE(::kill(pid, 0), 0) << "the silent server still runs";
}

TEST(McpStdioClient, ExitedServerFailsPendingAtOnceAndManagerReconnects) {
  // The fixture exits after two answers: the handshake and one listing.
  McpManager m("");
  m.MergeServers({{"fx", Fixture({"--exit-after=2"})}});
  auto first = m.ListTools(base::Context(), "fx");
  ASSERT_TRUE(first) << first.error().message();
  // The process is gone: the call must fail without waiting for a deadline,
  // or succeed on a fresh process.
  auto ctx = base::Context().WithTimeout(std::chrono::seconds(20));
  bool reconnected = false;
  // Early rounds may still meet the dead connection, hence up to three tries. A replacement
  // process gets the same flag and so has two answers to give as well: its handshake and one more.
  for (int i = 0; i < 3 && !reconnected; ++i) {
    auto r = m.Call(ctx, "fx", "echo", Json{{"text", "again"}});
    reconnected = r && r->Result.Text == "again";
  }
  // Had a call waited for its deadline, the 20 seconds of the shared context would be used up
  // here.
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(reconnected);
}

TEST(McpStdioClient, EnvironmentReferences) {
  testing::ScopedEnv outer("PELKARIS_MCP_OUTER", "outer-value");
  testing::ScopedEnv unset("PELKARIS_MCP_UNSET", nullptr);
  // In the second case the name ends at the dot, and an unset variable becomes empty text:
  // "a$PELKARIS_MCP_UNSET.b" turns into "a.b". The square brackets are part of the tool's reply.
  for (auto [value, want] : {std::pair<std::string, std::string>{"${PELKARIS_MCP_OUTER}/x", "[outer-value/x]"},
                             {"a$PELKARIS_MCP_UNSET.b", "[a.b]"}}) {
    auto e = Fixture();
    e.Env["FIXTURE_VAR"] = value;
    auto c = McpStdioClient::Start(base::Context(), "", e, Quick());
    ASSERT_TRUE(c) << c.error().message();
    auto r = (*c)->CallTool(base::Context(), "env", Json::object());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Result.Text, want);
  }
}

TEST(McpStdioClient, MalformedAndOversizedOutputIsSkipped) {
  // Before the real server speaks: garbage lines, invalid UTF-8, a
  // zero-length frame, a frame and a line each larger than the frame limit.
  const std::string big = std::to_string(kMaxStdioFrame + 1024);
  config::McpServerConfig e;
  e.Command = "sh";
  // The oversized frame is followed by exactly as many bytes as its header declares, so the client
  // must discard that count to find the next message. The long line is made of "{" and ended by
  // echo. exec then lets node take over the same pipes, and the handshake is answered after the
  // noise.
  e.Args = {"-c", "printf 'not json\\n{broken\\n\\377\\376\\nContent-Length: 0\\r\\n\\r\\n'; "
                  "printf 'Content-Length: " + big + "\\r\\n\\r\\n'; head -c " + big + " /dev/zero; "
                  "head -c " + big + " /dev/zero | tr '\\000' '{'; echo; exec node " + kFixture.string()};
  // The longer limit leaves time for both oversized blocks to be produced and read before the
  // handshake answer can arrive.
  auto c = McpStdioClient::Start(base::Context(), "", e, StdioOptions{std::chrono::milliseconds(20000)});
  ASSERT_TRUE(c) << c.error().message();
  auto tools = (*c)->ListTools(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 4u);
}

TEST(McpManager, RealServersOverStdio) {
  if (!HaveNpmServers()) GTEST_SKIP() << "npm servers not installed";
  testing::TempDir dir;
  dir.Write("notes.txt", "hello from a file");
  McpManager m(dir.path().string());
  config::McpServerConfig everything;
  everything.Command = "node";
  everything.Args = {(kNpm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"};
  config::McpServerConfig files;
  files.Command = "node";
  files.Args = {(kNpm / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string(),
                dir.path().string()};
  m.MergeServers({{"everything", everything}, {"files", files}});

  EXPECT_FALSE(m.IsReadOnly("files", "read_text_file"));  // nothing listed yet
  // No call has connected to a server yet, so the search itself has to start them and fetch their
  // tools.
  auto found = m.SearchTools(base::Context(), "echo");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].FullName, "mcp__everything__echo");

  // Call accepts the full name here and a bare tool name in the calls below.
  auto echo = m.Call(base::Context(), "everything", "mcp__everything__echo", Json{{"message", "hi there"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_NE(echo->Result.Text.find("hi there"), std::string::npos) << echo->Result.Text;

  auto image = m.Call(base::Context(), "everything", "get-tiny-image", Json::object());
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_FALSE(image->Result.Images.empty()) << image->Result.Text;
  EXPECT_TRUE(image->Result.Images[0].DataURL.starts_with("data:image/png;base64,"));

  // The filesystem server marks its readers read-only, its writers not.
  auto listed = m.ListTools(base::Context(), "files");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(m.IsReadOnly("files", "read_text_file"));
  // Blanks around the server name and the full form of the tool name must lead to the same entry
  // as the plain names.
  EXPECT_TRUE(m.IsReadOnly(" files ", "mcp__files__read_text_file"));
  EXPECT_FALSE(m.IsReadOnly("files", "write_file"));
  auto read = m.Call(base::Context(), "files", "read_text_file", Json{{"path", (dir.path() / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_NE(read->Result.Text.find("hello from a file"), std::string::npos) << read->Result.Text;

  auto servers = m.Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers[0].Connected);
  m.Close();
  // Close ends the connections but keeps the entries, so the list can still be indexed.
  EXPECT_FALSE(m.Servers()[0].Connected);
}

}  // namespace
}  // namespace pelkaris::extensions::mcp

namespace pelkaris::extensions::mcp {
namespace {

// Four threads make the first use of a server at once. Starting more than one process is
// tolerated, but the surplus must be gone when the calls return, and no caller may fail because of
// the race.
TEST(McpManager, ConcurrentFirstUsesLeaveOneServerRunning) {
  testing::TempDir dir;
  auto pids = dir.path() / "pids";
  config::McpServerConfig e;
  e.Command = "sh";
  // Appending with ">>" keeps a line for each process started, and exec makes node inherit the pid
  // that was written.
  e.Args = {"-c", "echo $$ >> " + pids.string() + "; exec node " + kFixture.string()};
  McpManager m("");
  m.MergeServers({{"fx", e}});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (auto r = m.Call(base::Context(), "fx", "echo", Json{{"text", "x"}}); r && r->Result.Text == "x") ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  int alive = 0;
  for (const auto& line : base::SplitLines(dir.Read("pids")))
    if (::kill(std::stoi(line), 0) == 0) ++alive;
  // Counted before Close, so the one survivor is the process the manager is still using.
  EXPECT_EQ(alive, 1) << dir.Read("pids");
  m.Close();
}

}  // namespace
}  // namespace pelkaris::extensions::mcp
