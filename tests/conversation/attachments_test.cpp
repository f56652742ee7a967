/*
 * Exercises the path from a typed prompt to a message with attachments, and what later happens to
 * those attachments. BuildPromptParts finds mentions, image references and clipboard words in the
 * text, reads what they name and returns the original text as Content, with Parts filled only when
 * something is attached. Later tests take such messages through LimitImages, LoadAttachments and
 * AttachmentSummary. The file tests share a fixture whose temporary folder acts as the workspace
 * and whose callback records the paths marked as read.
 */
#include "conversation/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "base/fs.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace pelkaris::conversation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The length is given because the literal holds NUL bytes; without it the string would end at the
// first one, after 8 of the 16 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Only the header is real; the rest is filler that brings the data to an exact size. A size under
// 16 would cut the header itself.
std::string Png(size_t size = 64) {
  std::string s = kPng;
  s.resize(size, 'p');
  return s;
}

std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The marked list grows over all Build calls of one test, so a check that it is empty covers each
// call made before it.
class AttachmentsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::vector<std::string> marked;

  base::Result<Message> Build(std::string text, std::vector<PromptMedia> media = {}) {
    PromptInput in;
    in.Cwd = tmp.path().string();
    in.Text = std::move(text);
    in.Media = std::move(media);
    in.MarkRead = [this](std::string_view p) { marked.emplace_back(p); };
    return BuildPromptParts(base::Context(), in);
  }
  std::string Abs(const std::string& rel) { return (tmp.path() / rel).string(); }
};

TEST_F(AttachmentsTest, PlainPromptHasContentOnly) {
  auto m = Build("  just a question  ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "user");
  EXPECT_EQ(m->Content, "just a question");
  EXPECT_TRUE(m->Parts.empty());
  // Blank text with no media is an error, not an empty message.
  auto empty = Build("   ");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("empty prompt"));
}

TEST(FindMentionsTest, StartRulesAndValues) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"@a.cpp first", {"a.cpp"}},
      {"mail me@example.com", {}},
      {"see @src/a.cpp, and\t@b\n@\"with space.txt\"", {"src/a.cpp", "b", "with space.txt"}},
      {"trailing @x.txt.", {"x.txt"}},
      {"lonely @ sign", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : FindMentions(c.text)) got.push_back(s.Value);
    EXPECT_EQ(got, c.values) << c.text;
  }
  auto spans = FindMentions("x @ab y");
  ASSERT_EQ(spans.size(), 1u);
  // The span is half open and includes the @ sign: it sits at 2, and 5 is the space after "ab".
  // The value leaves the sign out.
  EXPECT_EQ(spans[0], (TextSpan{2, 5, "ab"}));
}

TEST_F(AttachmentsTest, MentionedFileBecomesANumberedTextPartAndIsMarkedRead) {
  tmp.Write("src/long.txt", Lines(3000));
  // Exactly at the limit of 2000 lines, so its header must not speak of lines not shown.
  tmp.Write("src/exact.txt", Lines(2000));
  auto m = Build("review @src/long.txt and @src/exact.txt and @src/long.txt");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Content, "review @src/long.txt and @src/exact.txt and @src/long.txt");
  // The instruction plus one part per mention: a text file named twice is attached twice, though
  // it is marked read once.
  ASSERT_EQ(m->Parts.size(), 4u);
  EXPECT_EQ(m->Parts[0].Text, m->Content) << "the instruction text comes first";
  const std::string& longp = m->Parts[1].Text;
  EXPECT_THAT(longp, StartsWith("⟪file src/long.txt · lines 1-2000 of 3000, 1000 more not shown ⟫\n   1|line 1\n"));
  EXPECT_TRUE(longp.ends_with("2000|line 2000"));
  EXPECT_THAT(m->Parts[2].Text, StartsWith("⟪file src/exact.txt · lines 1-2000 of 2000 ⟫\n"));
  EXPECT_THAT(marked, ElementsAre(Abs("src/long.txt"), Abs("src/exact.txt"))) << "each path is marked once";
  EXPECT_EQ(AttachmentSummary(*m), "Attached 3 items: src/long.txt, src/exact.txt, src/long.txt");
}

TEST_F(AttachmentsTest, RefusedFiles) {
  tmp.Write(".env", "KEY=secret");
  tmp.Write(".env.local", "KEY=secret");
  tmp.Write("late-nul.txt", std::string(9000, 'a') + std::string(1, '\0'));
  // The NUL bytes sit at offsets 9000 and 600000 so that a check sampling only the start of a file
  // would let these through.
  tmp.Write("far-nul.txt", std::string(600000, 'a') + std::string(1, '\0'));
  // Here there is no NUL; three invalid bytes in 33 exceed the tolerated one in 20.
  tmp.Write("binary.dat", std::string("\xff\xfe\xfd", 3) + std::string(30, 'a'));
  tmp.Write("../outside.txt", "outside the workspace");
  ::mkfifo(Abs("pipe").c_str(), 0600);
  struct Case {
    const char* prompt;
    const char* want;
  } cases[] = {
      {"@.env", "@.env: "},
      {"@.env.local", "environment file"},
      {"@late-nul.txt", "not a text file"},
      {"@far-nul.txt", "not a text file"},
      {"@binary.dat", "not a text file"},
      {"@missing.txt", "@missing.txt: "},
      {"@../outside.txt", "outside the workspace"},
      {"@pipe", "not a regular file"},
  };
  for (const auto& c : cases) {
    auto m = Build(c.prompt);
    ASSERT_FALSE(m) << c.prompt;
    EXPECT_THAT(m.error().message(), HasSubstr(c.want)) << c.prompt;
  }
  // A refused file must not count as read.
  EXPECT_TRUE(marked.empty());
}

// A FIFO named like an image: opening it to read waits for a writer for
// ever. Every way of naming an image refuses it or leaves it as text, at
// once. (Should it block, the test opens the FIFOs for writing to end it.)
TEST_F(AttachmentsTest, PipesAndDevicesNamedLikeImagesNeverBlock) {
  // The second name has a space, so the prompt can only give it in quotes.
  const std::vector<std::string> fifos = {Abs("pipe.png"), Abs("my shot.jpg")};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  struct Case {
    const char* prompt;
    const char* error;  // "" : built, with no image
  } cases[] = {
      {"look at pipe.png", ""},
      {"![x](pipe.png)", "not a regular file"},
      {"what is in 'my shot.jpg'?", "not a regular file"},
      {"@pipe.png", "not a regular file"},
      {"what does the screenshot show?", ""},
      {"![x](/dev/zero)", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    // The build runs on its own thread so that the test can notice a hang instead of hanging with
    // it.
    auto pending = std::async(std::launch::async, [&] { return Build(c.prompt); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "prompt building is blocked";
      for (const auto& f : fifos) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is waiting, so
        // this cannot hang either. When one is waiting, the open releases it and the close gives
        // it end of file. Without this step, get() below would wait for ever.
        int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
    auto m = pending.get();
    // A bare path that is no regular file stays plain text, while an explicit form such as
    // ![x](...), quotes or @ gives an error.
    if (*c.error) {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_TRUE(m->Parts.empty());
    }
  }
  // The direct reader has to make the same check, since it can be called without going through a
  // prompt.
  auto media = ReadImageFile(fifos[0]);
  ASSERT_FALSE(media);
  EXPECT_THAT(media.error().message(), HasSubstr("not a regular file"));
}

TEST_F(AttachmentsTest, BuildingStopsWithTheRunsContext) {
  tmp.Write("a.txt", "text");
  auto ctx = base::Context().WithCancel();
  // Cancelled before the build starts, so even a small readable file must yield the cancelled
  // error and no message.
  ctx.Cancel();
  PromptInput in;
  in.Cwd = tmp.path().string();
  in.Text = "read @a.txt";
  auto m = BuildPromptParts(ctx, in);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::codes::kCancelled)) << m.error().message();
}

// A harmless name can be a link to the secrets or out of the workspace:
// the checks apply to where the link leads.
TEST_F(AttachmentsTest, MentionedLinksAreJudgedByWhereTheyLead) {
  tmp.Write(".env", "API_KEY=sk-live-0123456789");
  tmp.Write("../outside/secret.txt", "sk-live-0123456789");
  tmp.Write("real.txt", "inside text");
  // A relative link target is resolved from the link's own folder, so this leads to the .env
  // beside it.
  ASSERT_EQ(::symlink(".env", Abs("notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink(Abs("../outside/secret.txt").c_str(), Abs("other.txt").c_str()), 0);
  // A link to a folder covers the case where the last path component is an ordinary file and an
  // earlier one leaves the workspace.
  ASSERT_EQ(::symlink(Abs("../outside").c_str(), Abs("outdir").c_str()), 0);
  ASSERT_EQ(::symlink("real.txt", Abs("alias.txt").c_str()), 0);
  struct Case {
    const char* prompt;
    const char* want;
  } cases[] = {
      {"@notes.txt", "environment file"},
      {"@other.txt", "outside the workspace"},
      {"@outdir", "outside the workspace"},
      {"@outdir/secret.txt", "outside the workspace"},
  };
  for (const auto& c : cases) {
    auto m = Build(c.prompt);
    ASSERT_FALSE(m) << c.prompt;
    EXPECT_THAT(m.error().message(), HasSubstr(c.want)) << c.prompt;
    // The error must not quote what the link leads to.
    EXPECT_THAT(m.error().message(), Not(HasSubstr("sk-live"))) << c.prompt;
  }
  EXPECT_TRUE(marked.empty());
  // Links as such are allowed: one that stays inside the workspace is read like a plain file.
  auto inside = Build("@alias.txt");
  ASSERT_TRUE(inside) << inside.error().message();
  ASSERT_EQ(inside->Parts.size(), 2u);
  EXPECT_THAT(inside->Parts[1].Text, HasSubstr("inside text"));
}

TEST_F(AttachmentsTest, MentionedImagesRespectTheSizeLimitAndAreSentOnce) {
  // The limit is inclusive: 4194304 bytes pass, and one byte more gets the note.
  tmp.Write("img/ok.png", Png(kMaxImageBytes));
  tmp.Write("img/big.png", Png(kMaxImageBytes + 1));
  tmp.Write("img/empty.png", "");
  auto ok = Build("@img/ok.png @img/ok.png");
  ASSERT_TRUE(ok) << ok.error().message();
  // One text part and one image: unlike text files, a repeated image is sent once.
  ASSERT_EQ(ok->Parts.size(), 2u);
  const ContentPart& img = ok->Parts[1];
  EXPECT_EQ(img.Type, "image_url");
  EXPECT_EQ(img.Image->Detail, "high");
  EXPECT_EQ(img.Image->SourcePath, Abs("img/ok.png"));
  EXPECT_THAT(img.Image->URL, StartsWith("data:image/png;base64,iVBORw0KGgo"));

  // Over the limit: the prompt goes with a note instead of the image.
  auto big = Build("@img/big.png");
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_EQ(big->Parts.size(), 2u);
  // The part for the oversized file is text, so its Image pointer is null and must not be
  // followed.
  EXPECT_EQ(big->Parts[1].Image, nullptr);
  EXPECT_THAT(big->Parts[1].Text, HasSubstr("4194305"));
  EXPECT_THAT(big->Parts[1].Text, HasSubstr("4194304"));

  // A file with no bytes is reported as empty text despite its .png name, not refused as a broken
  // image.
  auto empty = Build("@img/empty.png");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->Parts.size(), 2u);
  EXPECT_THAT(empty->Parts[1].Text, StartsWith("⟪file img/empty.png · empty ⟫"));

  auto url = ImageDataURL(Png(), "");
  ASSERT_TRUE(url);
  // The pasted data has the same bytes as ok.png but a different label and no path, so duplicates
  // must be found by content.
  auto pre = Build("@img/ok.png", {PromptMedia{"pasted", *ImageDataURL(Png(kMaxImageBytes), "image/png")}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->Parts.size(), 2u) << "a pasted image equal to the mentioned one is sent once";
}

TEST_F(AttachmentsTest, FolderMentionsListWithoutReading) {
  // Zero padding makes name order equal number order: f000 to f149. With a-sub added that gives
  // 151 entries.
  for (int i = 0; i < 150; ++i) tmp.Write("many/f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i), "x");
  fs::create_directories(tmp.path() / "many/a-sub");
  fs::create_directories(tmp.path() / "empty");
  auto m = Build("@many and @empty");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Parts.size(), 3u);
  const std::string& listing = m->Parts[1].Text;
  auto lines = base::SplitLines(listing);
  EXPECT_EQ(lines[0], "⟪folder many · 151 entries, first 100 listed ⟫");
  EXPECT_EQ(lines[1], "a-sub/");
  EXPECT_EQ(lines[2], "f000 (1 bytes)");
  // A header, 100 entries and the closing line make 102; the 51 entries left over are counted in
  // that last line.
  EXPECT_EQ(lines.size(), 102u);
  EXPECT_EQ(lines.back(), "… 51 more entries");
  EXPECT_THAT(m->Parts[2].Text, HasSubstr("(empty folder)"));
  EXPECT_TRUE(marked.empty()) << "a folder is not marked read";
  EXPECT_EQ(AttachmentSummary(*m), "Attached 2 items: many/, empty/");
}

TEST_F(AttachmentsTest, ImageReferencesInTheText) {
  tmp.Write("shot.png", Png());
  tmp.Write("docs/diagram.png", Png(100));
  auto bare = Build("look at shot.png.");
  ASSERT_TRUE(bare) << bare.error().message();
  // Content keeps the prompt as typed; only the first part carries the rewritten text.
  EXPECT_EQ(bare->Content, "look at shot.png.");
  ASSERT_EQ(bare->Parts.size(), 2u);
  EXPECT_EQ(bare->Parts[0].Text, "About the attached image: look at") << "the path and its full stop are removed";
  EXPECT_EQ(bare->Parts[1].Image->SourcePath, Abs("shot.png"));

  auto only = Build("![d](docs/diagram.png)");
  ASSERT_TRUE(only) << only.error().message();
  ASSERT_EQ(only->Parts.size(), 2u);
  // Removing the reference leaves no words, so a stock sentence stands in for the instruction.
  EXPECT_EQ(only->Parts[0].Text, "Look at the attached image.");
  EXPECT_EQ(only->Content, "![d](docs/diagram.png)");

  auto keeps = Build("what does this image show \"shot.png\"");
  ASSERT_TRUE(keeps);
  // This text already speaks of an image, so it does not get the "About the attached image"
  // opening.
  EXPECT_THAT(keeps->Parts[0].Text, StartsWith("what does this image show"));

  auto not_an_image = Build("compare notes.png with the plan");  // no such file: plain text
  ASSERT_TRUE(not_an_image);
  EXPECT_TRUE(not_an_image->Parts.empty());

  // The Markdown form states that an image is meant, so a missing file is an error here, while the
  // bare notes.png above stayed text.
  auto missing = Build("![x](missing.png)");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("missing.png: "));

  auto in_mention = FindImageRefs("@shot.png", tmp.path().string());
  ASSERT_EQ(in_mention.size(), 1u) << "a reference inside a mention is the mention";
}

TEST_F(AttachmentsTest, PastedImagesWithoutText) {
  std::string url = *ImageDataURL(Png(), "image/png");
  // Of three media items one survives: the second repeats the first URL, and the third has an
  // empty one.
  auto m = Build("", {PromptMedia{"paste", url}, PromptMedia{"again", url}, PromptMedia{"blank", ""}});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Content, "[image attached]");
  ASSERT_EQ(m->Parts.size(), 2u);
  EXPECT_THAT(m->Parts[0].Text, HasSubstr("without a message"));
  EXPECT_EQ(m->Parts[1].Image->URL, url);
  EXPECT_EQ(m->Parts[1].Image->SourcePath, "");
  EXPECT_EQ(m->DisplayText(), "[image attached]");
}

TEST_F(AttachmentsTest, ScreenshotPhraseFindsTheOnlyPngOfTheFolder) {
  // The upper-case extension checks that .PNG counts as an image too.
  tmp.Write("capture-2025.PNG", Png());
  auto m = Build("what is wrong in the screenshot?");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Parts.size(), 2u);
  EXPECT_EQ(m->Parts[1].Image->SourcePath, Abs("capture-2025.PNG"));
  tmp.Write("second.png", Png());
  auto two = Build("see my screenshot");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->Parts.empty()) << "two candidates: none is chosen";
  // The folder now holds three PNG files, yet the one named screenshot.png is picked alone: a
  // telling name settles what was ambiguous before.
  tmp.Write("screenshot.png", Png());
  EXPECT_EQ(FindScreenshotCandidates(tmp.path().string()), std::vector<std::string>{Abs("screenshot.png")});
  EXPECT_FALSE(MentionsScreenshot("screens are nice"));
}

TEST_F(AttachmentsTest, ClipboardKeywordsUseTheClipboardEvenWhenAFileHasThatName) {
  // This file would satisfy @clip as an ordinary mention, so the test fails if files are looked up
  // before the keywords.
  tmp.Write("clip", "a file named clip");
  tmp.Write("clip.png", Png(80));
  tmp.Write("bin/xclip", "#!/bin/sh\ncat '" + Abs("clip.png") + "'\n");
  ::chmod(Abs("bin/xclip").c_str(), 0755);
  testing::ScopedEnv path("PATH", (Abs("bin") + ":/usr/bin:/bin").c_str());
  // Keeps a Wayland session on the test machine from influencing the clipboard lookup.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  for (const char* word : {"@clip", "@Paste", "@CLIPBOARD"}) {
    auto m = Build(std::string("explain ") + word);
    ASSERT_TRUE(m) << word << ": " << m.error().message();
    ASSERT_EQ(m->Parts.size(), 2u) << word;
    // The bytes equal clip.png, so only the empty path shows that the image came through the
    // clipboard.
    EXPECT_EQ(m->Parts[1].Image->SourcePath, "");
    EXPECT_EQ(m->Parts[1].Image->URL, *ImageDataURL(Png(80), "image/png"));
  }
  auto c = ClipboardImageDataURL();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Label, kClipboardLabel);

  tmp.Write("bin/xclip", "#!/bin/sh\nexit 1\n");
  auto failed = Build("@clip");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("clipboard"));
  // The tool now succeeds but prints nothing, which is reported as no image rather than as a
  // failed command.
  tmp.Write("bin/xclip", "#!/bin/sh\n");
  EXPECT_THAT(ReadClipboardImage().error().message(), HasSubstr("no image"));
}

TEST(ImageHelpersTest, SniffAndDataURLs) {
  struct Case {
    std::string bytes;
    const char* type;  // nullptr: an error
  } cases[] = {
      {Png(), "image/png"},
      {std::string("\xff\xd8\xff\xe0") + std::string(20, 'j'), "image/jpeg"},
      {"GIF89a" + std::string(10, 'g'), "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(4, 'w'), "image/webp"},
      {"short", nullptr},
      {std::string(40, 't'), nullptr},
  };
  // The type is judged by leading bytes. "short" and the run of 40 t's match no signature and give
  // an error instead of a default type.
  for (const auto& c : cases) {
    auto r = SniffImageType(c.bytes);
    if (c.type) {
      ASSERT_TRUE(r) << c.type;
      EXPECT_EQ(*r, c.type);
    } else {
      EXPECT_FALSE(r);
    }
  }
  // Base64 turns three bytes into four characters; two bytes need one = of padding and one byte
  // needs two. A given type is used without looking at the data, so "Man" is accepted; only an
  // empty type makes the call inspect it.
  EXPECT_EQ(*ImageDataURL("Man", "image/x"), "data:image/x;base64,TWFu");
  EXPECT_EQ(*ImageDataURL("Ma", "image/x"), "data:image/x;base64,TWE=");
  EXPECT_EQ(*ImageDataURL("M", "image/x"), "data:image/x;base64,TQ==");
  EXPECT_FALSE(ImageDataURL("", "image/png"));
  EXPECT_THAT(ImageDataURL("not an image at all", "").error().message(), HasSubstr("unknown image type"));
}

TEST(TextHelpersTest, LooksLikeTextAndNumberedLines) {
  EXPECT_TRUE(LooksLikeText(""));
  EXPECT_TRUE(LooksLikeText("plain\n"));
  EXPECT_FALSE(LooksLikeText(std::string("a\0b", 3)));
  EXPECT_TRUE(LooksLikeText(std::string(19, 'a') + "\xff")) << "one invalid sequence per 20 bytes is tolerated";
  // One bad byte in 19 is just over the tolerance, while one in 20 above is just within it.
  EXPECT_FALSE(LooksLikeText(std::string(18, 'a') + "\xff"));

  // Zeros mean from the first line and without a limit. The \r is dropped, the blank line keeps
  // its number, and the final newline does not start a fifth line.
  NumberedLines n = FormatNumberedLines("a\r\nb\n\nc\n", 0, 0);
  EXPECT_EQ(n.Text, "1|a\n2|b\n3|\n4|c");
  EXPECT_EQ(n.Total, 4);
  EXPECT_EQ(n.First, 1);
  EXPECT_EQ(n.Last, 4);
  NumberedLines part = FormatNumberedLines(Lines(12), 9, 2);
  EXPECT_EQ(part.Text, " 9|line 9\n10|line 10");
  EXPECT_EQ(part.Hidden, 10);
  NumberedLines empty = FormatNumberedLines("", 1, 10);
  EXPECT_EQ(empty.Text, kEmptyFileText);
  // Line numbers start at 1, so 0 says that no line was shown.
  EXPECT_EQ(empty.First, 0);
}

TEST(StripSpansTest, CopiesTheTextOutsideTheSpans) {
  // The spans are given out of order and are half open: {1, 3} takes out "bc" and {5, 7} takes out
  // "fg", leaving "adeh".
  EXPECT_EQ(StripSpans("abcdefgh", {{5, 7, ""}, {1, 3, ""}}), "adeh");
  EXPECT_EQ(StripSpans("abc", {}), "abc");
}

TEST(LimitImagesTest, NewestImagesStayOlderOnesBecomePlaceholders) {
  std::vector<Message> msgs;
  for (const char* name : {"/p/old.png", "/p/mid.png", "/p/new.png"})
    msgs.push_back(NewUserMessage("look", {ContentPart::MakeImage("data:image/png;base64,AA", "high", name)}));
  auto out = LimitImages(msgs, 2);
  ASSERT_EQ(out.size(), 3u);
  // Part 0 is the message text, so the image is at index 1. The part is replaced rather than
  // removed, which keeps the positions of the others.
  EXPECT_EQ(out[0].Parts[1].Type, "text");
  EXPECT_THAT(out[0].Parts[1].Text, HasSubstr("old.png"));
  EXPECT_EQ(out[1].Parts[1].Type, "image_url");
  EXPECT_EQ(out[2].Parts[1].Type, "image_url");
  EXPECT_EQ(msgs[0].Parts[1].Type, "image_url") << "the input is not changed";
  // Zero means no limit, not no images.
  EXPECT_EQ(LimitImages(msgs, 0), msgs);
}

TEST(ImageLimitFromErrorTest, ReadsOrHalvesTheCap) {
  base::Error no_number("400: too many images in the request", "io");
  base::Error number("400: at most 8 images are allowed", "io");
  base::Error other("400: bad request", "io");
  // Without a number in the message the current cap is halved, 20 to 10. A cap of 1 cannot shrink
  // further, so the result is nullopt.
  EXPECT_EQ(ImageLimitFromError(&no_number, 20), 10);
  EXPECT_EQ(ImageLimitFromError(&no_number, 1), std::nullopt);
  // The stated number wins over halving, and the leading 400 must not be taken for it.
  EXPECT_EQ(ImageLimitFromError(&number, 20), 8);
  EXPECT_EQ(ImageLimitFromError(&other, 20), std::nullopt);
  EXPECT_EQ(ImageLimitFromError(nullptr, 20), std::nullopt);
}

TEST_F(AttachmentsTest, StoredImagesReloadFromTheirFiles) {
  tmp.Write("kept.png", Png(90));
  auto kept = ContentPart::MakeImage("", "high", Abs("kept.png"));
  auto gone = ContentPart::MakeImage("", "high", Abs("gone.png"));
  auto remote = ContentPart::MakeImage("https://x/y.png");
  // Three cases in one message: a file to reload, a file that is gone and a web address. Part 0 is
  // the text, so they are parts 1 to 3.
  std::vector<Message> stored = {NewUserMessage("a", {kept, gone, remote}), NewTextMessage("assistant", "b")};
  auto out = LoadAttachments(stored);
  ASSERT_TRUE(out) << out.error().message();
  const auto& parts = (*out)[0].Parts;
  EXPECT_EQ(parts[1].Image->URL, *ImageDataURL(Png(90), "image/png"));
  EXPECT_EQ(kept.Image->URL, "") << "the stored record is not changed";
  // A vanished file does not fail the load: a text placeholder naming it takes the image's place.
  EXPECT_EQ(parts[2].Type, "text");
  EXPECT_THAT(parts[2].Text, StartsWith("[image gone.png"));
  EXPECT_EQ(parts[3].Image->URL, "https://x/y.png");

  // A file that exists but holds no image does fail the load, and the error gives its path.
  tmp.Write("broken.png", "not an image but named like one");
  auto broken = LoadAttachments({NewUserMessage("a", {ContentPart::MakeImage("", "", Abs("broken.png"))})});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr(Abs("broken.png")));
}

TEST(AttachmentSummaryTest, LabelsFromMarkersAndImages) {
  Message none = NewUserMessage("hi");
  EXPECT_EQ(AttachmentSummary(none), "");
  Message one = NewUserMessage("x", {ContentPart::MakeImage("data:..", "high", "/a/b/shot.png")});
  // A single attachment gets no count, and an image is labelled by the last part of its path.
  EXPECT_EQ(AttachmentSummary(one), "Attached: shot.png");
  // Labels are read from the text markers, so incomplete ones need a fallback: no separator gives
  // "file", a blank folder name gives "dir", and an image without a path gives "image".
  Message odd = NewUserMessage("x", {ContentPart::MakeText("⟪file no separator here"),
                                     ContentPart::MakeText("⟪folder  · 3 entries ⟫"), ContentPart::MakeImage("u")});
  EXPECT_EQ(AttachmentSummary(odd), "Attached 3 items: file, dir, image");
}

}  // namespace
}  // namespace pelkaris::conversation
