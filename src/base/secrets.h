#pragma once
// Secret values that must never reach the model: a process-wide registry of
// configured secrets and their redaction, the rule for secret-looking variable
// names, the environment handed to child programs, and the dotenv-file rule.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::base {

inline constexpr std::string_view kRedactionMarker = "[REDACTED:pelkaris-secret]";

// Where a value comes from. A password, a token, an API key's value, a
// secret-named variable or a typed password is a secret whatever it looks
// like, however short. Any other configured value (a custom credential's
// fields) may be a port or a switch: redacting "true" or "2" would replace
// them in every text shown, so plain numbers and booleans among those are
// left out.
enum class SecretSource { kByNature, kConfiguredValue };
// Whether a value (trimmed) of that source is taken for a secret.
bool CanBeSecret(std::string_view value, SecretSource source = SecretSource::kConfiguredValue);
// Registers one value (trimmed) when it can be a secret; never removed.
// Returns whether the value is registered. A value that is not taken is
// logged with `what` naming it (never the value itself), and its note kept
// for TakeUnregisteredSecretNotes; blank values are ignored silently.
bool RegisterSecretValues(std::string_view value, std::string_view what = {},
                          SecretSource source = SecretSource::kByNature);
// The notes of values left out since the last call, each once ("X is not
// redacted from output: a plain number"), for the front end to show.
std::vector<std::string> TakeUnregisteredSecretNotes();
// Replaces every registered value (longest first) with kRedactionMarker.
std::string RedactSecrets(std::string_view text);

// Redaction of one stream that arrives in pieces (a job's output): a secret
// split across two pieces is redacted as if it came whole. Only the end of
// what came so far that could still grow into a secret is held back, until
// the next piece or Finish.
class SecretStream {
 public:
  // The redacted text that can be passed on now.
  std::string Feed(std::string_view piece);
  // What was held back, redacted: the stream is over.
  std::string Finish();

 private:
  std::string held_;
};
bool IsSecretEnvName(std::string_view name);
// The process environment without secret-named entries, in process order.
std::vector<std::string> ChildEnvironment();
// Last path element is ".env" or starts with ".env.".
bool IsDotEnvFile(std::string_view path);

// WriteAll for text a person reads on a terminal (standard error): errors
// carry outside text (a server's reply, a file's name), so terminal control
// sequences are removed and registered secrets redacted first.
Status WriteDiagnostic(int fd, std::string_view text);

}  // namespace pelkaris::base
