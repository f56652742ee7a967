#pragma once
// Lexical path helpers on "/"-separated paths (no file-system access).
#include <string>
#include <string_view>

namespace pelkaris::base {

// Repeated separators, "." and resolvable ".." elements removed, trailing
// separators dropped; "" becomes ".", and ".." above "/" is dropped (a
// relative path keeps its leading "..").
std::string CleanPath(std::string_view path);
// a and b joined with one "/" and cleaned; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// Last element, trailing separators ignored ("" for ""; "/" for "/").
std::string BaseName(std::string_view path);
// The extension of the last element with its dot, lower-cased (".txt" for
// "a/B.TXT"; "" without one). "\" separates elements here too.
std::string LowerExtension(std::string_view path);

}  // namespace pelkaris::base
