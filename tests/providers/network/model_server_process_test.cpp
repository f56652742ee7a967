// The model server as its own program, the way tests of other parts start it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "platform/process.h"
#include "providers/network/http.h"
#include "providers/network/url.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace pelkaris::providers::network {
namespace {

TEST(ModelServerProgram, ServesItsScriptAndLogsRequests) {
  testing::TempDir dir;
  auto script = dir.Write("script.json", R"({"replies": [
      {"text": "from the script", "usage": {"input": 3, "output": 2}},
      {"status": 429, "headers": {"Retry-After": "7"}, "body": {"error": {"message": "slow down"}}}]})");
  std::string log = (dir.path() / "requests.jsonl").string();
  platform::ProcessSpec spec;
  spec.argv = {testing::ModelServerBinary(), script.string(), "--log", log};
  platform::Process::Options opts;
  opts.pipe_stdin = false;
  auto proc = platform::Process::Start(spec, opts);
  ASSERT_TRUE(proc) << proc.error().message();
  std::string url;
  auto ctx = base::Context().WithTimeout(std::chrono::seconds(20));
  while (url.find('\n') == std::string::npos) {
    auto got = (*proc)->ReadSome((*proc)->stdout_fd(), ctx);
    ASSERT_TRUE(got && !got->empty()) << "no URL printed";
    url += *got;
  }
  url = std::string(base::TrimSpace(url));
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  Transport direct(std::make_shared<const ProxyConfig>(), nullptr);
  Request req;
  req.method = "POST";
  req.url = url + "/v1/chat/completions";
  req.body = R"({"model":"m","messages":[]})";
  auto r = Do(base::Context(), req, direct);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto body = base::ParseJson(r->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["choices"][0]["message"]["content"], "from the script");
  r = Do(base::Context(), req, direct);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->headers.Get("Retry-After"), "7");

  (*proc)->Terminate();
  auto lines = base::SplitLines(dir.Read("requests.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  auto first = base::ParseJson(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["path"], "/v1/chat/completions");
  EXPECT_EQ((*first)["body"]["model"], "m");
}

}  // namespace
}  // namespace pelkaris::providers::network
