// Keys and values of the registry that the programs edit: multi-string values
// such as a service's `Environment`, and the text and 32-bit values of an
// uninstall entry, in the machine hive (HKEY_LOCAL_MACHINE, 64-bit view) or
// the current user's (HKEY_CURRENT_USER).
//
// Errors carry the system's reason alone (callers add their prefix); a
// missing key or value has kind kNotExist.
//
// Linux stand-in: each key is a folder and its values one JSON file
// ("values.txt") in it, under a folder per hive: the variable
// TAVRUNE_REGISTRY_DIR when set (hives "machine" and "user" below it), else
// "/var/lib/tavrune-agent/registry" for the machine hive and
// "$HOME/.local/state/tavrune-agent/registry" for the user's. Key and value
// names compare without regard to ASCII letter case, as in Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

inline constexpr std::string_view kRegistryDirEnv = "TAVRUNE_REGISTRY_DIR";

enum class RegistryHive {
  kLocalMachine,  // HKEY_LOCAL_MACHINE, 64-bit view
  kCurrentUser,   // HKEY_CURRENT_USER
};

// The values of one open key. Writing needs a key opened for writing.
class EditableRegistryKey {
 public:
  virtual ~EditableRegistryKey() = default;
  // A REG_MULTI_SZ value; none when absent. A value of another type is an
  // error.
  virtual Result<std::optional<std::vector<std::string>>> ReadMultiString(
      std::string_view name) = 0;
  // Writes the strings as a REG_MULTI_SZ value.
  virtual Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) = 0;
  // A REG_SZ value; none when absent. A value of another type is an error.
  virtual Result<std::optional<std::string>> ReadString(std::string_view name) = 0;
  // Writes `value` as a REG_SZ value.
  virtual Error WriteString(std::string_view name, std::string_view value) = 0;
  // A REG_DWORD value; none when absent. A value of another type is an error.
  virtual Result<std::optional<uint32_t>> ReadDword(std::string_view name) = 0;
  // Writes `value` as a REG_DWORD value.
  virtual Error WriteDword(std::string_view name, uint32_t value) = 0;
  // Deletes the value; a missing value has kind kNotExist.
  virtual Error DeleteValue(std::string_view name) = 0;
};

// Opens <hive>\<path> for reading, or reading and writing.
Result<std::unique_ptr<EditableRegistryKey>> OpenRegistryKey(RegistryHive hive,
                                                             std::string_view path, bool write);

// Opens <hive>\<path> for reading and writing, creating it and the keys above
// it when missing.
Result<std::unique_ptr<EditableRegistryKey>> CreateRegistryKey(RegistryHive hive,
                                                               std::string_view path);

// Deletes <hive>\<path> with its values and every key below it. A missing key
// has kind kNotExist.
Error DeleteRegistryKey(RegistryHive hive, std::string_view path);

// Opens HKEY_LOCAL_MACHINE\<path> for reading, or reading and writing.
Result<std::unique_ptr<EditableRegistryKey>> OpenMachineRegistryKey(std::string_view path,
                                                                    bool write);

}  // namespace tavrune::platform
