#pragma once
// Runs git in a test's repository with a fixed author, failing the test
// when git does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pelkaris::testing {

inline void GitOrFail(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = platform::RunProcess(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

}  // namespace pelkaris::testing
