// Readers of the Linux texts behind the partition list and the disk
// counters (no file access here, so they can be tested on text).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disks.h"

namespace tavrune::platform::proc {

// /proc/self/mountinfo: every mount in file order, with its mount id, pseudo
// file systems left out. Of the mounts at one mount point, the one its path
// reaches is kept; one stacked beneath it is dropped, and one that a mount
// on a parent folder covers is kept with `covered_by` set.
std::vector<Partition> ParseMountInfo(std::string_view text);

// /proc/diskstats: the counters of the devices named in `whole_disks`
// (sectors are 512 bytes), in file order.
std::vector<DiskCounters> ParseDiskStats(std::string_view text,
                                         const std::set<std::string>& whole_disks);

// Whether a /sys/block entry is a disk to report: loop devices and RAM
// disks (ram, zram) are not.
bool IsReportedBlockDevice(std::string_view name);

}  // namespace tavrune::platform::proc
