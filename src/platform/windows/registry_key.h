// An open registry key with enumeration and typed value reads (Windows
// build only).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

class RegistryKey {
 public:
  // Opens `path` under `root` with `access` (add KEY_WOW64_64KEY for the
  // 64-bit view of HKEY_LOCAL_MACHINE).
  static Result<RegistryKey> Open(HKEY root, const std::wstring& path, REGSAM access);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // The names of all sub-keys, in enumeration order.
  Result<std::vector<std::wstring>> SubKeyNames() const;
  // A REG_SZ or REG_EXPAND_SZ value (not expanded); none when absent or of
  // another type.
  std::optional<std::string> String(const wchar_t* name) const;
  // A REG_DWORD or REG_QWORD value; none when absent or of another type.
  std::optional<uint64_t> Number(const wchar_t* name) const;

 private:
  explicit RegistryKey(HKEY h) : h_(h) {}
  HKEY h_ = nullptr;
};

}  // namespace tavrune::platform
