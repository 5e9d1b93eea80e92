/*
 * Supplies the native path helpers for Windows. Each function forwards to its winpath counterpart,
 * and the separator is the backslash.
 */
#include "platform/nativepath.h"

#include "base/winpath.h"

namespace tavrune::nativepath {

const char kSeparator = '\\';

std::string Clean(std::string_view path) {
  return winpath::Clean(path);
}

bool IsAbs(std::string_view path) {
  return winpath::IsAbs(path);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  return winpath::Join(elems);
}

std::string Dir(std::string_view path) {
  return winpath::Dir(path);
}

std::string Base(std::string_view path) {
  return winpath::Base(path);
}

}  // namespace tavrune::nativepath
