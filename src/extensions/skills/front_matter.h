#pragma once
// The YAML block that opens skill and agent files. Hand-written front matter
// is often not quite YAML (an unquoted description holding ": ", a
// description running on over unindented lines), so decoding retries once
// on a repaired text where every one-line value of a known key is quoted.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::extensions::skills {

struct FrontMatter {
  std::string Yaml;  // between the fences, without them
  std::string Body;  // after the closing fence
};

// Cuts a file into front matter and body (a BOM and CR LF line ends are
// accepted). Fails when the text does not open with "---" or the block is
// never closed.
base::Result<FrontMatter> SplitFrontMatter(std::string_view text);

// Receives the decoded mapping and fills the caller's record; an error (a
// value of the wrong kind) counts as a failed decode.
using FrontMatterReader = std::function<base::Status(const YAML::Node& root)>;

// Parses the YAML and hands it to read; on failure, repairs the lines of the
// known keys (all keys when known is empty) and tries once more. The error
// of the first attempt is returned when the repair does not help.
base::Status DecodeFrontMatter(std::string_view yaml, const std::set<std::string>& known,
                               const FrontMatterReader& read);

// The text the retry decodes (exposed for tests).
std::string RepairFrontMatter(std::string_view yaml, const std::set<std::string>& known);

// Conversions for readers, with the usual YAML scalar rules. A missing key
// or a null value leaves the target as it is.
base::Status ReadString(const YAML::Node& root, std::string_view key, std::string& out);
// true/false, and yes/no and on/off in any letter case.
base::Status ReadBool(const YAML::Node& root, std::string_view key, bool& out);
base::Status ReadInt(const YAML::Node& root, std::string_view key, int64_t& out);
// A sequence of scalars; a single scalar counts as a list of one.
base::Status ReadStringList(const YAML::Node& root, std::string_view key, std::vector<std::string>& out);

}  // namespace pelkaris::extensions::skills
