/*
 * Makes the provider errors and recognises them again by code: the tests and HttpStatusOf do not
 * read the message, so its wording may change while the codes must stay. A refused reply passes
 * from HTTPStatusError through ReplyExcerpt and ServerText before it is quoted.
 */
#include "providers/errors.h"

#include <cstdlib>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::providers {

base::Error ErrStreamIdle() {
  return base::Error("stream idle: no data from the model provider for too long", std::string(codes::kStreamIdle));
}

base::Error ErrStreamInterrupted(const base::Error& cause) {
  return base::Error("stream interrupted (" + cause.message() + ")", std::string(codes::kStreamInterrupted));
}

base::Error ErrStreamFailed(std::string_view text) {
  std::string msg = "stream failed";
  if (!text.empty()) msg += ": " + std::string(text);
  return base::Error(std::move(msg), std::string(codes::kStreamFailed));
}

bool IsStreamIdle(const base::Error& e) { return e.Is(codes::kStreamIdle); }
bool IsStreamInterrupted(const base::Error& e) { return e.Is(codes::kStreamInterrupted); }
bool IsNoEvents(const base::Error& e) { return e.Is(codes::kNoEvents); }
bool IsStreamFailed(const base::Error& e) { return e.Is(codes::kStreamFailed); }

// Sanitize runs first, so that redaction and stripping work on valid UTF-8.
std::string ServerText(std::string_view text) {
  return base::StripTerminalControls(base::RedactSecrets(base::utf8::Sanitize(text)));
}

std::string ReplyExcerpt(std::string_view body, size_t max_bytes) {
  // Cleaning comes before cutting: a secret lying across the limit would otherwise lose its end
  // and no longer match for redaction.
  std::string clean = ServerText(body);
  if (clean.size() <= max_bytes) return clean;
  std::string out(base::utf8::CutAt(clean, max_bytes));
  // The mark is added on top of max_bytes, three more bytes in UTF-8.
  out += "…";
  return out;
}

AttemptError HTTPStatusError(int status, std::string body, std::string_view context) {
  std::string msg;
  if (!context.empty()) msg = std::string(context) + ": ";
  msg += "status " + std::to_string(status);
  if (!body.empty()) msg += ": " + ReplyExcerpt(body, 800);
  AttemptError e(base::Error(std::move(msg), "http_" + std::to_string(status)));
  e.status = status;
  e.body = std::move(body);
  return e;
}

int HttpStatusOf(const base::Error& e) {
  const std::string& c = e.code();
  // The size test demands at least one digit: "http_429" gives 429, while "http_" and "http_4x"
  // give 0.
  if (c.size() < 6 || c.compare(0, 5, "http_") != 0) return 0;
  for (size_t i = 5; i < c.size(); ++i)
    if (c[i] < '0' || c[i] > '9') return 0;
  return std::atoi(c.c_str() + 5);
}

}  // namespace pelkaris::providers
