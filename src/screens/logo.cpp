/*
 * Turns PNG bytes into lines of coloured half blocks. The pixels are decoded once per call into a
 * LogoImage, whose bounds are then narrowed around the visible part, and a grid of averaged
 * samples is laid over those bounds, two samples to a terminal cell. One visibility test serves
 * both the crop and the sampling, so they agree on what counts as background. No state is kept
 * between calls.
 */
#include "screens/logo.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cstdio>

#include "tui/style.h"

namespace pelkaris::screens {

extern const unsigned char kLogoPng[];
extern const std::size_t kLogoPngSize;

namespace {

constexpr uint8_t kMinAlpha = 96;
constexpr uint8_t kNearWhite = 235;
constexpr int kMinCoveragePercent = 22;

const uint8_t* At(const LogoImage& img, int x, int y) {
  return img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
}

std::string HexOf(const LogoSample& s) { return fmt::format("#{:02x}{:02x}{:02x}", s.r, s.g, s.b); }

}  // namespace

bool DecodeLogoPng(std::string_view png, LogoImage* out) {
  png_image img{};
  // libpng needs the version set before the read begins. The format is set after it, because
  // reading the header fills that field in, and PNG_IMAGE_SIZE depends on it.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  img.format = PNG_FORMAT_RGBA;
  // A bound on what is decoded: the emblem is small, outside PNGs are not read.
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    png_image_free(&img);
    return false;
  }
  LogoImage li;
  li.width = static_cast<int>(img.width);
  li.height = static_cast<int>(img.height);
  li.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, li.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  li.x1 = li.width;
  li.y1 = li.height;
  *out = std::move(li);
  return true;
}

bool EmbeddedLogo(LogoImage* out) {
  return DecodeLogoPng(std::string_view(reinterpret_cast<const char*>(kLogoPng), kLogoPngSize), out);
}

bool LogoPixelVisible(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return a >= kMinAlpha && !(r > kNearWhite && g > kNearWhite && b > kNearWhite);
}

LogoImage CropLogo(const LogoImage& image) {
  // The bounds start inverted, so with no visible pixel maxx stays below minx. Testing x alone is
  // enough, since both axes are updated together.
  int minx = image.x1, miny = image.y1, maxx = image.x0 - 1, maxy = image.y0 - 1;
  for (int y = image.y0; y < image.y1; ++y)
    for (int x = image.x0; x < image.x1; ++x) {
      const uint8_t* p = At(image, x, y);
      if (!LogoPixelVisible(p[0], p[1], p[2], p[3])) continue;
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
    }
  if (maxx < minx) return image;
  int w = maxx + 1 - minx, h = maxy + 1 - miny;
  // Visible pixels at x 10 to 29 and y 40 to 49 give w 20, h 10, centre (20, 45) and s 20, so the
  // crop is x 10 to 30, y 35 to 55. Clipping at the image's edge can leave it less than square.
  int cx = minx + w / 2, cy = miny + h / 2, s = std::max(w, h);
  LogoImage out = image;
  out.x0 = std::max(image.x0, cx - s / 2);
  out.y0 = std::max(image.y0, cy - s / 2);
  out.x1 = std::min(image.x1, cx - s / 2 + s);
  out.y1 = std::min(image.y1, cy - s / 2 + s);
  return out;
}

LogoSample SampleLogoCell(const LogoImage& image, int cols, int rows, int x, int y) {
  int w = image.x1 - image.x0, h = image.y1 - image.y0;
  // Neighbouring cells share their edge, so no pixel is skipped: 100 pixels over 8 columns give
  // column 3 the range 37 to 50, and column 4 starts at 50.
  int ax0 = image.x0 + (w * x) / cols, ax1 = image.x0 + (w * (x + 1)) / cols;
  int ay0 = image.y0 + (h * y) / rows, ay1 = image.y0 + (h * (y + 1)) / rows;
  // A grid finer than the pixels would give empty ranges; each cell reads at least one pixel.
  if (ax1 <= ax0) ax1 = ax0 + 1;
  if (ay1 <= ay0) ay1 = ay0 + 1;
  ax1 = std::min(ax1, image.x1);
  ay1 = std::min(ay1, image.y1);
  long all = 0, visible = 0, r = 0, g = 0, b = 0;
  for (int yy = ay0; yy < ay1; ++yy)
    for (int xx = ax0; xx < ax1; ++xx) {
      ++all;
      const uint8_t* p = At(image, xx, yy);
      if (!LogoPixelVisible(p[0], p[1], p[2], p[3])) continue;
      ++visible;
      r += p[0];
      g += p[1];
      b += p[2];
    }
  // The percentage rounds down: 7 visible of 32 is 21 and counts as background. Colours are
  // averaged over visible pixels only, so background does not tint the edges.
  if (visible == 0 || visible * 100 / all < kMinCoveragePercent) return {};
  return {static_cast<uint8_t>(r / visible), static_cast<uint8_t>(g / visible), static_cast<uint8_t>(b / visible), 255};
}

std::string RenderLogoCells(const LogoImage& image, int width) {
  int rows = width / 2;
  std::string out;
  for (int row = 0; row < rows; ++row) {
    std::string line;
    for (int col = 0; col < width; ++col) {
      LogoSample top = SampleLogoCell(image, width, rows * 2, col, row * 2);
      LogoSample bottom = SampleLogoCell(image, width, rows * 2, col, row * 2 + 1);
      bool t = top.a != 0, b = bottom.a != 0;
      // The foreground paints one half of the cell and the background the other. With a single
      // visible half no background is set, so the terminal's own colour shows there.
      if (t && b)
        line += tui::Style().Fg(tui::Color::Hex(HexOf(top))).Bg(tui::Color::Hex(HexOf(bottom))).Render("▀");
      else if (t)
        line += tui::Style().Fg(tui::Color::Hex(HexOf(top))).Render("▀");
      else if (b)
        line += tui::Style().Fg(tui::Color::Hex(HexOf(bottom))).Render("▄");
      else
        line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (row > 0) out += '\n';
    out += line;
  }
  return out;
}

std::string RenderLogo(int width) {
  if (tui::CurrentRenderEnv().profile == tui::ColorProfile::kNone) return {};
  if (width < 4) return {};
  LogoImage img;
  if (!EmbeddedLogo(&img)) return {};
  return RenderLogoCells(CropLogo(img), width);
}

}  // namespace pelkaris::screens
