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
  const size_t count = all.size();
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < count; ++i) by_id[all[i].p.id] = i;
  std::vector<size_t> parent(count, kNone);  // kNone: not in the table (a container's root)
  for (size_t i = 0; i < count; ++i) {
    if (auto at = by_id.find(all[i].parent); at != by_id.end() && at->second != i) {
      parent[i] = at->second;
    }
  }
  auto mountpoint = [&](size_t i) -> const std::string& { return all[i].p.mountpoint; };
  // Mounted on a mount at its own mount point: stacked on it there.
  auto stacked = [&](size_t i) {
    return parent[i] != kNone && mountpoint(parent[i]) == mountpoint(i);
  };
  std::vector<bool> stacked_on(count, false);
  for (size_t i = 0; i < count; ++i) {
    if (stacked(i)) stacked_on[parent[i]] = true;
  }

  // Decided from the root down, a mount point at a time, shorter ones first
  // (a parent's is never longer than its child's, a covering mount's always
  // shorter), each from what lies above it:
  // - A mount is covered when a mount on one of its parent folders, below
  //   the mount it was mounted on, hides it (mounted there later: a
  //   boot-order slip, a bind mount over a parent folder; or a tree moved
  //   over it), or when the mount it was mounted on is covered or hidden:
  //   its path reaches another file system. A mount stacked on another at
  //   its mount point shares the fate of the one at the bottom.
  // - Of the mounts at one mount point, the path reaches the top of a stack
  //   there (the mount on which no other mount at that point was mounted)
  //   that is not covered. The table's order is neither the stack's nor the
  //   tree's: a mount moved onto a newer one's point, a tree moved over older
  //   mounts, and one that propagation tucks beneath another or mounts
  //   beneath a cover, keep their places in the list. Where the tree does
  //   not tell, the last one listed.
  // cover[i]: a mount whose mount point is the one that covers mount i.
  std::vector<size_t> cover(count, kNone);
  std::unordered_map<std::string_view, size_t> top;  // mount point: the mount its path reaches
  std::vector<bool> decided(count, false);
  auto cover_from_above = [&](size_t i) {
    const size_t up = parent[i];
    if (up == kNone || !decided[up]) return kNone;
    if (cover[up] != kNone) return cover[up];
    const std::string& above = mountpoint(up);
    // Its parent is hidden by a mount stacked on it at its own point.
    if (top.at(above) != up) return up;
    // Only a mount point below the parent's is walked, up to the parent's.
    const std::string& mp = mountpoint(i);
    const bool below = mp.size() > above.size() && mp.compare(0, above.size(), above) == 0 &&
                       (above == "/" || mp[above.size()] == '/');
    for (std::string_view folder = mp; below;) {
      const size_t cut = folder.rfind('/');
      if (cut == std::string_view::npos) break;
      folder = folder.substr(0, cut == 0 ? 1 : cut);
      if (folder.size() <= above.size()) break;
      if (auto at = top.find(folder); at != top.end() && cover[at->second] == kNone) {
        return at->second;
      }
    }
    return kNone;
  };
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string& x = mountpoint(a);
    const std::string& y = mountpoint(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  std::vector<char> stack_done(count, 0);  // 1: being followed, 2: decided
  std::vector<size_t> chain;
  for (size_t first = 0; first < count;) {
    const std::string& here = mountpoint(order[first]);
    size_t end = first + 1;
    while (end < count && mountpoint(order[end]) == here) ++end;
    for (size_t k = first; k < end; ++k) {
      const size_t i = order[k];
      if (stacked(i)) continue;
      cover[i] = cover_from_above(i);
      stack_done[i] = 2;
    }
    for (size_t k = first; k < end; ++k) {
      // Down the stack to the mount at its bottom (or to one already
      // decided); a loop of parents, which no kernel writes, decides nothing.
      chain.clear();
      size_t j = order[k];
      while (stack_done[j] == 0 && stacked(j)) {
        stack_done[j] = 1;
        chain.push_back(j);
        j = parent[j];
      }
      const size_t by = stack_done[j] == 2 ? cover[j] : kNone;
      for (size_t c : chain) {
        cover[c] = by;
        stack_done[c] = 2;
      }
    }
    // Uncovered before covered, the top of a stack before a mount beneath
    // one, then the last listed (the group is in list order).
    size_t best = order[first];
    int best_rank = -1;
    for (size_t k = first; k < end; ++k) {
      const size_t i = order[k];
      const int rank = (cover[i] == kNone ? 2 : 0) + (stacked_on[i] ? 0 : 1);
      if (rank >= best_rank) {
        best = i;
        best_rank = rank;
      }
    }
    top[here] = best;
    for (size_t k = first; k < end; ++k) decided[order[k]] = true;
    first = end;
  }

  // Reported: the mount each mount point reaches, and the top of any other
  // stack there that a mount above covers (named, not read). A mount
  // stacked beneath another is dropped.
  std::vector<bool> shown(count, false);
  for (size_t i = 0; i < count; ++i) {
    shown[i] =
        all[i].listed && (top.at(mountpoint(i)) == i || (!stacked_on[i] && cover[i] != kNone));
  }
  std::vector<std::string> covered_by(count);
  for (size_t i = 0; i < count; ++i) {
    if (shown[i] && cover[i] != kNone) covered_by[i] = mountpoint(cover[i]);
  }
  // (The maps above view the mount points that are moved out below.)
  std::vector<Partition> out;
  for (size_t i = 0; i < count; ++i) {
    if (!shown[i]) continue;
    all[i].p.covered_by = std::move(covered_by[i]);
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
