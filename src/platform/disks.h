// Mounted file systems, their usage, and the cumulative I/O counters of the
// host's disks.
//
// Windows: GetLogicalDriveStringsW, GetDriveTypeW, QueryDosDeviceW and
// GetVolumeInformationW for the partition list, GetDiskFreeSpaceExW for usage, and
// IOCTL_DISK_PERFORMANCE on \\.\PhysicalDriveN for the counters.
// Linux: /proc/self/mountinfo, statvfs and /proc/diskstats (whole disks only:
// the devices that /sys/block lists, without loop and RAM disks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

struct Partition {
  std::string device;      // "/dev/sda1", "server:/export"; Windows: "C:"
  std::string mountpoint;  // "/", "/home"; Windows: "C:\"
  // "ext4", "NTFS"; may be empty on Windows for a network drive, whose type
  // only the (possibly slow) usage query asks for.
  std::string fstype;
  // A network or FUSE file system: asking for its usage may block for a
  // long time (a dead server), so callers bound the wait.
  bool slow = false;
  // What tells this mount from one mounted later at the same mount point (a
  // remount, a failover). Linux: the mount id of mountinfo ("41"), which no
  // other mount takes while this one is still in use, detached or not.
  // Windows: the device that the drive letter names (QueryDosDeviceW: a
  // volume, "\Device\HarddiskVolume3", or a network connection with its
  // share), read locally without asking any server. Empty when the system
  // gives none.
  std::string id;
  // The mount point of a mount that covers this one (Linux: mounted on one of
  // its parent folders, below the mount this one was mounted on), so that
  // its path reaches that file system instead; empty when nothing covers
  // it. Its usage cannot be read through its path.
  std::string covered_by;
};

struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;  // available to unprivileged users
  // used / (used + free) * 100, 0 when both are 0.
  double used_percent = 0;
  // The file-system type when this query learned it (Windows network
  // drives); empty otherwise.
  std::string fstype;
};

// Cumulative counters of one disk since it came up.
struct DiskCounters {
  std::string name;  // "sda", "nvme0n1"; Windows: "PhysicalDrive0"
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_time_ms = 0;
  uint64_t write_time_ms = 0;
  // Time during which at least one I/O was in flight.
  uint64_t io_time_ms = 0;
  uint64_t in_progress = 0;  // I/Os in flight now
};

// The mounted file systems in the system's order. Linux leaves out the
// kernel's pseudo file systems (IsPseudoFileSystem) and keeps, for a mount
// point mounted more than once, the mount that is visible, and any there
// that a mount above covers (Partition::covered_by), but none stacked
// beneath the visible one.
Result<std::vector<Partition>> ListPartitions();
// The size and use of the file system mounted at `mountpoint`. May block on
// a network file system whose server does not answer.
Result<DiskUsage> ReadDiskUsage(const std::string& mountpoint);
// The counters of every disk.
Result<std::vector<DiskCounters>> ReadDiskCounters();

// File systems that hold no data of their own (proc, sysfs, cgroup, ...):
// never listed.
bool IsPseudoFileSystem(std::string_view fstype);
// Network file systems (nfs, cifs, ...) and FUSE file systems.
bool IsSlowFileSystem(std::string_view fstype);

// The server that a network mount reaches, lower-cased, as its source names
// it: "server:/export", "user@host:path" (the host follows the last "@"
// before the path, whatever the user holds: "CORP\ops@filer3:/vol0"),
// "user@[fd00::5]:path", "sshfs#user@host:path", "//server/share",
// "\\server\share" and a WebDAV share's "\\host@SSL@8443\DavWWWRoot" give
// the host; a Lustre source ("10.0.0.1@tcp:/fs", "mgs@o2ib:/fs") its first
// server's address, before the network name. A Windows network drive names
// it in its device, Partition::id, after the drive and its logon session:
// "\Device\LanmanRedirector\;Z:000000000003e7b2\server\share", and a
// drive substituted for a share's folder in its "\??\UNC\server\share\...".
// A host name is one server however it is written: lower-cased, without
// a trailing dot ("FILER.corp." is "filer.corp"); an address and a name of
// one machine are two. A share path's host is all of it up to the share,
// and an IPv6 address is one server with its brackets or without, however
// its groups are written: it is given in its canonical form (IpText:
// "//fd00::5/s", "//[fd00::5]/s", "//FD00:0:0::5/s" and "[fd00::5]:/x" are
// "fd00::5").
// Empty when neither names a server (a local FUSE file system, a virtual
// machine's shared folder).
std::string MountServer(const Partition& p);
// MountServer, where a drive substituted for a folder of another drive
// (its device "\??\L:\dir", where L: may be a network drive) counts for
// the server that L:'s own device in `table` names. Where L: is
// substituted in turn ("\??\K:\x"), the letters are followed to the drive
// the chain ends on; a loop of letters names no server, nor does a chain
// that reaches a letter not in `table`.
std::string MountServer(const Partition& p, const std::vector<Partition>& table);

}  // namespace tavrune::platform
