#pragma once
// The program's emblem drawn in the terminal: the PNG compiled into the
// program, cropped to a square around its visible pixels and sampled into
// cells of two stacked samples each ("▀" / "▄" with foreground and
// background colours). A pure function of the width and the colour profile
// of the render environment; an empty text means "no logo" (a colourless
// terminal, a width below 4, an image that cannot be read).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::screens {

// Non-premultiplied RGBA pixels with the bounds of the part in use.
struct LogoImage {
  int width = 0, height = 0;  // of the pixel buffer
  std::vector<uint8_t> rgba;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open bounds in use
};

struct LogoSample {
  uint8_t r = 0, g = 0, b = 0, a = 0;  // a = 0: background
};

// Decodes PNG bytes; false when they are not a readable PNG.
bool DecodeLogoPng(std::string_view png, LogoImage* out);
// The embedded emblem, decoded afresh.
bool EmbeddedLogo(LogoImage* out);
// Alpha of at least 96 and not near-white (all of red, green, blue > 235).
bool LogoPixelVisible(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// The square around the visible pixels, within the image; unchanged when
// nothing is visible.
LogoImage CropLogo(const LogoImage& image);
// One sample of a cols x rows grid over the image's bounds.
LogoSample SampleLogoCell(const LogoImage& image, int cols, int rows, int x, int y);
// width columns, width/2 rows; rows joined by "\n", trailing blanks trimmed.
std::string RenderLogoCells(const LogoImage& image, int width);
// The embedded emblem at a width; empty when it cannot be drawn.
std::string RenderLogo(int width);

}  // namespace pelkaris::screens
