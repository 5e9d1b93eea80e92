/*
 * Turns Windows error numbers into readable text and Error values, and converts between UTF-8 and
 * the wide strings that Win32 calls take.
 */
#include "platform/windows/win_error.h"

#include "base/utf8.h"

namespace tavrune::platform {

std::string WinErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // FormatMessageW returns 0 on failure. The loop strips trailing CR, LF, spaces and full stops,
  // so "Access is denied.\r\n" becomes "Access is denied".
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  // With no system text the number stands in, for example "Windows error 5000".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error WinError(std::string_view what, DWORD code) {
  // Only these two codes mark the Error as a missing file or path.
  bool not_exist = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::Os(what, code, WinErrorText(code), not_exist);
}

Error WinPathError(std::string_view verb, const std::string& path, DWORD code) {
  std::string what(verb);
  what += ' ';
  what += path;
  return WinError(what, code);
}

// This relies on wchar_t being 16 bits on Windows, so each UTF-16 unit maps to exactly one
// wchar_t.
std::wstring Wide(std::string_view utf8) {
  std::u16string s = Utf8ToUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string Narrow(std::wstring_view wide) {
  std::u16string s(wide.begin(), wide.end());
  return Utf16ToUtf8(s);
}

}  // namespace tavrune::platform
