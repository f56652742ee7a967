/*
 * Checks that a compact preview keeps at most 1200 code points, not bytes, and marks a cut with an
 * ellipsis.
 */
#include "session/chat_session.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace pelkaris::session {
namespace {

TEST(CompactPreview, CutsAtCodePoints) {
  EXPECT_EQ(CompactPreview(std::string(1200, 'a')), std::string(1200, 'a'));
  EXPECT_EQ(CompactPreview(std::string(1201, 'a')), std::string(1200, 'a') + "…");
  std::string wide;
  for (int i = 0; i < 1201; ++i) wide += "é";
  std::string cut = CompactPreview(wide);
  // The letter é takes two bytes in UTF-8, so 1200 kept characters are 2400 bytes.
  EXPECT_EQ(cut.size(), 1200 * 2 + std::string("…").size());
  EXPECT_TRUE(base::utf8::IsValid(cut));
}

}  // namespace
}  // namespace pelkaris::session
