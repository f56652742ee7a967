#pragma once
// Standard base64 (RFC 4648 alphabet "+/").
#include <optional>
#include <string>
#include <string_view>

namespace pelkaris::base {

// Encoded with "=" padding.
std::string Base64Encode(std::string_view data);
// Decodes standard base64. With padding required, the length must be a
// multiple of four and end in the right number of "="; without it, the text
// must carry no "=" at all. Any other character (white space included) fails.
std::optional<std::string> Base64Decode(std::string_view text, bool padded = true);

}  // namespace pelkaris::base
