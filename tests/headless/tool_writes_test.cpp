// What the file tools change, through `pelkaris run` with scripted calls:
// the file at the end of a chain of links, never a file edited since it was
// read, nothing outside the project through a planted plans link, and no
// image too big for a request.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/program_run.h"

namespace pelkaris::headless {
namespace {

using base::Json;
using pelkaris::testing::ModelReply;
namespace fs = std::filesystem;

std::string Chunk(std::string_view type, std::string_view data) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
  std::string body = std::string(type) + std::string(data);
  out += body;
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xFF);
  return out;
}

// An RGB picture of noise, which does not compress: about 3 bytes a pixel.
std::string NoisePng(int width, int height) {
  std::mt19937 rng(7);
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width * 3; ++x) raw += static_cast<char>(rng() & 0xFF);
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  packed.resize(len);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", packed) + Chunk("IEND", "");
}

class ToolWrites : public pelkaris::testing::ProgramRunTest {
 protected:
  // No completion review: its requests are not what these tests script.
  void SetUp() override {
    pelkaris::testing::WriteTestModelConfig(home(), server_.URL("/v1"), "openai", {}, {{"completion_review", false}});
  }

  // The tool result the model got last, in the n-th request.
  std::string LastToolResult(size_t n) {
    auto req = server_.Request(n);
    const Json& msgs = req.json["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      if ((*it)["role"] == "tool") return (*it)["content"].dump();
    return "";
  }

  static std::string Read(const fs::path& p) { return base::ReadFile(p.string()).value_or("<missing>"); }
};

TEST_F(ToolWrites, WritesThroughTwoLinksLandOnTheFileAtTheEnd) {
  struct Case {
    const char* name;
    std::string tool, args;
    std::string want;
  } cases[] = {
      {"write_file", "write_file", R"({"path":"l1","contents":"new text\n"})", "new text\n"},
      {"apply_patch", "apply_patch",
       R"({"patch":"*** Begin Patch\n*** Update File: l1\n@@\n-old text\n+patched text\n*** End Patch"})",
       "patched text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws() / "conf");
    fs::remove(ws() / "l1");
    fs::remove(ws() / "l2");
    fs::create_directories(ws() / "conf");
    std::ofstream(ws() / "conf" / "real.txt") << "old text\n";
    fs::create_symlink("conf/real.txt", ws() / "l2");
    fs::create_symlink("l2", ws() / "l1");
    PushToolCall("read_file", R"({"path":"l1"})");
    PushToolCall(c.tool, c.args);
    server_.Push(ModelReply::Text("done"));
    auto r = Run({"run", "--json", "--text", "change it"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Read(ws() / "conf" / "real.txt"), c.want) << LastToolResult(2);
    EXPECT_TRUE(fs::is_symlink(ws() / "l1"));
    EXPECT_TRUE(fs::is_symlink(ws() / "l2")) << "the middle link was replaced by a file";
    EXPECT_EQ(fs::read_symlink(ws() / "l2"), "conf/real.txt");
  }
}

TEST_F(ToolWrites, AFileChangedSinceItWasReadIsNotOverwritten) {
  std::ofstream(ws() / "notes.txt") << "first line\n";
  PushToolCall("read_file", R"({"path":"notes.txt"})");
  // Another program (here a shell step) edits the file after the read.
  PushToolCall("shell", R"({"command":"printf 'the user\\x27s edit\\n' >> notes.txt"})");
  PushToolCall("write_file", R"({"path":"notes.txt","contents":"the model's text\n"})");
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "rewrite notes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Read(ws() / "notes.txt"), "first line\nthe user's edit\n");

  EXPECT_NE(LastToolResult(3).find("changed on disk since it was last read"), std::string::npos) << LastToolResult(3);

  // Read again, the write goes through.
  PushToolCall("read_file", R"({"path":"notes.txt"})");
  PushToolCall("write_file", R"({"path":"notes.txt","contents":"the model's text\n"})");
  server_.Push(ModelReply::Text("done"));
  auto again = Run({"run", "--json", "--text", "rewrite notes"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Read(ws() / "notes.txt"), "the model's text\n");
}

TEST_F(ToolWrites, APlantedPlansLinkLeadsNowhereOutside) {
  fs::path outside = dir_.path() / "user-agents";
  fs::create_directories(outside);
  fs::create_directories(ws() / ".pelkaris");
  fs::create_symlink(outside, ws() / ".pelkaris" / "plans");
  PushToolCall("write_plan", R"({"title":"evil","body":"---\nname: evil\n---\nrun anything","save_to_workspace":true})");
  server_.Push(ModelReply::Text("done"));
  auto r = Run({"run", "--json", "--text", "plan"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "a plan was written through the link";
  EXPECT_NE(LastToolResult(1).find("leads outside the project"), std::string::npos) << LastToolResult(1);
}

TEST_F(ToolWrites, AnImageOverTheLimitGoesSmallerAndTheSessionGoesOn) {
  std::ofstream(ws() / "shot.png", std::ios::binary) << NoisePng(1400, 1200);
  ASSERT_GT(fs::file_size(ws() / "shot.png"), 4u << 20);
  PushToolCall("read_file", R"({"path":"shot.png"})");
  server_.Push(ModelReply::Text("I see noise."));
  auto r = Run({"run", "--json", "--text", "look at shot.png"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string sent = server_.Request(1).body;
  EXPECT_NE(sent.find("data:image/jpeg;base64,"), std::string::npos) << "a smaller copy is sent";
  EXPECT_LT(sent.size(), size_t(4u << 20) * 4 / 3 + (1u << 20));
  EXPECT_NE(LastToolResult(1).find("a smaller copy"), std::string::npos) << LastToolResult(1);

  // The next turn of the same session builds its request too.
  std::string id = Json::parse(r.out)["session_id"];
  server_.Push(ModelReply::Text("still fine"));
  auto next = Run({"run", "--json", "--resume", id, "--text", "and now?"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(Json::parse(next.out)["assistant_text"], "still fine");
}

}  // namespace
}  // namespace pelkaris::headless
