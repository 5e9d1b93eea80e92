// Readers of the Linux texts behind the processor records and the
// installed packages (no file access here, so they can be tested on text).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/hardware.h"
#include "platform/installed_programs.h"

namespace tavrune::platform::proc {

struct CpuInfo {
  std::vector<CpuRecord> records;  // one per "processor" block
  // Distinct ("physical id", "core id") pairs; 0 when the file names none.
  int64_t cores = 0;
};

// /proc/cpuinfo.
CpuInfo ParseCpuInfo(std::string_view text);

// dpkg's status file: the packages whose status ends in "installed".
std::vector<ProgramEntry> ParseDpkgStatus(std::string_view text);

}  // namespace tavrune::platform::proc
