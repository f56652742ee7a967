#pragma once
// SHA-256 (FIPS 180-4), small enough to keep in-tree: content digests of
// copied files and checks of downloaded files. Not for secrets that need
// constant-time comparison; compare digests of public data only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkaris::base {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  // Feeds more bytes; may be called any number of times before Finish.
  void Update(std::string_view data);
  // The digest of everything fed. The object must not be fed afterwards.
  Digest Finish();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buf_len_ = 0;
  uint64_t total_ = 0;
};

// Lower-case hexadecimal of a digest (64 characters).
std::string HexDigest(const Sha256::Digest& d);
// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace pelkaris::base
