/*
 * Linux native paths are POSIX paths, so every call forwards to posixpath. A path is absolute when
 * it starts with '/'.
 */
#include "platform/nativepath.h"

#include "base/posixpath.h"

namespace tavrune::nativepath {

const char kSeparator = '/';

std::string Clean(std::string_view path) {
  return posixpath::Clean(path);
}

bool IsAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

std::string Join(std::initializer_list<std::string_view> elems) {
  return posixpath::Join(elems);
}

std::string Dir(std::string_view path) {
  return posixpath::Dir(path);
}

std::string Base(std::string_view path) {
  return posixpath::Base(path);
}

}  // namespace tavrune::nativepath
