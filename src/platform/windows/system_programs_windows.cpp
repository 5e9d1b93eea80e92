#include <windows.h>
// shellapi.h after windows.h.
#include <shellapi.h>

#include "platform/system_programs.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<std::string> SystemProgramPath(std::string_view name) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return WinError("GetSystemDirectoryW", GetLastError());
  std::string dir = Narrow(std::wstring_view(buf, n));
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + std::string(name);
}

Error OpenWithElevationPrompt(const std::string& file, const std::string& parameters) {
  if (file.find('\0') != std::string::npos || parameters.find('\0') != std::string::npos) {
    return Error::New("encode installer path: path holds a NUL character");
  }
  std::wstring wfile = Wide(file);
  std::wstring wparams = Wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return WinError("ShellExecuteExW", GetLastError());
  return {};
}

}  // namespace tavrune::platform
