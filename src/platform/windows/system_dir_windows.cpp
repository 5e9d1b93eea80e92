/*
 * Returns the Windows system folder as a narrow string. A result above MAX_PATH means the buffer
 * was too small, and that is reported as an error rather than retried.
 */
#include <windows.h>

#include <string>

#include "platform/system_dir.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<std::string> SystemDirectory() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0) return WinError("find the system folder", GetLastError());
  if (n > MAX_PATH) return Error::New("find the system folder: the path is too long");
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace tavrune::platform
