// The emblem drawn as half-block cells.
#include "screens/logo.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/style.h"
#include "tui/text.h"

namespace pelkaris::screens {
namespace {

// Restores the render environment a test changed.
struct EnvGuard {
  // Member initialisers run before the constructor body, so this captures the environment before
  // it is replaced. Nested guards unwind in reverse order.
  tui::RenderEnv saved = tui::CurrentRenderEnv();
  explicit EnvGuard(tui::ColorProfile p) { tui::SetRenderEnv({p, true}); }
  ~EnvGuard() { tui::SetRenderEnv(saved); }
};

// Makes a fully transparent RGBA image whose crop window covers all of it; x1 and y1 lie one past
// the last pixel.
LogoImage Blank(int w, int h) {
  LogoImage img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  img.x1 = w;
  img.y1 = h;
  return img;
}

// Writes one pixel at its row-major offset, four bytes each; x and y must lie inside the image.
void Put(LogoImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

TEST(Logo, EmbeddedEmblemRowsAndEmptyCases) {
  EnvGuard env(tui::ColorProfile::kTrueColor);
  LogoImage img;
  ASSERT_TRUE(EmbeddedLogo(&img));
  EXPECT_EQ(RenderLogo(3), "");
  struct Case {
    int width, rows;
  };
  // A cell stacks two pixels, so a square emblem needs half as many rows as columns, rounded down:
  // 21 wide gives 10 rows.
  for (Case c : {Case{4, 2}, Case{20, 10}, Case{21, 10}, Case{32, 16}}) {
    std::string logo = RenderLogo(c.width);
    auto rows = base::Split(logo, "\n");
    EXPECT_EQ(static_cast<int>(rows.size()), c.rows) << c.width;
    for (const auto& r : rows) EXPECT_LE(tui::StringWidth(tui::StripAnsi(r)), c.width);
    EXPECT_NE(logo.find("▀"), std::string::npos);
  }
  EnvGuard none(tui::ColorProfile::kNone);
  EXPECT_EQ(RenderLogo(20), "");
}

TEST(Logo, VisiblePixelRule) {
  // Two limits are pinned on both sides: alpha counts from 96, and a pixel is near-white when all
  // three channels reach 236. One channel at 235 is enough to be visible.
  EXPECT_TRUE(LogoPixelVisible(10, 20, 30, 96));
  EXPECT_FALSE(LogoPixelVisible(10, 20, 30, 95));
  EXPECT_FALSE(LogoPixelVisible(236, 236, 236, 255)) << "near-white counts as background";
  EXPECT_TRUE(LogoPixelVisible(236, 235, 236, 255));
}

TEST(Logo, TransparentImageIsNotCroppedAndDrawsEmptyRows) {
  LogoImage img = Blank(10, 6);
  LogoImage c = CropLogo(img);
  EXPECT_EQ(c.x0, 0);
  EXPECT_EQ(c.x1, 10);
  // Four columns make two rows, both empty, so just the newline between them remains.
  EXPECT_EQ(RenderLogoCells(c, 4), "\n");
}

// The longer side of the visible box sets the square. Eight by one becomes eight by eight, centred
// on row 8, so y runs from 4 up to 12.
TEST(Logo, CropIsASquareAroundVisiblePixels) {
  LogoImage img = Blank(20, 20);
  for (int x = 4; x < 12; ++x) Put(img, x, 8, 200, 0, 0);  // 8 x 1 visible box
  LogoImage c = CropLogo(img);
  EXPECT_EQ(c.x1 - c.x0, 8);
  EXPECT_EQ(c.x0, 4);
  EXPECT_EQ(c.y0, 8 - 4);
  EXPECT_EQ(c.y1, 8 - 4 + 8);
}

TEST(Logo, SamplesUnderTwentyTwoPercentAreBackgroundAndHalfBlocksFollowVisibility) {
  // 2 x 2 grid over a 10 x 10 image: each sample covers 5 x 5 = 25 pixels.
  LogoImage img = Blank(10, 10);
  for (int i = 0; i < 5; ++i) Put(img, i, 0, 255, 0, 0);  // 5 of 25 = 20 %: background
  EXPECT_EQ(SampleLogoCell(img, 2, 2, 0, 0).a, 0);
  // Five pixels fill row 1 and the sixth starts row 2. With the red ones that makes 11 visible,
  // and the colour is averaged over those 11, not over 25: red 1275 / 11 = 115, blue 1530 / 11 =
  // 139.
  for (int i = 0; i < 6; ++i) Put(img, i % 5, 1 + i / 5, 0, 0, 255);  // 11 of 25 = 44 %
  LogoSample s = SampleLogoCell(img, 2, 2, 0, 0);
  EXPECT_EQ(s.a, 255);
  EXPECT_EQ(s.r, 5 * 255 / 11);
  EXPECT_EQ(s.b, 6 * 255 / 11);

  // Top background, bottom visible: a lower half block in the bottom colour.
  LogoImage low = Blank(2, 2);
  Put(low, 0, 1, 0x12, 0x34, 0x56);
  EnvGuard env(tui::ColorProfile::kTrueColor);
  std::string cells = RenderLogoCells(low, 2);
  EXPECT_EQ(tui::StripAnsi(cells), "▄");
  // The bytes 0x12, 0x34 and 0x56 appear in decimal in the foreground colour sequence.
  EXPECT_NE(cells.find("38;2;18;52;86"), std::string::npos) << cells;
}

TEST(Logo, UnreadablePngIsRefused) {
  LogoImage img;
  EXPECT_FALSE(DecodeLogoPng("not a png", &img));
}

}  // namespace
}  // namespace pelkaris::screens
