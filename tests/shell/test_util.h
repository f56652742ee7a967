#pragma once
// Helpers shared by the shell tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <pwd.h>
#include <unistd.h>

#include "base/json.h"
#include "shell/sandbox.h"
#include "tools/tool.h"

namespace pelkaris::shell::testutil {

// Calls a tool with JSON arguments; fails the test when the call itself fails.
inline tools::ToolResult Call(tools::Tool& tool, const base::Json& args, const tools::Caller& caller = {},
                              const base::Context& ctx = base::Context()) {
  auto r = tools::CallTool(tool, ctx, base::DumpJson(args), caller);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : tools::ToolResult{};
}

// Whether bubblewrap can confine commands on this machine.
inline bool ConfinementAvailable() {
  static const bool available = ProbeConfiner().Available();
  return available;
}

// A folder for sandbox fixtures that lies outside every writable root of a
// policy (the system temporary folders are writable roots), so "outside the
// project" really is outside. The build folder serves unless it is itself
// below a temporary folder (as in a CI clone under /tmp); then the user's home.
inline std::filesystem::path FixtureRoot(const std::string& name) {
  namespace fs = std::filesystem;
  auto under_temp = [](const fs::path& p) {
    std::string s = fs::weakly_canonical(p).string() + "/";
    for (const char* t : {"/tmp/", "/var/tmp/", "/dev/shm/"})
      if (s.rfind(t, 0) == 0) return true;
    std::error_code ec;
    std::string tmp = fs::weakly_canonical(fs::temp_directory_path(ec)).string() + "/";
    return !ec && s.rfind(tmp, 0) == 0;
  };
  fs::path base = fs::current_path();
  if (under_temp(base)) {
    // The passwd entry, not $HOME: the test main points $HOME at a temp folder.
    const passwd* pw = ::getpwuid(::getuid());
    base = pw && pw->pw_dir && *pw->pw_dir ? fs::path(pw->pw_dir) : fs::path("/var/lib");
  }
  return base / (name + "-" + std::to_string(::getpid()));
}

}  // namespace pelkaris::shell::testutil
