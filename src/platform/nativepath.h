// Paths on the local disk in the platform's own rules: Windows rules (see
// base/winpath.h) on Windows, POSIX rules (base/posixpath.h) on Linux. Use
// these for locations the program opens; use winpath for paths that are
// Windows paths whatever the build platform.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrune::nativepath {

// The separator that Clean and Join write.
extern const char kSeparator;

// The shortest equivalent path: repeated separators collapse, "." elements
// go, ".." removes the element before it, no trailing separator except the
// root. An empty path gives ".".
std::string Clean(std::string_view path);

// True for an absolute path: one that names the same place whatever the
// working folder (Windows: a drive with a root or a network path; Linux: a
// leading "/").
bool IsAbs(std::string_view path);

// Joins the non-empty elements with the separator and cleans the result; ""
// when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// All but the last element, cleaned; "." when there is no folder part.
std::string Dir(std::string_view path);

// The last element without trailing separators.
std::string Base(std::string_view path);

}  // namespace tavrune::nativepath
