#pragma once
// Secret values that must never reach the model: a process-wide registry of
// configured secrets and their redaction, the rule for secret-looking variable
// names, the environment handed to child programs, and the dotenv-file rule.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::base {

inline constexpr std::string_view kRedactionMarker = "[REDACTED:pelkaris-secret]";

// Registers one value (trimmed; blank values are ignored). Never removed.
void RegisterSecretValues(std::string_view value);
// Replaces every registered value (longest first) with kRedactionMarker.
std::string RedactSecrets(std::string_view text);
bool IsSecretEnvName(std::string_view name);
// The process environment without secret-named entries, in process order.
std::vector<std::string> ChildEnvironment();
// Last path element is ".env" or starts with ".env.".
bool IsDotEnvFile(std::string_view path);

}  // namespace pelkaris::base
