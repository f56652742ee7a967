/*
 * Works on path text alone; DirName and RelativeInside clean their input first, so "/a/./b/"
 * counts as "/a/b".
 */
#include "conversation/paths.h"

namespace pelkaris::conversation {

std::string DirName(std::string_view path) {
  std::string c = CleanPath(path);
  auto p = c.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return c.substr(0, p);
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string RelativeInside(std::string_view path, std::string_view base) {
  std::string p = CleanPath(path), b = CleanPath(base);
  if (p == b) return ".";
  if (b == "/") return p.size() > 1 ? p.substr(1) : ".";
  // The slash test keeps "/a/bc" from counting as inside "/a/b"; a shared prefix is not enough.
  if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size() + 1);
  return "";
}

}  // namespace pelkaris::conversation
