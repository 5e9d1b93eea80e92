// UTF-8 <-> std::filesystem::path, the same on both platforms (on Windows a
// path is UTF-16 inside; C++20 spells UTF-8 as char8_t).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrune {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string PathToUtf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace tavrune
