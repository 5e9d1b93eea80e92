// What the system tells about its processors and memory: cumulative CPU
// times per logical processor and for the whole system, and the physical
// memory and swap figures. Windows reads them with NtQuerySystemInformation,
// GetSystemTimes and GlobalMemoryStatusEx; Linux reads /proc/stat and
// /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// Cumulative times of one logical processor (or of the whole system), in
// seconds. Categories that the system does not keep are 0.
struct CpuTimes {
  std::string cpu;  // "cpu0", "cpu1", ... or "cpu-total"
  double user = 0;
  double system = 0;
  double idle = 0;
  double nice = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guest_nice = 0;

  // The sum of all ten categories.
  double Total() const {
    return user + system + idle + nice + iowait + irq + softirq + steal + guest + guest_nice;
  }
};

// Physical memory, in bytes.
struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  // Memory the system uses as file cache (0 when the system does not tell).
  uint64_t cached = 0;
  // used / total * 100, 0 when total is 0.
  double used_percent = 0;
};

// Swap (Windows: the page files), in bytes.
struct SwapMemory {
  uint64_t total = 0;
  uint64_t used = 0;
};

// One record per logical processor, in the system's processor order.
Result<std::vector<CpuTimes>> ReadPerCpuTimes();
// The system-wide record (a list of one).
Result<std::vector<CpuTimes>> ReadTotalCpuTimes();
// Both at once, from one reading where the system allows (Linux: one read of
// /proc/stat).
struct CpuTimesSample {
  std::vector<CpuTimes> per_cpu;
  std::vector<CpuTimes> total;  // a list of one
};
Result<CpuTimesSample> ReadCpuTimes();
Result<VirtualMemory> ReadVirtualMemory();
Result<SwapMemory> ReadSwapMemory();

}  // namespace tavrune::platform
