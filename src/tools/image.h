#pragma once
// Image helpers of the file tools: header sniffing for PNG, JPEG and GIF
// (size without decoding), PNG decoding and JPEG encoding for document
// contact sheets, and SHA-256 for cache keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::tools {

struct ImageHeader {
  std::string format;  // "png", "jpeg", "gif"
  int width = 0;
  int height = 0;
};

// Reads only the header; nullopt when it is missing or damaged (or the
// JPEG uses a kind of frame that is not decoded here).
std::optional<ImageHeader> ReadImageHeader(std::string_view bytes);

// At least 12 bytes with a PNG, JPEG, GIF or WebP signature.
bool LooksLikeImage(std::string_view bytes);

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3, row-major
};

base::Result<RgbImage> DecodePngFile(const std::string& path);
// Written to a temporary name beside path and renamed into place.
base::Status WriteJpegFile(const std::string& path, const RgbImage& img, int quality);

}  // namespace pelkaris::tools
