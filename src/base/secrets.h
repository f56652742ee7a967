#pragma once
// Secret values that must never reach the model: a process-wide registry of
// configured secrets and their redaction, the rule for secret-looking variable
// names, the environment handed to child programs, and the dotenv-file rule.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::base {

inline constexpr std::string_view kRedactionMarker = "[REDACTED:pelkaris-secret]";

// Values shorter than this are never taken for secrets.
inline constexpr size_t kMinSecretBytes = 8;
// Whether a value (trimmed) can be a secret: at least kMinSecretBytes long
// and not a plain number or boolean. Redacting "true" or "2" would replace
// them in every text shown, and a value that short guards nothing anyway.
bool CanBeSecret(std::string_view value);
// Registers one value (trimmed) when it can be a secret; never removed.
// Returns whether the value is registered. A value that is not taken is
// logged with `what` naming it (never the value itself); blank values are
// ignored silently.
bool RegisterSecretValues(std::string_view value, std::string_view what = {});
// Replaces every registered value (longest first) with kRedactionMarker.
std::string RedactSecrets(std::string_view text);
bool IsSecretEnvName(std::string_view name);
// The process environment without secret-named entries, in process order.
std::vector<std::string> ChildEnvironment();
// Last path element is ".env" or starts with ".env.".
bool IsDotEnvFile(std::string_view path);

}  // namespace pelkaris::base
