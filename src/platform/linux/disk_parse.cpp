#include "platform/linux/disk_parse.h"

#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "platform/linux/text_fields.h"

namespace tavrune::platform::proc {
namespace {

// The kernel writes blanks, tabs, newlines and backslashes in mountinfo
// paths as three octal digits after a backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal && v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<Partition> ParseMountInfo(std::string_view text) {
  std::vector<Partition> out;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // 0 id, 1 parent, 2 major:minor, 3 root, 4 mount point, 5 options,
    // optional fields, "-", type, source, super options.
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    Partition p;
    p.id = std::string(f[0]);
    p.mountpoint = Unescape(f[4]);
    p.fstype = Unescape(f[dash + 1]);
    p.device = dash + 2 < f.size() ? Unescape(f[dash + 2]) : std::string();
    if (p.fstype.empty() || IsPseudoFileSystem(p.fstype)) continue;
    p.slow = IsSlowFileSystem(p.fstype);
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it->mountpoint == p.mountpoint) {
        out.erase(it);
        break;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<DiskCounters> ParseDiskStats(std::string_view text,
                                         const std::set<std::string>& whole_disks) {
  std::vector<DiskCounters> out;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // 0 major, 1 minor, 2 name, 3 reads, 4 reads merged, 5 sectors read,
    // 6 ms reading, 7 writes, 8 writes merged, 9 sectors written,
    // 10 ms writing, 11 I/Os in progress, 12 ms doing I/O, ...
    if (f.size() < 14) continue;
    std::string name(f[2]);
    if (whole_disks.count(name) == 0) continue;
    uint64_t v[11] = {};
    bool ok = true;
    for (size_t k = 0; k < 11 && ok; ++k) {
      std::optional<uint64_t> n = ParseU64(f[3 + k]);
      ok = n.has_value();
      if (ok) v[k] = *n;
    }
    if (!ok) continue;
    DiskCounters c;
    c.name = std::move(name);
    c.reads = v[0];
    c.read_bytes = v[2] * 512;
    c.read_time_ms = v[3];
    c.writes = v[4];
    c.write_bytes = v[6] * 512;
    c.write_time_ms = v[7];
    c.in_progress = v[8];
    c.io_time_ms = v[9];
    out.push_back(std::move(c));
  }
  return out;
}

bool IsReportedBlockDevice(std::string_view name) {
  return !name.empty() && !StartsWith(name, "loop") && !StartsWith(name, "ram") &&
         !StartsWith(name, "zram");
}

}  // namespace tavrune::platform::proc
