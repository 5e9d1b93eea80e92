/*
 * Gathers host identity on Windows: the physical DNS host name, the native processor architecture,
 * the product name, the version, the boot time and the fixed platform name. The version comes from
 * RtlGetVersion, looked up in ntdll at run time. The registry's UBR value is appended to the build
 * string when readable. When RtlGetVersion cannot be used, the registry's build number fills both
 * version fields instead.
 */
#include <windows.h>

#include <chrono>
#include <string>

#include "base/strings.h"
#include "platform/host_info.h"
#include "platform/windows/registry_read.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// RtlGetVersion tells the true version whatever the program's manifest says.
Result<RTL_OSVERSIONINFOW> RealVersion() {
  using Fn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return WinError("load ntdll.dll", GetLastError());
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return WinError("find RtlGetVersion", GetLastError());
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  LONG status = fn(&v);
  if (status != 0) {
    return Error::New("RtlGetVersion failed with status " + std::to_string(status), ErrorKind::kOs,
                      status);
  }
  return v;
}

}  // namespace

Result<std::string> HostName() {
  DWORD size = 0;
  // With a null buffer this call only reports the needed length, counting the terminating zero;
  // size left at zero means that query failed.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return WinError("host name", GetLastError());
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return WinError("host name", GetLastError());
  }
  // After a successful call size holds the characters written without the terminator, so the
  // resize drops the trailing zero.
  buf.resize(size);
  return Narrow(buf);
}

namespace {

// The processor architecture of the running system (not of this program).
std::string NativeArchitecture() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "i686";
    default:
      return "unknown";
  }
}

}  // namespace

Result<OsInfo> ReadOsInfo() {
  OsInfo info;
  info.architecture = NativeArchitecture();
  Result<std::string> product = ReadMachineRegistryString(kCurrentVersion, L"ProductName");
  // A missing ProductName falls back to a fixed name instead of failing the whole read.
  info.name = product.ok() ? std::string(TrimSpace(*product)) : "Microsoft Windows";

  Result<RTL_OSVERSIONINFOW> v = RealVersion();
  if (v.ok()) {
    std::string version = std::to_string(v->dwMajorVersion) + "." +
                          std::to_string(v->dwMinorVersion) + "." +
                          std::to_string(v->dwBuildNumber);
    info.version = version;
    Result<uint32_t> ubr = ReadMachineRegistryDword(kCurrentVersion, L"UBR");
    // For example version "10.0.19045" with UBR 3803 gives "10.0.19045.3803"; without UBR the
    // plain version is kept.
    info.kernel_or_build = ubr.ok() ? version + "." + std::to_string(*ubr) : version;
    return info;
  }
  // Without RtlGetVersion the registry still names the build.
  Result<std::string> build = ReadMachineRegistryString(kCurrentVersion, L"CurrentBuildNumber");
  // The error returned is RtlGetVersion's, since that is the first source that failed.
  if (!build.ok()) return Wrap("operating system version", v.error());
  info.version = std::string(TrimSpace(*build));
  info.kernel_or_build = info.version;
  return info;
}

Result<Time> BootTime() {
  // Boot time is now minus the milliseconds since boot, rounded to whole seconds, so it moves if
  // the wall clock is changed.
  auto up = std::chrono::milliseconds(GetTickCount64());
  auto boot = std::chrono::system_clock::now() - up;
  return Time(std::chrono::round<std::chrono::seconds>(boot.time_since_epoch()));
}

std::string_view PlatformName() {
  return "windows";
}

}  // namespace tavrune::platform
