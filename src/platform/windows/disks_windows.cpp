#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include "platform/disks.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {
namespace {

// Drives of the whole system are numbered from 0; numbers may have gaps
// after a disk was removed.
constexpr int kMaxPhysicalDrives = 64;

// Keeps the system from showing "insert a disk" boxes for an empty drive
// while the thread asks about drives; restores the previous mode.
class NoErrorBoxes {
 public:
  NoErrorBoxes() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~NoErrorBoxes() { SetThreadErrorMode(old_, nullptr); }
  NoErrorBoxes(const NoErrorBoxes&) = delete;
  NoErrorBoxes& operator=(const NoErrorBoxes&) = delete;

 private:
  DWORD old_ = 0;
};

std::string FileSystemName(const std::wstring& root) {
  wchar_t name[MAX_PATH + 1] = {};
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, &max_component, &flags, name,
                             MAX_PATH + 1)) {
    return "";
  }
  return Narrow(name);
}

// The device that a drive ("C:") names: a volume, or for a network drive the
// redirector's connection with its server and share. The object manager
// answers from its own table, without asking any server. Empty when it
// cannot be read.
std::string DriveDevice(const std::string& drive) {
  std::wstring name = Wide(drive);
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    DWORD got = QueryDosDeviceW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (got != 0) return Narrow(buf.data());  // the first name of the list is the one in use
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return "";
    buf.resize(buf.size() * 4);
  }
}

uint64_t U64(const LARGE_INTEGER& v) {
  return v.QuadPart > 0 ? static_cast<uint64_t>(v.QuadPart) : 0;
}

}  // namespace

Result<std::vector<Partition>> ListPartitions() {
  NoErrorBoxes guard;
  DWORD need = GetLogicalDriveStringsW(0, nullptr);
  if (need == 0) return WinError("list drives", GetLastError());
  std::vector<wchar_t> buf(need + 1, L'\0');
  DWORD got = GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  if (got == 0) return WinError("list drives", GetLastError());
  if (got > buf.size()) return Error::New("list drives: the drive list kept changing");

  std::vector<Partition> out;
  for (const wchar_t* p = buf.data(); *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring root = p;  // "C:\"
    UINT type = GetDriveTypeW(root.c_str());
    if (type == DRIVE_NO_ROOT_DIR) continue;
    Partition part;
    part.mountpoint = Narrow(root);
    part.device = part.mountpoint;
    if (!part.device.empty() && part.device.back() == '\\') part.device.pop_back();
    part.id = DriveDevice(part.device);
    if (type == DRIVE_REMOTE) {
      // Asking a network drive anything may wait on its server.
      part.slow = true;
    } else {
      part.fstype = FileSystemName(root);
    }
    out.push_back(std::move(part));
  }
  return out;
}

Result<DiskUsage> ReadDiskUsage(const std::string& mountpoint) {
  NoErrorBoxes guard;
  std::wstring root = Wide(mountpoint);
  ULARGE_INTEGER avail{}, total{}, total_free{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &avail, &total, &total_free)) {
    return WinPathError("usage of", mountpoint, GetLastError());
  }
  DiskUsage u;
  u.total = total.QuadPart;
  u.free = avail.QuadPart;
  u.used = total.QuadPart >= total_free.QuadPart ? total.QuadPart - total_free.QuadPart : 0;
  uint64_t base = u.used + u.free;
  u.used_percent = base > 0 ? static_cast<double>(u.used) / static_cast<double>(base) * 100 : 0;
  if (GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) u.fstype = FileSystemName(root);
  return u;
}

Result<std::vector<DiskCounters>> ReadDiskCounters() {
  std::vector<DiskCounters> out;
  Error first_error;
  for (int n = 0; n < kMaxPhysicalDrives; ++n) {
    std::string name = "PhysicalDrive" + std::to_string(n);
    std::wstring path = L"\\\\.\\" + Wide(name);
    // No access rights are needed for the performance query.
    OwnedHandle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) {
      DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && first_error.ok()) {
        first_error = WinError("open " + name, e);
      }
      continue;
    }
    DISK_PERFORMANCE perf{};
    DWORD returned = 0;
    if (!DeviceIoControl(h.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &returned,
                         nullptr)) {
      if (first_error.ok()) first_error = WinError("read the counters of " + name, GetLastError());
      continue;
    }
    DiskCounters c;
    c.name = std::move(name);
    c.reads = perf.ReadCount;
    c.writes = perf.WriteCount;
    c.read_bytes = U64(perf.BytesRead);
    c.write_bytes = U64(perf.BytesWritten);
    // Times are in 100-nanosecond units. The query time advances with the
    // clock and the idle time only while no I/O is in flight, so their
    // difference grows by the busy time.
    c.read_time_ms = U64(perf.ReadTime) / 10000;
    c.write_time_ms = U64(perf.WriteTime) / 10000;
    uint64_t query = U64(perf.QueryTime), idle = U64(perf.IdleTime);
    c.io_time_ms = query >= idle ? (query - idle) / 10000 : 0;
    c.in_progress = perf.QueueDepth;
    out.push_back(std::move(c));
  }
  if (out.empty() && !first_error.ok()) return Wrap("read disk counters", first_error);
  return out;
}

}  // namespace tavrune::platform
