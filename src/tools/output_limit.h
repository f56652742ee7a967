#pragma once
// The one cut of a long tool result before it reaches the model: the shell's
// output and what MCP servers return alike, so the model always meets the
// same kind of note where text was left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkaris::tools {

// Text within limit: unchanged. Otherwise 30% of the limit from the start and
// the rest from the end, each edge moved to a line break within 200 bytes
// (else to a character boundary), joined by a note on the lines and bytes
// left out (and where the whole output is, when log_path is given).
// A bounded store's stand-in for the bytes it dropped is counted with the
// rest it falls in: the note tells every byte left out.
std::string TruncateOutput(std::string_view text, size_t limit, std::string_view log_path);
// What a bounded store puts where it dropped n bytes of output.
std::string DroppedOutputMarker(uint64_t n);

}  // namespace pelkaris::tools
