#pragma once
// Golden files: a produced text compared with a file under the test folder's
// data/. PELKARIS_UPDATE_GOLDEN=1 rewrites the files from the current output
// instead of comparing. Included by tests, each with its own
// PELKARIS_TEST_DATA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/strings.h"

namespace pelkaris::testing {

inline void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(PELKARIS_TEST_DATA) + "/" + name;
  const char* update = std::getenv("PELKARIS_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path << " (run with PELKARIS_UPDATE_GOLDEN=1)";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string want = ss.str();
  if (want == actual) return;
  auto wl = base::Split(want, "\n"), al = base::Split(actual, "\n");
  size_t row = 0;
  while (row < wl.size() && row < al.size() && wl[row] == al[row]) ++row;
  ADD_FAILURE() << "golden " << name << " differs from row " << row + 1 << "\n--- want\n"
                << (row < wl.size() ? wl[row] : "<end>") << "\n--- got\n"
                << (row < al.size() ? al[row] : "<end>") << "\n--- whole output\n"
                << actual;
}

}  // namespace pelkaris::testing
