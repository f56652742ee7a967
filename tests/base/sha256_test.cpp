/*
 * Checks the SHA-256 code against fixed digests and against the sha256sum program, which must be
 * installed where the tests run. It covers both the one-call form and the object fed piece by
 * piece.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

using pelkaris::base::Sha256;
using pelkaris::base::Sha256Hex;

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.in), c.want);
  }
}

// Lengths around the padding edges (55, 56, 63, 64, 65 bytes) against the
// coreutils program, with the input fed in uneven pieces.
TEST(Sha256, PaddingEdgesMatchSha256sumWhenFedInPieces) {
  pelkaris::testing::TempDir dir;
  for (size_t len : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    SCOPED_TRACE(len);
    std::string data;
    // Neighbouring bytes differ, so a piece that is lost or hashed in the wrong order changes the
    // digest.
    for (size_t i = 0; i < len; ++i) data.push_back(char((i * 31 + 7) & 0xff));
    auto file = dir.Write("in", data);
    std::string cmd = "sha256sum '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[65] = {};
    // The program prints the 64 hex digits first and the file name after them, so reading stops at
    // 64.
    ASSERT_EQ(::fread(out, 1, 64, p), 64u);
    ::pclose(p);
    Sha256 h;
    // Step sizes run 1, 4, 13, 6, 2 and so on. The + 1 keeps a step from being zero, which would
    // loop for ever, and substr shortens the last piece.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 17 + 1)
      h.Update(std::string_view(data).substr(off, step));
    EXPECT_EQ(pelkaris::base::HexDigest(h.Finish()), std::string(out, 64));
    EXPECT_EQ(Sha256Hex(data), std::string(out, 64));
  }
}
