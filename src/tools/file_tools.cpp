/*
 * Small path and file helpers that tell what a path leads to, and read or write it within fixed
 * rules. They keep no state, so what a check finds holds only for that moment.
 */
#include "tools/file_tools.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/secrets.h"

namespace pelkaris::tools {

bool IsEnvTarget(std::string_view abs_path) {
  if (base::IsDotEnvFile(abs_path)) return true;
  if (abs_path.empty() || abs_path.front() != '/') return false;
  return base::IsDotEnvFile(RealLocation(abs_path));
}

bool PathPresent(std::string_view abs_path) {
  struct stat st;
  return lstat(std::string(abs_path).c_str(), &st) == 0;
}

base::Status WriteWorkspaceFile(const std::string& abs_path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st;
  // stat follows a link, so the mode comes from its target; 07777 keeps the setuid, setgid and
  // sticky bits too.
  if (stat(abs_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(abs_path, content, mode, 0755);
}

base::Result<std::string> ReadWorkspaceFile(const std::string& abs_path) {
  struct stat st;
  if (stat(abs_path.c_str(), &st) != 0) return base::FailErrno("open " + abs_path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return base::Fail("open " + abs_path + ": not a regular file", base::codes::kInvalid);
  return base::ReadFile(abs_path);
}

bool SameFile(const std::string& a, const std::string& b) {
  // Comparing spellings first lets equal paths match even when no file exists there.
  if (CleanPath(a) == CleanPath(b)) return true;
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Trailing slashes go first: "a/b//" gives "b", while "/" gives "".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace pelkaris::tools
