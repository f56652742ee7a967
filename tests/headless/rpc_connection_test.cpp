/*
 * Drives `RpcConnection` over real pipes with one JSON-RPC message per line, while `Wire` plays
 * the host at the other end. Where the host only sends, a test writes its lines, closes the input,
 * runs `Serve` on its own thread of control and then reads all replies at once. Where the agent
 * asks the host something, `Serve` runs on a second thread so that the test can answer meanwhile.
 * In both forms the input must be closed for `Serve` to return normally.
 */
#include "headless/rpc_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "base/strings.h"

using namespace pelkaris;
using namespace std::chrono_literals;
using base::Json;

namespace {

// A host on the other end of two pipes: writes lines to the agent's input and
// reads the agent's output lines.
struct Wire {
  // In each pair, index 0 is the read end and 1 the write end. An end closed early is set to -1,
  // so the destructor does not close a number that may since belong to another file.
  int to_agent[2];
  int from_agent[2];
  Wire() {
    EXPECT_EQ(::pipe(to_agent), 0);
    EXPECT_EQ(::pipe(from_agent), 0);
  }
  ~Wire() {
    for (int fd : {to_agent[0], to_agent[1], from_agent[0], from_agent[1]})
      if (fd >= 0) ::close(fd);
  }
  // Several tests send everything before `Serve` starts reading, so the lines together must fit in
  // the pipe's buffer. A failed assertion leaves only this function, not the test.
  void Send(const std::string& line) { ASSERT_EQ(::write(to_agent[1], line.data(), line.size()), (ssize_t)line.size()); }
  void CloseInput() {
    ::close(to_agent[1]);
    to_agent[1] = -1;
  }
  // Everything the agent wrote once its output is closed.
  std::vector<Json> Output() {
    ::close(from_agent[1]);
    // The agent lives in this process and writes to this same descriptor. The read loop ends only
    // once it is closed, so call this after `Serve` has returned.
    from_agent[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_agent[0], buf, sizeof buf)) > 0) all.append(buf, n);
    std::vector<Json> out;
    for (auto& l : base::SplitLines(all)) out.push_back(Json::parse(l));
    return out;
  }
  // Reads one byte at a time so that nothing after the line break is taken; a larger read could
  // swallow the next request. It blocks until a line or the end of the data arrives.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(from_agent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
};

// An error without a code is reported as -32603, while `bad` sets its own code, -32602. Any other
// method name succeeds, with null when there are no params.
headless::HandlerResult Echo(const base::Context&, const headless::RpcMessage& m) {
  if (m.method == "fail") return headless::HandlerResult::Fail(base::Error("boom"));
  if (m.method == "bad") return headless::HandlerResult::Fail(headless::kInvalidParams, "no");
  return headless::HandlerResult::Ok(m.params ? *m.params : Json(nullptr));
}

}  // namespace

// Nine lines go in and five replies come out: the unparsable line and the requests with ids 1, 2,
// "s" and 4.
TEST(RpcConnection, AnswersRequestsAndSkipsNoise) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  w.Send("\n");                                                     // empty: nothing
  w.Send("not json\n");                                             // -32700
  w.Send("{\"jsonrpc\":\"2.0\"}\n");                                // neither: nothing
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":1}\n");         // unknown response: dropped
  w.Send("{\"jsonrpc\":\"2.0\",\"method\":\"fail\"}\n");            // notification: no reply
  // `ID` and `Method` are accepted in this spelling, so these keys are matched without regard to
  // case.
  w.Send("{\"jsonrpc\":\"2.0\",\"ID\":1,\"Method\":\"echo\",\"params\":{\"a\":1}}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"fail\"}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"bad\"}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"none\"}");     // last line, no newline
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 5u);
  // Replies are looked up by id, not by position, so their order does not matter. The key is the
  // dumped id: a string keeps its quotes and a missing id becomes `null`.
  std::map<std::string, Json> by_id;
  for (auto& m : out) {
    EXPECT_EQ(m["jsonrpc"], "2.0");
    by_id[m["id"].dump()] = m;
  }
  EXPECT_EQ(by_id["null"]["error"]["code"], -32700);
  EXPECT_EQ(by_id["1"]["result"], Json({{"a", 1}}));
  EXPECT_EQ(by_id["2"]["error"]["code"], -32603);
  EXPECT_EQ(by_id["2"]["error"]["message"], "boom");
  EXPECT_EQ(by_id["\"s\""]["error"]["code"], -32602);
  EXPECT_TRUE(by_id["4"]["result"].is_null());
  EXPECT_FALSE(by_id["4"].contains("error"));
}

TEST(RpcConnection, JsonThatIsNoMessageIsAnInvalidRequest) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  w.Send("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\"}]\n");  // a batch
  w.Send("42\n");
  w.Send("\"text\"\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":5}\n");
  w.Send("{bad\n");
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 5u);
  // The first four lines are valid JSON but no valid message, hence -32600; only the broken last
  // line gets -32700. The id 8 is still returned, although the method has the wrong type.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i]["error"]["code"], -32600) << out[i].dump();
  EXPECT_TRUE(out[0]["id"].is_null());
  EXPECT_EQ(out[3]["id"], 8);
  EXPECT_EQ(out[4]["error"]["code"], -32700);
}

// A line that does not parse is answered under its id when the id comes
// before the fault, so the client can match the error to its request.
TEST(RpcConnection, AParseErrorCarriesTheIdReadBeforeTheFault) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"echo\",\"params\":{\"a\": tru}}\n");
  w.Send("{\"id\":\"req-8\",\"params\":[1,2,\n");
  w.Send("{\"method\":\"echo\",\"params\":{\"a\":x},\"id\":9}\n");  // the fault comes first
  w.Send("{\"params\":{\"id\":10,\"a\":x}}\n");                     // not the top-level id
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 4u);
  for (const auto& m : out) EXPECT_EQ(m["error"]["code"], -32700) << m.dump();
  EXPECT_EQ(out[0]["id"], 7);
  EXPECT_EQ(out[1]["id"], "req-8");
  EXPECT_TRUE(out[2]["id"].is_null());
  EXPECT_TRUE(out[3]["id"].is_null());
}

// The handler has two calls open at once, and the host answers them in reverse. Each must still
// receive its own result, which shows that responses are matched by id and that input is read
// while a handler waits.
TEST(RpcConnection, ConcurrentCallsGetTheirOwnResponses) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  std::promise<std::pair<Json, Json>> got;
  auto handler = [&](const base::Context& ctx, const headless::RpcMessage&) {
    auto a = std::async(std::launch::async, [&] { return conn.Call(ctx, "ask", Json{{"n", "a"}}); });
    auto b = std::async(std::launch::async, [&] { return conn.Call(ctx, "ask", Json{{"n", "b"}}); });
    auto ra = a.get(), rb = b.get();
    got.set_value({ra ? *ra : Json("err"), rb ? *rb : Json("err")});
    return headless::HandlerResult::Ok(true);
  };
  std::thread server([&] { (void)conn.Serve(base::Context(), w.to_agent[0], handler); });
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"go\"}\n");
  // The two requests may arrive in either order, so each id is stored under the params that came
  // with it.
  std::map<std::string, int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto m = Json::parse(w.ReadLine());
    ids[m["params"]["n"]] = m["id"];
  }
  // Ids are handed out one after the other, but which thread got the first is open, hence the
  // absolute difference.
  EXPECT_EQ(std::abs(ids["a"] - ids["b"]), 1);
  // Answer in reverse order of asking.
  for (auto n : {"b", "a"})
    w.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(ids[n]) + ",\"result\":\"" + n + "\"}\n");
  auto [ra, rb] = got.get_future().get();
  EXPECT_EQ(ra, "a");
  EXPECT_EQ(rb, "b");
  // Without the end of input `Serve` would keep waiting and the join would never return.
  w.CloseInput();
  server.join();
}

TEST(RpcConnection, ClosingInputCancelsWaitingCalls) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  // Written by the handler and read by the test after the join.
  std::atomic<bool> cancelled = false;
  auto handler = [&](const base::Context& ctx, const headless::RpcMessage&) {
    auto r = conn.Call(ctx, "ask", Json::object());
    cancelled = !r && r.error().Is(base::codes::kCancelled);
    return headless::HandlerResult::Ok(nullptr);
  };
  std::thread server([&] { EXPECT_TRUE(conn.Serve(base::Context(), w.to_agent[0], handler)); });
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"go\"}\n");
  // Waiting for the request line makes sure the call is already open when the input closes.
  EXPECT_NE(w.ReadLine().find("\"ask\""), std::string::npos);
  w.CloseInput();
  server.join();  // returns only after the handler finished
  EXPECT_TRUE(cancelled);
}

TEST(RpcConnection, OverlongLineEndsServeWithError) {
  Wire w;
  headless::RpcConnection conn(w.from_agent[1]);
  ::signal(SIGPIPE, SIG_IGN);  // the writer keeps writing after Serve gives up
  // The line is far larger than a pipe holds, so writing needs its own thread. Blocks of 1,048,576
  // bytes without a line break are sent until the total passes `kMaxLineBytes`.
  std::thread writer([&] {
    std::string block(1 << 20, 'x');
    for (size_t sent = 0; sent <= headless::kMaxLineBytes; sent += block.size())
      if (::write(w.to_agent[1], block.data(), block.size()) < 0) break;
  });
  auto st = conn.Serve(base::Context(), w.to_agent[0], Echo);
  ::close(w.to_agent[0]);
  // Closing the read end makes a blocked write fail, so the writer leaves its loop and can be
  // joined.
  w.to_agent[0] = -1;
  writer.join();
  EXPECT_FALSE(st);
}
