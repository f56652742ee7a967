// The peer hub over real Unix-domain sockets: two hubs in this process,
// socat as an independent client and as a scripted server, jq and stat on
// the registration files, sha256sum on the long-path socket name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "teams/peer_hub.h"

using namespace pelkaris;
using namespace pelkaris::teams;
namespace fs = std::filesystem;

namespace {

// Every hub made by these tests takes these deadlines, so a peer that never answers fails a case
// in seconds. The scripted-server test lowers Exchange further on its own copy.
PeerTimeouts Short() {
  PeerTimeouts t;
  t.Connect = std::chrono::milliseconds(2000);
  t.Exchange = std::chrono::milliseconds(1500);
  t.Serve = std::chrono::milliseconds(1500);
  return t;
}

// Returns standard output only. The exit status is not looked at, and a run that could not be made
// records a failure and yields an empty string, so callers must compare the output itself.
std::string Tool(std::vector<std::string> argv, std::string input = {}, int timeout_ms = 10000) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = std::chrono::milliseconds(timeout_ms);
  if (!input.empty()) spec.stdin_data = input;
  auto r = platform::RunProcess(spec);
  EXPECT_TRUE(r.has_value());
  return r ? r->out : std::string();
}

bool HaveSocat() { return platform::LookPath("socat").has_value(); }

class PeerHubTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path().string(); }
  // A failed Start is recorded with EXPECT, so the hub is returned all the same and the test runs
  // on.
  std::shared_ptr<PeerHub> Hub(std::string id, std::string name, std::string policy = "") {
    auto h = PeerHub::Make(home(), std::move(id), std::move(name), "/work/" + name, policy, Short());
    auto st = h->Start();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return h;
  }
  // All hubs made through Hub() share this directory as their home. That is how they find each
  // other, since peers are discovered through the files under its peers folder.
  pelkaris::testing::TempDir dir_;
};

}  // namespace

TEST_F(PeerHubTest, TwoHubsFindEachOtherAndExchangeALabelledMessage) {
  auto a = Hub("aaaaaaaa-1111", "dev");
  auto b = Hub("bbbbbbbb-2222", "Dev");
  EXPECT_EQ(a->Name(), "dev");
  EXPECT_EQ(b->Name(), "Dev-2");  // a name is unique ignoring case

  // The second argument is the caller's own id, which is left out of the result: two hubs are live
  // and one is listed.
  auto peers = ListLivePeers(home(), a->Self().id);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, b->Self().id);

  // The registration: keys in order, 0600, the peer folder 0700.
  fs::path reg = fs::path(home()) / "peers" / "aaaaaaaa-1111.json";
  // keys_unsorted prints the keys in file order. Plain keys would sort them and hide a change of
  // order.
  EXPECT_EQ(base::TrimSpace(Tool({"jq", "-c", "keys_unsorted", reg.string()})),
            R"(["id","name","cwd","socket","token","pid","inbound","started_at"])");
  EXPECT_EQ(base::TrimSpace(Tool({"stat", "-c", "%a", reg.string()})), "600");
  EXPECT_EQ(base::TrimSpace(Tool({"stat", "-c", "%a", (fs::path(home()) / "peers").string()})), "700");

  // The hub is registered as "Dev-2", so this lookup has to ignore case just as the uniqueness
  // rule does.
  auto target = ResolvePeer(home(), a->Self().id, "dev-2");
  ASSERT_TRUE(target.has_value()) << target.error().message();
  // The outer blanks are to be trimmed while the inner line break survives. The summary is passed
  // empty, so the receiver's entry must show the first line of the body in its place.
  auto st = SendPeerText(base::Context(), "  hello there\nsecond line  ", "", *target, a->Self(), Short());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto got = b->DrainEntries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello there\nsecond line");
  EXPECT_EQ(got[0].summary, "hello there");
  EXPECT_EQ(got[0].from_name, "dev");
  std::string text = FormatPeerMessages(got[0]);
  EXPECT_NE(text.find("[Message from another Pelkaris session, \"dev\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Summary:"), std::string::npos) << "a summary equal to the first line is not repeated";
  EXPECT_NE(text.find("send_message with to=\"dev\""), std::string::npos);

  // Closing twice must be harmless, and afterwards both the registration and the socket file are
  // gone.
  a->Close();
  a->Close();
  EXPECT_FALSE(fs::exists(reg));
  EXPECT_FALSE(fs::exists(a->SocketPath()));
}

TEST_F(PeerHubTest, AWaitEndsWhenAMessageArrivesOrItsContextEnds) {
  auto a = Hub("aaaaaaaa-1111", "sender");
  auto b = Hub("bbbbbbbb-2222", "receiver");
  // Nothing orders the waiter's start against the send. Both orders must give true: a wait already
  // blocked is woken, and one that starts late finds the entry queued. Otherwise the join would
  // hang.
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = b->WaitForEntries(base::Context()); });
  ASSERT_TRUE(SendPeerText(base::Context(), "wake up", "", b->Self(), a->Self(), Short()));
  waiter.join();
  EXPECT_TRUE(woke);
  // Waiting only reports that something is there. The entry stays in the inbox until it is
  // drained, and this drain also leaves the inbox empty for the cancelled wait that follows.
  EXPECT_EQ(b->DrainEntries().size(), 1u);

  auto ctx = base::Context().WithCancel();
  std::thread idle([&] { woke = b->WaitForEntries(ctx); });
  ctx.Cancel();
  idle.join();
  EXPECT_FALSE(woke) << "an empty inbox at cancel";
  a->Close();
  b->Close();
}

TEST_F(PeerHubTest, AmbiguousNamesListTheCandidatesAndIdsStillResolve) {
  auto a = Hub("aaaaaaaa-1", "me");
  auto b = Hub("bbbbbbbb-2", "dev");
  // A third registration under the same name (written as another session would).
  auto c = Hub("cccccccc-3", "x");
  // Rename obeys the same uniqueness rule as starting: b already holds "dev", so c becomes
  // "dev-2". Hubs therefore do not produce a clash by themselves, and the file has to be edited by
  // hand below.
  ASSERT_TRUE(c->Rename("dev").has_value());
  EXPECT_EQ(c->Name(), "dev-2");
  base::Json j = base::ParseJson(*base::ReadFile(fs::path(home()) / "peers" / "cccccccc-3.json")).value();
  j["name"] = "DEV";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ResolvePeer reads it.
  std::ofstream(fs::path(home()) / "peers" / "cccccccc-3.json") << j.dump(2);
  // "dev" now matches both "dev" and "DEV". The error must list each candidate as id@cwd, so that
  // the user can pick one by id. Renaming left c's working directory alone, hence /work/x.
  auto r = ResolvePeer(home(), a->Self().id, "dev");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("bbbbbbbb-2@/work/dev"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("cccccccc-3@/work/x"), std::string::npos) << r.error().message();
  EXPECT_TRUE(ResolvePeer(home(), a->Self().id, "cccccccc-3").has_value());
}

TEST_F(PeerHubTest, RefusalsOfTheReceiverReachTheSender) {
  auto a = Hub("aaaaaaaa-1", "a");
  auto b = Hub("bbbbbbbb-2", "b");
  PeerRegistration target = ResolvePeer(home(), a->Self().id, "b").value();
  // Eight in two seconds pass; the ninth is refused and says so.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(SendPeerText(base::Context(), "m" + std::to_string(i), "", target, a->Self(), Short()).has_value());
  // This depends on the eight sends above finishing inside the rate window; on a machine slow
  // enough to stretch them past it, the ninth would pass.
  auto ninth = SendPeerText(base::Context(), "m9", "", target, a->Self(), Short());
  ASSERT_FALSE(ninth.has_value());
  EXPECT_NE(ninth.error().message().find("too many"), std::string::npos) << ninth.error().message();
  // Eight and not nine: a refused message never enters the inbox.
  EXPECT_EQ(b->DrainEntries().size(), 8u);

  // An empty body sent by hand: refused by the receiver, not read as success.
  PeerEnvelope empty;
  // The envelope is built by hand and names "x" as its sender, not a, whose budget has just been
  // spent. The body is three blanks, which the receiver must count as empty.
  empty.type = "message";
  empty.from_id = "x";
  empty.body = "   ";
  auto st = DeliverEnvelope(base::Context(), target.socket, target.token, empty, Short());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("empty"), std::string::npos);

  // A wrong token.
  target.token = std::string(32, '0');
  // The sender a has just used up its budget, yet the answer must speak of the token:
  // authorization is settled before the rate is considered.
  auto wrong = SendPeerText(base::Context(), "hi", "", target, a->Self(), Short());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("unauthorized"), std::string::npos);

  // A body of exactly the limit goes; one character more is refused before connecting.
  target.token = b->Self().token;
  // The limit counts characters. With a one-byte letter the byte length is the same number, so
  // this text sits exactly on the limit.
  std::string big(kMaxPeerBodyRunes, 'x');
  auto c = Hub("cccccccc-3", "c");  // another sender: its own rate budget
  EXPECT_TRUE(SendPeerText(base::Context(), big, "", target, c->Self(), Short()).has_value());
  // The registration is blank and has no socket to connect to. Getting the "longer" error rather
  // than a connection error shows that the length is checked first.
  auto over = SendPeerText(base::Context(), big + "y", "", PeerRegistration{}, c->Self(), Short());
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("longer"), std::string::npos);
}

TEST_F(PeerHubTest, IdleNoticeFollowsTheEndOfABusyTurn) {
  auto a = Hub("aaaaaaaa-1", "a");
  auto b = Hub("bbbbbbbb-2", "b");
  PeerRegistration target = ResolvePeer(home(), a->Self().id, "b").value();
  b->SetBusy(true);
  // Success here means only that b has taken note of the request. While b is busy nothing comes
  // back, as the empty drain below confirms.
  ASSERT_TRUE(SendWaitForIdle(base::Context(), target, a->Self(), Short()).has_value());
  EXPECT_TRUE(a->DrainEntries().empty());
  b->SetBusy(false);
  // The notice travels back over a's socket after SetBusy returns. Waiting for it here lets a's
  // inbox be read once, without polling.
  b->WaitForNotices();
  auto got = a->DrainEntries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, kIdleKind);
  EXPECT_EQ(got[0].summary, "idle: b");
  // Told once: the next idle sends nothing.
  b->SetBusy(true);
  b->SetBusy(false);
  b->WaitForNotices();
  EXPECT_TRUE(a->DrainEntries().empty());
  // Asked while idle: the notice follows the answer at once.
  ASSERT_TRUE(SendWaitForIdle(base::Context(), target, a->Self(), Short()).has_value());
  // Polls for up to 200 times 10 ms, two seconds in all. The loop must stop at the first non-empty
  // drain, because draining empties the inbox and another round would set n back to zero.
  size_t n = 0;
  for (int i = 0; i < 200 && n == 0; ++i) {
    n = a->DrainEntries().size();
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(n, 1u);
}

// The message just sent is still to be read: the receiver is not idle
// until a turn has drained it and ended.
TEST_F(PeerHubTest, AnUnreadMessageKeepsTheReceiverFromCountingIdle) {
  auto a = Hub("aaaaaaaa-1", "a");
  auto b = Hub("bbbbbbbb-2", "b");
  PeerRegistration target = ResolvePeer(home(), a->Self().id, "b").value();
  ASSERT_TRUE(SendPeerText(base::Context(), "please look at the build", "", target, a->Self(), Short()).has_value());
  ASSERT_TRUE(SendWaitForIdle(base::Context(), target, a->Self(), Short()).has_value());
  // Returns although the idle request is still open: no notice is under way, because b has an
  // unread message.
  b->WaitForNotices();
  EXPECT_TRUE(a->DrainEntries().empty()) << "idle told before the message was read";
  // b's turn reads the message and ends: now it is idle.
  b->SetBusy(true);
  // The message is read inside the busy turn, so SetBusy(false) is the moment when both conditions
  // hold: nothing unread and no turn running.
  EXPECT_EQ(b->Drain().size(), 1u);
  b->SetBusy(false);
  b->WaitForNotices();
  auto got = a->DrainEntries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, kIdleKind);
}

TEST_F(PeerHubTest, PoliciesHoldAndRefuse) {
  auto a = Hub("aaaaaaaa-1", "a");
  // The policy text is trimmed and lowercased, so "  HOLD " is stored as "hold".
  auto held = Hub("bbbbbbbb-2", "held", "  HOLD ");
  auto refusing = Hub("cccccccc-3", "refusing", "refuse");
  EXPECT_EQ(held->Policy(), "hold");
  for (auto name : {"held", "refusing"}) {
    auto t = ResolvePeer(home(), a->Self().id, name).value();
    // The sender sees success under both policies. It is not told that its note was held or
    // dropped.
    EXPECT_TRUE(SendPeerText(base::Context(), "note", "", t, a->Self(), Short()).has_value()) << name;
  }
  EXPECT_TRUE(held->DrainEntries().empty());
  EXPECT_NE(held->HeldSummarize().find("1. a: note"), std::string::npos) << held->HeldSummarize();
  // The argument is a position and not a count: there is no fifth held message, so nothing is
  // accepted. Passing -1 accepts the one that is held and moves it to the inbox.
  EXPECT_EQ(held->AcceptHeld(5), 0);
  EXPECT_EQ(held->AcceptHeld(-1), 1);
  EXPECT_EQ(held->DrainEntries().size(), 1u);
  EXPECT_TRUE(refusing->DrainEntries().empty());
}

TEST_F(PeerHubTest, StaleRegistrationGoesButASocketNamedElsewhereStays) {
  auto a = Hub("aaaaaaaa-1", "a");
  fs::path peers = fs::path(home()) / "peers";
  // A socket outside our folders that a registration names.
  fs::path outside = dir_.path() / "elsewhere.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, outside.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file and closing the descriptor does not remove it. What remains is
  // a path on which nobody listens, as a dead process would leave it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // A stale one inside the folder, of a process that is gone.
  fs::path inside = peers / "dead.sock";
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The address is reused from above. strncpy fills the rest of the field with zeros, so no tail
  // of the previous path can survive behind a shorter one.
  std::strncpy(addr.sun_path, inside.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto write = [&](std::string id, std::string sock) {
    PeerRegistration r;
    r.id = id;
    r.name = id;
    r.socket = sock;
    r.pid = 999999999;  // no such process
    std::ofstream(peers / (id + ".json")) << r.ToJson().dump(2);
  };
  write("gone-out", outside.string());
  write("gone-in", inside.string());
  std::ofstream(peers / "broken.json") << "not json {";
  std::ofstream(peers / "noid.json") << R"({"name":"x"})";

  // With an empty own id nobody is left out, so a itself is listed. The call also cleans up: the
  // two registrations of dead processes are deleted, and so is the socket that lies inside the
  // peers folder.
  auto live = ListLivePeers(home(), "");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "aaaaaaaa-1");
  EXPECT_FALSE(fs::exists(peers / "gone-out.json"));
  EXPECT_FALSE(fs::exists(peers / "gone-in.json"));
  EXPECT_TRUE(fs::exists(outside)) << "a path a registration names elsewhere is never removed";
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(peers / "broken.json")) << "unreadable files are skipped, not removed";
}

TEST_F(PeerHubTest, SharedOrForeignPeerFolderKeepsTheHubFromStarting) {
  fs::create_directories(fs::path(home()) / "peers");
  // The folder exists before the hub starts and others can read it. Start must refuse such a
  // folder, not quietly tighten its mode and go on.
  fs::permissions(fs::path(home()) / "peers", fs::perms(0755));
  auto h = PeerHub::Make(home(), "aaaaaaaa-1", "a", "/w", "", Short());
  auto st = h->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("open to other users"), std::string::npos) << st.error().message();
  // A link in place of the folder is refused too.
  fs::remove(fs::path(home()) / "peers");
  fs::create_directory(dir_.path() / "real");
  // The link's target gets the right mode, so the refusal below can only come from the link
  // itself.
  fs::permissions(dir_.path() / "real", fs::perms(0700));
  fs::create_directory_symlink(dir_.path() / "real", fs::path(home()) / "peers");
  EXPECT_FALSE(PeerHub::Make(home(), "aaaaaaaa-1", "a", "/w", "", Short())->Start().has_value());
}

TEST_F(PeerHubTest, LongHomePutsTheSocketInThePrivateTemporaryFolder) {
  std::string id = "0123456789abcdef";
  // "/peers/" + id + ".sock" is 28 bytes: a home of 72 bytes gives exactly 100.
  std::string home72 = "/" + std::string(71, 'h');
  // Exactly 100 bytes still stays in the home folder; one more byte moves the socket away. Socket
  // addresses hold only a short path, 108 bytes on Linux.
  EXPECT_EQ(PeerSocketPath(home72, id), home72 + "/peers/" + id + ".sock");
  std::string home73 = home72 + "h";
  // The expected name is worked out independently of the code under test: the first 16 hex digits
  // of the SHA-256 of home, a zero byte and id. The shell receives home73 as $0 and id as $1.
  std::string expect = base::Fields(Tool({"sh", "-c", "printf '%s\\0%s' \"$0\" \"$1\" | sha256sum", home73, id}))[0].substr(0, 16);
  EXPECT_EQ(PeerSocketPath(home73, id), PeerTempSocketDir() + "/" + expect + ".sock");

  fs::path long_home = dir_.path() / std::string(100, 'l');
  fs::create_directories(long_home);
  auto h = PeerHub::Make(long_home.string(), id, "long", "/w", "", Short());
  ASSERT_TRUE(h->Start().has_value());
  EXPECT_EQ(fs::path(h->SocketPath()).parent_path().string(), PeerTempSocketDir());
  EXPECT_TRUE(CheckPrivateDir(PeerTempSocketDir()).has_value());
  // Only the socket moves to the temporary folder. Registrations stay under the long home, so the
  // second hub still finds the first one there.
  auto b = PeerHub::Make(long_home.string(), "other-id", "b", "/w", "", Short());
  ASSERT_TRUE(b->Start().has_value());
  auto t = ResolvePeer(long_home.string(), "other-id", "long").value();
  EXPECT_TRUE(SendPeerText(base::Context(), "via temp", "", t, b->Self(), Short()).has_value());
  EXPECT_EQ(h->DrainEntries().size(), 1u);
}

TEST_F(PeerHubTest, SocatAsClient) {
  if (!HaveSocat()) GTEST_SKIP() << "socat not installed";
  auto b = Hub("bbbbbbbb-2", "b");
  std::string sock = "UNIX-CONNECT:" + b->SocketPath();
  std::string auth = R"({"type":"auth","token":")" + b->Self().token + "\"}\n";
  // auth already ends with a line break, so the extra one puts an empty line between the two
  // envelopes. Exactly two acks must come back: the blank line is skipped, not answered as
  // malformed.
  std::string out = Tool({"socat", "-t", "2", "-", sock}, auth + "\n" + R"({"type":"message","from_id":"x","body":"hi"})" "\n");
  EXPECT_EQ(out, "{\"type\":\"ack\",\"ok\":true}\n{\"type\":\"ack\",\"ok\":true}\n");
  EXPECT_EQ(b->DrainEntries().size(), 1u);

  // One ack for two lines: after a bad token the message behind it gets no answer.
  out = Tool({"socat", "-t", "2", "-", sock}, R"({"type":"auth","token":"nope"})" "\n" R"({"type":"message","body":"x"})" "\n");
  EXPECT_EQ(out, "{\"type\":\"ack\",\"error\":\"unauthorized\"}\n");
  out = Tool({"socat", "-t", "2", "-", sock}, "this is not json\n");
  EXPECT_EQ(out, "{\"type\":\"ack\",\"error\":\"malformed envelope\"}\n");
  out = Tool({"socat", "-t", "2", "-", sock}, auth + R"({"type":"bogus"})" "\n");
  EXPECT_NE(out.find("unsupported"), std::string::npos) << out;
  EXPECT_TRUE(b->DrainEntries().empty());
}

TEST_F(PeerHubTest, SocatAsScriptedServer) {
  if (!HaveSocat()) GTEST_SKIP() << "socat not installed";
  fs::path sock = dir_.path() / "fake.sock";
  struct Case {
    const char* name;
    std::string replies;  // what the fake peer answers, whatever it is sent
    bool ok;
    std::string error_part;
  };
  // The first ack answers the auth line and the second the message, so a lone ok followed by a
  // close is a failure. A sender skips lines that are not JSON, whereas a receiving hub refuses
  // them.
  const std::vector<Case> cases = {
      {"auth ack then refusal", "{\"type\":\"ack\",\"ok\":true}\n{\"type\":\"ack\",\"error\":\"rate limited\"}\n", false,
       "rate limited"},
      {"auth ack then success", "{\"type\":\"ack\",\"ok\":true}\n{\"type\":\"ack\",\"ok\":true}\n", true, ""},
      {"non-JSON skipped", "garbage\n{\"type\":\"ack\",\"ok\":true}\nnope\n{\"type\":\"ack\",\"ok\":true}\n", true, ""},
      {"auth ack only, then closed", "{\"type\":\"ack\",\"ok\":true}\n", false, "closed without answering"},
      {"refusal without text", "{\"type\":\"ack\",\"ok\":true}\n{\"type\":\"ack\"}\n", false, "refused"},
      {"silent peer", "", false, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's socket file must go first, or the wait loop below could take it for the
    // new listener.
    fs::remove(sock);
    fs::path script = dir_.path() / "replies.txt";
    std::ofstream(script) << c.replies;
    // The fake peer reads the two request lines, then answers; a silent
    // one holds the connection past the sender's deadline.
    std::string sys = c.replies.empty() ? "sleep 1.5" : "head -n 2 >/dev/null; cat '" + script.string() + "'";
    platform::ProcessSpec spec;
    spec.argv = {"socat", "UNIX-LISTEN:" + sock.string(), "SYSTEM:" + sys};
    spec.timeout = std::chrono::milliseconds(10000);
    // The thread works on its own copy of spec. Without the fork option socat serves a single
    // connection and exits, which is what lets the join below end.
    std::thread server([spec] { (void)platform::RunProcess(spec); });
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PeerEnvelope env;
    env.type = "message";
    env.body = "x";
    PeerTimeouts t = Short();
    // 800 ms runs out well before the silent peer's 1.5 seconds, so that case ends by timeout and
    // not by a closed connection.
    t.Exchange = std::chrono::milliseconds(800);
    auto st = DeliverEnvelope(base::Context(), sock.string(), "token", env, t);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    }
    // Joined before the next round, which rewrites the reply file that this server reads.
    server.join();
  }
}
