/*
 * Keeps one process-wide list of secret values and replaces them in text, whole or arriving in
 * pieces, and also judges by name which environment variables and files hold secrets. Registered
 * values are trimmed, non-empty and unique, and the redaction and stream code rely on that. One
 * shared mutex guards the registry: redactions run side by side, while registering and taking
 * notes lock it exclusively. A value is redacted only in text processed after its registration.
 */
#include "base/secrets.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

extern char** environ;

namespace pelkaris::base {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> values;  // longest first
  // Entries here are never dropped, so a note already taken is not queued again when the same
  // value is configured twice.
  std::set<std::string, std::less<>> noted;  // notes of values left out, ever
  std::vector<std::string> notes;            // not taken yet
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives until exit; used from any thread
  return *r;
}

// Matched as whole names; this catches names such as DATABASE_URL and MYSQL_PWD that contain none
// of the fragments below.
constexpr std::array<std::string_view, 20> kSecretNames = {
    "OPENAI_API_KEY",     "ANTHROPIC_API_KEY",     "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "GITHUB_TOKEN",       "GH_TOKEN",              "GITLAB_TOKEN",          "NPM_TOKEN",
    "HF_TOKEN",           "SLACK_TOKEN",           "DATABASE_URL",          "PGPASSWORD",
    "MYSQL_PWD",          "GOOGLE_API_KEY",        "AZURE_OPENAI_API_KEY",  "BRAVE_API_KEY",
    "BRAVE_SEARCH_API_KEY", "FIRECRAWL_API_KEY",   "PELKARIS_API_KEY",      "DOCKER_AUTH_CONFIG"};

constexpr std::array<std::string_view, 13> kSecretFragments = {
    "API_KEY", "APIKEY", "ACCESS_KEY", "PRIVATE_KEY", "SECRET_KEY", "AUTH_TOKEN", "PASSWORD", "CREDENTIAL",
    "PASSWD", "CLIENT_SECRET", "_SECRET", "_TOKEN", "SESSION_KEY"};

}  // namespace

namespace {
// Why a value cannot be a secret; "" when it can.
std::string_view NotASecret(std::string_view v) {
  std::string lower = ToLower(v);
  if (lower == "true" || lower == "false") return "a boolean";
  size_t i = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
  // A number is an optional sign, digits and at most one dot. "-12.5" is ruled out as a secret,
  // but "1.2.3" is not, and neither is "-", which has no digit.
  bool digits = false, dot = false, number = true;
  for (; i < v.size() && number; ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !dot) {
      dot = true;
    } else {
      number = false;
    }
  }
  if (number && digits) return "a plain number";
  return "";
}
}  // namespace

bool CanBeSecret(std::string_view value, SecretSource source) {
  std::string_view v = TrimSpace(value);
  return !v.empty() && (source == SecretSource::kByNature || NotASecret(v).empty());
}

bool RegisterSecretValues(std::string_view value, std::string_view what, SecretSource source) {
  std::string v(TrimSpace(value));
  if (v.empty()) return false;
  auto& r = Reg();
  if (source == SecretSource::kConfiguredValue) {
    if (auto why = NotASecret(v); !why.empty()) {
      std::string note = fmt::format("{} is not redacted from output: {}",
                                     what.empty() ? std::string_view("a configured value") : what, why);
      // Logging must happen before the lock is taken: LogMessage calls RedactSecrets, which locks
      // the same non-recursive mutex, and would deadlock.
      LogInfo("{}", note);
      std::unique_lock lk(r.mu);
      if (r.noted.insert(note).second) r.notes.push_back(std::move(note));
      return false;
    }
  }
  std::unique_lock lk(r.mu);
  if (r.seen.count(v)) return true;
  r.seen.insert(v);
  r.values.push_back(v);
  // With "abc" and "abcdef" registered, replacing the shorter one first would break up the longer
  // one and leave "def" readable.
  std::sort(r.values.begin(), r.values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return true;
}

std::vector<std::string> TakeUnregisteredSecretNotes() {
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  return std::exchange(r.notes, {});
}

std::string RedactSecrets(std::string_view text) {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  if (r.values.empty() || text.empty()) return std::string(text);
  std::string out(text);
  for (const auto& v : r.values) {
    // The search first avoids rebuilding the whole string for values that do not occur in it.
    if (v.empty() || out.find(v) == std::string::npos) continue;
    out = ReplaceAll(out, v, kRedactionMarker);
  }
  return out;
}

namespace {

// The longest end of `text` that begins some registered value without
// being all of it.
size_t SecretPrefixAtEnd(std::string_view text) {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  size_t best = 0;
  for (const auto& v : r.values) {
    // Lengths are tried from the longest down to just above best, so the first match is the
    // longest for this value. For "hunter2" and text ending in "hunt" the result is 4. The size()
    // - 1 needs non-empty values, or it would wrap around.
    for (size_t k = std::min(v.size() - 1, text.size()); k > best; --k) {
      if (text.substr(text.size() - k) == std::string_view(v).substr(0, k)) {
        best = k;
        break;
      }
    }
  }
  return best;
}

// n, less the bytes of a character that starts before n and is not
// complete by then (the rest of it comes with the next piece).
size_t WholeCharacters(std::string_view text, size_t n) {
  // Steps back over continuation bytes to the nearest lead byte and compares its announced length
  // with n. In "a" C3 A9 with n = 2, the lead at 1 needs bytes up to 3, so 1 is returned; with n =
  // 3 the character is complete and n stands.
  size_t start = n;
  for (int back = 0; back < 4 && start > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(text[start - 1]);
    if ((c & 0xC0) != 0x80) {
      --start;
      size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      return start + len > n ? start : n;
    }
    --start;
  }
  return n;
}

}  // namespace

std::string SecretStream::Feed(std::string_view piece) {
  held_.append(piece);
  // Redacting the held end together with the new piece is what finds a secret split between them;
  // held_ then keeps text that has already been through redaction.
  std::string text = RedactSecrets(held_);
  size_t keep = SecretPrefixAtEnd(text);
  // Never between the bytes of one character.
  size_t pass = WholeCharacters(text, utf8::CutAt(text, text.size() - keep).size());
  held_ = text.substr(pass);
  text.resize(pass);
  return text;
}

std::string SecretStream::Finish() { return RedactSecrets(std::exchange(held_, std::string())); }

bool IsSecretEnvName(std::string_view name) {
  std::string n = ToUpper(TrimSpace(name));
  if (n.empty()) return false;
  for (auto s : kSecretNames)
    if (n == s) return true;
  // Upper-casing first makes the match ignore case, and a fragment counts anywhere:
  // "my_db_password" matches PASSWORD.
  for (auto f : kSecretFragments)
    if (n.find(f) != std::string::npos) return true;
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" is judged as a name in full; kept entries are copied unchanged, value
    // included.
    std::string_view name = eq == std::string_view::npos ? entry : entry.substr(0, eq);
    if (!name.empty() && IsSecretEnvName(name)) continue;
    out.emplace_back(entry);
  }
  return out;
}

bool IsDotEnvFile(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".env.local" matches, but ".envrc" does not.
  return base == ".env" || base.starts_with(".env.");
}

Status WriteDiagnostic(int fd, std::string_view text) {
  // Controls are stripped first, because a sequence in the middle of a secret would keep the
  // redaction from matching it.
  return WriteAll(fd, RedactSecrets(StripTerminalControls(text)));
}

}  // namespace pelkaris::base
