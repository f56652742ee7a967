#pragma once
// Small string helpers the standard library lacks.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool ContainsFold(std::string_view hay, std::string_view needle);
// Split on every occurrence of sep (sep must be non-empty); "a,,b" -> {"a","","b"}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split on runs of ASCII white space, dropping empties.
std::vector<std::string> Fields(std::string_view s);
// Lines without their "\n" (and a trailing "\r"); a final newline adds no empty line.
std::vector<std::string> SplitLines(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Value of an ASCII hex digit; -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Strips terminal control sequences (CSI, OSC, other escapes) and C0/C1
// controls except \n and \t, so outside text cannot drive the terminal.
std::string StripTerminalControls(std::string_view s);

}  // namespace pelkaris::base
