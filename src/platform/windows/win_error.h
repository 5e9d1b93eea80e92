// Windows error numbers as Error values (Windows build only).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

// The system's text for a Windows error number, without a trailing newline.
std::string WinErrorText(DWORD code);
// "<what>: <system text>"; kind kNotExist for missing files and paths.
Error WinError(std::string_view what, DWORD code);
// The same for an operation on a path: "<verb> <path>: <system text>".
Error WinPathError(std::string_view verb, const std::string& path, DWORD code);

// Wide-string helpers for Win32 calls.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace tavrune::platform
