#pragma once
// The version of the running program: what `--version` prints, what the
// updater compares releases with, what ACP hosts and bug reports are told.
// Set once, from the build's project version.
#include <string_view>

namespace pelkaris::base {

std::string_view ProgramVersion();

}  // namespace pelkaris::base
