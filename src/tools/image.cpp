#include "tools/image.h"

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"

namespace pelkaris::tools {

namespace {

uint32_t Be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[1] << 8 | p[0]); }

std::optional<ImageHeader> PngHeader(const unsigned char* b, size_t n) {
  // signature, then the IHDR chunk: length 13, type, width, height, ...
  if (n < 8 + 8 + 13 + 4 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  if (Be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) return std::nullopt;
  uint32_t w = Be32(b + 16), h = Be32(b + 20);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return ImageHeader{"png", int(w), int(h)};
}

std::optional<ImageHeader> JpegHeader(const unsigned char* b, size_t n) {
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (b[pos] != 0xFF) return std::nullopt;
    size_t m = pos + 1;
    while (m < n && b[m] == 0xFF) ++m;  // fill bytes
    if (m + 2 >= n) return std::nullopt;
    unsigned char marker = b[m];
    pos = m + 1;
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the scan
    if (pos + 2 > n) return std::nullopt;
    uint16_t len = Be16(b + pos);
    if (len < 2) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (len < 8 || pos + 8 > n) return std::nullopt;
      int h = Be16(b + pos + 3), w = Be16(b + pos + 5);
      int comps = b[pos + 7];
      if (comps != 1 && comps != 3 && comps != 4) return std::nullopt;
      return ImageHeader{"jpeg", w, h};
    }
    if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return std::nullopt;  // lossless or arithmetic-coded frames are not decoded
    pos += len;
  }
  return std::nullopt;
}

std::optional<ImageHeader> GifHeader(const unsigned char* b, size_t n) {
  if (n < 13 || (std::memcmp(b, "GIF87a", 6) != 0 && std::memcmp(b, "GIF89a", 6) != 0)) return std::nullopt;
  unsigned char flags = b[10];
  if (flags & 0x80) {
    size_t table = 3u << ((flags & 7) + 1);
    if (n < 13 + table) return std::nullopt;
  }
  return ImageHeader{"gif", Le16(b + 6), Le16(b + 8)};
}

}  // namespace

std::optional<ImageHeader> ReadImageHeader(std::string_view bytes) {
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (auto h = PngHeader(b, n)) return h;
  if (auto h = JpegHeader(b, n)) return h;
  if (auto h = GifHeader(b, n)) return h;
  return std::nullopt;
}

bool LooksLikeImage(std::string_view b) {
  if (b.size() < 12) return false;
  return b.starts_with("\x89PNG") || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a") || (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

base::Result<RgbImage> DecodePngFile(const std::string& path) {
  // Opened here, not by the library: only a regular file, never a FIFO
  // that would hold the read open for ever.
  PK_ASSIGN(int fd, base::OpenRegularFile(path));
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    int err = errno;
    ::close(fd);
    return base::FailErrno("open " + path, err);
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&img, file.get()))
    return base::Fail("decode " + path + ": " + img.message, base::codes::kInvalid);
  img.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = int(img.width);
  out.height = int(img.height);
  if (img.width == 0 || img.height == 0 || uint64_t(img.width) * img.height > (uint64_t(1) << 28)) {
    png_image_free(&img);
    return base::Fail("decode " + path + ": unsupported picture size", base::codes::kInvalid);
  }
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Fail("decode " + path + ": " + msg, base::codes::kInvalid);
  }
  return out;
}

base::Status WriteJpegFile(const std::string& path, const RgbImage& img, int quality) {
  // The library ends the process on bad parameters; refuse them first.
  if (img.width <= 0 || img.height <= 0 || img.width > 65500 || img.height > 65500 ||
      img.pixels.size() < size_t(img.width) * size_t(img.height) * 3)
    return base::Fail("write " + path + ": unsupported picture size", base::codes::kInvalid);
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&img));
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return base::FailErrno("create " + path, errno);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  // The default error handler exits the process; the inputs here are our
  // own well-formed buffers, so only I/O can fail, which stdio reports.
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = JDIMENSION(img.width);
  cinfo.image_height = JDIMENSION(img.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t(img.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  bool bad = std::ferror(f) != 0;
  if (std::fclose(f) != 0) bad = true;
  if (bad) {
    unlink(tmp.c_str());
    return base::Fail("write " + path + ": I/O error", base::codes::kIo);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::FailErrno("rename " + path, err);
  }
  return {};
}

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4)

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Block(uint32_t h[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = Be32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = hh + S1 + ch + kK[i] + w[i];
    uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t full = n / 64 * 64;
  for (size_t i = 0; i < full; i += 64) Block(h, p + i);
  unsigned char tail[128] = {0};
  size_t rest = n - full;
  std::memcpy(tail, p + full, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t i = 0; i < tail_len; i += 64) Block(h, tail + i);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint32_t v : h)
    for (int s = 28; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
  return out;
}

}  // namespace pelkaris::tools
