#include "platform/linux/disk_parse.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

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
  // Every mount, the kernel's own included: a mount of a pseudo file system
  // may still be the parent of a listed one, or cover one.
  struct Mount {
    Partition p;
    std::string parent;
    bool listed = false;  // not a pseudo file system
  };
  std::vector<Mount> all;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // 0 id, 1 parent, 2 major:minor, 3 root, 4 mount point, 5 options,
    // optional fields, "-", type, source, super options.
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    Mount m;
    m.p.id = std::string(f[0]);
    m.parent = std::string(f[1]);
    m.p.mountpoint = Unescape(f[4]);
    m.p.fstype = Unescape(f[dash + 1]);
    m.p.device = dash + 2 < f.size() ? Unescape(f[dash + 2]) : std::string();
    if (m.p.fstype.empty()) continue;
    m.p.slow = IsSlowFileSystem(m.p.fstype);
    m.listed = !IsPseudoFileSystem(m.p.fstype);
    all.push_back(std::move(m));
  }
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < all.size(); ++i) by_id[all[i].p.id] = i;
  // A mount point mounted again: its path reaches the top of the stack
  // there, the mount on which no other mount at that point was mounted. The
  // table's order is not the stack's: a mount moved onto a newer one's point,
  // or one that propagation tucks beneath, keeps its place in the list.
  std::vector<bool> stacked_on(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    auto parent = by_id.find(all[i].parent);
    if (parent != by_id.end() && parent->second != i &&
        all[parent->second].p.mountpoint == all[i].p.mountpoint) {
      stacked_on[parent->second] = true;
    }
  }
  std::unordered_map<std::string_view, size_t> top;  // mount point: the mount its path reaches
  for (size_t i = 0; i < all.size(); ++i) {
    auto [at, added] = top.try_emplace(all[i].p.mountpoint, i);
    // Where the tree does not tell (no mount there is on top of another),
    // the last one listed.
    if (!added && (!stacked_on[i] || stacked_on[at->second])) at->second = i;
  }

  // A mount is covered when a mount on one of its parent folders, below the
  // mount it was mounted on, hides it (mounted there later: a boot-order
  // slip, a bind mount over a parent folder): its path reaches the covering
  // file system instead. A mount on a covered or hidden one is covered too.
  // Mounts are decided in the order of their mount points' length: a
  // parent's is never longer than its child's, a covering mount's always
  // shorter.
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return all[a].p.mountpoint.size() < all[b].p.mountpoint.size();
  });
  std::vector<bool> decided(all.size(), false);
  std::vector<std::string> cover(all.size());
  for (size_t i : order) {
    decided[i] = true;
    auto parent = by_id.find(all[i].parent);
    if (parent == by_id.end() || parent->second == i || !decided[parent->second]) continue;
    const std::string& above = all[parent->second].p.mountpoint;
    if (!cover[parent->second].empty()) {
      cover[i] = cover[parent->second];
      continue;
    }
    const std::string& mp = all[i].p.mountpoint;
    // Its parent is hidden by a later mount at the parent's mount point (not
    // by this one, stacked on it there).
    if (mp != above && top[above] != parent->second) {
      cover[i] = above;
      continue;
    }
    // Only a mount point below the parent's is walked, up to the parent's.
    const bool below = mp.size() > above.size() && mp.compare(0, above.size(), above) == 0 &&
                       (above == "/" || mp[above.size()] == '/');
    for (std::string_view folder = mp; below;) {
      const size_t cut = folder.rfind('/');
      if (cut == std::string_view::npos) break;
      folder = folder.substr(0, cut == 0 ? 1 : cut);
      if (folder.size() <= above.size()) break;
      if (auto at = top.find(folder); at != top.end() && cover[at->second].empty()) {
        cover[i] = all[at->second].p.mountpoint;
        break;
      }
    }
  }

  // (The maps above view the mount points that are moved out below.)
  std::vector<bool> shown(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) shown[i] = all[i].listed && top[all[i].p.mountpoint] == i;
  std::vector<Partition> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!shown[i]) continue;
    all[i].p.covered_by = std::move(cover[i]);
    out.push_back(std::move(all[i].p));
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
