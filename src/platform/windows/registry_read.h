// Reading single registry values (Windows build only).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrune::platform {

// A REG_SZ or REG_EXPAND_SZ value (not expanded) of HKEY_LOCAL_MACHINE\<key>,
// read through the 64-bit registry view.
Result<std::string> ReadMachineRegistryString(const std::wstring& key, const std::wstring& value);
// A REG_DWORD value of HKEY_LOCAL_MACHINE\<key>, through the 64-bit view.
Result<uint32_t> ReadMachineRegistryDword(const std::wstring& key, const std::wstring& value);

}  // namespace tavrune::platform
