/*
 * Collects processor and disk inventory on Linux from /proc/cpuinfo, sysconf and the sysfs trees
 * under /sys/devices/system/cpu and /sys/block. The text parsing lives in the proc:: helpers. This
 * file reads the files and gathers the results, using ReadTrimmed and LinkBase to turn unreadable
 * sysfs entries into empty strings.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/hardware.h"
#include "platform/linux/dir_names.h"
#include "platform/linux/disk_parse.h"
#include "platform/linux/inventory_parse.h"
#include "platform/linux/net_parse.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {
namespace {

// A read failure yields an empty string, so a missing sysfs attribute leaves its field blank
// instead of failing the whole listing.
std::string ReadTrimmed(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  return text.ok() ? std::string(TrimSpace(*text)) : std::string();
}

// The last part of a symbolic link's target; empty when it is no link.
std::string LinkBase(const std::string& path) {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero; the string is built from the returned length `n`. A
  // failure, or a path that is no link, returns an empty string.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

// Returns one record per "processor" block in cpuinfo.
Result<std::vector<CpuRecord>> ReadCpuRecords() {
  Result<std::string> text = ReadWholeFile("/proc/cpuinfo");
  if (!text.ok()) return Wrap("processor records", text.error());
  return proc::ParseCpuInfo(*text).records;
}

Result<int64_t> LogicalCpuCount() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  // sysconf may fail without setting errno; EINVAL stands in then so the error always carries a
  // code.
  if (n < 1) return posix::ErrnoError("logical processor count", errno != 0 ? errno : EINVAL);
  return static_cast<int64_t>(n);
}

// Counts distinct cores: cpuinfo's (physical id, core id) pairs first, then the sysfs topology
// folders.
Result<int64_t> PhysicalCpuCount() {
  Result<std::string> text = ReadWholeFile("/proc/cpuinfo");
  if (!text.ok()) return Wrap("physical processor count", text.error());
  int64_t cores = proc::ParseCpuInfo(*text).cores;
  if (cores > 0) return cores;
  // Without core ids in cpuinfo (most ARM systems) the topology folders
  // still tell which logical processors share a core.
  Result<std::vector<std::string>> cpus = posix::DirNames("/sys/devices/system/cpu");
  // An unreadable sysfs folder gives a count of 0, not an error.
  if (!cpus.ok()) return int64_t{0};
  std::set<std::pair<std::string, std::string>> pairs;
  for (const std::string& cpu : *cpus) {
    // Keeps only names of "cpu" followed by digits, such as "cpu12". Entries like "cpufreq",
    // "cpuidle" or a bare "cpu" are skipped.
    if (cpu.size() < 4 || !StartsWith(cpu, "cpu") ||
        !std::all_of(cpu.begin() + 3, cpu.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string base = "/sys/devices/system/cpu/" + cpu + "/topology/";
    std::string core = ReadTrimmed(base + "core_id");
    if (core.empty()) continue;
    // Logical processors that share a package and core id form one pair in the set, so two threads
    // of one core count once. A missing package id reads as an empty string and groups those cores
    // together.
    pairs.emplace(ReadTrimmed(base + "physical_package_id"), core);
  }
  return static_cast<int64_t>(pairs.size());
}

Result<std::vector<BlockDisk>> ListBlockDisks() {
  Result<std::vector<std::string>> names = posix::DirNames("/sys/block");
  if (!names.ok()) return Wrap("list disks", names.error());
  std::vector<BlockDisk> out;
  for (const std::string& name : *names) {
    if (!proc::IsReportedBlockDevice(name)) continue;
    std::string base = "/sys/block/" + name + "/";
    Result<FileInfo> device = StatNoFollow(base + "device");
    // Entries without a "device" link, such as loop or RAM disks, are skipped.
    if (!device.ok() || !device->exists) continue;  // no hardware behind it
    BlockDisk d;
    d.name = name;
    d.model = ReadTrimmed(base + "device/model");
    d.vendor = ReadTrimmed(base + "device/vendor");
    if (StartsWith(d.vendor, "0x")) d.vendor.clear();  // a bus vendor number (virtio), no name
    d.subsystem = LinkBase(base + "device/subsystem");
    d.removable = ReadTrimmed(base + "removable") == "1";
    std::optional<int64_t> sectors = proc::ParseSysNumber(ReadTrimmed(base + "size"));
    // sysfs gives the size in 512-byte sectors whatever the device's own sector size: 1953525168
    // sectors make 1000204886016 bytes. A missing or non-positive value gives 0.
    d.size_bytes = sectors && *sectors > 0 ? static_cast<uint64_t>(*sectors) * 512 : 0;
    d.state = ReadTrimmed(base + "device/state");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tavrune::platform
