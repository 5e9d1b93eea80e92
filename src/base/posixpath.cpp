/*
 * Implements slash-only path manipulation as pure string processing. Join and Dir go through
 * Clean, while Base works on the raw text.
 */
#include "base/posixpath.h"

namespace tavrune::posixpath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // dotdot marks how much of out ".." may not back over: the root slash, or a prefix of leading
  // ".." elements in a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Example "a/b/../../../c": the first two ".." remove b and then a. The third finds nothing
      // to remove and appends "..", giving "../c".
      if (out.size() > dotdot) {
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string b;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!b.empty()) b.push_back('/');
    b.append(e);
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string Dir(std::string_view path) {
  std::string clean = Clean(path);
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t slash = path.find_last_of('/', end);
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end + 1 - start));
}

}  // namespace tavrune::posixpath
