/*
 * Reports the current process's executable path, id, working folder and arguments, converting the
 * system's UTF-16 text to UTF-8. The path and folder readers grow their buffers in a loop until
 * the system's answer fits.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/process.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<std::string> SelfExecutablePath() {
  std::u16string buf(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buf.data()),
                                 static_cast<DWORD>(buf.size()));
    if (n == 0) return WinError("resolve executable path", GetLastError());
    // An n equal to the buffer size means truncation, so only a smaller n is the whole path.
    if (n < buf.size()) {
      buf.resize(n);
      return Utf16ToUtf8(buf);
    }
    // Doubles from MAX_PATH (260, 520, ... 33280) and stops once a buffer above 32768 characters
    // still truncates.
    if (buf.size() > 32768) return WinError("resolve executable path", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

Result<std::string> WorkingDirectory() {
  std::u16string buf(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()),
                                   reinterpret_cast<wchar_t*>(buf.data()));
    if (n == 0) return WinError("read the working folder", GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return Utf16ToUtf8(buf);
    }
    // When the buffer is too small, n is the size needed including the terminator; the loop also
    // covers a folder change between calls.
    buf.resize(n);
  }
}

Error SetWorkingDirectory(const std::string& dir) {
  std::u16string wide = Utf8ToUtf16(dir);
  if (!SetCurrentDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str()))) {
    return WinError("change the working folder to " + dir, GetLastError());
  }
  return {};
}

}  // namespace tavrune::platform

#include <shellapi.h>

namespace tavrune::platform {

// Splits the process's own UTF-16 command line, so arguments keep characters a narrow argv may
// lose. If the split fails, the given argv is copied unchanged.
std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(wide[i])));
  }
  LocalFree(wide);
  return out;
}

}  // namespace tavrune::platform
