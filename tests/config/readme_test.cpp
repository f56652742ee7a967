// The configuration a new user copies from the README is the one the
// program reads: the example is taken from README.md as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/credentials.h"
#include "config/load.h"
#include "support/temp_dir.h"

namespace pelkaris::config {
namespace {

using ::testing::HasSubstr;

// The first ```json block of the README.
std::string ReadmeExampleConfig() {
  auto text = base::ReadFile(PELKARIS_README);
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  const std::string open = "```json\n";
  size_t b = text->find(open);
  EXPECT_NE(b, std::string::npos) << "no JSON example in the README";
  if (b == std::string::npos) return {};
  b += open.size();
  size_t e = text->find("```", b);
  EXPECT_NE(e, std::string::npos);
  return text->substr(b, e - b);
}

TEST(ReadmeExample, LoadsAndResolvesItsModelWithTheCredential) {
  testing::TempDir tmp;
  std::string path = tmp.Write("home/config.json", ReadmeExampleConfig()).string();
  auto cfg = LoadConfigFile(path, false);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_FALSE(cfg->DefaultModel.empty());
  auto rm = cfg->ResolveModel(cfg->DefaultModel);
  ASSERT_TRUE(rm.has_value()) << rm.error().message();
  EXPECT_TRUE(rm->HasCredential);
  auto [token, ok] = BearerToken(rm->Credential);
  EXPECT_TRUE(ok);
  EXPECT_THAT(token, HasSubstr("sk-"));
  ASSERT_TRUE(rm->Price.has_value());
  EXPECT_GT(rm->Price->Input, 0);
}

}  // namespace
}  // namespace pelkaris::config

namespace pelkaris::config {
namespace {

// The README's ```json block that configures MCP servers.
std::string ReadmeMcpExample() {
  auto text = base::ReadFile(PELKARIS_README);
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  size_t at = text->find("```json\n{\n  \"mcpServers\"");
  EXPECT_NE(at, std::string::npos) << "no MCP example in the README";
  if (at == std::string::npos) return {};
  at += 8;
  return text->substr(at, text->find("```", at) - at);
}

TEST(ReadmeExample, McpServersDecodeAsWritten) {
  testing::TempDir tmp;
  std::string path = tmp.Write("home/config.json", ReadmeMcpExample()).string();
  auto cfg = LoadConfigFile(path, false);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->McpServerEntries.size(), 2u);
  const auto& files = cfg->McpServerEntries.at("files");
  EXPECT_EQ(files.Command, "npx");
  EXPECT_EQ(files.Args.size(), 3u);
  const auto& tracker = cfg->McpServerEntries.at("tracker");
  EXPECT_EQ(tracker.Type, "http");
  EXPECT_EQ(tracker.Timeout, 30);
  ASSERT_TRUE(tracker.Tools.has_value());
  EXPECT_EQ(tracker.Tools->Except, std::vector<std::string>{"delete_issue"});
  // The credential it names is not configured here: resolving says so.
  EXPECT_FALSE(cfg->McpServers().has_value());
}

}  // namespace
}  // namespace pelkaris::config
