// Facts about the host: its name, its operating system and its last boot.
// Windows: GetComputerNameExW, RtlGetVersion and the CurrentVersion registry
// key, GetTickCount64. Linux: uname, /etc/os-release, /proc/stat.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::platform {

struct OsInfo {
  std::string name;             // "Windows Server 2022 Datacenter", "Debian GNU/Linux"
  std::string version;          // "10.0.20348", "12"
  std::string kernel_or_build;  // "10.0.20348.2340", "6.1.0-18-amd64"
  std::string architecture;     // the kernel's: "x86_64", "aarch64" (Windows: "arm64"), "i686"
};

// The computer's host name (Windows: the physical DNS host name).
Result<std::string> HostName();
// The operating system's name, version and kernel version or build.
Result<OsInfo> ReadOsInfo();
// The host's last boot, UTC, in whole seconds. Asked anew on every call.
Result<Time> BootTime();

// The operating-system word of this build: "windows" or "linux".
std::string_view PlatformName();
// The processor architecture this program was built for: "amd64", "arm64",
// "386" (or "other").
std::string_view ProgramArchitecture();

}  // namespace tavrune::platform
