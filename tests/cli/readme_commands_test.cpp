// The settings commands a new user copies from the README work as written:
// the indented block under "## Settings commands", line by line, in a shell.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cli_fixture.h"

namespace pelkaris::cli::testing {
namespace {

// The lines of the first indented block after the heading, without comments.
std::vector<std::string> ReadmeBlock(std::string_view heading) {
  auto text = base::ReadFile(PELKARIS_README);
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  size_t at = text->find(heading);
  EXPECT_NE(at, std::string::npos) << "no " << heading << " in the README";
  if (at == std::string::npos) return {};
  std::vector<std::string> lines;
  bool in_block = false;
  for (const auto& line : base::Split(text->substr(at), "\n")) {
    if (line.starts_with("    ")) {
      in_block = true;
      std::string cmd = line.substr(4);
      if (size_t hash = cmd.find("  #"); hash != std::string::npos) cmd.resize(hash);
      lines.emplace_back(base::TrimSpace(cmd));
    } else if (in_block) {
      break;
    }
  }
  return lines;
}

class ReadmeCommands : public ProgramTest {};

TEST_F(ReadmeCommands, SettingsCommandsRunAsWritten) {
  auto lines = ReadmeBlock("## Settings commands");
  ASSERT_GE(lines.size(), 3u);
  std::string last_out;
  for (const auto& line : lines) {
    // The shell finds the program under test as `pelkaris`.
    std::string cmd = "pelkaris() { '" + std::string(PELKARIS_BINARY) + "' \"$@\"; }; " + line;
    platform::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", cmd};
    spec.env = Env();
    spec.cwd = project().string();
    spec.timeout = std::chrono::seconds(60);
    auto r = platform::RunProcess(spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << line << "\n" << r->err;
    last_out = r->out;
  }
  base::Json cfg = ReadJson(user_config());
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["models"]["gpt"]["endpoint"], "https://api.openai.com/v1");
  EXPECT_EQ(cfg["credentials"]["openai"]["type"], "bearer");
  EXPECT_EQ(pelkaris::testing::ModeOf(user_config()), 0600u);
  // The block ends with `config path`: three lines.
  EXPECT_EQ(base::Split(std::string(base::TrimSpace(last_out)), "\n").size(), 3u) << last_out;
}

}  // namespace
}  // namespace pelkaris::cli::testing
