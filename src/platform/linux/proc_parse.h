// Readers of the /proc text formats behind the CPU, memory and counter
// figures on Linux. They take the text, so they can be tested on text; only
// ReadProcessStat reads a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// The fields of /proc/[pid]/stat that the process table uses. The command
// name may hold blanks and parentheses, so the fields after it are read from
// the last ")".
struct ProcessStat {
  std::string comm;
  char state = 0;  // 'R', 'S' ...; 'Z' and 'X' for a process that has ended
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  int64_t num_threads = 0;
  uint64_t starttime_ticks = 0;  // since boot
  int64_t rss_pages = 0;
};
std::optional<ProcessStat> ParseProcessStat(std::string_view text);
// /proc/<pid>/stat, read and parsed; kNotExist when there is no such process
// (or it is hidden from this one).
Result<ProcessStat> ReadProcessStat(int32_t pid);

// The "btime" line of /proc/stat: the boot time in seconds since 1970.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// The real user id of the "Uid:" line of /proc/[pid]/status.
std::optional<uint32_t> ParseStatusUid(std::string_view text);

// /proc/[pid]/cmdline: the NUL-separated arguments (a trailing NUL ends the
// last one).
std::vector<std::string> ParseCmdline(std::string_view text);

// The command name completed from the first argument: the kernel cuts the
// name at 15 bytes, so a 15-byte name that begins the base name of the
// program path stands for that base name.
std::string CompleteComm(const std::string& comm, std::string_view argv0);

}  // namespace tavrune::platform::proc
