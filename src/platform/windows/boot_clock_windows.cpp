/*
 * Reads the boot clock as GetTickCount64's milliseconds since system start, converted to
 * MonoTime's duration. Names the current boot "boot-" followed by the registry's BootId value,
 * e.g. "boot-42".
 */
#include "platform/boot_clock.h"

#include <windows.h>

#include <chrono>

#include "platform/windows/registry_read.h"

namespace tavrune::platform {

MonoTime BootClockNow() {
  return MonoTime(
      std::chrono::duration_cast<MonoTime::duration>(std::chrono::milliseconds(GetTickCount64())));
}

Result<std::string> BootId() {
  Result<uint32_t> v = ReadMachineRegistryDword(
      L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
      L"Management\\PrefetchParameters",
      L"BootId");
  if (!v.ok()) return Wrap("read boot id", v.error());
  return "boot-" + std::to_string(*v);
}

}  // namespace tavrune::platform
