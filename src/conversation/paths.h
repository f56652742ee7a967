#pragma once
// Lexical path helpers for this folder (no file-system access).
#include <string>
#include <string_view>

#include "base/paths.h"

namespace pelkaris::conversation {

// Repeated separators, "." and resolvable ".." elements removed, trailing
// separators dropped; "" becomes ".", and ".." above "/" is dropped.
using base::CleanPath;
using base::JoinPath;
// Last element ("" for ""; "/" for "/").
using base::BaseName;
std::string DirName(std::string_view path);
bool IsAbsolutePath(std::string_view path);
// path relative to base when path lies inside base (both cleaned,
// absolute); empty when it does not.
std::string RelativeInside(std::string_view path, std::string_view base);

}  // namespace pelkaris::conversation
