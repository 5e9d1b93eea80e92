/*
 * Reads CPU times per processor and for the whole system, plus physical memory and page-file use,
 * from Windows system calls. Per-processor times come from NtQuerySystemInformation, looked up
 * once in ntdll and grown into a larger buffer when the call says it is too small. The system
 * total comes from GetSystemTimes. ReadCpuTimes calls the per-processor reader first, then the
 * total reader, and fails as soon as either fails. All times are converted from 100-nanosecond
 * ticks to seconds.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <vector>

#include "platform/cpu_memory.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

// SystemProcessorPerformanceInformation of NtQuerySystemInformation.
constexpr ULONG kProcessorPerformanceClass = 8;
// The status the query returns when the buffer is too small; the retry loop below keys on it.
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

// One processor's times in 100-nanosecond units. Kernel time includes the
// idle, DPC and interrupt times.
struct ProcessorPerformance {
  // The field order must match the record the system writes, since the buffer is read as an array
  // of these.
  LARGE_INTEGER idle_time;
  LARGE_INTEGER kernel_time;
  LARGE_INTEGER user_time;
  LARGE_INTEGER dpc_time;
  LARGE_INTEGER interrupt_time;
  ULONG interrupt_count;
};

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// 100-nanosecond ticks per second, so 25,000,000 ticks give 2.5 seconds.
constexpr double kTicksPerSecond = 1e7;

double Seconds(LONGLONG ticks) {
  return static_cast<double>(ticks) / kTicksPerSecond;
}

// Joins the two 32-bit halves into one 64-bit tick count before scaling.
double Seconds(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / kTicksPerSecond;
}

NtQuerySystemInformationFn QueryFunction() {
  // Resolved once per process by the static initialiser; a null result is kept and reported on
  // every call.
  static NtQuerySystemInformationFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return NtQuerySystemInformationFn{nullptr};
    FARPROC p = GetProcAddress(ntdll, "NtQuerySystemInformation");
    return reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void (*)()>(p));
  }();
  return fn;
}

}  // namespace

Result<std::vector<CpuTimes>> ReadPerCpuTimes() {
  NtQuerySystemInformationFn query = QueryFunction();
  if (query == nullptr) {
    return Error::New("NtQuerySystemInformation is not available", ErrorKind::kUnavailable);
  }
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  // Starts from the processor count, with at least one slot, so the first try usually fits.
  size_t count = std::max<DWORD>(si.dwNumberOfProcessors, 1);
  std::vector<ProcessorPerformance> buf;
  ULONG returned = 0;
  LONG status = 0;
  // At most four tries; if the size still mismatches, the last status falls through to the error
  // below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(count, ProcessorPerformance{});
    ULONG size = static_cast<ULONG>(buf.size() * sizeof(ProcessorPerformance));
    returned = 0;
    status = query(kProcessorPerformanceClass, buf.data(), size, &returned);
    if (status != kStatusInfoLengthMismatch) break;
    // Grows to at least double, or one past what the call reported. With 4 slots tried and room
    // reported for 16 records, the next try has max(8, 17) = 17 slots.
    count = std::max(count * 2, returned / sizeof(ProcessorPerformance) + 1);
  }
  if (status < 0) {
    char text[64];
    snprintf(text, sizeof text, "NtQuerySystemInformation: 0x%08lx",
             static_cast<unsigned long>(status));
    return Error::New(text, ErrorKind::kOs, static_cast<uint32_t>(status));
  }
  // Only records the call actually filled are converted, and never more than the buffer holds.
  size_t n = std::min<size_t>(returned / sizeof(ProcessorPerformance), buf.size());
  std::vector<CpuTimes> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const ProcessorPerformance& p = buf[i];
    CpuTimes t;
    t.cpu = "cpu" + std::to_string(i);
    t.user = Seconds(p.user_time.QuadPart);
    t.idle = Seconds(p.idle_time.QuadPart);
    t.irq = Seconds(p.interrupt_time.QuadPart);
    t.softirq = Seconds(p.dpc_time.QuadPart);
    // Kernel time less what is counted apart, so that the ten categories add
    // up to user plus kernel time.
    LONGLONG system = p.kernel_time.QuadPart - p.idle_time.QuadPart - p.interrupt_time.QuadPart -
                      p.dpc_time.QuadPart;
    // Clamped at zero so that a subtraction leaving a negative remainder never gives negative
    // system time.
    t.system = Seconds(std::max<LONGLONG>(system, 0));
    out.push_back(t);
  }
  return out;
}

Result<std::vector<CpuTimes>> ReadTotalCpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return WinError("GetSystemTimes", GetLastError());
  CpuTimes t;
  t.cpu = "cpu-total";
  t.user = Seconds(user);
  t.idle = Seconds(idle);
  // Only user, idle and system are set here; kernel time less idle becomes system, clamped at
  // zero.
  t.system = std::max(Seconds(kernel) - t.idle, 0.0);
  return std::vector<CpuTimes>{t};
}

Result<CpuTimesSample> ReadCpuTimes() {
  auto per_cpu = ReadPerCpuTimes();
  if (!per_cpu.ok()) return per_cpu.error();
  auto total = ReadTotalCpuTimes();
  if (!total.ok()) return Wrap("read total CPU times", total.error());
  return CpuTimesSample{std::move(per_cpu.value()), std::move(total.value())};
}

Result<VirtualMemory> ReadVirtualMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return WinError("GlobalMemoryStatusEx", GetLastError());
  VirtualMemory m;
  m.total = ms.ullTotalPhys;
  // Available is capped at total, so used = total − available cannot wrap below zero.
  m.available = std::min(ms.ullAvailPhys, ms.ullTotalPhys);
  m.used = m.total - m.available;
  m.used_percent =
      m.total > 0 ? static_cast<double>(m.used) / static_cast<double>(m.total) * 100 : 0;
  PERFORMANCE_INFORMATION pi{};
  pi.cb = sizeof pi;
  // Cached is left at its default if this call fails; the memory figures above still return.
  if (GetPerformanceInfo(&pi, sizeof pi)) {
    // SystemCache counts pages, so 100,000 pages at 4,096 bytes give 409,600,000 bytes.
    m.cached = static_cast<uint64_t>(pi.SystemCache) * static_cast<uint64_t>(pi.PageSize);
  }
  return m;
}

Result<SwapMemory> ReadSwapMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return WinError("GlobalMemoryStatusEx", GetLastError());
  // The commit limit is physical memory plus the page files; what is
  // committed beyond the physical memory in use lies in the page files.
  SwapMemory s;
  // Example: a 24 GiB commit limit and 16 GiB of RAM give 8 GiB of swap total.
  s.total = ms.ullTotalPageFile > ms.ullTotalPhys ? ms.ullTotalPageFile - ms.ullTotalPhys : 0;
  uint64_t committed =
      ms.ullTotalPageFile > ms.ullAvailPageFile ? ms.ullTotalPageFile - ms.ullAvailPageFile : 0;
  uint64_t phys_used = ms.ullTotalPhys > ms.ullAvailPhys ? ms.ullTotalPhys - ms.ullAvailPhys : 0;
  // Continuing the example: 14 GiB committed and 10 GiB physical in use give 4 GiB, capped at the
  // 8 GiB total.
  s.used = committed > phys_used ? std::min(committed - phys_used, s.total) : 0;
  return s;
}

}  // namespace tavrune::platform
