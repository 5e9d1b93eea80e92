// Readers of the /proc text formats behind the CPU, memory and counter
// figures on Linux (no file access here, so they can be tested on text).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpu_memory.h"

namespace tavrune::platform::proc {

struct StatTimes {
  std::optional<CpuTimes> total;  // the "cpu" line, labelled "cpu-total"
  std::vector<CpuTimes> per_cpu;  // the "cpuN" lines, in file order
};

// /proc/stat: clock ticks turned into seconds with `ticks_per_second`.
StatTimes ParseStat(std::string_view text, double ticks_per_second);

// /proc/meminfo: field name -> bytes (the "kB" values times 1024).
std::map<std::string, uint64_t> ParseMeminfo(std::string_view text);

// Physical memory and swap from the /proc/meminfo fields.
VirtualMemory MemoryFromMeminfo(const std::map<std::string, uint64_t>& fields);
std::optional<SwapMemory> SwapFromMeminfo(const std::map<std::string, uint64_t>& fields);

// The first field of /proc/loadavg.
std::optional<double> ParseLoadAvg1(std::string_view text);

}  // namespace tavrune::platform::proc
