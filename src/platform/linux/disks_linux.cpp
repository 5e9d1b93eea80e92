/*
 * Reports mounted partitions from the process's mountinfo, space figures for one mount point from
 * statvfs, and per-disk I/O counters from /proc/diskstats limited to the whole disks named under
 * /sys/block. Parsing of both proc files is left to the proc helpers. The functions here read the
 * files and wrap any error with what was being done.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/disks.h"
#include "platform/fs.h"
#include "platform/linux/dir_names.h"
#include "platform/linux/disk_parse.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {
namespace {

// The names in /sys/block that are disks to report.
Result<std::set<std::string>> WholeDisks() {
  Result<std::vector<std::string>> names = posix::DirNames("/sys/block");
  if (!names.ok()) return names.error();
  std::set<std::string> disks;
  for (std::string& name : *names) {
    // Only names the proc helper accepts are kept; the set later filters the diskstats lines.
    if (proc::IsReportedBlockDevice(name)) disks.insert(std::move(name));
  }
  return disks;
}

}  // namespace

Result<std::vector<Partition>> ListPartitions() {
  Result<std::string> text = ReadWholeFile("/proc/self/mountinfo");
  if (!text.ok()) return Wrap("list partitions", text.error());
  return proc::ParseMountInfo(*text);
}

Result<DiskUsage> ReadDiskUsage(const std::string& mountpoint) {
  struct statvfs st;
  if (::statvfs(mountpoint.c_str(), &st) != 0) {
    return posix::PathError("usage of", mountpoint, errno);
  }
  // f_frsize is the unit the block counts are given in; f_bsize is used when it is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage u;
  u.total = static_cast<uint64_t>(st.f_blocks) * unit;
  u.free = static_cast<uint64_t>(st.f_bavail) * unit;
  uint64_t free_all = static_cast<uint64_t>(st.f_bfree) * unit;
  // Used is total minus every free block, including those reserved for root, and is clamped at
  // zero should free exceed total.
  u.used = u.total >= free_all ? u.total - free_all : 0;
  // The percentage is taken over used plus the space free to unprivileged users, so reserved
  // blocks are left out. For example, total 100, bfree 20 and bavail 15 give used 80, base 95 and
  // about 84.2 percent; a zero base gives 0.
  uint64_t base = u.used + u.free;
  u.used_percent = base > 0 ? static_cast<double>(u.used) / static_cast<double>(base) * 100 : 0;
  return u;
}

Result<std::vector<DiskCounters>> ReadDiskCounters() {
  Result<std::set<std::string>> disks = WholeDisks();
  if (!disks.ok()) return Wrap("read disk counters", disks.error());
  Result<std::string> text = ReadWholeFile("/proc/diskstats");
  if (!text.ok()) return Wrap("read disk counters", text.error());
  return proc::ParseDiskStats(*text, *disks);
}

}  // namespace tavrune::platform
