#pragma once
// Error values and results. Every fallible operation returns Result<T>; an
// Error carries a human-readable chain "context: context: cause" plus an
// optional machine code that callers can branch on without parsing text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pelkaris::base {

// Well-known codes. Free-form codes are allowed; these are the shared ones.
namespace codes {
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kIo = "io";
}  // namespace codes

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {}, int sys_errno = 0)
      : message_(std::move(message)), code_(std::move(code)), errno_(sys_errno) {}

  // Full text, outermost context first.
  const std::string& message() const { return message_; }
  // Machine code of the innermost cause (kept through wrapping).
  const std::string& code() const { return code_; }
  int sys_errno() const { return errno_; }
  bool Is(std::string_view code) const { return code_ == code; }

  // "context: <this message>", keeping code and errno.
  Error Wrap(std::string_view context) const& {
    return Error(std::string(context) + ": " + message_, code_, errno_);
  }
  Error Wrap(std::string_view context) && {
    message_.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }

 private:
  std::string message_;
  std::string code_;
  int errno_ = 0;
};

// A std::expected that the compiler will not let a caller drop: g++ 12 does not
// mark std::expected [[nodiscard]], so a forgotten Status compiled silently.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  Base& base() & { return *this; }
  const Base& base() const& { return *this; }
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, std::string_view code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::string(code)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// "context: strerror(err)", code derived from errno (ENOENT -> not_found, ...).
std::unexpected<Error> FailErrno(std::string_view context, int err);
Error ErrnoError(std::string_view context, int err);

// Wrap the error of a failed result with context, pass values through.
template <class T>
Result<T> WrapErr(Result<T>&& r, std::string_view context) {
  if (r) return std::move(r);
  return std::unexpected<Error>(std::move(r.error()).Wrap(context));
}

}  // namespace pelkaris::base

// Early-return helpers for functions returning Result<...>.
#define PK_CONCAT_INNER(a, b) a##b
#define PK_CONCAT(a, b) PK_CONCAT_INNER(a, b)
// PK_TRY(expr): return the error of a failed Status/Result, discard the value.
#define PK_TRY(expr)                                                      \
  do {                                                                    \
    auto&& pk_try_r_ = (expr);                                            \
    if (!pk_try_r_) return std::unexpected<::pelkaris::base::Error>(std::move(pk_try_r_.error())); \
  } while (0)
// PK_ASSIGN(lhs, expr): declare-or-assign lhs from a Result's value.
#define PK_ASSIGN(lhs, expr) PK_ASSIGN_IMPL(PK_CONCAT(pk_assign_r_, __LINE__), lhs, expr)
#define PK_ASSIGN_IMPL(tmp, lhs, expr)                                     \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected<::pelkaris::base::Error>(std::move(tmp.error())); \
  lhs = std::move(*tmp)
