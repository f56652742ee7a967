#include "platform/json_rpc.h"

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
  void Send(const std::string& line) { ASSERT_EQ(::write(to_agent[1], line.data(), line.size()), (ssize_t)line.size()); }
  void CloseInput() {
    ::close(to_agent[1]);
    to_agent[1] = -1;
  }
  // Everything the agent wrote once its output is closed.
  std::vector<Json> Output() {
    ::close(from_agent[1]);
    from_agent[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_agent[0], buf, sizeof buf)) > 0) all.append(buf, n);
    std::vector<Json> out;
    for (auto& l : base::SplitLines(all)) out.push_back(Json::parse(l));
    return out;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(from_agent[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
};

// echo answers its params, fail and bad fail in the two ways a handler can.
platform::RpcMethods Echo() {
  platform::RpcMethods t;
  t.On("echo", [](const base::Context&, const platform::RpcMessage& m) {
    return platform::HandlerResult::Ok(m.params ? *m.params : Json(nullptr));
  });
  t.On("fail", [](const base::Context&, const platform::RpcMessage&) {
    return platform::HandlerResult::Fail(base::Error("boom"));
  });
  t.On("bad", [](const base::Context&, const platform::RpcMessage&) {
    return platform::HandlerResult::Fail(platform::kInvalidParams, "no");
  });
  return t;
}

// One method, go, that runs `body` on its handler's thread.
platform::RpcMethods Go(platform::RpcHandler body) {
  platform::RpcMethods t;
  t.On("go", std::move(body));
  return t;
}

}  // namespace

TEST(RpcConnection, AnswersRequestsAndSkipsNoise) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  w.Send("\n");                                                     // empty: nothing
  w.Send("not json\n");                                             // -32700
  w.Send("{\"jsonrpc\":\"2.0\"}\n");                                // neither: nothing
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":1}\n");         // unknown response: dropped
  w.Send("{\"jsonrpc\":\"2.0\",\"method\":\"fail\"}\n");            // notification: no reply
  w.Send("{\"jsonrpc\":\"2.0\",\"ID\":1,\"Method\":\"echo\",\"params\":{\"a\":1}}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"fail\"}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"bad\"}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"echo\"}\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"none\",\"params\":7}");  // last line, no newline
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo()));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 6u);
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
  // A method nobody serves is refused whatever its params.
  EXPECT_EQ(by_id["5"]["error"]["code"], -32601);
  EXPECT_EQ(by_id["5"]["error"]["message"], "method not found: none");
}

TEST(RpcConnection, JsonThatIsNoMessageIsAnInvalidRequest) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  w.Send("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\"}]\n");  // a batch
  w.Send("42\n");
  w.Send("\"text\"\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":5}\n");
  w.Send("{bad\n");
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo()));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i]["error"]["code"], -32600) << out[i].dump();
  EXPECT_TRUE(out[0]["id"].is_null());
  EXPECT_EQ(out[3]["id"], 8);
  EXPECT_EQ(out[4]["error"]["code"], -32700);
}

// A line that does not parse is answered under its id when the id comes
// before the fault, so the client can match the error to its request.
TEST(RpcConnection, AParseErrorCarriesTheIdReadBeforeTheFault) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"echo\",\"params\":{\"a\": tru}}\n");
  w.Send("{\"id\":\"req-8\",\"params\":[1,2,\n");
  w.Send("{\"method\":\"echo\",\"params\":{\"a\":x},\"id\":9}\n");  // the fault comes first
  w.Send("{\"params\":{\"id\":10,\"a\":x}}\n");                     // not the top-level id
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo()));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 4u);
  for (const auto& m : out) EXPECT_EQ(m["error"]["code"], -32700) << m.dump();
  EXPECT_EQ(out[0]["id"], 7);
  EXPECT_EQ(out[1]["id"], "req-8");
  EXPECT_TRUE(out[2]["id"].is_null());
  EXPECT_TRUE(out[3]["id"].is_null());
}

TEST(RpcConnection, ConcurrentCallsGetTheirOwnResponses) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  std::promise<std::pair<Json, Json>> got;
  auto handler = Go([&](const base::Context& ctx, const platform::RpcMessage&) {
    auto a = std::async(std::launch::async, [&] { return conn.Call(ctx, "ask", Json{{"n", "a"}}); });
    auto b = std::async(std::launch::async, [&] { return conn.Call(ctx, "ask", Json{{"n", "b"}}); });
    auto ra = a.get(), rb = b.get();
    got.set_value({ra ? *ra : Json("err"), rb ? *rb : Json("err")});
    return platform::HandlerResult::Ok(true);
  });
  std::thread server([&] { (void)conn.Serve(base::Context(), w.to_agent[0], handler); });
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"go\"}\n");
  std::map<std::string, int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto m = Json::parse(w.ReadLine());
    ids[m["params"]["n"]] = m["id"];
  }
  EXPECT_EQ(std::abs(ids["a"] - ids["b"]), 1);
  // Answer in reverse order of asking.
  for (auto n : {"b", "a"})
    w.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(ids[n]) + ",\"result\":\"" + n + "\"}\n");
  auto [ra, rb] = got.get_future().get();
  EXPECT_EQ(ra, "a");
  EXPECT_EQ(rb, "b");
  w.CloseInput();
  server.join();
}

TEST(RpcConnection, ClosingInputCancelsWaitingCalls) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  std::atomic<bool> cancelled = false;
  auto handler = Go([&](const base::Context& ctx, const platform::RpcMessage&) {
    auto r = conn.Call(ctx, "ask", Json::object());
    cancelled = !r && r.error().Is(base::codes::kCancelled);
    return platform::HandlerResult::Ok(nullptr);
  });
  std::thread server([&] { EXPECT_TRUE(conn.Serve(base::Context(), w.to_agent[0], handler)); });
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"go\"}\n");
  EXPECT_NE(w.ReadLine().find("\"ask\""), std::string::npos);
  w.CloseInput();
  server.join();  // returns only after the handler finished
  EXPECT_TRUE(cancelled);
}

// A message over the limit streams past without being kept: the peer is
// told under the id it opened with, and the connection reads on.
TEST(RpcConnection, AnOversizedMessageIsRefusedByItsIdAndReadingGoesOn) {
  Wire w;
  platform::RpcOptions opts;
  opts.max_frame = 1 << 20;
  platform::RpcConnection conn(w.from_agent[1], opts);
  std::thread writer([&] {
    w.Send("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"echo\",\"params\":{\"a\":\"");
    std::string block(64 << 10, 'x');
    for (int i = 0; i < 40; ++i) w.Send(block);
    w.Send("\"}}\n{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"echo\",\"params\":[1]}\n");
    w.CloseInput();
  });
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo()));
  writer.join();
  auto out = w.Output();
  ASSERT_EQ(out.size(), 2u);
  std::map<std::string, Json> by_id;
  for (auto& m : out) by_id[m["id"].dump()] = m;
  EXPECT_EQ(by_id["3"]["error"]["code"], -32600);
  EXPECT_NE(by_id["3"]["error"]["message"].get<std::string>().find("larger than 1 MiB"), std::string::npos);
  EXPECT_EQ(by_id["4"]["result"], Json::array({1}));
}

// An answer to one of our calls that cannot be taken fails that call at
// once; one whose id cannot be read fails every call, as it may answer any.
// A peer that must not be answered (a server printing noise) is sent
// nothing back.
TEST(RpcConnection, AnAnswerThatCannotBeTakenFailsItsCallAtOnce) {
  struct Case {
    const char* name;
    const char* answer;  // %ID% is the first call's id
    bool first_fails, second_fails;
  };
  const Case cases[] = {
      {"broken, by id", "{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"a\": tru}}", true, false},
      {"broken, by string id", "{\"id\":\"%ID%\",\"result\":[1,", true, false},
      {"broken, no id", "{\"jsonrpc\":\"2.0\",\"result\":{\"a\":x},\"id\":%ID%}", true, true},
      {"oversized, by id", "{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":\"%BIG%\"}", true, false},
      {"noise", "{not an answer", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    platform::RpcOptions opts;
    opts.max_frame = 1 << 20;
    opts.answer_faults = false;
    std::vector<std::string> faults;
    opts.on_fault = [&](const std::string& why) { faults.push_back(why); };
    platform::RpcConnection conn(w.from_agent[1], opts);
    std::thread server([&] { (void)conn.Serve(base::Context(), w.to_agent[0], platform::RpcMethods()); });
    const auto quick = base::Context().WithTimeout(20s);
    auto first = std::async(std::launch::async, [&] { return conn.Call(quick, "ask", Json::object()); });
    auto id1 = Json::parse(w.ReadLine())["id"].get<int64_t>();
    auto second = std::async(std::launch::async, [&] { return conn.Call(quick, "ask", Json::object()); });
    auto id2 = Json::parse(w.ReadLine())["id"].get<int64_t>();
    std::string answer = base::ReplaceAll(c.answer, "%ID%", std::to_string(id1));
    answer = base::ReplaceAll(answer, "%BIG%", std::string(2 << 20, 'x'));
    std::thread writer([&] { w.Send(answer + "\n"); });
    if (c.first_fails) {
      auto r = first.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(platform::rpc_codes::kRefused)) << r.error().message();
      EXPECT_TRUE(r.error().message().starts_with("reply ")) << r.error().message();
    }
    writer.join();
    if (c.second_fails) {
      auto r = second.get();
      EXPECT_FALSE(r);
    }
    // What is still waiting gets its real answer.
    for (auto [id, fut] : {std::pair{id1, &first}, std::pair{id2, &second}}) {
      if (!fut->valid()) continue;
      w.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":\"ok\"}\n");
      auto r = fut->get();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "ok");
    }
    w.CloseInput();
    server.join();
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_TRUE(w.Output().empty());
  }
}

// MCP servers may frame their messages with a Content-Length header; a
// header block without a length frames nothing.
TEST(RpcConnection, HeaderFramedMessagesAreReadBesideLines) {
  Wire w;
  platform::RpcOptions opts;
  opts.framing = platform::RpcFraming::kLinesOrHeaders;
  platform::RpcConnection conn(w.from_agent[1], opts);
  // A body may span lines.
  const std::string body = "{\"jsonrpc\":\"2.0\",\n\"id\":1,\n\"method\":\"echo\",\"params\":\"ab\"}";
  w.Send("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  w.Send("X-Other: 1\r\n\r\n");
  w.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":\"line\"}\n");
  w.Send("content-length: 0\r\n\r\n");
  w.CloseInput();
  ASSERT_TRUE(conn.Serve(base::Context(), w.to_agent[0], Echo()));
  auto out = w.Output();
  ASSERT_EQ(out.size(), 2u);
  std::map<std::string, Json> by_id;
  for (auto& m : out) by_id[m["id"].dump()] = m;
  EXPECT_EQ(by_id["1"]["result"], "ab");
  EXPECT_EQ(by_id["2"]["result"], "line");
}

// Once the peer's output ends, a call still waiting and every later call
// fail at once rather than wait out their time.
TEST(RpcConnection, TheEndOfInputFailsCallsFromOutside) {
  Wire w;
  platform::RpcConnection conn(w.from_agent[1]);
  std::thread server([&] { (void)conn.Serve(base::Context(), w.to_agent[0], platform::RpcMethods()); });
  auto waiting = std::async(std::launch::async, [&] { return conn.Call(base::Context(), "ask", Json::object()); });
  EXPECT_NE(w.ReadLine().find("\"ask\""), std::string::npos);
  w.CloseInput();
  server.join();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::rpc_codes::kClosed)) << r.error().message();
  EXPECT_TRUE(conn.Ended());
  auto later = conn.Call(base::Context(), "ask", Json::object());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(platform::rpc_codes::kClosed));
}
