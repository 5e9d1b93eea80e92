// Reading another process's parameters (command line, current directory,
// environment) and basic information through NtQueryInformationProcess and
// the 64-bit process environment block (Windows build only).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrune::platform::winproc {

// The command line: asked of the system first (Windows 8.1 and later), else
// read from the process parameters when `can_read_memory`.
Result<std::wstring> ReadCommandLine(HANDLE process, bool can_read_memory);
// The current directory of the process parameters (needs memory read access).
Result<std::wstring> ReadCurrentDirectory(HANDLE process);
// The environment block of the process parameters, up to its closing empty
// entry (needs memory read access).
Result<std::wstring> ReadEnvironmentBlock(HANDLE process);
// The id of the process that created it.
Result<int32_t> ReadParentId(HANDLE process);

}  // namespace tavrune::platform::winproc
