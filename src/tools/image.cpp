/*
 * Reads picture dimensions from the leading bytes, decodes PNG and JPEG files into packed RGB
 * rows, and writes such rows back as JPEG. Header parsing works on bytes in memory and checks
 * lengths before it reads, while decoding goes through libpng and libjpeg. Preparing a picture for
 * the model ties the parts together: a file over the limit is decoded, shrunk by box averaging and
 * written as JPEG at falling scales until a copy fits. Pixels are three bytes each with no padding
 * between rows, and the decoders, the shrinking step and the writer all rely on that layout.
 */
#include "tools/image.h"

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <setjmp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/paths.h"

namespace pelkaris::tools {

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more moved 24 places would not
// fit a signed int. Callers check the length first.
uint32_t Be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t Le16(const unsigned char* p) { return uint16_t(p[1] << 8 | p[0]); }

// Needs 33 bytes: 8 of signature, 8 of chunk length and type, 13 of IHDR data and 4 of checksum.
// The checksum must be present but is not verified.
std::optional<ImageHeader> PngHeader(const unsigned char* b, size_t n) {
  // signature, then the IHDR chunk: length 13, type, width, height, ...
  if (n < 8 + 8 + 13 + 4 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  if (Be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) return std::nullopt;
  uint32_t w = Be32(b + 16), h = Be32(b + 20);
  // The upper bound keeps both casts to int below exact and positive.
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return ImageHeader{"png", int(w), int(h)};
}

// Walks the marker segments from just after the two-byte start marker until a frame header gives
// the size. For example, FF E0 00 10 at offset 2 sets pos to 4 and the length to 16, so the next
// marker is expected at offset 20.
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
    // These markers carry no length field, so the walk resumes right behind them instead of
    // reading a length.
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the scan
    if (pos + 2 > n) return std::nullopt;
    uint16_t len = Be16(b + pos);
    // The length counts its own two bytes, so a smaller value is malformed. Refusing it also means
    // pos moves past the length field on each skipped segment.
    if (len < 2) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // The eight bytes are length (2), sample precision (1), height (2), width (2) and component
      // count (1). Height comes before width.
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
    // The low three flag bits give the size of the global colour table: 0 means 2 entries or 6
    // bytes, 7 means 256 entries or 768 bytes. With the largest table the input must hold at least
    // 781 bytes.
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

// Compares signatures only, so a match does not mean the picture can be decoded. WebP passes here
// although ReadImageHeader has no parser for it. The 12-byte minimum keeps the substr at offset 8
// in range.
bool LooksLikeImage(std::string_view b) {
  if (b.size() < 12) return false;
  return b.starts_with("\x89PNG") || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF87a") ||
         b.starts_with("GIF89a") || (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

namespace {

using OpenFile = std::unique_ptr<FILE, int (*)(FILE*)>;

// Opened here, not by the image library: only a regular file, never a FIFO
// that would hold the read open for ever.
base::Result<OpenFile> OpenImageFile(const std::string& path) {
  PK_ASSIGN(int fd, base::OpenRegularFile(path));
  OpenFile file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    // When fdopen fails the descriptor still belongs to this function, and close may overwrite
    // errno, so the code is saved first. After success, fclose closes the descriptor too.
    int err = errno;
    ::close(fd);
    return base::FailErrno("open " + path, err);
  }
  return file;
}

}  // namespace

base::Result<RgbImage> DecodePngFile(const std::string& path) {
  PK_ASSIGN(OpenFile file, OpenImageFile(path));
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&img, file.get()))
    return base::Fail("decode " + path + ": " + img.message, base::codes::kInvalid);
  // Set between the two read steps so that libpng converts palette, grey and 16-bit pictures to
  // 8-bit RGB. With no background passed to the final read, transparent pixels are blended onto
  // what the buffer already holds.
  img.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = int(img.width);
  out.height = int(img.height);
  // The product is taken in 64 bits, since two 32-bit sides can overflow. The cap of 268435456
  // pixels bounds the buffer at 805306368 bytes, and it is checked before anything is allocated.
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

// Writes to a temporary name beside the target and renames it at the end, so a failed write leaves
// an existing file at path untouched.
base::Status WriteJpegFile(const std::string& path, const RgbImage& img, int quality) {
  // The library ends the process on bad parameters; refuse them first.
  if (img.width <= 0 || img.height <= 0 || img.width > 65500 || img.height > 65500 ||
      img.pixels.size() < size_t(img.width) * size_t(img.height) * 3)
    return base::Fail("write " + path + ": unsupported picture size", base::codes::kInvalid);
  // The process id separates processes, and the address of img separates different images being
  // written at the same time in one process.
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
    // libjpeg takes a non-const row pointer but only reads from it when compressing.
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Checked after jpeg_finish_compress, which writes out the last data. fclose can still fail
  // while flushing stdio's buffer, so both results count.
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

namespace {

// libjpeg ends the process on a decoding error unless told otherwise: a
// damaged file must only fail its own read.
struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to it, and JpegFail casts that to the
  // whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler never returns. It stores the text, then jumps back into
// DecodeJpegFile, which does the cleanup while its frame is still live.
void JpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, e->message);
  longjmp(e->jump, 1);
}

// Averages boxes of pixels: a plain, sharp enough reduction for pictures
// that are read, not printed.
RgbImage Shrink(const RgbImage& in, int width, int height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * size_t(height) * 3);
  for (int y = 0; y < height; ++y) {
    // Neighbouring boxes share their edges, so a reduction neither skips nor repeats a row: 5 rows
    // to 2 gives rows 0-1 and 2-4. The max keeps a box at least one row high, so the division
    // below never has a zero count.
    int y0 = int(int64_t(y) * in.height / height), y1 = std::max(y0 + 1, int(int64_t(y + 1) * in.height / height));
    for (int x = 0; x < width; ++x) {
      int x0 = int(int64_t(x) * in.width / width), x1 = std::max(x0 + 1, int(int64_t(x + 1) * in.width / width));
      uint64_t sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx)
          for (int c = 0; c < 3; ++c) sum[c] += in.pixels[(size_t(yy) * size_t(in.width) + size_t(xx)) * 3 + size_t(c)];
      uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      for (int c = 0; c < 3; ++c) out.pixels[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = uint8_t(sum[c] / n);
    }
  }
  return out;
}

// KiB values are cut to whole numbers and MiB values keep one decimal: 1535 gives "1 KiB", 1572864
// gives "1.5 MiB".
std::string Bytes(uint64_t n) {
  if (n >= (uint64_t(1) << 20)) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n >= 1024) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} bytes", n);
}

}  // namespace

base::Result<RgbImage> DecodeJpegFile(const std::string& path) {
  PK_ASSIGN(OpenFile file, OpenImageFile(path));
  jpeg_decompress_struct info;
  JpegErrors errors;
  // The error manager has to be in place before jpeg_create_decompress, since creation itself can
  // report an error.
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = JpegFail;
  RgbImage out;
  // Returns 0 when first called and nonzero when JpegFail jumps here. It has to come before the
  // libjpeg calls that can fail, or the jump would have no valid target.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return base::Fail("decode " + path + ": " + errors.message, base::codes::kInvalid);
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file.get());
  jpeg_read_header(&info, TRUE);
  // Set after jpeg_read_header, which fills in its own default, and before jpeg_start_decompress,
  // which fixes the conversion. The three-byte stride below depends on it.
  info.out_color_space = JCS_RGB;
  if (info.image_width == 0 || info.image_height == 0 || uint64_t(info.image_width) * info.image_height > (uint64_t(1) << 28)) {
    jpeg_destroy_decompress(&info);
    return base::Fail("decode " + path + ": unsupported picture size", base::codes::kInvalid);
  }
  jpeg_start_decompress(&info);
  out.width = int(info.output_width);
  out.height = int(info.output_height);
  out.pixels.resize(size_t(out.width) * size_t(out.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + size_t(info.output_scanline) * size_t(out.width) * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

// Returns the path to attach and a note. A file within the limit, or one that stat cannot examine,
// comes back unchanged with an empty note; a refusal has an empty path and gives the reason.
ImageForModel PrepareImageForModel(const std::string& path, const std::string& scratch_dir, size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) <= limit) return {path, ""};
  const uint64_t size = uint64_t(st.st_size);
  auto refused = [&](std::string_view why) {
    return ImageForModel{"", fmt::format("The image is {}, over the {} the model can be sent, and {}; it is not attached.",
                                         Bytes(size), Bytes(limit), why)};
  };
  if (scratch_dir.empty()) return refused("there is no folder for a smaller copy");
  auto head = base::ReadRegularFileLimited(path, 16);
  if (!head) return refused("it cannot be read");
  // Starts as a failure only to have a value to assign to; the leading bytes, not the file
  // extension, pick the decoder that replaces it.
  base::Result<RgbImage> decoded = base::Fail("unsupported", base::codes::kInvalid);
  if (head->starts_with("\x89PNG")) {
    decoded = DecodePngFile(path);
  } else if (head->starts_with("\xFF\xD8\xFF")) {
    decoded = DecodeJpegFile(path);
  } else {
    return refused("its format cannot be made smaller here (PNG and JPEG can)");
  }
  if (!decoded) return refused("it cannot be decoded (" + decoded.error().message() + ")");
  // Models see no more than about two thousand pixels a side; start there,
  // then smaller until the copy fits.
  const RgbImage& full = *decoded;
  // The cap at 1.0 prevents enlarging. A 4000x3000 picture starts at 0.512, giving 2048x1536, and
  // the second attempt at 0.3584 gives 1433x1075.
  double scale = std::min(1.0, 2048.0 / double(std::max(full.width, full.height)));
  std::string name = base::BaseName(path);
  // Inode and modification time keep apart files that share a base name. The name is the same for
  // each attempt, so a smaller copy replaces the one before it.
  std::string out = scratch_dir + "/" + name + "-" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_mtim.tv_sec) + ".jpg";
  for (int attempt = 0; attempt < 6; ++attempt, scale *= 0.7) {
    // Very thin pictures would otherwise lose a side: a height of 1 at scale 0.5 truncates to 0,
    // which WriteJpegFile refuses.
    int w = std::max(1, int(full.width * scale)), h = std::max(1, int(full.height * scale));
    // A picture already within 2048 a side is first re-encoded at full size, as JPEG compression
    // alone may bring it under the limit.
    RgbImage small = (w == full.width && h == full.height) ? full : Shrink(full, w, h);
    if (auto st_w = WriteJpegFile(out, small, 85); !st_w) return refused("a smaller copy cannot be written");
    struct stat ost {};
    if (::stat(out.c_str(), &ost) == 0 && uint64_t(ost.st_size) <= limit)
      return {out, fmt::format("The image is {}, over the {} the model can be sent; a smaller copy ({}x{} JPEG, {}) is "
                               "attached instead.",
                               Bytes(size), Bytes(limit), w, h, Bytes(uint64_t(ost.st_size)))};
  }
  ::unlink(out.c_str());
  return refused("no smaller copy fits");
}

}  // namespace pelkaris::tools
