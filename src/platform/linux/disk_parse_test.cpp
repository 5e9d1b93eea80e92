#include "platform/linux/disk_parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tavrune::platform::proc {
namespace {

TEST(ParseMountInfoTest, KeepsStorageSkipsPseudoAndUnescapes) {
  const char* text =
      "22 28 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "30 28 0:25 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n"
      "31 28 0:26 / /run rw,nosuid - tmpfs tmpfs rw,size=813020k\n"
      "40 28 8:2 / /mnt/my\\040disk rw - xfs /dev/sda2 rw\n"
      "41 28 0:50 / /srv/share rw master:3 master:4 - nfs4 server:/export rw\n"
      "42 28 0:51 / /home/u/fuse rw - fuse.sshfs u@host:/ rw\n"
      "garbage line\n"
      "43 28 0:52 / /x rw no-dash-here fields\n";
  std::vector<Partition> got = ParseMountInfo(text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].mountpoint, "/");
  EXPECT_EQ(got[0].device, "/dev/sda1");
  EXPECT_EQ(got[0].fstype, "ext4");
  EXPECT_FALSE(got[0].slow);
  EXPECT_EQ(got[0].id, "28");
  EXPECT_EQ(got[1].mountpoint, "/run");
  EXPECT_EQ(got[2].mountpoint, "/mnt/my disk");
  EXPECT_EQ(got[3].device, "server:/export");
  EXPECT_EQ(got[3].fstype, "nfs4");
  EXPECT_TRUE(got[3].slow);
  EXPECT_EQ(got[3].id, "41");
  EXPECT_TRUE(got[4].slow);
}

TEST(ParseMountInfoTest, AMountPointMountedAgainHidesTheEarlierMount) {
  const char* text =
      "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "50 28 8:3 / /data rw - ext4 /dev/sdb1 rw\n"
      "51 28 8:4 / /var rw - ext4 /dev/sdc1 rw\n"
      "52 50 8:5 / /data rw - xfs /dev/sdd1 rw\n";
  std::vector<Partition> got = ParseMountInfo(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].mountpoint, "/data");
  EXPECT_EQ(got[2].device, "/dev/sdd1");
  EXPECT_EQ(got[2].id, "52");  // the mount on top, not the one it hides
}

// A mount covered by a later mount on one of its parent folders (below the
// mount it was mounted on) is marked with the covering mount point, and so
// is a mount on a covered one; mounts below their parent are not.
TEST(ParseMountInfoTest, AMountCoveredByALaterMountAboveItIsMarked) {
  const char* text =
      "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      // /var/log first, then /var over it: /var/log is hidden.
      "40 28 8:17 / /var/log rw - ext4 /dev/sdb1 rw\n"
      "41 40 0:60 / /var/log/x rw - tmpfs tmpfs rw\n"
      "42 28 8:33 / /var rw - ext4 /dev/sdc1 rw\n"
      // /srv, then /srv/data on it: the usual order, nothing hidden.
      "50 28 8:49 / /srv rw - xfs /dev/sdd1 rw\n"
      "51 50 8:50 / /srv/data rw - xfs /dev/sdd2 rw\n"
      // A folder whose name only begins like the covering one's.
      "60 28 8:65 / /variant/a rw - ext4 /dev/sde1 rw\n"
      // A pseudo file system covers as any mount does.
      "70 28 8:81 / /opt/app/cache rw - ext4 /dev/sdf1 rw\n"
      "71 28 0:70 / /opt rw - autofs systemd-1 rw\n"
      // A parent that is not in the table (a container's root).
      "80 7 8:97 / /mnt/c rw - ext4 /dev/sdg1 rw\n"
      // Stacked at one mount point: the one on top is seen, and a mount
      // made on the one below before is hidden with it.
      "90 28 0:80 / /dev/shm rw - tmpfs tmpfs rw\n"
      "91 90 0:81 / /dev/shm/old rw - tmpfs tmpfs rw\n"
      "92 90 0:82 / /dev/shm rw - tmpfs tmpfs rw\n"
      "93 92 0:83 / /dev/shm rw - tmpfs tmpfs rw\n";
  std::vector<Partition> got = ParseMountInfo(text);
  std::map<std::string, std::string> covered;
  for (const Partition& p : got) covered[p.mountpoint] = p.covered_by;
  EXPECT_EQ(covered, (std::map<std::string, std::string>{{"/", ""},
                                                         {"/var/log", "/var"},
                                                         {"/var/log/x", "/var"},
                                                         {"/var", ""},
                                                         {"/srv", ""},
                                                         {"/srv/data", ""},
                                                         {"/variant/a", ""},
                                                         {"/opt/app/cache", "/opt"},
                                                         {"/mnt/c", ""},
                                                         {"/dev/shm", ""},
                                                         {"/dev/shm/old", "/dev/shm"}}));
  EXPECT_EQ(got[got.size() - 2].id, "91");
  EXPECT_EQ(got.back().id, "93");
}

// The table lists mounts in the order they were made, not as they are
// stacked: an older mount moved onto a newer one's point, and one that
// propagation tucked beneath another, are told from the tree, and a mount
// made later on the visible one is not taken for covered.
TEST(ParseMountInfoTest, TheMountOnTopIsToldByTheTreeNotByTheListsOrder) {
  const char* text =
      "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      // A 1-MiB disk mounted at /mnt/a, a tmpfs at /mnt/b, then the disk
      // moved onto /mnt/b: it is on top, listed first.
      "40 41 7:0 / /mnt/b rw - ext4 /dev/loop0 rw\n"
      "41 28 0:50 / /mnt/b rw - tmpfs tmpfs rw\n"
      "42 40 7:1 / /mnt/b/sub rw - ext4 /dev/loop1 rw\n"
      // A mount that propagation tucked beneath the one at /srv.
      "50 51 8:2 / /srv rw - xfs /dev/sdb1 rw\n"
      "51 28 8:3 / /srv rw - xfs /dev/sdc1 rw\n";
  std::vector<Partition> got = ParseMountInfo(text);
  std::vector<std::string> seen;
  for (const Partition& p : got) {
    seen.push_back(p.mountpoint + " " + p.id + " " + p.device + " [" + p.covered_by + "]");
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/ 28 /dev/sda1 []", "/mnt/b 40 /dev/loop0 []",
                                      "/mnt/b/sub 42 /dev/loop1 []", "/srv 50 /dev/sdb1 []"}));
}

// Two mounts at one mount point, neither on the other: the path reaches the
// one whose own way up is not covered, wherever the table lists it, and the
// other is named covered. The tables are the kernel's, taken in a mount
// namespace of their own after the steps each case names.
TEST(ParseMountInfoTest, AMountUnderACoveredParentIsNotTheOneAPathReaches) {
  const std::string root =
      "47 46 254:0 / / rw,relatime - ext4 /dev/vda "
      "rw,discard,no_prefetch_block_bitmaps,resv_strict,resuid=65534,resgid=65534\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {// A tree B at /mnt/z with C at /mnt/z/a, then A at /srv/x/a, then
       // `mount --move /mnt/z /srv/x`: B covers A, /srv/x/a reaches C, and A
       // is listed after C.
       "moved",
       root + "67 47 0:41 / /srv rw,relatime - tmpfs srv rw\n"
              "68 47 0:42 / /mnt rw,relatime - tmpfs mnt rw\n"
              "69 67 0:43 / /srv/x rw,relatime - tmpfs diskB rw\n"
              "70 69 0:44 / /srv/x/a rw,relatime - tmpfs diskC rw\n"
              "71 67 0:45 / /srv/x/a rw,relatime - tmpfs diskA rw\n",
       {"/ 47 /dev/vda []", "/srv 67 srv []", "/mnt 68 mnt []", "/srv/x 69 diskB []",
        "/srv/x/a 70 diskC []", "/srv/x/a 71 diskA [/srv/x]"}},
      {// The same mounts made in that order: A, then B over /srv/x, then C.
       "in order",
       root + "67 47 0:41 / /srv rw,relatime - tmpfs srv rw\n"
              "68 67 0:42 / /srv/x/a rw,relatime - tmpfs diskA rw\n"
              "69 67 0:43 / /srv/x rw,relatime - tmpfs diskB rw\n"
              "70 69 0:44 / /srv/x/a rw,relatime - tmpfs diskC rw\n",
       {"/ 47 /dev/vda []", "/srv 67 srv []", "/srv/x/a 68 diskA [/srv/x]", "/srv/x 69 diskB []",
        "/srv/x/a 70 diskC []"}},
      {// S at /srv/top/s made shared and bound at /srv/peer; a cover mounted
       // at /srv/top and a 3-MiB disk on it at /srv/top/s/d; then E mounted
       // at /srv/peer/d, which propagation also mounts on S, beneath the
       // cover, at the disk's point, listed last.
       "propagated",
       root + "67 47 0:41 / /srv rw,relatime - tmpfs srv rw\n"
              "68 67 0:42 / /srv/top/s rw,relatime shared:1 - tmpfs diskS rw\n"
              "69 67 0:42 / /srv/peer rw,relatime shared:1 - tmpfs diskS rw\n"
              "70 67 0:43 / /srv/top rw,relatime - tmpfs cover rw\n"
              "71 70 0:44 / /srv/top/s/d rw,relatime - tmpfs disk3m rw,size=3072k\n"
              "72 69 0:45 / /srv/peer/d rw,relatime shared:2 - tmpfs diskE rw\n"
              "73 68 0:45 / /srv/top/s/d rw,relatime shared:2 - tmpfs diskE rw\n",
       {"/ 47 /dev/vda []", "/srv 67 srv []", "/srv/top/s 68 diskS [/srv/top]",
        "/srv/peer 69 diskS []", "/srv/top 70 cover []", "/srv/top/s/d 71 disk3m []",
        "/srv/peer/d 72 diskE []", "/srv/top/s/d 73 diskE [/srv/top]"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    for (const Partition& p : ParseMountInfo(c.text)) {
      seen.push_back(p.mountpoint + " " + p.id + " " + p.device + " [" + p.covered_by + "]");
    }
    EXPECT_EQ(seen, c.want) << c.what;
  }
}

// The mount id that a path reaches, as the kernel tells it for a handle to
// the path; empty when the path cannot be opened.
std::string ReachedMountId(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return "";
  std::string info = testing::ReadFile("/proc/thread-self/fdinfo/" + std::to_string(fd));
  ::close(fd);
  const size_t at = info.find("mnt_id:");
  if (at == std::string::npos) return "";
  const size_t begin = info.find_first_not_of(" \t", at + 7);
  if (begin == std::string::npos) return "";
  return info.substr(begin, info.find('\n', begin) - begin);
}

// Mounts made, moved, bound, stacked, propagated and detached at random in a
// mount namespace of the test's own: after each step, every mount point
// below the test's folder is reported for the mount that its path reaches,
// and no mount named covered is that one.
TEST(ParseMountInfoTest, WhatEveryPathReachesIsToldAfterMovesBindsAndPropagation) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  testing::TempDir dir;
  const std::string play = dir.Join("play");
  std::filesystem::create_directory(play);
  std::string skipped;
  std::vector<std::string> faults;
  size_t checked = 0;
  for (unsigned seed = 1; seed <= 16 && skipped.empty(); ++seed) {
    // On a thread of its own, which alone enters the namespace and leaves
    // it, with every mount made in it, when it ends.
    std::thread run([&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipped = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
        return;
      }
      if (::mount("play", play.c_str(), "tmpfs", 0, "size=1m") != 0) {
        skipped =
            std::string("no tmpfs in a mount namespace of the test's own: ") + std::strerror(errno);
        return;
      }
      const size_t faults_before = faults.size();
      std::mt19937 rng(seed);
      auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
      auto folders = [&] {
        std::vector<std::string> out{play};
        for (size_t k = 0; k < out.size() && out.size() < 200; ++k) {
          if (std::count(out[k].begin(), out[k].end(), '/') > 8) continue;
          std::error_code ec;
          for (std::filesystem::directory_iterator it(out[k], ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->is_directory(ec)) out.push_back(it->path().string());
          }
        }
        return out;
      };
      auto make_folders = [](const std::string& at) {
        for (const char* sub : {"a", "b", "a/b", "c"}) {
          std::error_code ec;
          std::filesystem::create_directories(at + "/" + sub, ec);
        }
      };
      make_folders(play);
      int made = 0;
      for (int step = 0; step < 100; ++step) {
        // The mounts by id, and the mount points below the test's folder.
        std::string table = testing::ReadFile("/proc/thread-self/mountinfo");
        std::map<std::string, std::string> point_of;
        std::vector<std::string> points;
        for (size_t begin = 0; begin < table.size();) {
          size_t end = table.find('\n', begin);
          if (end == std::string::npos) end = table.size();
          std::vector<std::string_view> f;
          std::string_view line(table.data() + begin, end - begin);
          for (size_t k = 0; k < 5 && !line.empty(); ++k) {
            const size_t cut = std::min(line.find(' '), line.size());
            f.push_back(line.substr(0, cut));
            line.remove_prefix(std::min(cut + 1, line.size()));
          }
          if (f.size() == 5) {
            point_of[std::string(f[0])] = std::string(f[4]);
            if (f[4].rfind(play + "/", 0) == 0) points.emplace_back(f[4]);
          }
          begin = end + 1;
        }
        if (step > 0) {
          std::map<std::string, std::vector<Partition>> shown;
          for (Partition& p : ParseMountInfo(table)) shown[p.mountpoint].push_back(std::move(p));
          for (const std::string& at : std::set<std::string>(points.begin(), points.end())) {
            const std::string reached = ReachedMountId(at);
            const bool mounted_here = point_of.count(reached) && point_of[reached] == at;
            std::string seen;
            size_t visible = 0;
            bool fault = false;
            for (const Partition& p : shown[at]) {
              seen +=
                  " " + p.id + (p.covered_by.empty() ? "" : " (covered by " + p.covered_by + ")");
              if (p.covered_by.empty()) {
                ++visible;
                fault |= p.id != reached;
              } else {
                fault |= p.id == reached;
              }
            }
            fault |= visible != (mounted_here ? 1u : 0u);
            ++checked;
            if (fault) {
              faults.push_back("seed " + std::to_string(seed) + " step " + std::to_string(step) +
                               ": " + at + " reaches mount " + reached + ", reported:" + seen);
            }
          }
          if (faults.size() > faults_before || table.size() > 60000) return;
        }
        const std::vector<std::string> here = folders();
        const std::string to = pick(here);
        switch (rng() % 13) {
          case 0:
          case 1:
          case 2:
          case 3: {
            const std::string at = points.empty() || rng() % 4 ? to : pick(points);
            const std::string name = "fs" + std::to_string(++made);
            if (::mount(name.c_str(), at.c_str(), "tmpfs", 0, "size=64k") == 0) make_folders(at);
            break;
          }
          case 4:
            ::mount(pick(here).c_str(), to.c_str(), nullptr, MS_BIND, nullptr);
            break;
          case 5:
            ::mount(pick(here).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
            break;
          case 6:
          case 7:
            if (!points.empty()) {
              ::mount(pick(points).c_str(), to.c_str(), nullptr, MS_MOVE, nullptr);
            }
            break;
          case 8:
          case 9:
            if (!points.empty()) {
              const unsigned long kinds[] = {MS_SHARED, MS_SHARED, MS_PRIVATE, MS_SLAVE};
              ::mount(nullptr, pick(points).c_str(), nullptr, kinds[rng() % 4], nullptr);
            }
            break;
          case 10:
            if (!points.empty()) ::umount2(pick(points).c_str(), MNT_DETACH);
            break;
          default: {
            std::error_code ec;
            std::filesystem::create_directory(to + "/" + "abcd"[rng() % 4], ec);
          }
        }
      }
    });
    run.join();
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_GT(checked, 1000u);
  EXPECT_TRUE(faults.empty()) << faults.size() << " mount points reported wrongly, the first at "
                              << faults.front();
}

// Thousands of mounts, deep and stacked: decided in one pass without a
// walk per pair.
TEST(ParseMountInfoTest, ThousandsOfNestedMountsAreDecided) {
  std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  std::string path;
  for (int i = 2; i <= 3000; ++i) {
    path += "/d" + std::to_string(i);
    text += std::to_string(i) + " " + std::to_string(i - 1) + " 0:1 / " + path +
            " rw - tmpfs tmpfs rw\n";
    if (path.size() > 2000) path.clear();
  }
  // Over the first folder: every mount on the chain below it is covered.
  text += "5000 1 8:2 / /d2 rw - ext4 /dev/sdb1 rw\n";
  std::vector<Partition> got = ParseMountInfo(text);
  size_t covered = 0;
  for (const Partition& p : got) covered += p.covered_by.empty() ? 0 : 1;
  EXPECT_GT(covered, 100u);
  EXPECT_EQ(got.back().mountpoint, "/d2");
  EXPECT_TRUE(got.back().covered_by.empty());

  // A stack of thousands at one point, each mount listed before the one it
  // was mounted on (as propagation tucking beneath lists them): the first
  // listed is on top, and a mount on the bottom one is hidden.
  text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  for (int i = 10000; i < 13000; ++i) {
    text += std::to_string(i) + " " + std::to_string(i == 12999 ? 1 : i + 1) +
            " 0:1 / /s rw - tmpfs tmpfs rw\n";
  }
  text += "20000 12999 0:2 / /s/x rw - tmpfs tmpfs rw\n";
  text += "20001 10000 0:3 / /s/y rw - tmpfs tmpfs rw\n";
  std::vector<std::string> seen;
  for (const Partition& p : ParseMountInfo(text)) {
    seen.push_back(p.mountpoint + " " + p.id + " [" + p.covered_by + "]");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/ 1 []", "/s 10000 []", "/s/x 20000 [/s]",
                                            "/s/y 20001 []"}));
}

TEST(ParseDiskStatsTest, WholeDisksOnlyWithSectorBytes) {
  const char* text =
      "   8       0 sda 100 5 2000 300 50 6 1000 400 2 600 700 0 0 0 0\n"
      "   8       1 sda1 90 5 1800 280 40 6 800 380 0 550 660\n"
      "   7       0 loop0 1 0 8 0 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 7 0 56 1 3 0 24 2 0 3 3\n"
      "   8      16 sdb x 0 0 0 0 0 0 0 0 0 0\n";
  std::vector<DiskCounters> got = ParseDiskStats(text, {"sda", "nvme0n1", "sdb"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "sda");
  EXPECT_EQ(got[0].reads, 100u);
  EXPECT_EQ(got[0].read_bytes, 2000u * 512);
  EXPECT_EQ(got[0].read_time_ms, 300u);
  EXPECT_EQ(got[0].writes, 50u);
  EXPECT_EQ(got[0].write_bytes, 1000u * 512);
  EXPECT_EQ(got[0].write_time_ms, 400u);
  EXPECT_EQ(got[0].in_progress, 2u);
  EXPECT_EQ(got[0].io_time_ms, 600u);
  EXPECT_EQ(got[1].name, "nvme0n1");
}

TEST(IsReportedBlockDeviceTest, LoopAndRamDisksAreLeftOut) {
  EXPECT_TRUE(IsReportedBlockDevice("sda"));
  EXPECT_TRUE(IsReportedBlockDevice("dm-0"));
  EXPECT_FALSE(IsReportedBlockDevice("loop3"));
  EXPECT_FALSE(IsReportedBlockDevice("ram0"));
  EXPECT_FALSE(IsReportedBlockDevice("zram0"));
}

}  // namespace
}  // namespace tavrune::platform::proc
