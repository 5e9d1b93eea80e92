// The file-system collector against real FUSE shares (type
// "fuse.tavrunetest", the tests/support program fuse-share) whose server the
// test silences and ends, with a tmpfs mounted below one of them. Needs root
// and /dev/fuse; skipped without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "collectors/disks.h"
#include "collectors/engine.h"
#include "platform/disks.h"
#include "platform/env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavrune::collectors {
namespace {

using namespace std::chrono_literals;

std::string FuseShareProgram() {
  return platform::GetEnv("TAVRUNE_TEST_BINARY_DIR").value_or("") + "/tests/support/fuse-share";
}

void WriteMode(const std::string& file, const std::string& mode) {
  std::ofstream(file, std::ios::trunc) << mode << "\n";
}

bool Mounted(const std::string& mountpoint) {
  Result<std::vector<platform::Partition>> parts = platform::ListPartitions();
  if (!parts.ok()) return false;
  for (const platform::Partition& p : *parts) {
    if (p.mountpoint == mountpoint) return true;
  }
  return false;
}

// A running fuse-share and its mount; ended and unmounted when it goes.
class FuseShare {
 public:
  FuseShare(std::string mountpoint, std::string control, const std::string& source)
      : mountpoint_(std::move(mountpoint)), control_(std::move(control)) {
    std::filesystem::create_directories(mountpoint_);
    WriteMode(control_, "ok");
    const std::string program = FuseShareProgram();
    std::vector<char*> argv = {
        const_cast<char*>(program.c_str()), const_cast<char*>(mountpoint_.c_str()),
        const_cast<char*>(control_.c_str()), const_cast<char*>(source.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000 && !Mounted(mountpoint_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~FuseShare() {
    End();
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  FuseShare(const FuseShare&) = delete;
  FuseShare& operator=(const FuseShare&) = delete;

  bool Running() const { return pid_ > 0 && Mounted(mountpoint_); }
  void Mode(const std::string& mode) { WriteMode(control_, mode); }
  // The server's program ends at once: its requests fail from then on.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string mountpoint_;
  std::string control_;
  pid_t pid_ = -1;
};

struct Pass {
  ErrorMap errors;
  LogLines lines;
  std::vector<std::string> mounts;
};

TEST(FuseShareTest, ASilentServerCostsOnlyItsOwnMountsAndItsEndIsSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (int fd = ::open("/dev/fuse", O_RDWR); fd < 0) {
    GTEST_SKIP() << "no /dev/fuse";
  } else {
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(FuseShareProgram()))
      << FuseShareProgram() << " was not built: the FUSE library (libfuse3-dev) is missing; "
      << "scripts/install-deps.sh installs it";

  testing::TempDir dir;
  const std::string dead_at = dir.Join("dead");
  const std::string live_at = dir.Join("live");
  const std::string below = dead_at + "/sub/tmp";
  FuseShare dead(dead_at, dir.Join("dead.mode"), "ops@deadfiler:/data");
  FuseShare live(live_at, dir.Join("live.mode"), "livefiler:/export");
  ASSERT_TRUE(dead.Running());
  ASSERT_TRUE(live.Running());
  ASSERT_EQ(::mount("tavrune-test", below.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount_below{below};

  // The real partition list, cut to this test's mounts and the root.
  FileSystemSource src;
  src.partitions = [root = dir.path().string()]() -> Result<std::vector<platform::Partition>> {
    Result<std::vector<platform::Partition>> all = platform::ListPartitions();
    if (!all.ok()) return all.error();
    std::vector<platform::Partition> out;
    for (const platform::Partition& p : *all) {
      if (p.mountpoint == "/" || p.mountpoint.rfind(root + "/", 0) == 0) out.push_back(p);
    }
    return out;
  };
  auto fs = std::make_shared<HostFileSystemCollector>(src, 300ms);
  HostFileSystemCollector& c = *fs;
  CollectorSet set;
  set.filesystem = fs;
  Engine engine(set);
  // A pass as the agent makes it: its context ends at its limit.
  auto pass = [&] {
    config::Config cfg;
    cfg.collector_timeout_seconds = 3;
    cfg.collectors.filesystem.enabled = true;
    cfg.collectors.filesystem.interval_seconds = 0;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    ScopedCancel release(cancel);
    CollectionResult r = engine.Collect(ctx, cfg);
    Pass p;
    p.errors = r.errors;
    p.lines = r.log_lines;
    for (const model::Metric& m : r.metrics) p.mounts.push_back(m.data["mount"]);
    return p;
  };

  Pass all = pass();
  EXPECT_TRUE(all.errors.empty()) << all.errors["filesystem"];
  EXPECT_EQ(all.mounts, (std::vector<std::string>{"/", dead_at, live_at, below}));

  // The dead server stops answering: its share and the tmpfs reached
  // through it are named; the root and the other server's share are read.
  dead.Mode("hang");
  const std::string hung = HungMountsText({dead_at, below}, 300ms);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Pass p = pass();
    EXPECT_EQ(p.mounts, (std::vector<std::string>{"/", live_at}));
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
    EXPECT_EQ(p.lines, i == 0 ? LogLines{"filesystem: " + hung} : LogLines{});
  }

  // Its program ends: the stuck queries return failing, and the next pass
  // says once that both fail, never that they answer again.
  dead.End();
  for (int i = 0; i < 1000 && (c.QueryOutstanding(dead_at) || c.QueryOutstanding(below)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(c.QueryOutstanding(dead_at));
  ASSERT_FALSE(c.QueryOutstanding(below));
  Pass failed = pass();
  EXPECT_EQ(failed.mounts, (std::vector<std::string>{"/", live_at}));
  // (The kernel may take the tmpfs below out of the mount table once the
  // share's connection is gone: then it is no longer listed, and not said.)
  const size_t still_listed = Mounted(below) ? 2 : 1;
  ASSERT_EQ(failed.lines.size(), still_listed) << ::testing::PrintToString(failed.lines);
  EXPECT_EQ(failed.errors.size(), 1u);
  for (const std::string& line : failed.lines) {
    EXPECT_NE(line.find(" fails: "), std::string::npos) << line;
    EXPECT_NE(line.find("Transport endpoint is not connected"), std::string::npos) << line;
    EXPECT_EQ(line.find("again"), std::string::npos) << line;
  }
  EXPECT_EQ(failed.lines[0].rfind("filesystem: usage query of " + Quote(dead_at) + " fails: ", 0),
            0u)
      << failed.lines[0];
  Pass quiet = pass();
  EXPECT_TRUE(quiet.errors.empty()) << quiet.errors["filesystem"];
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(quiet.mounts, (std::vector<std::string>{"/", live_at}));
}

}  // namespace
}  // namespace tavrune::collectors
