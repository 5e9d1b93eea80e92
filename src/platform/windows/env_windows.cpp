/*
 * Reads, writes and lists the process environment, converting between UTF-8 and UTF-16 for the
 * wide Windows calls.
 */
#include <windows.h>

#include <string>

#include "base/utf8.h"
#include "platform/env.h"

namespace tavrune::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  std::u16string wname = Utf8ToUtf16(name);
  auto* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
  DWORD n = GetEnvironmentVariableW(wn, nullptr, 0);
  // Not-found means the variable is absent; any other zero result is returned as a present, empty
  // value.
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The probe's count includes the terminating null; the second call returns the length without
  // it, so "abc" gives n = 4 and got = 3.
  std::u16string buf(n, u'\0');
  DWORD got = GetEnvironmentVariableW(wn, reinterpret_cast<wchar_t*>(buf.data()), n);
  buf.resize(got);
  return Utf16ToUtf8(buf);
}

bool SetEnv(std::string_view name, const std::optional<std::string>& value) {
  std::u16string wname = Utf8ToUtf16(name);
  auto* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
  // An absent value deletes the variable.
  if (!value) return SetEnvironmentVariableW(wn, nullptr) != 0;
  std::u16string wv = Utf8ToUtf16(*value);
  return SetEnvironmentVariableW(wn, reinterpret_cast<const wchar_t*>(wv.c_str())) != 0;
}

std::vector<std::string> EnvNames() {
  std::vector<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return names;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::u16string entry(reinterpret_cast<const char16_t*>(p));
    // Entries such as "=C:=C:\\dir" keep their leading '='.
    size_t eq = entry.find(u'=', 1);
    names.push_back(Utf16ToUtf8(entry.substr(0, eq)));
  }
  // The block is freed only after every name has been copied out.
  FreeEnvironmentStringsW(block);
  return names;
}

}  // namespace tavrune::platform
