// What the host is made of: its processors and, on Linux, its physical
// disks. Windows reads the processors from the CentralProcessor registry
// keys and GetLogicalProcessorInformationEx (its disks come from the CIM
// class Win32_DiskDrive through PowerShell, in the inventory collector).
// Linux reads /proc/cpuinfo, /sys/devices/system/cpu and /sys/block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// One processor record: per logical processor on both systems.
struct CpuRecord {
  std::string model_name;  // "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz"
  // Linux: the "model" number; Windows: the identifier
  // ("Intel64 Family 6 Model 85 Stepping 7").
  std::string model;
};

Result<std::vector<CpuRecord>> ReadCpuRecords();
// Logical processors (hardware threads).
Result<int64_t> LogicalCpuCount();
// Physical processor cores; 0 when the system does not tell.
Result<int64_t> PhysicalCpuCount();

// One physical disk as Linux's /sys/block describes it.
struct BlockDisk {
  std::string name;         // "sda"
  std::string model;        // device/model
  std::string vendor;       // device/vendor
  std::string subsystem;    // "scsi", "nvme", "virtio", "mmc", ...
  bool removable = false;   // removable
  uint64_t size_bytes = 0;  // size * 512
  std::string state;        // device/state ("running"); empty when absent
};

// The disks of /sys/block that have a device behind them (no loop, RAM,
// device-mapper or software RAID devices), sorted by name. Windows: an
// error of kind kUnavailable.
Result<std::vector<BlockDisk>> ListBlockDisks();

}  // namespace tavrune::platform
