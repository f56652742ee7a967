/*
 * Works on path text alone: joining goes through cleaning, which keeps a stack of elements and
 * rebuilds the path from it.
 */
#include "base/paths.h"

#include <vector>

#include "base/strings.h"

namespace pelkaris::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a named element can be cancelled: "a/../../b" becomes "../b", while "/../b" loses its
      // ".." and becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A rooted b does not replace a: "x" and "/y" give "x/y", since cleaning drops the doubled
  // separator.
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string LowerExtension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "a.d/b" has no extension; ".profile"
  // is returned whole.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return ToLower(path.substr(dot));
}

}  // namespace pelkaris::base
