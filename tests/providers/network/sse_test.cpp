#include "providers/network/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkaris::providers::network {
namespace {

std::vector<std::string> FeedAll(LineSplitter& s, const std::vector<std::string>& chunks, bool* ok = nullptr) {
  std::vector<std::string> lines;
  bool good = true;
  for (const auto& c : chunks) {
    good = s.Feed(c, [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
    if (!good) break;
  }
  if (ok) *ok = good;
  return lines;
}

TEST(LineSplitter, LinesSplitAnywhereComeOutWhole) {
  LineSplitter s;
  auto lines = FeedAll(s, {"da", "ta: {\"a\":", "1}\r", "\n\nevent: x\nda", "ta: tail"});
  EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\":1}", "", "event: x"}));
  EXPECT_EQ(s.Rest(), "data: tail");
}

TEST(LineSplitter, StopsAtOverlongLineAndWhenTold) {
  LineSplitter s(8);
  bool ok = true;
  auto lines = FeedAll(s, {"short\n", "0123456", "789\nnext\n"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(s.TooLong());
  EXPECT_EQ(lines, std::vector<std::string>{"short"});

  LineSplitter t;
  int seen = 0;
  EXPECT_FALSE(t.Feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(DataPayload, OnlyDataLines) {
  std::string_view p;
  EXPECT_TRUE(DataPayload("data: {\"x\":1} ", &p));
  EXPECT_EQ(p, "{\"x\":1}");
  EXPECT_TRUE(DataPayload("  data:[DONE]", &p));
  EXPECT_EQ(p, "[DONE]");
  EXPECT_FALSE(DataPayload("event: ping", &p));
  EXPECT_FALSE(DataPayload(": keep-alive", &p));
  EXPECT_FALSE(DataPayload("dat", &p));
}

TEST(SseParser, AssemblesEventsAsTheProtocolSays) {
  std::vector<SseEvent> got;
  SseParser p([&](const SseEvent& e) {
    got.push_back(e);
    return true;
  });
  ASSERT_TRUE(p.Feed(": comment\nevent: endpoint\ndata: /messages?id=1\nid: 7\n\n"));
  ASSERT_TRUE(p.Feed("data: line one\ndata:line two\nretry: 1500\n\n\n"));
  ASSERT_TRUE(p.Feed("event: only-type\n\ndata: last\n\ndata: cut off"));
  ASSERT_TRUE(p.Finish());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "endpoint");
  EXPECT_EQ(got[0].data, "/messages?id=1");
  EXPECT_EQ(got[0].id, "7");
  EXPECT_EQ(got[1].event, "message");
  EXPECT_EQ(got[1].data, "line one\nline two");
  EXPECT_EQ(got[1].id, "7");  // the last id carries over
  EXPECT_EQ(got[1].retry_ms, 1500);
  EXPECT_EQ(got[2].event, "message");  // an event with no data is dropped, its type forgotten
  EXPECT_EQ(got[2].data, "last");  // "cut off" never got its blank line
}

}  // namespace
}  // namespace pelkaris::providers::network
