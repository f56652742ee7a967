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
base::Result<RgbImage> DecodeJpegFile(const std::string& path);
// Written to a temporary name beside path and renamed into place.
base::Status WriteJpegFile(const std::string& path, const RgbImage& img, int quality);

// An image as it can go to the model: `path` is the file itself when it is
// within `limit` bytes, else a smaller JPEG copy written into `scratch_dir`;
// empty when neither can be sent, and `note` then says why. A copy comes
// with a note too, so the model knows what it sees.
struct ImageForModel {
  std::string path;
  std::string note;
};
ImageForModel PrepareImageForModel(const std::string& path, const std::string& scratch_dir, size_t limit);

}  // namespace pelkaris::tools
