#pragma once
// The JSON form of the configuration record. Reading is lenient: keys match
// member names without regard to letter case (a later key wins), unknown keys
// are ignored and absent keys keep the value already in the record. Writing
// lists members in record order, map keys in byte order, and leaves out the
// members that are empty, zero or absent (auto, sandbox and footer are
// always written).
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace pelkaris::config {

// Decodes a JSON object onto cfg. On a type mismatch cfg holds what was
// decoded so far and the error names the key.
base::Status DecodeConfig(const base::Json& object, Config& cfg);
base::Json ConfigToJson(const Config& cfg);

base::Status DecodeMcpServer(const base::Json& value, McpServerConfig& out);
base::Json McpServerToJson(const McpServerConfig& server);
base::Status DecodeHookGroup(const base::Json& value, HookGroup& out);
base::Json HookGroupToJson(const HookGroup& group);
base::Status DecodeNetworkSettings(const base::Json& value, NetworkSettings& out);

// The last member of object whose name matches key without regard to case
// (the one a lenient decode ends up with); nullptr when none.
const base::Json* FindFold(const base::Json& object, std::string_view key);

// Two-space indentation, "<", ">", "&", U+2028 and U+2029 escaped, final newline.
std::string EncodeConfigFile(const base::Json& object);
// Compact text with the same escapes.
std::string EncodeCompact(const base::Json& value);

}  // namespace pelkaris::config
