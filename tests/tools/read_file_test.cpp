/*
 * Exercises the file reading tool against real files in a temporary directory, along with the
 * helpers that reword system errors and detect binary content. A read goes from a path relative to
 * the root, through the refusals for directories, environment files, pipes and binary data, to a
 * numbered window of lines or an image note. Each result has a text and a separate display part,
 * and both are checked where they can differ. A ReadTracker shared by the calls of one test
 * records which files were read.
 */
#include "tools/read_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/secrets.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace pelkaris::tools {
namespace {

namespace fs = std::filesystem;

// Counts from 1 so that the text of a line names its own number, which makes an offset that is off
// by one visible.
std::string Lines(int n, std::string_view eol = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + std::string(eol);
  return s;
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.Root = dir.path().string();
    reads = std::make_shared<ReadTracker>();
  }
  // The tool is new on each call while the tracker lives in the fixture, so reads recorded by
  // earlier calls can be checked later in the test.
  ToolResult Read(base::Json args) {
    ReadFileTool tool(paths, reads);
    auto r = CallTool(tool, base::Context(), base::DumpJson(args), Caller{});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  // With no newline in the text, find returns npos and substr then yields the whole text.
  std::string Header(const ToolResult& r) { return r.Text.substr(0, r.Text.find('\n')); }

  testing::TempDir dir;
  PathResolver paths;
  std::shared_ptr<ReadTracker> reads;
};

TEST_F(ReadFileTest, WindowsOfAFile) {
  dir.Write("f.txt", Lines(250));
  ToolResult r = Read({{"path", "f.txt"}});
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(Header(r), "f.txt: lines 1-100 of 250");
  EXPECT_NE(r.Text.find("[150 lines outside"), std::string::npos);
  EXPECT_NE(r.Text.find("\n  1|line 1\n"), std::string::npos);
  EXPECT_TRUE(r.Text.ends_with("100|line 100"));
  EXPECT_EQ(base::SplitLines(r.Display.Preview).size(), 80u);
  // Hidden lines are counted against the whole file, not the window: 250 - 80 = 170, though only
  // 100 lines were read.
  EXPECT_EQ(r.Display.HiddenCount, 170);
  EXPECT_EQ(r.Display.Kind, "read");
  EXPECT_EQ(r.Display.Summary, "Read f.txt");
  EXPECT_TRUE(reads->Has((dir.path() / "f.txt").string()));

  ToolResult tail = Read({{"path", "f.txt"}, {"offset", 201}, {"limit", 100}});
  EXPECT_EQ(Header(tail), "f.txt: lines 201-250 of 250");
  EXPECT_NE(tail.Text.find("[200 lines outside"), std::string::npos);

  ToolResult past = Read({{"path", "f.txt"}, {"offset", 400}});
  // An offset past the end is pulled back to one after the last line, which gives the empty range
  // 251-250 and leaves all 250 lines outside.
  EXPECT_EQ(Header(past), "f.txt: lines 251-250 of 250");
  EXPECT_NE(past.Text.find("[250 lines outside"), std::string::npos);

  ToolResult mid = Read({{"path", "f.txt"}, {"offset", 95}, {"limit", 10}});
  EXPECT_NE(mid.Text.find("\n 95|line 95\n"), std::string::npos) << mid.Text;
  EXPECT_TRUE(mid.Text.ends_with("104|line 104"));
}

TEST_F(ReadFileTest, LineEnds) {
  dir.Write("empty.txt", "");
  dir.Write("crlf.txt", "a\r\nb\r\n");
  dir.Write("cr.txt", "a\rb\n");
  dir.Write("noeol.txt", "x\ny");
  // CRLF and LF both end a line and are removed, while a lone CR stays in the text. A last line
  // without a newline still counts, and an empty file has the range 0-0.
  const std::pair<const char*, const char*> cases[] = {
      {"empty.txt", "empty.txt: lines 0-0 of 0\n(the file is empty)"},
      {"crlf.txt", "crlf.txt: lines 1-2 of 2\n1|a\n2|b"},
      {"cr.txt", "cr.txt: lines 1-1 of 1\n1|a\rb"},
      {"noeol.txt", "noeol.txt: lines 1-2 of 2\n1|x\n2|y"},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(Read({{"path", file}}).Text, want);
}

TEST_F(ReadFileTest, StreamsLargeFilesAcrossChunks) {
  // Lines straddle the 1 MiB read boundary; a CRLF is split across it.
  std::string text(1024 * 1024 - 1, 'a');
  // The 1048575 letters put "\r" in the last byte of the first MiB and "\n" in the first byte of
  // the next. The total is one long line, "second" and 300000 more, so 300002, and line n + 2
  // reads "line n".
  text += "\r\nsecond\r\n" + Lines(300000);
  dir.Write("big.txt", text);
  ToolResult r = Read({{"path", "big.txt"}, {"offset", 2}, {"limit", 2}});
  EXPECT_EQ(r.Text, "big.txt: lines 2-3 of 300002\n[300000 lines outside this window; use offset and limit to read them]\n2|second\n3|line 1");
  ToolResult last = Read({{"path", "big.txt"}, {"offset", 300002}});
  EXPECT_TRUE(last.Text.ends_with("300002|line 300000")) << last.Text.substr(0, 200);
  ToolResult first = Read({{"path", "big.txt"}, {"limit", 1}});
  // A single line can exceed the limit by itself, so the cut has to work inside a line. The 64
  // bytes leave room for what is added around the cut text.
  EXPECT_LE(first.Text.size(), kReadResultLimit + 64);
  EXPECT_NE(first.Text.find("[... output truncated]"), std::string::npos);
}

TEST_F(ReadFileTest, Refusals) {
  fs::create_directory(dir.path() / "sub");
  dir.Write(".env", "K=v\n");
  dir.Write("cfg/.env.local", "K=v\n");
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "abc".
  dir.Write("bin.dat", std::string("abc\0def", 7));
  std::string latin;
  for (int i = 0; i < 100; ++i) latin += i % 10 == 0 ? "caf\xe9 " : "plain ";
  dir.Write("latin-few.txt", latin);  // 10 invalid bytes in ~600: under 5%
  // Half of these 200 bytes are invalid UTF-8, far above the 5% limit.
  dir.Write("latin-many.txt", std::string(100, '\xe9') + std::string(100, 'a'));
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);  // opening it would block
  struct Case {
    const char* path;
    bool error;
    const char* text_has;
  };
  const Case cases[] = {
      {"sub", true, "sub"},
      {".env", true, ".env"},
      {"cfg/.env.local", true, ".env.local"},
      {"bin.dat", true, "binary"},
      {"latin-few.txt", false, "caf"},
      {"latin-many.txt", true, "binary"},
      {"missing.txt", true, "File not found: missing.txt"},
      {"pipe", true, "not a regular file"},
  };
  for (const Case& c : cases) {
    ToolResult r = Read({{"path", c.path}});
    EXPECT_EQ(r.IsError, c.error) << c.path << ": " << r.Text;
    EXPECT_NE(r.Text.find(c.text_has), std::string::npos) << r.Text;
    if (c.error) {
      EXPECT_TRUE(r.Display.Kind.empty());
    }
  }
  // Binary files count as read; environment files are never opened.
  EXPECT_TRUE(reads->Has((dir.path() / "bin.dat").string()));
  EXPECT_FALSE(reads->Has((dir.path() / ".env").string()));
  // Only names of the ".env" and ".env.local" kind are refused; a name that merely ends in ".env"
  // or starts with ".env" without a dot after it can be read.
  dir.Write("app.env", "A=1\n");
  dir.Write(".envrc", "A=1\n");
  EXPECT_FALSE(Read({{"path", "app.env"}}).IsError);
  EXPECT_FALSE(Read({{"path", ".envrc"}}).IsError);
  EXPECT_FALSE(CallTool(*std::make_shared<ReadFileTool>(paths, reads), base::Context(), R"({"path":1})", Caller{}));
}

TEST_F(ReadFileTest, SecretsAreRedacted) {
  // The value must be registered before the read, since it is masked while the result is made.
  // Text and preview are checked separately because they are separate strings.
  base::RegisterSecretValues("sk-read-file-secret-123");
  dir.Write("k.txt", "key=sk-read-file-secret-123\n");
  ToolResult r = Read({{"path", "k.txt"}});
  EXPECT_EQ(r.Text.find("sk-read"), std::string::npos);
  EXPECT_EQ(r.Display.Preview.find("sk-read"), std::string::npos);
  EXPECT_NE(r.Text.find(base::kRedactionMarker), std::string::npos);
}

TEST_F(ReadFileTest, Images) {
  // A real 1x1 PNG header; a damaged one; an empty .png; a GIF by signature only.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x02\0\0\0\x90\x77\x53\xde", 33);
  dir.Write("ok.png", png);
  // The signature is there but no readable header, so the note falls back to type and size: 8 + 12
  // = 20 bytes.
  dir.Write("broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(12, 'x'));
  dir.Write("empty.png", "");
  dir.Write("pic.bin", std::string("GIF89a\x05\0\x07\0\0\0\0", 13));
  ToolResult ok = Read({{"path", "ok.png"}});
  ASSERT_FALSE(ok.IsError);
  EXPECT_NE(ok.Text.find("png image, 3x2 pixels, 33 bytes"), std::string::npos) << ok.Text;
  // ExtraA carries the absolute path of the image, and stays empty for the empty .png below, which
  // is reported like an empty text file.
  EXPECT_EQ(ok.ExtraA, std::vector<std::string>{(dir.path() / "ok.png").string()});
  EXPECT_TRUE(ok.Display.Preview.starts_with("📷 "));
  ToolResult broken = Read({{"path", "broken.png"}});
  EXPECT_NE(broken.Text.find("png image, 20 bytes"), std::string::npos) << broken.Text;
  ToolResult empty = Read({{"path", "empty.png"}});
  EXPECT_TRUE(empty.ExtraA.empty());
  EXPECT_NE(empty.Text.find("(the file is empty)"), std::string::npos);
  // The content decides here, as the ".bin" name says nothing about an image.
  EXPECT_NE(Read({{"path", "pic.bin"}}).Text.find("gif image, 5x7 pixels"), std::string::npos);
}

// A missing file and a denied permission get fixed wording. In other messages the absolute path is
// replaced by the path as the caller gave it, a message without a path gets it as a prefix, and a
// blank path or an empty message changes nothing.
TEST(FileErrorTextTest, Rewording) {
  EXPECT_EQ(FileErrorText(" a.txt ", "stat /w/a.txt: No such file or directory", ENOENT), "File not found: a.txt");
  EXPECT_EQ(FileErrorText("a.txt", "open /w/a.txt: Permission denied", EACCES), "Permission denied: a.txt");
  EXPECT_EQ(FileErrorText("a.txt", "open /w/a.txt: Too many open files", EMFILE), "open a.txt: Too many open files");
  EXPECT_EQ(FileErrorText("a.txt", "read /w/a.txt: Is a directory", EISDIR), "read a.txt: Is a directory");
  EXPECT_EQ(FileErrorText("a.txt", "something odd", EIO), "a.txt: something odd");
  EXPECT_EQ(FileErrorText("  ", "raw message", EIO), "raw message");
  EXPECT_EQ(FileErrorText("a", "", 0), "");
}

TEST(BinaryContentTest, Rules) {
  EXPECT_FALSE(IsBinaryContent(""));
  // The zero byte lies at offset 9000, beyond the 8192 bytes examined for invalid UTF-8, and still
  // makes the content binary.
  EXPECT_TRUE(IsBinaryContent(std::string(9000, 'a') + std::string(1, '\0')));
  // Invalid bytes after the first 8192 do not count.
  EXPECT_FALSE(IsBinaryContent(std::string(8192, 'a') + std::string(1000, '\xff')));
  // A sequence cut by the 8192-byte boundary counts as invalid.
  std::string edge = std::string(8191, 'a') + "\xc3\xa9";
  // Only the first byte of "é" falls inside the sample, so 1 of 8192 bytes is invalid, well below
  // 5%.
  EXPECT_FALSE(IsBinaryContent(edge));
  EXPECT_FALSE(IsBinaryContent("caf\xc3\xa9 \xef\xbf\xbd"));  // a real U+FFFD is valid
}

}  // namespace
}  // namespace pelkaris::tools
