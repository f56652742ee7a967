/*
 * Builds Error values from an errno number, joining the caller's context to the system's text and
 * sorting the number into one of the shared codes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pelkaris::base {

namespace {
std::string_view CodeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return codes::kNotFound;
    case EEXIST:
      return codes::kExists;
    case EACCES:
    case EPERM:
      return codes::kPermission;
    case ETIMEDOUT:
      return codes::kTimeout;
    case ECANCELED:
      return codes::kCancelled;
    case EINVAL:
      return codes::kInvalid;
    default:
      return codes::kIo;
  }
}
}  // namespace

// err comes in as an argument, so a caller can save errno before cleanup calls overwrite it. An
// empty context adds no leading colon.
Error ErrnoError(std::string_view context, int err) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), std::string(CodeForErrno(err)), err);
}

std::unexpected<Error> FailErrno(std::string_view context, int err) {
  return std::unexpected<Error>(ErrnoError(context, err));
}

}  // namespace pelkaris::base
