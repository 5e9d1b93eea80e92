// Values of the machine registry (HKEY_LOCAL_MACHINE, 64-bit view) that the
// agent edits: multi-string values such as a service's `Environment`.
// Errors carry the system's reason alone (callers add their prefix); a
// missing key or value has kind kNotExist. Linux has no registry: opening
// fails with kind kUnavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

class MachineRegistryKey {
 public:
  virtual ~MachineRegistryKey() = default;
  // A REG_MULTI_SZ value; none when absent. A value of another type is an
  // error.
  virtual Result<std::optional<std::vector<std::string>>> ReadMultiString(
      std::string_view name) = 0;
  // Writes the strings as a REG_MULTI_SZ value (needs a key opened for writing).
  virtual Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) = 0;
  // Deletes the value; a missing value has kind kNotExist.
  virtual Error DeleteValue(std::string_view name) = 0;
};

// Opens HKEY_LOCAL_MACHINE\<path> for reading, or reading and writing.
Result<std::unique_ptr<MachineRegistryKey>> OpenMachineRegistryKey(std::string_view path,
                                                                   bool write);

}  // namespace tavrune::platform
