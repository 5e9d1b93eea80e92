#include "collectors/disks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace tavrune::collectors {
namespace {

using platform::DiskCounters;
using platform::DiskUsage;
using platform::Partition;
using namespace std::chrono_literals;

struct Emitted {
  std::vector<std::pair<std::string, nlohmann::json>> metrics;
  MetricSink Sink() {
    return [this](std::string_view kind, nlohmann::json data) {
      metrics.emplace_back(std::string(kind), std::move(data));
    };
  }
};

TEST(IgnoredTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {"trimmed and lower-cased pattern", {"  /MNT/Backup "}, {"/mnt/backup", "/dev/sdb1"}, true},
      {"value case is ignored", {"tmpfs"}, {"/run", "TMPFS"}, true},
      {"containment: a single letter", {"c"}, {"C:\\", "C:"}, true},
      {"containment: device only", {"sdb"}, {"/data", "/dev/sdb1"}, true},
      {"blank pattern matches nothing", {"   ", ""}, {"/", "/dev/sda1"}, false},
      {"no pattern", {}, {"/"}, false},
      {"values are not trimmed", {"x"}, {" y "}, false},
      {"second pattern matches", {"nope", "SDA"}, {"/", "/dev/sda1"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Ignored(c.patterns, c.values), c.want) << c.name;
}

Partition Part(std::string device, std::string mount, std::string fstype, bool slow = false) {
  Partition p;
  p.device = std::move(device);
  p.mountpoint = std::move(mount);
  p.fstype = std::move(fstype);
  p.slow = slow;
  return p;
}

DiskUsage Usage(uint64_t total, uint64_t used, std::string fstype = "") {
  DiskUsage u;
  u.total = total;
  u.used = used;
  u.free = total - used;
  u.used_percent = total ? static_cast<double>(used) / static_cast<double>(total) * 100 : 0;
  u.fstype = std::move(fstype);
  return u;
}

TEST(FileSystemCollectorTest, MetricsAndSectionLeaveOutIgnoredAndFailedMounts) {
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("/dev/sda1", "/", "ext4"),
        Part("/dev/sdb1", "/mnt/Backup", "xfs"),
        Part("/dev/sdc1", "/broken", "ext4"),
        Part("Z:", "Z:\\", "", true),
    });
  };
  src.usage = [](const std::string& m) -> Result<DiskUsage> {
    if (m == "/") return Usage(1000, 250);
    if (m == "Z:\\") return Usage(400, 100, "NTFS");
    if (m == "/broken") return Error::New("permission denied");
    return Usage(1, 1);
  };
  HostFileSystemCollector c(src);
  Emitted out;
  ErrorMap errors;
  InventoryMap inv;
  LogLines lines;
  c.Collect(Context::Background(), out.Sink(), errors, inv, {{" BACKUP "}}, lines);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(out.metrics.size(), 2u);
  EXPECT_EQ(out.metrics[0].first, "filesystem");
  const nlohmann::json& root = out.metrics[0].second;
  EXPECT_EQ(root["mount"], "/");
  EXPECT_EQ(root["fs_type"], "ext4");
  EXPECT_EQ(root["total_bytes"].get<uint64_t>(), 1000u);
  EXPECT_EQ(root["used_bytes"].get<uint64_t>(), 250u);
  EXPECT_EQ(root["free_bytes"].get<uint64_t>(), 750u);
  EXPECT_TRUE(root["used_pct"].is_number_float());
  EXPECT_DOUBLE_EQ(root["used_pct"].get<double>(), 25);
  EXPECT_FALSE(root.contains("device"));
  // A network drive's type comes from its usage query.
  EXPECT_EQ(out.metrics[1].second["fs_type"], "NTFS");

  ASSERT_TRUE(inv.count("filesystems"));
  const nlohmann::json& section = inv["filesystems"];
  ASSERT_EQ(section.size(), 2u);
  nlohmann::json want = root;
  want["device"] = "/dev/sda1";
  EXPECT_EQ(section[0], want);
  EXPECT_EQ(section[1]["device"], "Z:");
}

TEST(FileSystemCollectorTest, FailuresAndEmptyResults) {
  ErrorMap errors;
  InventoryMap inv;
  Emitted out;
  LogLines lines;
  {
    FileSystemSource src;
    src.partitions = [] { return Result<std::vector<Partition>>(Error::New("no mountinfo")); };
    HostFileSystemCollector(src).Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
    EXPECT_EQ(errors["filesystem"], "no mountinfo");
  }
  errors.clear();
  {
    // Nothing usable: no section at all, not an empty list.
    FileSystemSource src;
    src.partitions = [] {
      return Result<std::vector<Partition>>(std::vector<Partition>{Part("a", "/a", "ext4")});
    };
    src.usage = [](const std::string&) -> Result<DiskUsage> { return Error::New("gone"); };
    HostFileSystemCollector(src).Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
    EXPECT_TRUE(errors.empty());
  }
  EXPECT_TRUE(out.metrics.empty());
  EXPECT_FALSE(inv.count("filesystems"));
  EXPECT_TRUE(lines.empty());
}

TEST(FileSystemCollectorTest, AnEndedContextStopsBeforeTheNextMount) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(
        std::vector<Partition>{Part("a", "/a", "ext4"), Part("b", "/b", "ext4")});
  };
  int calls = 0;
  src.usage = [&calls, cancel = cancel](const std::string&) -> Result<DiskUsage> {
    ++calls;
    cancel();
    return Usage(10, 5);
  };
  HostFileSystemCollector c(src);
  Emitted out;
  ErrorMap errors;
  InventoryMap inv;
  LogLines lines;
  c.Collect(ctx, out.Sink(), errors, inv, {}, lines);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.metrics.size(), 1u);
  EXPECT_EQ(errors["filesystem"], "context canceled");
  EXPECT_FALSE(inv.count("filesystems"));
}

// A network mount whose server never answers: the usage query blocks until
// the test lets it go.
struct HangingShare {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// A pass whose context ends while it reads a local file system, before it
// came to a share listed later: the share named hung is neither forgotten
// nor named again as newly hung at the next pass.
TEST(FileSystemCollectorTest, AnEndedContextKeepsWhatIsKnownOfTheSharesNotReached) {
  auto share = std::make_shared<HangingShare>();
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(
        std::vector<Partition>{Part("/dev/sda1", "/", "ext4"), Part("/dev/sdb1", "/b", "ext4"),
                               Part("server:/x", "/share", "nfs4", true)});
  };
  std::function<void()> on_root;
  src.usage = [share, &on_root](const std::string& m) -> Result<DiskUsage> {
    if (m == "/" && on_root) on_root();
    if (m == "/share") {
      ++share->calls;
      std::unique_lock<std::mutex> lock(share->mu);
      share->cv.wait(lock, [&] { return share->released; });
    }
    return Usage(100, 10);
  };
  HostFileSystemCollector c(src, 50ms);
  auto collect = [&](const Context& ctx) {
    Emitted out;
    ErrorMap errors;
    InventoryMap inv;
    LogLines lines;
    c.Collect(ctx, out.Sink(), errors, inv, {}, lines);
    return std::make_pair(errors, lines);
  };
  const std::string hung = HungMountsText({"/share"}, 50ms);
  EXPECT_EQ(collect(Context::Background()).second, LogLines{"filesystem: " + hung});
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    on_root = cancel;
    auto [errors, lines] = collect(ctx);
    on_root = nullptr;
    EXPECT_EQ(errors["filesystem"], "context canceled");
    EXPECT_TRUE(lines.empty());
  }
  auto [errors, lines] = collect(Context::Background());
  EXPECT_EQ(errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_TRUE(lines.empty()) << lines[0];
  share->Release();
  for (int i = 0; i < 6000 && c.QueryOutstanding("/share"); ++i) std::this_thread::sleep_for(5ms);
}

TEST(FileSystemCollectorTest, AHangingShareIsAbandonedAndNotAskedAgainWhileItHangs) {
  auto share = std::make_shared<HangingShare>();
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("server:/x", "/share", "nfs4", true), Part("/dev/sda1", "/", "ext4")});
  };
  src.usage = [share](const std::string& m) -> Result<DiskUsage> {
    if (m == "/share") {
      ++share->calls;
      std::unique_lock<std::mutex> lock(share->mu);
      share->cv.wait(lock, [&] { return share->released; });
    }
    return Usage(100, 10);
  };
  auto c = std::make_shared<HostFileSystemCollector>(src, 50ms);

  for (int pass = 0; pass < 3; ++pass) {
    Emitted out;
    ErrorMap errors;
    InventoryMap inv;
    LogLines lines;
    auto start = std::chrono::steady_clock::now();
    c->Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
    // Generous: the limit is 50 ms; a pass that waited for the share would
    // never end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Named on every pass while it hangs (see the test below).
    EXPECT_EQ(errors, (ErrorMap{{"filesystem", HungMountsText({"/share"}, 50ms)}}));
    ASSERT_EQ(out.metrics.size(), 1u) << "pass " << pass;
    EXPECT_EQ(out.metrics[0].second["mount"], "/");
    EXPECT_TRUE(c->QueryOutstanding("/share"));
  }
  // The one worker may not have been scheduled yet on a loaded machine: it
  // is counted once it runs, and never a second time.
  for (int i = 0; i < 6000 && share->calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(share->calls.load(), 1);

  // The server answers at last: the worker ends, and the next pass asks
  // again and gets an answer within its limit.
  share->Release();
  for (int i = 0; i < 6000 && c->QueryOutstanding("/share"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(c->QueryOutstanding("/share"));
  HostFileSystemCollector again(src, 10s);
  Emitted out;
  ErrorMap errors;
  InventoryMap inv;
  LogLines lines;
  again.Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
  EXPECT_EQ(share->calls.load(), 2);
  EXPECT_EQ(out.metrics.size(), 2u);
  EXPECT_TRUE(errors.empty());
}

// What one pass of the file-system collector gave.
struct FsPass {
  ErrorMap errors;
  LogLines lines;
  std::vector<std::string> metric_mounts;
  std::vector<std::string> section_mounts;
};

FsPass RunFs(HostFileSystemCollector& c, const Context& ctx = Context::Background()) {
  FsPass p;
  Emitted out;
  InventoryMap inv;
  c.Collect(ctx, out.Sink(), p.errors, inv, {}, p.lines);
  for (const auto& [kind, data] : out.metrics) p.metric_mounts.push_back(data["mount"]);
  if (inv.count("filesystems")) {
    for (const auto& entry : inv["filesystems"]) p.section_mounts.push_back(entry["mount"]);
  }
  return p;
}

// The usage queries of slow mounts, pass after pass, run side by side on a
// few workers that live across them: no thread start per query or pass.
TEST(FileSystemCollectorTest, SlowMountQueriesRunOnAFewWorkersThatLiveAcrossPasses) {
  auto seen = std::make_shared<std::pair<std::mutex, std::map<std::thread::id, int>>>();
  FileSystemSource src;
  src.partitions = [] {
    std::vector<Partition> parts;
    for (int i = 0; i < 10; ++i) {
      parts.push_back(
          Part("server" + std::to_string(i) + ":/e", "/m" + std::to_string(i), "nfs4", true));
    }
    return Result<std::vector<Partition>>(parts);
  };
  src.usage = [seen](const std::string&) -> Result<DiskUsage> {
    std::lock_guard<std::mutex> lock(seen->first);
    ++seen->second[std::this_thread::get_id()];
    return Usage(1000, 1);
  };
  HostFileSystemCollector c(src, 10s);
  for (int pass = 0; pass < 3; ++pass) {
    FsPass p = RunFs(c);
    EXPECT_TRUE(p.errors.empty()) << p.errors["filesystem"];
    EXPECT_EQ(p.metric_mounts.size(), 10u);
  }
  std::lock_guard<std::mutex> lock(seen->first);
  EXPECT_LE(seen->second.size(), kUsageLanes);
  int queries = 0;
  for (const auto& [thread, n] : seen->second) queries += n;
  EXPECT_EQ(queries, 30);
}

// A network mount whose server stops answering is not read as one that was
// unmounted: while its usage query does not return (the query that timed
// out, then the one still running) the mount is named under "filesystem" on
// every pass, and the log says when it starts hanging and when it answers
// again. It stays out of the metrics and the section, as before; a usage
// query that fails in time stays silent; the error goes when it answers.
TEST(FileSystemCollectorTest, AHungMountIsNamedWhileItHangsAndNoLongerOnceItAnswers) {
  auto share = std::make_shared<HangingShare>();
  auto list_fails = std::make_shared<std::atomic<bool>>(false);
  FileSystemSource src;
  src.partitions = [list_fails]() -> Result<std::vector<Partition>> {
    if (*list_fails) return Error::New("no mountinfo");
    return std::vector<Partition>{Part("/dev/sda1", "/", "ext4"),
                                  Part("server:/x", "/share", "nfs4", true),
                                  Part("/dev/sdc1", "/broken", "ext4")};
  };
  src.usage = [share](const std::string& m) -> Result<DiskUsage> {
    if (m == "/broken") return Error::New("permission denied");  // an ordinary failure
    if (m == "/share") {
      ++share->calls;
      std::unique_lock<std::mutex> lock(share->mu);
      share->cv.wait(lock, [&] { return share->released; });
    }
    return Usage(100, 10);
  };
  HostFileSystemCollector c(src, 50ms);
  const std::string hung =
      "usage query of \"/share\" did not return within 50ms; the file system is left out until "
      "it answers";
  const std::vector<std::string> only_root = {"/"};

  // The query times out; on the next pass it is still running.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
    EXPECT_EQ(p.metric_mounts, only_root);
    EXPECT_EQ(p.section_mounts, only_root);
    // Said in the log once, when it starts hanging.
    EXPECT_EQ(p.lines, pass == 0 ? LogLines{"filesystem: " + hung} : LogLines{});
    EXPECT_TRUE(c.QueryOutstanding("/share"));
  }
  // A pass whose partition list fails says that, and asks no mount: the
  // hang is still known afterwards and not said again.
  *list_fails = true;
  FsPass failed = RunFs(c);
  EXPECT_EQ(failed.errors, (ErrorMap{{"filesystem", "no mountinfo"}}));
  EXPECT_TRUE(failed.lines.empty());
  *list_fails = false;
  FsPass still = RunFs(c);
  EXPECT_EQ(still.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_TRUE(still.lines.empty());

  // The server answers: the running query ends, and the next pass that gets
  // its answer within the limit names nothing. (On a loaded machine a new
  // worker may start too late for 50 ms: that pass finds it hung again.)
  share->Release();
  FsPass answered;
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 6000 && c.QueryOutstanding("/share"); ++j) std::this_thread::sleep_for(5ms);
    answered = RunFs(c);
    if (answered.errors.empty()) break;
  }
  EXPECT_TRUE(answered.errors.empty());
  EXPECT_EQ(answered.metric_mounts, (std::vector<std::string>{"/", "/share"}));
  EXPECT_EQ(answered.section_mounts, (std::vector<std::string>{"/", "/share"}));
  EXPECT_EQ(answered.lines,
            LogLines{"filesystem: file system \"/share\" answers its usage query again"});
  FsPass after = RunFs(c);
  EXPECT_TRUE(after.errors.empty());
  EXPECT_TRUE(after.lines.empty());

  // A network mount whose query fails in time stays silent, as an ordinary
  // failure does (a generous limit: the worker answers at once).
  FileSystemSource gone;
  gone.partitions = [] {
    return Result<std::vector<Partition>>(
        std::vector<Partition>{Part("//srv/gone", "/gone", "cifs", true)});
  };
  gone.usage = [](const std::string&) -> Result<DiskUsage> { return Error::New("host is down"); };
  HostFileSystemCollector quick(gone, 10s);
  FsPass silent = RunFs(quick);
  EXPECT_TRUE(silent.errors.empty());
  EXPECT_TRUE(silent.lines.empty());
  EXPECT_TRUE(silent.metric_mounts.empty());
}

TEST(FileSystemCollectorTest, TheContextEndingCutsTheWaitForASlowMount) {
  auto share = std::make_shared<HangingShare>();
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(
        std::vector<Partition>{Part("//srv/x", "/share", "cifs", true)});
  };
  src.usage = [share](const std::string&) -> Result<DiskUsage> {
    ++share->calls;
    std::unique_lock<std::mutex> lock(share->mu);
    share->cv.wait(lock, [&] { return share->released; });
    return Usage(1, 1);
  };
  HostFileSystemCollector c(src, std::chrono::hours(1));
  // The pass is stopped while it waits for the share.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel guard(cancel);
  std::thread stop([share, cancel = cancel] {
    for (int i = 0; i < 6000 && share->calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  FsPass p = RunFs(c, ctx);
  stop.join();
  EXPECT_TRUE(p.metric_mounts.empty());
  // The pass ended, not the mount's limit: the context's error, and the
  // mount is not said to hang.
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", "context canceled"}}));
  EXPECT_TRUE(p.lines.empty());

  share->Release();
  for (int i = 0; i < 1000 && c.QueryOutstanding("/share"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(c.QueryOutstanding("/share"));

  // A pass far shorter than the share's limit still asks it, for no longer
  // than the collector's half of that time; it answers at once now.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 2s);
  ScopedCancel short_guard(short_cancel);
  FsPass short_pass = RunFs(c, short_ctx);
  EXPECT_TRUE(short_pass.errors.empty()) << short_pass.errors["filesystem"];
  EXPECT_EQ(short_pass.metric_mounts, std::vector<std::string>{"/share"});
  EXPECT_EQ(share->calls.load(), 2);
}

// A stand-in mount table whose mounts come and go between passes. A usage
// query asks whatever is mounted at its path when it runs, as statvfs does;
// one that reaches a mount whose server is dead blocks until the test
// revives that server (a hard network mount). Servers are named by the
// mounts' devices.
struct MountTable {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Partition> mounts;
  std::map<std::string, std::string> server_at;  // mount point: the device mounted there last
  std::set<std::string> dead;
  std::map<std::string, int> asked;  // usage queries that reached each server
  int blocked = 0;                   // queries blocked now
  int most_blocked = 0;

  static Partition Nfs(std::string id, std::string server, std::string mount) {
    Partition p = Part(std::move(server), std::move(mount), "nfs4", true);
    p.id = std::move(id);
    return p;
  }
  static Partition Local(std::string id, std::string device, std::string mount) {
    Partition p = Part(std::move(device), std::move(mount), "ext4");
    p.id = std::move(id);
    return p;
  }

  void Mount(std::vector<Partition> now) {
    std::lock_guard<std::mutex> lock(mu);
    mounts = std::move(now);
    server_at.clear();
    for (const Partition& p : mounts) server_at[p.mountpoint] = p.device;
  }
  void Kill(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu);
    dead.insert(server);
  }
  void Revive(const std::string& server) {
    {
      std::lock_guard<std::mutex> lock(mu);
      dead.erase(server);
    }
    cv.notify_all();
  }
  void ReviveAll() {
    {
      std::lock_guard<std::mutex> lock(mu);
      dead.clear();
    }
    cv.notify_all();
  }
  // Revives every server, then waits until the collector's queries of
  // `mounts` have returned.
  void ReviveAndDrain(HostFileSystemCollector& c, const std::vector<std::string>& mounts) {
    ReviveAll();
    EXPECT_EQ(WaitBlocked(0), 0);
    for (const std::string& m : mounts) {
      for (int j = 0; j < 6000 && c.QueryOutstanding(m); ++j) std::this_thread::sleep_for(5ms);
    }
  }
  int Asked(const std::string& server) {
    std::lock_guard<std::mutex> lock(mu);
    return asked[server];
  }
  int MostBlocked() {
    std::lock_guard<std::mutex> lock(mu);
    return most_blocked;
  }
  // Waits (up to 30 s) until `want` queries are blocked; the number then.
  int WaitBlocked(int want) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 30s, [&] { return blocked == want; });
    return blocked;
  }

  static FileSystemSource Source(const std::shared_ptr<MountTable>& table) {
    FileSystemSource src;
    src.partitions = [table] {
      std::lock_guard<std::mutex> lock(table->mu);
      return Result<std::vector<Partition>>(table->mounts);
    };
    src.usage = [table](const std::string& mount) -> Result<DiskUsage> {
      std::unique_lock<std::mutex> lock(table->mu);
      auto at = table->server_at.find(mount);
      if (at == table->server_at.end()) return Error::New("no such file or directory");
      const std::string server = at->second;
      ++table->asked[server];
      // The path is walked through every mount above this one: a dead
      // server there blocks the query as one here does.
      std::vector<std::string> through = {server};
      for (size_t cut = mount.rfind('/'); cut != std::string::npos && cut > 0;
           cut = mount.rfind('/', cut - 1)) {
        if (auto above = table->server_at.find(mount.substr(0, cut));
            above != table->server_at.end()) {
          through.push_back(above->second);
        }
      }
      auto reaches_dead = [&] {
        return std::any_of(through.begin(), through.end(),
                           [&](const std::string& s) { return table->dead.count(s) != 0; });
      };
      if (reaches_dead()) {
        table->most_blocked = std::max(table->most_blocked, ++table->blocked);
        table->cv.notify_all();
        table->cv.wait(lock, [&] { return !reaches_dead(); });
        --table->blocked;
        table->cv.notify_all();
      }
      // The used bytes tell the servers apart.
      return Usage(1000, server.size());
    };
    return src;
  }
};

// A network file system whose server died is lazily unmounted while its
// usage query hangs, and a healthy one is mounted at the same path (a
// failover): the new mount is asked and reported at once, while the old
// query is left to hang and is not made again.
TEST(FileSystemCollectorTest, AFileSystemMountedWhereAHungOneWasIsAskedAfresh) {
  auto table = std::make_shared<MountTable>();
  const Partition root = MountTable::Local("1", "/dev/sda1", "/");
  table->Mount({root, MountTable::Nfs("40", "dead:/export", "/share")});
  table->Kill("dead:/export");
  // A limit that a healthy query meets on a loaded machine too.
  HostFileSystemCollector c(MountTable::Source(table), 1s);

  FsPass hung = RunFs(c);
  const std::string hung_text = HungMountsText({"/share"}, 1s);
  EXPECT_EQ(hung.errors, (ErrorMap{{"filesystem", hung_text}}));
  EXPECT_EQ(hung.lines, LogLines{"filesystem: " + hung_text});
  ASSERT_EQ(table->WaitBlocked(1), 1);

  table->Mount({root, MountTable::Nfs("41", "standby:/export", "/share")});
  const std::vector<std::string> both = {"/", "/share"};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Emitted out;
    ErrorMap errors;
    InventoryMap inv;
    LogLines lines;
    c.Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
    EXPECT_TRUE(errors.empty()) << errors["filesystem"];
    ASSERT_EQ(out.metrics.size(), 2u);
    EXPECT_EQ(out.metrics[1].second["mount"], "/share");
    EXPECT_EQ(out.metrics[1].second["used_bytes"], std::string("standby:/export").size());
    ASSERT_TRUE(inv.count("filesystems"));
    EXPECT_EQ(inv["filesystems"][1]["device"], "standby:/export");
    // The old mount's query never answered: nothing answers "again".
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_EQ(table->Asked("standby:/export"), 2);
  EXPECT_EQ(table->Asked("dead:/export"), 1);
  EXPECT_EQ(table->WaitBlocked(1), 1);

  // The dead server answers at last and its query returns. A later mount
  // that reuses the old mount's id elsewhere is a mount of its own: it is
  // reported, and said neither to hang nor to answer again.
  table->Revive("dead:/export");
  ASSERT_EQ(table->WaitBlocked(0), 0);
  for (int i = 0; i < 6000 && c.QueryOutstanding("/share"); ++i) std::this_thread::sleep_for(5ms);
  table->Mount({root, MountTable::Nfs("40", "scratch:/export", "/scratch")});
  FsPass reused = RunFs(c);
  EXPECT_TRUE(reused.errors.empty());
  EXPECT_TRUE(reused.lines.empty());
  EXPECT_EQ(reused.metric_mounts, (std::vector<std::string>{"/", "/scratch"}));
}

// Jobs that mount a dead export at ever new paths: each query that hangs
// keeps a thread until its server answers, so at most
// kMaxStuckUsageQueriesPerServer are made and stuck at once for that
// server. A mount of it beyond them is not asked and is named, with the
// server, in the batch's error and once in the log; it is asked once one of
// them returns. A share of another server is asked as usual.
TEST(FileSystemCollectorTest, StuckUsageQueriesAreBoundedAndMountsBeyondThemAreNotAsked) {
  auto table = std::make_shared<MountTable>();
  const Partition root = MountTable::Local("1", "/dev/sda1", "/");
  // Each job mounts the dead export at a path of its own.
  auto jobs = [&](int first, int count) {
    std::vector<Partition> parts = {root};
    std::vector<std::string> paths;
    for (int j = first; j < first + count; ++j) {
      std::string path = "/jobs/" + std::to_string(j);
      parts.push_back(MountTable::Nfs(std::to_string(100 + j), "dead:/export", path));
      paths.push_back(path);
    }
    return std::make_pair(parts, paths);
  };
  table->Kill("dead:/export");
  // A limit that the healthy server's share below meets on a loaded machine
  // too, where its query waits for a new worker while four hang.
  HostFileSystemCollector c(MountTable::Source(table), 500ms);
  ASSERT_EQ(kMaxStuckUsageQueriesPerServer, 4u);
  auto outstanding = [&](const std::vector<std::string>& paths) {
    size_t n = 0;
    for (const std::string& p : paths) n += c.QueryOutstanding(p) ? 1 : 0;
    return n;
  };

  auto [first_parts, first] = jobs(0, 20);
  table->Mount(first_parts);
  FsPass p1 = RunFs(c);
  const std::vector<std::string> hung(first.begin(), first.begin() + 4);
  const std::vector<std::string> beyond(first.begin() + 4, first.end());
  const std::string hung_text = HungMountsText(hung, 500ms);
  const std::string not_asked = NotAskedText(beyond, 4, "dead");
  EXPECT_EQ(not_asked,
            "usage queries of 16 file systems not asked: 4 earlier usage queries of server "
            "\"dead\" have not returned; \"/jobs/4\", \"/jobs/5\", \"/jobs/6\", \"/jobs/7\", "
            "\"/jobs/8\" and 11 more are left out until one of them returns");
  EXPECT_EQ(p1.errors, (ErrorMap{{"filesystem", hung_text + "; " + not_asked}}));
  EXPECT_EQ(p1.lines, (LogLines{"filesystem: " + hung_text, "filesystem: " + not_asked}));
  EXPECT_EQ(p1.metric_mounts, std::vector<std::string>{"/"});
  EXPECT_EQ(outstanding(first), 4u);
  EXPECT_EQ(table->WaitBlocked(4), 4);

  // Those jobs end (their mounts go, their queries still hang) and 20 new
  // ones mount the dead export: none of them is asked, no thread is added.
  auto [second_parts, second] = jobs(20, 20);
  table->Mount(second_parts);
  FsPass p2 = RunFs(c);
  EXPECT_EQ(p2.errors, (ErrorMap{{"filesystem", NotAskedText(second, 4, "dead")}}));
  EXPECT_EQ(p2.lines, LogLines{"filesystem: " + NotAskedText(second, 4, "dead")});
  EXPECT_EQ(outstanding(second), 0u);
  // Named on every pass, logged once.
  FsPass p3 = RunFs(c);
  EXPECT_EQ(p3.errors, p2.errors);
  EXPECT_TRUE(p3.lines.empty());

  // A share of a healthy server comes: it is asked and reported while the
  // dead server's four hang. Once the dead server answers, every job is
  // asked and reported too.
  second_parts.insert(second_parts.begin() + 1, MountTable::Nfs("99", "alive:/home", "/home"));
  table->Mount(second_parts);
  FsPass p4 = RunFs(c);
  EXPECT_EQ(p4.metric_mounts, (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(table->Asked("alive:/home"), 1);
  std::vector<std::string> left = second;
  EXPECT_EQ(p4.errors, (ErrorMap{{"filesystem", NotAskedText(left, 4, "dead")}}));
  EXPECT_TRUE(p4.lines.empty());
  EXPECT_EQ(table->MostBlocked(), 4);
  EXPECT_EQ(table->Asked("dead:/export"), 4);

  table->ReviveAll();
  ASSERT_EQ(table->WaitBlocked(0), 0);
  for (int i = 0; i < 6000 && outstanding(first) > 0; ++i) std::this_thread::sleep_for(5ms);
  // (On a loaded machine a query may start too late for its 500 ms and be
  // found hung once; a later pass gets its answer.)
  FsPass p5;
  LogLines said;
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 6000 && (outstanding(left) > 0); ++j) std::this_thread::sleep_for(5ms);
    p5 = RunFs(c);
    said.insert(said.end(), p5.lines.begin(), p5.lines.end());
    if (p5.errors.empty()) break;
  }
  EXPECT_TRUE(p5.errors.empty()) << p5.errors["filesystem"];
  EXPECT_EQ(p5.metric_mounts.size(), 22u);
  if (said.size() == 1) {
    EXPECT_EQ(said[0],
              "filesystem: 20 file systems answer their usage queries again: \"/jobs/20\", "
              "\"/jobs/21\", \"/jobs/22\", \"/jobs/23\", \"/jobs/24\" and 15 more");
  } else {
    EXPECT_FALSE(said.empty());
  }
}

// At the scale of a node that runs many jobs: 3000 mounts, 600 of them
// network mounts, and dead servers behind twelve of them, each server its
// own. A dead server costs only its own shares: the pass names the mounts
// it left out, reports every other file system, the shares of the healthy
// servers included, and all once the servers answer.
TEST(FileSystemCollectorTest, ThousandsOfMountsWithAFewDeadServersKeepTheBound) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts;
  std::vector<std::string> dead_paths;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "/var/lib/kubelet/pods/" + std::to_string(i) + "/volume";
    if (i % 5 != 0) {
      parts.push_back(MountTable::Local(std::to_string(i + 1000), "tmpfs", path));
      continue;
    }
    // Network mounts: the last twelve of them reach dead servers.
    const bool dead = i >= 2940;
    const std::string server = (dead ? "dead" : "nas") + std::to_string(i) + ":/export";
    if (dead) {
      table->Kill(server);
      dead_paths.push_back(path);
    }
    parts.push_back(MountTable::Nfs(std::to_string(i + 1000), server, path));
  }
  ASSERT_EQ(dead_paths.size(), 12u);
  table->Mount(parts);
  // A limit that each of the 588 healthy queries meets on a loaded machine too.
  HostFileSystemCollector c(MountTable::Source(table), 500ms);
  const std::string hung = HungMountsText(dead_paths, 500ms);
  const auto start = std::chrono::steady_clock::now();
  FsPass first = RunFs(c);
  // 12 waits of 500 ms and 3000 quick queries; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(first.metric_mounts.size(), 2988u);
  EXPECT_EQ(first.section_mounts.size(), 2988u);
  EXPECT_EQ(first.lines, LogLines{"filesystem: " + hung});

  // While they hang, the 588 shares of the healthy servers are still asked
  // and reported; the dead servers' are named, and said once.
  FsPass second = RunFs(c);
  EXPECT_EQ(second.errors, first.errors);
  EXPECT_EQ(second.metric_mounts.size(), 2988u);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(table->WaitBlocked(12), 12);
  EXPECT_EQ(table->MostBlocked(), 12);

  table->ReviveAll();
  ASSERT_EQ(table->WaitBlocked(0), 0);
  FsPass after;
  for (int i = 0; i < 200; ++i) {
    for (const std::string& p : dead_paths) {
      for (int j = 0; j < 6000 && c.QueryOutstanding(p); ++j) std::this_thread::sleep_for(5ms);
    }
    after = RunFs(c);
    if (after.errors.empty()) break;
  }
  EXPECT_TRUE(after.errors.empty());
  EXPECT_EQ(after.metric_mounts.size(), 3000u);
}

TEST(MountServerTest, Table) {
  struct Case {
    std::string device;
    std::string id;
    std::string want;
  } cases[] = {
      {"filer1:/export/home", "41", "filer1"},
      {"Filer1.Example.COM:/", "", "filer1.example.com"},
      {"backup@nas:/srv/backup", "", "nas"},
      // A domain account's "@" is the user's.
      {"jane@corp.example@build1:/home", "", "build1"},
      {"sshfs#jane@corp.example@Build1:/home", "", "build1"},
      // A domain account written with a backslash: whatever the user holds,
      // the host follows its last "@".
      {"CORP\\ops@filer3:/vol0", "", "filer3"},
      {"sshfs#CORP\\ops@Filer3:/vol0", "", "filer3"},
      {"CORP\\ops@filer3:", "", "filer3"},
      {"CORP\\jane@corp.example@build1:/home", "", "build1"},
      {"CORP\\ops team@filer3:/vol0/a@b", "", "filer3"},
      {"CORP\\ops@[FD00::5]:/srv", "", "fd00::5"},
      {"https://CORP\\ops@dav.example.com/remote.php", "", "dav.example.com"},
      // A backslash before any "@" names no host of its own.
      {"CORP\\ops:/vol0", "", ""},
      {"/srv/img\\2026@x:/y", "", ""},
      {"sshfs#ops@bastion:/data", "", "bastion"},
      {"[fe80::1]:/export", "", "fe80::1"},
      {"mon1,mon2:6789:/", "", "mon1"},
      {"//fs01/share", "", "fs01"},
      {"\\\\fs01\\share", "", "fs01"},
      {"https://dav.example.com/remote.php", "", "dav.example.com"},
      {"/dev/sda1", "", ""},
      {"tmpfs", "", ""},
      {"s3fs", "", ""},
      {"/dev/mapper/vg-data:x", "", ""},
      {"Z:", "\\Device\\LanmanRedirector\\;Z:000000000003e7b2\\FS01\\share", "fs01"},
      {"Y:", "\\Device\\Mup\\;LanmanRedirector\\;Y:0000000000012345\\nas2\\backup", "nas2"},
      {"C:", "\\Device\\HarddiskVolume3", ""},
      // sshfs with an IPv6 literal, a user before it.
      {"ops@[fd00::5]:/srv", "", "fd00::5"},
      {"sshfs#ops@[FD00::5]:/srv", "", "fd00::5"},
      // WebDAV: what follows the "@" is the transport and port.
      {"\\\\dav.example.com@SSL\\DavWWWRoot", "", "dav.example.com"},
      {"//dav.example.com@8080/DavWWWRoot", "", "dav.example.com"},
      {"W:", "\\Device\\WebDavRedirector\\;W:0000000000012345\\files@SSL@8443\\DavWWWRoot",
       "files"},
      {"https://ops@dav.example.com/remote.php", "", "dav.example.com"},
      // A drive substituted for a share's folder.
      {"S:", "\\??\\UNC\\Filer2\\projects\\2026", "filer2"},
      {"T:", "\\??\\C:\\data", ""},
      // One server however its name is written: a share's host is all of it
      // up to the share (a bare IPv6 address keeps its colons; brackets do not
      // count); a host name
      // is lower-cased and loses the trailing dot of a fully qualified name;
      // an address and a name stay two.
      {"//fd00::5/s", "", "fd00::5"},
      {"//fd00::6/d", "", "fd00::6"},
      {"//FD00::5/backup/2026", "", "fd00::5"},
      {"\\\\fd00::5\\s", "", "fd00::5"},
      {"//[fd00::5]/s", "", "fd00::5"},
      {"[fd00::5]:/export", "", "fd00::5"},
      {"//filer.corp./s", "", "filer.corp"},
      {"//FILER.corp/s", "", "filer.corp"},
      {"\\\\Filer.Corp.\\s", "", "filer.corp"},
      {"filer.corp.:/export", "", "filer.corp"},
      {"FILER.CORP:/export", "", "filer.corp"},
      {"ops@Filer.Corp.:/home", "", "filer.corp"},
      {"https://Filer.Corp./dav", "", "filer.corp"},
      {"\\\\filer.corp.@SSL\\DavWWWRoot", "", "filer.corp"},
      {"Z:", "\\Device\\LanmanRedirector\\;Z:000000000003e7b2\\FILER.corp.\\share", "filer.corp"},
      {"//10.0.0.5/s", "", "10.0.0.5"},
      {"10.0.0.5:/export", "", "10.0.0.5"},
      // An IPv6 address is one server however its groups are written: in
      // its canonical form (zeros shortened, lower-case hexadecimal).
      {"//fd00:0:0::5/s", "", "fd00::5"},
      {"//FD00:0000:0:0:0:0:0:0005/s", "", "fd00::5"},
      {"\\\\fd00:0::5\\s", "", "fd00::5"},
      {"//[FD00:0:0::5]/s", "", "fd00::5"},
      {"[fd00:0:0:0::5]:/export", "", "fd00::5"},
      {"ops@[FD00:0::5]:/srv", "", "fd00::5"},
      {"https://[FD00:0::5]:8443/dav", "", "fd00::5"},
      {"//fd00:0:0:0:0:0:5:0/s", "", "fd00::5:0"},
      {"//[::FFFF:10.0.0.5]/s", "", "::ffff:10.0.0.5"},
      // What is no address keeps its spelling, lower-cased.
      {"[FE80::1%ETH0]:/export", "", "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    Partition p = Part(c.device, "/m", "nfs4", true);
    p.id = c.id;
    EXPECT_EQ(platform::MountServer(p), c.want) << c.device << " " << c.id;
  }
  // Lustre names its servers by network id, address before the network.
  struct Lustre {
    std::string device, want;
  } lustre[] = {
      {"10.0.0.1@tcp:/fs", "10.0.0.1"},
      {"MGS1@o2ib:mgs2@o2ib:/project", "mgs1"},
      {"10.0.0.1@tcp0,10.0.0.2@tcp0:/fs", "10.0.0.1"},
      {"/dev/lustre0", ""},
  };
  for (const Lustre& c : lustre) {
    EXPECT_EQ(platform::MountServer(Part(c.device, "/m", "lustre", true)), c.want) << c.device;
  }
}

// A drive substituted for a folder of a network drive counts for that
// drive's server, read from the devices Windows gives, also through a chain
// of substituted drives; a loop of letters names no server.
TEST(MountServerTest, ASubstitutedDriveCountsForTheServerOfTheDriveItStandsFor) {
  auto drive = [](std::string letter, std::string id) {
    Partition p = Part(letter, letter + "\\", "", true);
    p.id = std::move(id);
    return p;
  };
  const std::vector<Partition> table = {
      drive("C:", "\\Device\\HarddiskVolume3"),
      drive("L:", "\\Device\\LanmanRedirector\\;L:000000000003e7b2\\filerd\\share1"),
      drive("R:", "\\??\\L:\\dir"),
      drive("Q:", "\\??\\l:\\dir\\deeper"),
      drive("S:", "\\??\\UNC\\Filer2\\projects\\2026"),
      drive("T:", "\\??\\S:\\2026"),
      drive("U:", "\\??\\C:\\data"),
      drive("V:", "\\??\\K:\\gone"),
      drive("W:", "\\??\\L:"),
      drive("X:", "\\??\\Y:\\a"),
      drive("Y:", "\\??\\X:\\b"),
      // Chains: two letters (M: R: L:), three (N: M: R: L:), one through a
      // share's folder (O: T: S:), one to a local disk (P: U: C:).
      drive("M:", "\\??\\R:\\sub"),
      drive("N:", "\\??\\m:\\sub\\x"),
      drive("O:", "\\??\\T:\\y"),
      drive("P:", "\\??\\U:\\z"),
      // Loops: of three letters, of one, and a chain that runs into one.
      drive("D:", "\\??\\E:\\a"),
      drive("E:", "\\??\\F:\\b"),
      drive("F:", "\\??\\D:\\c"),
      drive("G:", "\\??\\G:\\self"),
      drive("H:", "\\??\\X:\\in"),
  };
  const std::map<std::string, std::string> want = {
      {"C:", ""},       {"L:", "filerd"}, {"R:", "filerd"}, {"Q:", "filerd"}, {"S:", "filer2"},
      {"T:", "filer2"}, {"U:", ""},       {"V:", ""},       {"W:", "filerd"}, {"X:", ""},
      {"Y:", ""},       {"M:", "filerd"}, {"N:", "filerd"}, {"O:", "filer2"}, {"P:", ""},
      {"D:", ""},       {"E:", ""},       {"F:", ""},       {"G:", ""},       {"H:", ""},
  };
  for (const Partition& p : table) {
    EXPECT_EQ(platform::MountServer(p, table), want.at(p.device)) << p.device << " " << p.id;
  }
  // Alone, a drive substituted for another drive's folder names no server.
  EXPECT_EQ(platform::MountServer(table[2]), "");
}

std::vector<std::string> Mounts(const std::string& prefix, std::vector<int> numbers) {
  std::vector<std::string> out;
  for (int i : numbers) out.push_back(prefix + std::to_string(i));
  return out;
}

// One pass of the collector with these settings, its context ending after
// `limit` as the agent's pass does.
FsPass RunFsFor(HostFileSystemCollector& c, std::chrono::nanoseconds limit,
                const FileSystemPass& settings = {}) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  ScopedCancel release(cancel);
  FsPass p;
  Emitted out;
  InventoryMap inv;
  c.Collect(ctx, out.Sink(), p.errors, inv, settings, p.lines);
  for (const auto& [kind, data] : out.metrics) p.metric_mounts.push_back(data["mount"]);
  if (inv.count("filesystems")) {
    for (const auto& entry : inv["filesystems"]) p.section_mounts.push_back(entry["mount"]);
  }
  return p;
}

// The slow mounts' usage queries on a clock of the test's own, with no
// thread: a query returns when `returns` says for the time it begins (never:
// MonoTime::max()), and the clock moves only while the collector waits. So
// each pass is decided by the test's numbers alone, never by the machine's
// speed. An answer's used bytes are the milliseconds from the clock's start
// to the query's beginning, so that a late answer would show.
class SimQueries final : public UsageQueries {
 public:
  static constexpr MonoTime kStart = MonoTime{} + std::chrono::hours(1000);

  std::function<MonoTime(const std::string& mount, MonoTime at)> returns =
      [](const std::string&, MonoTime at) { return at; };
  // Answers with an error instead, for these mounts.
  std::set<std::string> failing;
  // How far each reading of the clock and each begin moves it, as the time a
  // thread takes to read, wake and start does; none by default.
  std::function<std::chrono::nanoseconds()> drift;

  MonoTime Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (drift) now_ += drift();
    return now_;
  }
  void Set(MonoTime t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::max(now_, t);
  }
  // The queries begun since the last call, in order: (mount, when, wait).
  struct Begun {
    std::string mount;
    MonoTime at;
    std::chrono::nanoseconds wait;
    MonoTime returns;
  };
  std::vector<Begun> TakeBegun() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(begun_, {});
  }
  // The most queries that ran at once.
  size_t MostRunning() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_running_;
  }
  size_t RunningNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return Prune();
  }

  Result<std::shared_ptr<Query>> Begin(const std::string& mountpoint, MonoTime until) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto q = std::make_shared<SimQuery>();
    q->sim = this;
    q->mount = mountpoint;
    q->began = now_;
    q->until = until;
    q->returns = std::max(returns(mountpoint, now_), now_);
    pending_.push_back(q);
    live_.push_back(q);
    most_running_ = std::max(most_running_, Prune());
    begun_.push_back(Begun{mountpoint, now_, until - now_, q->returns});
    if (drift) now_ += drift();  // the time the begin took
    return std::shared_ptr<Query>(q);
  }

  std::vector<Ended> Wait(const Context& ctx, std::optional<MonoTime> wake_by) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Ended> out;
    if (pending_.empty() || ctx.Done()) return out;
    MonoTime next = wake_by ? std::max(*wake_by, now_) : MonoTime::max();
    for (const auto& q : pending_) next = std::min({next, q->returns, q->until});
    now_ = std::max(now_, next);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const SimQuery& q = **it;
      if (q.returns <= q.until && q.returns <= now_) {
        DiskUsage u = Usage(1'000'000'000, static_cast<uint64_t>((q.began - kStart) / 1ms));
        out.push_back(Ended{*it, failing.count(q.mount) != 0
                                     ? Result<DiskUsage>(Error::New("Input/output error"))
                                     : Result<DiskUsage>(u)});
      } else if (q.until <= now_) {
        out.push_back(Ended{*it, std::nullopt});
      } else {
        ++it;
        continue;
      }
      it = pending_.erase(it);
    }
    return out;
  }

  void GiveUp() override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
  }

 private:
  struct SimQuery final : Query {
    SimQueries* sim = nullptr;
    std::string mount;
    MonoTime began, until, returns;
    bool Running() const override {
      std::lock_guard<std::mutex> lock(sim->mu_);
      return sim->now_ < returns;
    }
    std::optional<std::chrono::nanoseconds> Took() const override {
      std::lock_guard<std::mutex> lock(sim->mu_);
      if (sim->now_ < returns) return std::nullopt;
      return returns - began;
    }
  };
  // Under mu_: forgets the queries that returned; how many still run.
  size_t Prune() {
    std::erase_if(live_, [&](const auto& q) { return q->returns <= now_; });
    return live_.size();
  }

  mutable std::mutex mu_;
  MonoTime now_ = kStart;
  std::vector<std::shared_ptr<SimQuery>> pending_, live_;
  std::vector<Begun> begun_;
  size_t most_running_ = 0;
};

// A source whose slow mounts' queries run on `sim`.
FileSystemSource SimSource(const std::shared_ptr<SimQueries>& sim,
                           std::shared_ptr<const std::vector<Partition>> table) {
  FileSystemSource src;
  src.partitions = [table] { return Result<std::vector<Partition>>(*table); };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  src.now = [sim] { return sim->Now(); };
  return src;
}
FileSystemSource SimSource(const std::shared_ptr<SimQueries>& sim, std::vector<Partition> parts) {
  FileSystemSource src;
  src.partitions = [parts] { return Result<std::vector<Partition>>(parts); };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  src.now = [sim] { return sim->Now(); };
  return src;
}

// A later collector of the pass, for the engine's tests here.
struct CountingDiskIo : MetricCollector {
  std::atomic<int> calls{0};
  void Collect(const Context&, const MetricSink& emit, ErrorMap&) override {
    ++calls;
    emit("disk_io", {{"device", "sda"}});
  }
};

struct EnginePass {
  ErrorMap errors;
  LogLines lines;
  std::vector<std::string> mounts;
  std::map<std::string, uint64_t> used;  // by mount
  bool disk_io = false;
  bool filesystem = false;  // the file-system collector ran
};

EnginePass PassOf(const CollectionResult& r) {
  EnginePass p;
  p.errors = r.errors;
  p.lines = r.log_lines;
  for (const model::Metric& m : r.metrics) {
    if (m.kind == "filesystem") {
      p.mounts.push_back(m.data["mount"]);
      p.used[m.data["mount"]] = m.data["used_bytes"].get<uint64_t>();
    }
    if (m.kind == "disk_io") p.disk_io = true;
  }
  return p;
}

// One pass of a real engine as the agent makes it: the pass's context ends
// at collector_timeout_seconds.
EnginePass RunEngine(Engine& engine, int64_t timeout_seconds) {
  config::Config cfg;
  cfg.collector_timeout_seconds = timeout_seconds;
  cfg.collectors.filesystem.enabled = true;
  cfg.collectors.filesystem.interval_seconds = 0;
  cfg.collectors.disk_io.enabled = true;
  cfg.collectors.disk_io.interval_seconds = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(timeout_seconds));
  ScopedCancel release(cancel);
  return PassOf(engine.Collect(ctx, cfg));
}

// A real engine whose pass clock is the simulated one: the pass's time and
// the file-system collector's share are measured on it, and a pass takes no
// time of the machine's beyond its work.
struct SimEngine {
  std::shared_ptr<SimQueries> sim = std::make_shared<SimQueries>();
  std::shared_ptr<HostFileSystemCollector> fs;
  std::shared_ptr<CountingDiskIo> disk_io = std::make_shared<CountingDiskIo>();
  std::unique_ptr<Engine> engine;
  config::Config cfg;
  MonoTime tick = SimQueries::kStart;

  // The mounts listed; a test may change them between passes.
  std::shared_ptr<std::vector<Partition>> table;

  SimEngine(std::vector<Partition> parts, int64_t timeout_seconds, int64_t interval_seconds,
            int64_t own_interval = 0)
      : table(std::make_shared<std::vector<Partition>>(std::move(parts))) {
    fs = std::make_shared<HostFileSystemCollector>(SimSource(sim, table), kSlowUsageLimit, sim);
    CollectorSet set;
    set.filesystem = fs;
    set.disk_io = disk_io;
    auto sim_ref = sim;
    engine = std::make_unique<Engine>(
        set, PassClock{[] { return Now(); }, [sim_ref] { return sim_ref->Now(); }});
    cfg.collector_timeout_seconds = timeout_seconds;
    cfg.collect_interval_seconds = interval_seconds;
    cfg.collectors.filesystem.enabled = true;
    cfg.collectors.filesystem.interval_seconds = own_interval;
    cfg.collectors.disk_io.enabled = true;
    cfg.collectors.disk_io.interval_seconds = 0;
  }
  // The next pass, at its tick; the clock then moves to the next tick.
  EnginePass Pass() {
    sim->Set(tick);
    EnginePass p = PassOf(engine->Collect(Context::Background(), cfg, tick));
    p.filesystem = !p.mounts.empty() || p.errors.count("filesystem") != 0;
    tick += std::chrono::seconds(cfg.collect_interval_seconds);
    return p;
  }
  // The slow-mount share of a pass.
  std::chrono::nanoseconds Share() const {
    return std::chrono::nanoseconds(std::min(std::chrono::seconds(cfg.collector_timeout_seconds),
                                             std::chrono::seconds(cfg.collect_interval_seconds))) /
           2;
  }
};

Partition Share(const std::string& server, const std::string& mount) {
  return Part(server + ":/export" + mount, mount, "nfs4", true);
}

// When a query of these mounts begun at `at` returns: after `takes`, or
// never for those of `silent`.
std::function<MonoTime(const std::string&, MonoTime)> Takes(
    std::function<std::chrono::nanoseconds(const std::string&)> takes,
    std::function<bool(const std::string&)> silent = nullptr) {
  return [takes, silent](const std::string& m, MonoTime at) {
    if (silent && silent(m)) return MonoTime::max();
    return at + takes(m);
  };
}

bool Has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Shares that answer, but slowly (overloaded filers): their queries stay
// within half of the pass's time, four side by side; a query begun near the
// end of that time waits only for what is left and is named with that wait;
// the shares that found no time are named and are asked at the next pass
// before those it had time for, so that every share is reported in turn.
TEST(FileSystemCollectorTest, SlowSharesUseHalfThePassAndThoseLeftKeepTheirPlace) {
  std::vector<Partition> parts;
  for (int i = 1; i <= 12; ++i) {
    parts.push_back(Share(std::string("filer") + "ABC"[(i - 1) / 4], "/s" + std::to_string(i)));
  }
  parts.push_back(Part("/dev/sda1", "/", "ext4"));
  // 1.8 s each; passes 6 s apart: a share of 3 s, the limit 2 s.
  auto sim = std::make_shared<SimQueries>();
  auto takes = std::make_shared<std::atomic<int>>(1800);
  sim->returns = Takes([takes](const std::string&) { return std::chrono::milliseconds(*takes); });
  HostFileSystemCollector c(SimSource(sim, parts), kSlowUsageLimit, sim);
  auto shares = [](std::vector<int> numbers) { return Mounts("/s", std::move(numbers)); };
  int k = 0;
  auto pass = [&] {
    const MonoTime tick = SimQueries::kStart + k++ * 6s;
    sim->Set(tick);
    FileSystemPass settings;
    settings.period = 6s;
    settings.deadline = tick + 20s;
    FsPass p = RunFsFor(c, 1h, settings);
    for (const auto& b : sim->TakeBegun()) EXPECT_LE(b.at + b.wait, tick + 3s) << b.mount;
    return p;
  };
  // The servers take turns: /s1, /s5, /s9, /s2 answer at 1.8 s; /s6, /s10,
  // /s3 and /s7, begun then, have 1.2 s left: they are cut short; none is
  // left for the rest.
  FsPass p1 = pass();
  EXPECT_EQ(p1.metric_mounts, (std::vector<std::string>{"/s1", "/s2", "/s5", "/s9", "/"}));
  // (The four lanes open 10 ms apart: the last had 1.17 s.)
  const std::string cut = CutText(shares({3, 6, 7, 10}), 1170ms);
  EXPECT_EQ(
      cut,
      "usage queries of 4 file systems were cut short after 1.17s or more, when the pass's "
      "time ended: \"/s3\", \"/s6\", \"/s7\", \"/s10\"; they are asked again at a later pass");
  const std::string no_time = NoTimeText(shares({11, 4, 8, 12}));
  EXPECT_EQ(no_time,
            "usage queries of 4 file systems not asked: the pass's time was used; \"/s11\", "
            "\"/s4\", \"/s8\", \"/s12\" are asked before those of their servers this pass had "
            "time for");
  EXPECT_EQ(p1.errors, (ErrorMap{{"filesystem", cut + "; " + no_time}}));
  EXPECT_EQ(p1.lines, (LogLines{"filesystem: " + cut, "filesystem: " + no_time}));

  // The servers whose turn was served longest ago first (B, C, then A),
  // each with its share served longest ago: /s6, /s10, /s3, then /s7.
  FsPass p2 = pass();
  EXPECT_EQ(p2.metric_mounts, (std::vector<std::string>{"/s3", "/s6", "/s7", "/s10", "/"}));
  EXPECT_EQ(p2.errors, (ErrorMap{{"filesystem", CutText(shares({4, 8, 11, 12}), 1170ms) + "; " +
                                                    NoTimeText(shares({1, 5, 9, 2}))}}));
  // Every share in every third pass at least.
  std::map<std::string, int> reported;
  for (int i = 0; i < 6; ++i) {
    for (const std::string& m : pass().metric_mounts) ++reported[m];
  }
  for (const std::string& m : shares({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) {
    EXPECT_GE(reported[m], 2) << m;
  }

  // The filers recover: every share in every pass, and the log says so.
  *takes = 200;
  FsPass back = pass();
  EXPECT_EQ(back.metric_mounts.size(), 13u);
  EXPECT_TRUE(back.errors.empty()) << back.errors["filesystem"];
  FsPass after = pass();
  EXPECT_EQ(after.metric_mounts, back.metric_mounts);
  EXPECT_TRUE(after.lines.empty());
}

// At the shortest pass limits (or passes close together) a share whose
// server paused once, or answered once beyond what the pass could wait, is
// asked again at every pass, named with the wait it had, and reported as
// soon as it answers within it: nothing learned from one answer keeps it
// out. The production query limit throughout.
TEST(FileSystemCollectorTest, AShareThatOnceAnsweredSlowlyIsAskedAgainAtShortLimits) {
  struct Case {
    int64_t timeout, interval;
  } cases[] = {{1, 60}, {2, 60}, {3, 60}, {4, 60}, {20, 1}, {20, 4}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << " interval " << c.interval);
    SimEngine e({Part("/dev/sda1", "/", "ext4"), Share("filer", "/home")}, c.timeout, c.interval);
    const std::chrono::nanoseconds share = e.Share();
    // Silent for 15 s from the first pass (a failover), then at once; then
    // 0.8 s, beyond half of the shortest passes; then at once again.
    const MonoTime back = SimQueries::kStart + 15s;
    auto slow_from = std::make_shared<MonoTime>(MonoTime::max());
    auto fast_from = std::make_shared<MonoTime>(MonoTime::max());
    e.sim->returns = [&](const std::string&, MonoTime at) {
      if (at < back) return back;
      if (at >= *slow_from && at < *fast_from) return at + 800ms;
      return at;
    };
    int reported = 0;
    for (int passes = 0; passes < 100 && reported < 6; ++passes) {
      const MonoTime tick = e.tick;
      EnginePass p = e.Pass();
      ASSERT_TRUE(p.filesystem);
      EXPECT_TRUE(Has(p.mounts, "/")) << "local file systems in every pass";
      if (tick >= back) {
        // Back: in every pass, whatever it did before.
        EXPECT_TRUE(Has(p.mounts, "/home")) << passes << ": " << p.errors["filesystem"];
      }
      reported += Has(p.mounts, "/home") ? 1 : 0;
    }
    EXPECT_EQ(reported, 6);
    // 0.8 s: asked at every pass; named with the wait the pass could give.
    *slow_from = e.tick;
    const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(share, 2s);
    for (int i = 0; i < 4; ++i) {
      EnginePass p = e.Pass();
      std::vector<SimQueries::Begun> begun = e.sim->TakeBegun();
      if (wait >= 800ms) {
        EXPECT_TRUE(Has(p.mounts, "/home"));
        continue;
      }
      // Cut short by the pass's time; a query still running from the pass
      // before is not made again, and is named hung with the wait it had.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
      if (!begun.empty()) {
        EXPECT_EQ(begun.back().wait, wait);
        EXPECT_EQ(p.errors["filesystem"], CutText({"/home"}, ms));
      } else {
        EXPECT_EQ(p.errors["filesystem"], HungMountsText({"/home"}, ms));
      }
    }
    *fast_from = e.tick;
    EnginePass quick = e.Pass();
    // The pass that follows one still running at its start may find it
    // running; the next asks it.
    if (!Has(quick.mounts, "/home")) quick = e.Pass();
    EXPECT_TRUE(Has(quick.mounts, "/home")) << quick.errors["filesystem"];
  }
}

// An agent started while several servers are silent, their shares listed
// first: the shares of the servers that answer are reported from the second
// pass at the latest (a share never asked is judged by its server), the
// silent ones named, at every pass limit.
TEST(FileSystemCollectorTest, AnAgentStartedDuringAnOutageAsksTheHealthyServersShares) {
  for (int64_t timeout : {1, 2, 20}) {
    SCOPED_TRACE(timeout);
    std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
    std::vector<std::string> silent, healthy;
    for (int s = 0; s < 4; ++s) {
      for (int i = 0; i < 5; ++i) {
        silent.push_back("/dead" + std::to_string(s) + "/" + std::to_string(i));
        parts.push_back(Share("dead" + std::to_string(s), silent.back()));
      }
    }
    for (int s = 0; s < 10; ++s) {
      for (int i = 0; i < 2; ++i) {
        healthy.push_back("/nas" + std::to_string(s) + "/" + std::to_string(i));
        parts.push_back(Share("nas" + std::to_string(s), healthy.back()));
      }
    }
    SimEngine e(parts, timeout, 60);
    e.sim->returns = Takes([](const std::string&) { return 5ms; },
                           [](const std::string& m) { return m.rfind("/dead", 0) == 0; });
    for (int pass = 1; pass <= 30; ++pass) {
      SCOPED_TRACE(pass);
      EnginePass p = e.Pass();
      if (pass >= 2) {
        for (const std::string& m : healthy) EXPECT_TRUE(Has(p.mounts, m)) << m;
      }
      for (const std::string& m : silent) EXPECT_FALSE(Has(p.mounts, m)) << m;
      EXPECT_LE(e.sim->RunningNow(), 4u * kMaxStuckUsageQueriesPerServer);
    }
  }
}

// The order does not starve: shares that answer quickly do not keep a
// slower one out (42 at 240 ms, one at 300 ms, default limits), and when a
// server with many shares turns slow (1.5 s each, under the limit) the fast
// shares of the other servers stay in every batch, at the default
// intervals and at 10-s passes.
TEST(FileSystemCollectorTest, QuickSharesAndASlowServerStarveNoShare) {
  {
    std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
    for (int i = 0; i < 42; ++i) parts.push_back(Share("quick", "/q" + std::to_string(i)));
    parts.push_back(Share("other", "/other"));
    SimEngine e(parts, 20, 60);
    e.sim->returns = Takes([](const std::string& m) { return m == "/other" ? 300ms : 240ms; });
    for (int pass = 0; pass < 6; ++pass) {
      EnginePass p = e.Pass();
      EXPECT_TRUE(Has(p.mounts, "/other")) << pass << ": " << p.errors["filesystem"];
    }
  }
  for (int64_t interval : {60, 10}) {
    SCOPED_TRACE(interval);
    std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
    std::vector<std::string> fast;
    for (int i = 0; i < 10; ++i) parts.push_back(Share("bigfiler", "/big" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) {
      fast.push_back("/nas" + std::to_string(i));
      parts.push_back(Share("nas" + std::to_string(i), fast.back()));
    }
    SimEngine e(parts, 20, interval);
    auto slow = std::make_shared<std::atomic<bool>>(false);
    e.sim->returns = Takes(
        [slow](const std::string& m) { return m.rfind("/big", 0) == 0 && *slow ? 1500ms : 10ms; });
    for (int pass = 0; pass < 12; ++pass) {
      if (pass == 3) *slow = true;
      EnginePass p = e.Pass();
      for (const std::string& m : fast) EXPECT_TRUE(Has(p.mounts, m)) << pass << " " << m;
    }
  }
}

// One slow filer with more shares than a pass can serve costs only its own
// shares: the servers take turns, so the shares of the other servers, which
// answer at once, are in every batch (40 shares at 1.5 s and 10-s passes, 80
// at the default intervals), and the filer's shares are each served in turn.
// A query cut by the pass's end is named as cut, not as hung, and the
// filer's shares left for time are not said to be held by its queries.
TEST(FileSystemCollectorTest, ASlowFilerWithManySharesCostsOnlyItsOwn) {
  struct Case {
    int shares;
    int64_t interval;
  } cases[] = {{40, 10}, {80, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shares << " shares, interval " << c.interval);
    std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
    std::vector<std::string> filer, others;
    for (int i = 0; i < c.shares; ++i) {
      filer.push_back("/f" + std::to_string(i));
      parts.push_back(Share("filer", filer.back()));
    }
    for (int s = 0; s < 5; ++s) {
      for (int i = 0; i < 2; ++i) {
        others.push_back("/o" + std::to_string(s) + "/" + std::to_string(i));
        parts.push_back(Share("nas" + std::to_string(s), others.back()));
      }
    }
    SimEngine e(parts, 20, c.interval);
    e.sim->returns =
        Takes([](const std::string& m) { return m.rfind("/f", 0) == 0 ? 1500ms : 0ms; });
    std::map<std::string, int> reported;
    const int passes = 3 * c.shares / 12 + 3;
    for (int pass = 0; pass < passes; ++pass) {
      EnginePass p = e.Pass();
      for (const std::string& m : others) EXPECT_TRUE(Has(p.mounts, m)) << pass << " " << m;
      for (const std::string& m : p.mounts) ++reported[m];
      const std::string& text = p.errors["filesystem"];
      EXPECT_EQ(text.find("did not return"), std::string::npos) << pass << ": " << text;
      EXPECT_EQ(text.find("have not returned"), std::string::npos) << pass << ": " << text;
    }
    for (const std::string& m : filer) EXPECT_GE(reported[m], 1) << m;
  }
}

// The collector's own interval shorter than the collection interval runs it
// at every pass, and the next pass is a collection interval away: a share
// answering in 1.2 s is in every pass.
TEST(FileSystemCollectorTest, ACollectorIntervalShorterThanThePassesGivesThePassesTime) {
  SimEngine e({Part("/dev/sda1", "/", "ext4"), Share("filer", "/home")}, 20, 60, 2);
  e.sim->returns = Takes([](const std::string&) { return 1200ms; });
  for (int pass = 0; pass < 4; ++pass) {
    EnginePass p = e.Pass();
    EXPECT_TRUE(Has(p.mounts, "/home")) << pass << ": " << p.errors["filesystem"];
  }
}

// Many hung mounts make one text, five named (each quoted on one line) and
// the rest counted. A pass whose context ends while it waits for slow
// mounts says both, and keeps the local file systems it read; the section
// of a list cut short is not sent. (On the test's clock: the same outcome
// on any machine.)
TEST(FileSystemCollectorTest, ManyHungMountsMakeOneBoundedTextBesideAnEndedContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel guard(cancel);
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  // Each on a server of its own: no server's bound is reached.
  int n = 0;
  for (const char* m : {"/n1", "/n2\nforged line", "/n3", "/n4", "/n5", "/n6", "/n7", "/n8", "/n9",
                        "/n10", "/n11"}) {
    parts.push_back(Part("server" + std::to_string(++n) + ":/x", m, "nfs4", true));
  }
  parts.push_back(Part("/dev/sdb1", "/data", "ext4"));
  auto sim = std::make_shared<SimQueries>();
  // None answers; the pass's time runs out when "/n10" is begun.
  sim->returns = [cancel = cancel](const std::string& m, MonoTime) {
    if (m == "/n10") cancel();
    return MonoTime::max();
  };
  HostFileSystemCollector c(SimSource(sim, parts), 20ms, sim);
  FsPass p = RunFs(c, ctx);
  const std::string hung =
      "usage queries of 8 file systems did not return within 20ms: \"/n1\", "
      "\"/n2\\nforged line\", \"/n3\", \"/n4\", \"/n5\" and 3 more; they are left out until "
      "they answer";
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", "context canceled; " + hung}}));
  EXPECT_EQ(p.errors["filesystem"].find('\n'), std::string::npos);
  EXPECT_EQ(p.lines, LogLines{"filesystem: " + hung});
  EXPECT_EQ(p.metric_mounts, (std::vector<std::string>{"/", "/data"}));
  EXPECT_TRUE(p.section_mounts.empty());  // a list cut short is not sent

  EXPECT_EQ(HungMountsText({std::string(1000, 'x')}, 2s),
            "usage query of \"" + std::string(128, 'x') +
                "...[cut, 1000 bytes]\" did not return within 2s; the file system is left out "
                "until it answers");
  EXPECT_EQ(NotAskedText({"/n5"}, 16),
            "usage query of \"/n5\" not asked: 16 earlier usage queries have not returned; the "
            "file system is left out until one of them returns");
  EXPECT_EQ(NotAskedText({"/n5", "/n6"}, 4, "filer\n1"),
            "usage queries of 2 file systems not asked: 4 earlier usage queries of server "
            "\"filer\\n1\" have not returned; \"/n5\", \"/n6\" are left out until one of them "
            "returns");
  EXPECT_EQ(FailsText("/n5", "usage of /n5: Transport endpoint is not connected"),
            "usage query of \"/n5\" fails: usage of /n5: Transport endpoint is not connected; the "
            "file system is left out");
  EXPECT_EQ(FailsText("/n5", "bad\nline"),
            "usage query of \"/n5\" fails: \"bad\\nline\"; the file system is left out");
}

// A query given less than the limit is named as cut short by the pass's
// time, and with that wait as hung at the next pass that finds it still
// running.
TEST(FileSystemCollectorTest, AHungShareIsNamedWithTheWaitItHad) {
  SimEngine e({Part("/dev/sda1", "/", "ext4"), Share("filer", "/home")}, 1, 5);
  e.sim->returns =
      Takes([](const std::string&) { return 0ms; }, [](const std::string&) { return true; });
  const std::string cut = CutText({"/home"}, 500ms);
  EXPECT_EQ(cut,
            "usage query of \"/home\" was cut short after 500ms, when the pass's time ended; it "
            "is asked again at a later pass");
  const std::string hung = HungMountsText({"/home"}, 500ms);
  EXPECT_EQ(hung,
            "usage query of \"/home\" did not return within 500ms; the file system is left out "
            "until it answers");
  for (int pass = 0; pass < 3; ++pass) {
    EnginePass p = e.Pass();
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", pass == 0 ? cut : hung}}));
  }
}

// A one-shot run makes no next pass: the shares it had no time for are said
// to be left out of it.
TEST(FileSystemCollectorTest, AOneShotRunSaysWhatItLeftOut) {
  auto sim = std::make_shared<SimQueries>();
  // The first four, begun 10 ms apart, answer with 5 ms of the 2 s left:
  // too little to begin the fifth.
  sim->returns = [](const std::string& m, MonoTime at) {
    return m == "/e" ? at : SimQueries::kStart + 1995ms;
  };
  std::vector<Partition> parts;
  for (const char* m : {"/a", "/b", "/c", "/d", "/e"}) parts.push_back(Share("filer", m));
  HostFileSystemCollector c(SimSource(sim, parts), kSlowUsageLimit, sim);
  FileSystemPass once;
  once.one_shot = true;
  once.deadline = SimQueries::kStart + 4s;  // half of it for the shares
  FsPass p = RunFsFor(c, 1h, once);
  EXPECT_EQ(p.metric_mounts, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  const std::string left = NoTimeText({"/e"}, true);
  EXPECT_EQ(left,
            "usage query of \"/e\" not asked: the pass's time was used; it is left out of this "
            "one-shot run");
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", left}}));
  EXPECT_EQ(NoTimeText({"/b", "/c"}, true),
            "usage queries of 2 file systems not asked: the pass's time was used; \"/b\", \"/c\" "
            "are left out of this one-shot run");
}

// A share that always answers, but after more than the limit, is said to
// answer too slowly (with how long its last answer took), not to be left
// out until it answers; once it answers in time it is reported again.
TEST(FileSystemCollectorTest, AShareThatAnswersTooSlowlyIsSaidToBeSlow) {
  SimEngine e({Part("/dev/sda1", "/", "ext4"), Share("filer", "/slow")}, 20, 60);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  e.sim->returns = Takes([slow](const std::string&) { return *slow ? 3100ms : 0ms; });
  const std::string hung = HungMountsText({"/slow"}, 2s);
  EnginePass first = e.Pass();
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  const std::string too_slow = TooSlowText({"/slow"}, 3100ms, 2s);
  EXPECT_EQ(too_slow,
            "usage query of \"/slow\" answers too slowly: its last answer came after 3.1s, beyond "
            "the limit of 2s; the file system is left out until it answers in time");
  EnginePass second = e.Pass();
  EXPECT_EQ(second.mounts, std::vector<std::string>{"/"});
  EXPECT_EQ(second.errors, (ErrorMap{{"filesystem", too_slow}}));
  EXPECT_EQ(second.lines, LogLines{"filesystem: " + too_slow});
  EnginePass third = e.Pass();
  EXPECT_EQ(third.errors, second.errors);
  EXPECT_TRUE(third.lines.empty());
  EXPECT_EQ(TooSlowText({"/a", "/b"}, 3450ms, 2s),
            "usage queries of 2 file systems answer too slowly: their last answers came after up "
            "to 3.4s, beyond the limit of 2s; \"/a\", \"/b\" are left out until they answer in "
            "time");

  *slow = false;
  EnginePass back = e.Pass();
  EXPECT_EQ(back.mounts, (std::vector<std::string>{"/", "/slow"}));
  EXPECT_TRUE(back.errors.empty());
  EXPECT_EQ(back.lines,
            LogLines{"filesystem: file system \"/slow\" answers its usage query again"});
}

// The system hands a freed mount id to the next mount at once: a share
// mounted between two passes under the id of one unmounted meanwhile is a
// mount of its own and starts afresh. Taking the id of a share that answered
// too slowly, a share of a dead filer is named as not returning, not as
// answering too slowly.
TEST(FileSystemCollectorTest, AMountUnderAFreedIdStartsAfresh) {
  const Partition root = Part("/dev/sda1", "/", "ext4");
  Partition slow = Share("slowfiler", "/a");
  slow.id = "40";
  SimEngine e({root, slow}, 20, 60);
  e.sim->returns = Takes([](const std::string&) { return 3100ms; },
                         [](const std::string& m) { return m == "/b"; });
  EnginePass first = e.Pass();
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", HungMountsText({"/a"}, 2s)}}));

  // Its query returned after 3.1 s; the share is unmounted, and one of a
  // dead filer is mounted with its id.
  Partition dead = Share("deadfiler", "/b");
  dead.id = "40";
  *e.table = {root, dead};
  const std::string hung = HungMountsText({"/b"}, 2s);
  EnginePass second = e.Pass();
  EXPECT_EQ(second.mounts, std::vector<std::string>{"/"});
  EXPECT_EQ(second.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(second.lines, LogLines{"filesystem: " + hung});
  EnginePass third = e.Pass();
  EXPECT_EQ(third.errors, second.errors);
  EXPECT_TRUE(third.lines.empty());
  EXPECT_EQ(e.sim->TakeBegun().size(), 2u);
}

// A share mounted again at the same point under the same id, but from
// another source, is another mount: when it hangs, the log says so, though
// the mount before it was named hung there too.
TEST(FileSystemCollectorTest, AShareMountedAgainFromAnotherSourceIsLoggedWhenItHangs) {
  const Partition root = Part("/dev/sda1", "/", "ext4");
  Partition first = Share("filer1", "/a");
  first.id = "40";
  SimEngine e({root, first}, 20, 60);
  // The first pass's query returns after 2.5 s; those of later passes never.
  e.sim->returns = [](const std::string&, MonoTime at) {
    return at < SimQueries::kStart + 10s ? at + 2500ms : MonoTime::max();
  };
  const std::string hung = HungMountsText({"/a"}, 2s);
  EnginePass p = e.Pass();
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(p.lines, LogLines{"filesystem: " + hung});

  // Its query returned and the share was unmounted; the system hands its id
  // to a share of another filer mounted at the same point, which hangs.
  Partition second = Share("filer2", "/a");
  second.id = "40";
  *e.table = {root, second};
  p = e.Pass();
  EXPECT_EQ(p.mounts, std::vector<std::string>{"/"});
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(p.lines, LogLines{"filesystem: " + hung});
  p = e.Pass();
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(e.sim->TakeBegun().size(), 2u);
}

// The log says that the shares fit the pass's time again only once every
// share is asked: not while a server's shares are still not asked for the
// queries that have not returned.
TEST(FileSystemCollectorTest, TheTimeFitsAgainOnlyOnceNoShareIsLeftUnasked) {
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  for (int i = 1; i <= 5; ++i) parts.push_back(Share("dead", "/d" + std::to_string(i)));
  for (int i = 1; i <= 9; ++i)
    parts.push_back(Share("filer" + std::to_string(i % 3), "/f" + std::to_string(i)));
  // Passes 2 s apart: the shares have 1 s.
  SimEngine e(parts, 20, 2);
  auto filer_takes = std::make_shared<std::atomic<int>>(400);
  // "dead" is silent from the second pass (2 s) until 9 s.
  const MonoTime dead_from = SimQueries::kStart + 2s, dead_to = SimQueries::kStart + 9s;
  e.sim->returns = [&](const std::string& m, MonoTime at) {
    if (m.rfind("/d", 0) == 0) return at >= dead_from && at < dead_to ? dead_to : at;
    return at + std::chrono::milliseconds(filer_takes->load());
  };
  // Everything answers at first; then "dead" stops, and the filers take
  // 400 ms: not every share fits.
  EnginePass first = e.Pass();
  EnginePass short_of_time = e.Pass();
  ASSERT_EQ(short_of_time.errors.count("filesystem"), 1u);
  EXPECT_NE(short_of_time.errors["filesystem"].find("the pass's time was used"), std::string::npos)
      << short_of_time.errors["filesystem"];
  // The filers are quick again, but "/d5" is still not asked.
  *filer_takes = 10;
  for (int i = 0; i < 3; ++i) {
    EnginePass still = e.Pass();
    EXPECT_NE(still.errors["filesystem"].find(NotAskedText({"/d5"}, 4, "dead")), std::string::npos)
        << still.errors["filesystem"];
    for (const std::string& line : still.lines) {
      EXPECT_EQ(line.find("fit the pass's time again"), std::string::npos) << line;
    }
  }
  ASSERT_GE(e.tick, dead_to);
  EnginePass all = e.Pass();
  EXPECT_TRUE(all.errors.empty()) << all.errors["filesystem"];
  EXPECT_NE(std::find(all.lines.begin(), all.lines.end(),
                      "filesystem: the usage queries of the network file systems fit the pass's "
                      "time again"),
            all.lines.end());
}

// Many dead servers: their stuck queries are bounded in all, so the
// threads stay few. A server with no stuck query, and a share that answered
// in time, have room beyond the bound of the others; past that room too,
// every share is named with the bound on all.
TEST(FileSystemCollectorTest, StuckQueriesOfManyServersAreBoundedInAll) {
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  for (int i = 0; i < 40; ++i)
    parts.push_back(Share("dead" + std::to_string(i), "/m" + std::to_string(i)));
  parts.push_back(Share("dead0", "/m0b"));
  parts.push_back(Share("alive", "/home"));
  SimEngine e(parts, 20, 60);
  e.sim->returns = Takes([](const std::string&) { return 0ms; },
                         [](const std::string& m) { return m != "/home"; });
  // 32 of them hang, two seconds each, four at a time: the pass's share of
  // ten seconds holds 20, the next passes the others.
  std::vector<std::string> not_asked;
  for (int pass = 0; pass < 4; ++pass) {
    EnginePass p = e.Pass();
    EXPECT_TRUE(Has(p.mounts, "/")) << pass;
    not_asked = e.fs->LastLeftOut().not_asked;
  }
  // 32, and those in flight when the 32nd was given up on.
  const size_t hung = e.fs->LastLeftOut().hung.size();
  EXPECT_GE(hung, 2 * kMaxStuckUsageQueries);
  EXPECT_LE(hung, 2 * kMaxStuckUsageQueries + kUsageLanes - 1);
  EXPECT_EQ(e.sim->MostRunning(), hung);
  // The others, "/home" among them, are named with the bound on all.
  EXPECT_EQ(not_asked.size(), 42 - hung);
  EXPECT_TRUE(Has(not_asked, "/home"));
  EnginePass p = e.Pass();
  EXPECT_NE(p.errors["filesystem"].find(std::to_string(42 - hung) +
                                        " file systems not asked: " + std::to_string(hung) +
                                        " earlier usage queries have not returned"),
            std::string::npos)
      << p.errors["filesystem"];
}

// On real threads, with the real engine and workers, the bound holds at a
// short pass limit: whatever time the host takes to start the lanes, the
// first four queries of a pass count as given its time. 28 filers that
// answer in 1.3 s, beyond the 1-s share of a 2-s pass, and one share that
// answers at once listed last: four filers are served each pass, and the
// last share is reported by the eighth pass (ceil(28 / 4) + 1).
TEST(FileSystemCollectorTest, TheBoundHoldsOnRealThreadsAtAShortPassLimit) {
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  for (int i = 0; i < 28; ++i) {
    parts.push_back(Share("filer" + std::to_string(i), "/f" + std::to_string(i)));
  }
  parts.push_back(Share("healthy", "/healthy"));
  FileSystemSource src;
  src.partitions = [parts] { return Result<std::vector<Partition>>(parts); };
  src.usage = [](const std::string& m) -> Result<DiskUsage> {
    if (m.rfind("/f", 0) == 0) std::this_thread::sleep_for(1300ms);
    return Usage(100, 10);
  };
  CollectorSet set;
  auto fs = std::make_shared<HostFileSystemCollector>(src);
  set.filesystem = fs;
  set.disk_io = std::make_shared<CountingDiskIo>();
  Engine engine(set);
  int first = -1;
  for (int pass = 0; pass < 8 && first < 0; ++pass) {
    EnginePass p = RunEngine(engine, 2);
    EXPECT_TRUE(Has(p.mounts, "/")) << pass;
    if (Has(p.mounts, "/healthy")) first = pass;
    // The next pass as a later one would find the filers: their queries
    // cut short have returned.
    for (int i = 0; i < 28; ++i) {
      const std::string m = "/f" + std::to_string(i);
      for (int j = 0; j < 2000 && fs->QueryOutstanding(m); ++j) std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GE(first, 0) << "not reported within 8 passes";
}

// A local file system mounted below a share (a tmpfs in a home on NFS) is
// reached through the share: when the share's server stops answering it is
// asked as the share is and named with it, and everything else is still
// reported, a mount whose path only begins like the share's included.
TEST(FileSystemCollectorTest, AMountBelowASilentShareCostsOnlyItselfAndTheShare) {
  auto table = std::make_shared<MountTable>();
  table->Mount({MountTable::Local("1", "/dev/sda1", "/"),
                MountTable::Nfs("2", "dead:/home", "/home"),
                MountTable::Local("3", "tmpfs", "/home/u/tmp"),
                MountTable::Local("4", "/dev/sdb1", "/homework"),
                MountTable::Nfs("5", "alive:/srv", "/srv")});
  table->Kill("dead:/home");
  CollectorSet set;
  auto fs = std::make_shared<HostFileSystemCollector>(MountTable::Source(table), 300ms);
  set.filesystem = fs;
  set.disk_io = std::make_shared<CountingDiskIo>();
  Engine engine(set);
  const std::string hung = HungMountsText({"/home", "/home/u/tmp"}, 300ms);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EnginePass p = RunEngine(engine, 3);
    EXPECT_EQ(p.mounts, (std::vector<std::string>{"/", "/homework", "/srv"}));
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung}}));
    EXPECT_EQ(p.lines, pass == 0 ? LogLines{"filesystem: " + hung} : LogLines{});
    EXPECT_TRUE(p.disk_io);
  }
  EXPECT_EQ(table->WaitBlocked(2), 2);
  table->ReviveAll();
  ASSERT_EQ(table->WaitBlocked(0), 0);
  for (int i = 0;
       i < 6000 && (fs->QueryOutstanding("/home") || fs->QueryOutstanding("/home/u/tmp")); ++i) {
    std::this_thread::sleep_for(5ms);
  }
}

// A healthy share whose query finds no worker thread (the host's task limit
// reached while the queries of other shares are stuck) is named, not
// dropped silently, and asked again once a thread can start.
TEST(FileSystemCollectorTest, AShareThatFindsNoWorkerThreadIsNamedAndAskedAgainLater) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  std::vector<std::string> dead;
  for (int i = 0; i < 4; ++i) {
    dead.push_back("/d" + std::to_string(i));
    parts.push_back(
        MountTable::Nfs(std::to_string(10 + i), "dead" + std::to_string(i) + ":/d", dead.back()));
    table->Kill("dead" + std::to_string(i) + ":/d");
  }
  table->Mount(parts);
  HostFileSystemCollector c(MountTable::Source(table), 200ms);
  const std::string hung = HungMountsText(dead, 200ms);
  // Each worker hangs in a dead share's query.
  FsPass first = RunFs(c);
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  ASSERT_EQ(table->WaitBlocked(4), 4);

  parts.push_back(MountTable::Nfs("20", "alive:/a", "/a"));
  table->Mount(parts);
  FailThreadStartsForTest(1000, "file-system usage query");
  const std::string no_thread = NoThreadText({"/a"});
  EXPECT_EQ(no_thread, "usage query of \"/a\" not asked: no worker thread could be started");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.metric_mounts, std::vector<std::string>{"/"});
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung + "; " + no_thread}}));
    EXPECT_EQ(p.lines, pass == 0 ? LogLines{"filesystem: " + no_thread} : LogLines{});
  }
  FailThreadStartsForTest(0, "file-system usage query");
  FsPass back = RunFs(c);
  EXPECT_EQ(back.metric_mounts, (std::vector<std::string>{"/", "/a"}));
  EXPECT_EQ(back.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(back.lines, LogLines{"filesystem: file system \"/a\" answers its usage query again"});
  table->ReviveAndDrain(c, dead);
}

// A share named hung whose client then fails at once (the FUSE daemon
// ended, a soft mount gave up) is said to fail, once, and never to answer
// again; after that it is left out silently, as any failure.
TEST(FileSystemCollectorTest, AHungShareThatComesBackFailingIsSaidToFailOnce) {
  auto share = std::make_shared<HangingShare>();
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("/dev/sda1", "/", "ext4"), Part("ops@bastion:/data", "/share", "fuse.sshfs", true)});
  };
  const std::string reason = "usage of /share: Transport endpoint is not connected";
  src.usage = [share, reason](const std::string& m) -> Result<DiskUsage> {
    if (m == "/") return Usage(100, 10);
    std::unique_lock<std::mutex> lock(share->mu);
    share->cv.wait(lock, [&] { return share->released; });
    return Error::New(reason);
  };
  HostFileSystemCollector c(src, 100ms);
  const std::string hung = HungMountsText({"/share"}, 100ms);
  FsPass first = RunFs(c);
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  EXPECT_EQ(first.lines, LogLines{"filesystem: " + hung});

  share->Release();
  const std::string fails = FailsText("/share", reason);
  // (On a loaded machine a query may start too late for its 100 ms and be
  // found hung again once; a later pass gets its failure.)
  LogLines said;
  FsPass p;
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 6000 && c.QueryOutstanding("/share"); ++j) std::this_thread::sleep_for(5ms);
    p = RunFs(c);
    said.insert(said.end(), p.lines.begin(), p.lines.end());
    if (p.errors["filesystem"] == fails) break;
  }
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", fails}}));
  EXPECT_EQ(std::count(said.begin(), said.end(), "filesystem: " + fails), 1);
  for (const std::string& line : said) EXPECT_EQ(line.find("again"), std::string::npos) << line;
  FsPass later = RunFs(c);
  EXPECT_TRUE(later.errors.empty()) << later.errors["filesystem"];
  EXPECT_TRUE(later.lines.empty());
  EXPECT_EQ(later.metric_mounts, std::vector<std::string>{"/"});
}

// ---- The order over generated hosts ----

// What tells a generated mount from every other: its identity, mount point
// and source (the system may hand a freed identity to a new mount).
std::string Identity(const Partition& p) {
  return p.id + "\n" + p.mountpoint + "\n" + p.device;
}

// A server's behaviour over time: from each phase's start (since the run's
// start), its answers take `takes`, or (none) it is silent until a later
// phase begins.
struct SimServer {
  std::string name;
  std::vector<std::pair<std::chrono::nanoseconds, std::optional<std::chrono::nanoseconds>>> phases;

  size_t PhaseAt(std::chrono::nanoseconds t) const {
    size_t k = 0;
    while (k + 1 < phases.size() && phases[k + 1].first <= t) ++k;
    return k;
  }
  // When a query begun at `t` returns; max() for never.
  std::chrono::nanoseconds Returns(std::chrono::nanoseconds t) const {
    for (size_t k = PhaseAt(t); k < phases.size(); ++k) {
      if (phases[k].second) return std::max(t, phases[k].first) + *phases[k].second;
    }
    return std::chrono::nanoseconds::max();
  }
};

// A generated host: its mounts, servers and settings, from a seed, and the
// changes to its mount table between passes.
struct SimHost {
  std::vector<Partition> parts;
  std::vector<std::string> locals;
  std::map<std::string, size_t> server_of;  // slow mount point: its server
  std::vector<SimServer> servers;
  int64_t timeout = 20, interval = 60, own = 0;
  std::vector<std::string> disk_ignore;
  std::chrono::nanoseconds drift{0};  // the most a reading moves the clock
  std::string description;
  std::mt19937 rng;
  int next_id = 1;

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // A share of server `s`, with an identity of its own.
  Partition NewShare(size_t s, const std::string& mount) {
    Partition p = Share(servers[s].name, mount);
    p.id = std::to_string(next_id++);
    server_of[mount] = s;
    return p;
  }

  static SimHost Generate(uint32_t seed) {
    SimHost h;
    h.rng.seed(seed);
    auto pick = [&](int lo, int hi) { return h.Pick(lo, hi); };
    const int64_t timeouts[] = {1, 2, 3, 4, 5, 10, 20, 30, 60};
    const int64_t intervals[] = {1, 2, 3, 5, 10, 15, 30, 60};
    h.timeout = timeouts[pick(0, 8)];
    h.interval = intervals[pick(0, 7)];
    const int64_t owns[] = {0, 0, 2, h.interval, 3 * h.interval};
    h.own = owns[pick(0, 4)];
    h.drift = std::chrono::microseconds(pick(0, 3) * 100);
    const auto run = std::chrono::seconds(40 * h.interval);
    auto at = [&] { return std::chrono::nanoseconds(run) * pick(0, 100) / 100; };
    auto takes = [&](bool slow) {
      return std::chrono::milliseconds(slow ? pick(100, 1900) : pick(0, 50));
    };
    for (int d = 0, n = pick(1, 3); d < n; ++d) {
      h.locals.push_back(d == 0 ? "/" : "/data" + std::to_string(d));
      h.parts.push_back(
          Part("/dev/sd" + std::string(1, static_cast<char>('a' + d)), h.locals.back(), "ext4"));
    }
    const int n_servers = pick(1, 30);
    // Now and then an outage from the start of several servers with many
    // shares: more stuck queries than the bound of the others.
    const int silent_from_start = pick(0, 3) == 0 ? pick(4, 8) : 0;
    for (int s = 0; s < n_servers; ++s) {
      SimServer server;
      server.name = "srv" + std::to_string(s);
      const int kind = s < silent_from_start ? 1 : pick(0, 7);
      std::optional<std::chrono::nanoseconds> normal = takes(pick(0, 3) == 0);
      switch (kind) {
        case 0:  // steady
          server.phases = {{0s, normal}};
          break;
        case 1:  // silent throughout
          server.phases = {{0s, std::nullopt}};
          break;
        case 2:  // turns slow
          server.phases = {{0s, normal}, {at(), takes(true)}};
          break;
        case 3:  // turns silent
          server.phases = {{0s, normal}, {at(), std::nullopt}};
          break;
        case 4:  // silent for a while, then back (also from the start)
        {
          auto from = pick(0, 1) == 0 ? std::chrono::nanoseconds(0) : at();
          server.phases = {{0s, normal}, {from, std::nullopt}, {from + at() / 2 + 1s, normal}};
          if (from == 0s) server.phases.erase(server.phases.begin());
          break;
        }
        case 5:  // slow, then quick
          server.phases = {{0s, takes(true)}, {at(), takes(false)}};
          break;
        case 6:  // a filer with many shares, slow throughout
          server.phases = {{0s, takes(true)}};
          break;
        default:  // flapping
          server.phases = {{0s, normal}};
          for (int f = 0; f < 3; ++f) {
            auto from = at();
            server.phases.push_back({from, std::nullopt});
            server.phases.push_back({from + std::chrono::seconds(pick(1, 30)), normal});
          }
          std::sort(server.phases.begin(), server.phases.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          break;
      }
      h.servers.push_back(std::move(server));
      const int shares = kind == 6 ? pick(4, 30) : s < silent_from_start ? pick(4, 8) : pick(1, 4);
      for (int i = 0; i < shares; ++i) {
        const std::string mount = "/" + h.servers.back().name + "/" + std::to_string(i);
        h.parts.push_back(h.NewShare(h.servers.size() - 1, mount));
        // Now and then a local file system below the share.
        if (pick(0, 9) == 0) {
          h.parts.push_back(Part("tmpfs", mount + "/tmp", "tmpfs"));
          h.server_of[mount + "/tmp"] = h.servers.size() - 1;
        }
      }
    }
    // The slow mounts in any order, the local ones among them; now and then
    // one left out by disk_ignore.
    std::shuffle(h.parts.begin(), h.parts.end(), h.rng);
    if (pick(0, 3) == 0) {
      for (const Partition& p : h.parts) {
        if (h.server_of.count(p.mountpoint) != 0) {
          h.disk_ignore.push_back(p.mountpoint);
          break;
        }
      }
    }
    h.description = "timeout " + std::to_string(h.timeout) + " interval " +
                    std::to_string(h.interval) + " own " + std::to_string(h.own) + " drift " +
                    std::to_string(h.drift / 1us) + "us, " + std::to_string(n_servers) +
                    " servers, " + std::to_string(h.server_of.size()) + " slow mounts";
    return h;
  }

  // Changes the mount table now and then, as a host's jobs do: a share
  // unmounted, and now and then another mounted at once with its identity;
  // a new one of a server or of a new server; one mounted again at its
  // mount point, now and then from another server, so that a mount below it
  // keeps its identity and changes server; an identity the system reuses
  // once its mount is gone and no query of it runs, now and then for the
  // same export at another point. Often the share changed is one that waits
  // for its turn, or of a server that waits: `waiting`, the mount points the
  // last pass left for its time. `running(p)`: whether a query of that mount
  // may still run. Says what it did, or nothing.
  std::string Change(std::vector<Partition>& table,
                     const std::function<bool(const Partition&)>& running,
                     const std::set<std::string>& waiting) {
    if (Pick(0, 3) != 0) return "";
    std::vector<size_t> shares;
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].slow) shares.push_back(i);
    }
    const int what = Pick(0, 4);
    if (what == 0 && !shares.empty()) {
      const size_t i = PickOf(shares, [&](size_t k) { return waiting.count(table[k].mountpoint); });
      const std::string m = table[i].mountpoint;
      // A hung mount stays (a lazy unmount keeps it), and so does one with
      // a mount below it (busy).
      if (running(table[i])) return "";
      for (const Partition& below : table) {
        if (below.mountpoint.rfind(m + "/", 0) == 0) return "";
      }
      const Partition old = table[i];
      table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
      if (Pick(0, 1) == 0) {
        gone_.emplace_back(old, server_of.at(m));
        return "unmounted " + m;
      }
      // The system hands the freed identity to the next mount at once, at
      // a mount point of its own or at the same one; now and then the same
      // export, mounted at another point.
      if (Pick(0, 2) == 0) {
        Partition p = Reuse(old, server_of.at(m));
        table.insert(table.begin() + Pick(0, static_cast<int>(table.size())), p);
        return "unmounted " + m + ", mounted it at " + p.mountpoint + " with its identity " + p.id;
      }
      const size_t s = static_cast<size_t>(Pick(0, static_cast<int>(servers.size()) - 1));
      Partition p = NewShare(s, Pick(0, 1) == 0 ? m : "/reused" + std::to_string(next_id++));
      p.id = old.id;
      table.insert(table.begin() + Pick(0, static_cast<int>(table.size())), p);
      return "unmounted " + m + ", mounted " + p.mountpoint + " with its identity " + p.id;
    }
    if (what == 1 && !shares.empty()) {
      // Now and then from another server: one with a mount below it, if any.
      const bool other_server = Pick(0, 1) == 0;
      std::vector<size_t> with_below;
      for (size_t i : shares) {
        for (const Partition& below : table) {
          if (below.mountpoint.rfind(table[i].mountpoint + "/", 0) == 0) with_below.push_back(i);
        }
      }
      const std::vector<size_t>& from = other_server && !with_below.empty() ? with_below : shares;
      std::set<size_t> servers_waiting;
      for (const std::string& w : waiting) servers_waiting.insert(server_of.at(w));
      Partition& p = table[PickOf(from, [&](size_t k) {
        return servers_waiting.count(server_of.at(table[k].mountpoint));
      })];
      if (running(p)) return "";
      p.id = std::to_string(next_id++);
      if (!other_server) return "mounted again " + p.mountpoint;
      const size_t s = Pick(0, 2) == 0
                           ? NewServer()
                           : static_cast<size_t>(Pick(0, static_cast<int>(servers.size()) - 1));
      p.device = Share(servers[s].name, p.mountpoint).device;
      for (auto& [mount, server] : server_of) {
        if (mount == p.mountpoint || mount.rfind(p.mountpoint + "/", 0) == 0) server = s;
      }
      return "mounted again " + p.mountpoint + " from " + servers[s].name;
    }
    if (what == 2 && !gone_.empty()) {
      // A new mount that takes a freed identity: now and then one of the
      // same export at another point.
      const auto [old, old_server] = gone_.front();
      gone_.erase(gone_.begin());
      if (Pick(0, 2) == 0) {
        table.push_back(Reuse(old, old_server));
        return "mounted " + old.device + " at " + table.back().mountpoint + " with identity " +
               old.id;
      }
      const size_t s = static_cast<size_t>(Pick(0, static_cast<int>(servers.size()) - 1));
      Partition p = NewShare(s, "/reused" + std::to_string(next_id++));
      p.id = old.id;
      table.push_back(p);
      return "mounted " + p.mountpoint + " with identity " + p.id;
    }
    // A new share: of an existing server (often the busiest), or of a new
    // server that answers at once.
    const size_t s = Pick(0, 2) == 0
                         ? NewServer()
                         : static_cast<size_t>(Pick(0, static_cast<int>(servers.size()) - 1));
    Partition p = NewShare(s, "/" + servers[s].name + "/n" + std::to_string(next_id));
    table.insert(table.begin() + Pick(0, static_cast<int>(table.size())), p);
    return "mounted " + p.mountpoint;
  }

 private:
  // One of `from`, half of the time one that `preferred` picks out, if any.
  template <typename Pred>
  size_t PickOf(const std::vector<size_t>& from, Pred preferred) {
    std::vector<size_t> those;
    for (size_t k : from) {
      if (preferred(k)) those.push_back(k);
    }
    const std::vector<size_t>& pool = !those.empty() && Pick(0, 1) == 0 ? those : from;
    return pool[static_cast<size_t>(Pick(0, static_cast<int>(pool.size()) - 1))];
  }
  // A new server that answers at once.
  size_t NewServer() {
    SimServer server;
    server.name = "new" + std::to_string(servers.size());
    server.phases = {{0s, std::chrono::milliseconds(Pick(0, 30))}};
    servers.push_back(std::move(server));
    return servers.size() - 1;
  }
  // The export of `old`, a share of server `s`, mounted at a point of its
  // own with the identity `old` had: only its mount point tells them apart.
  Partition Reuse(const Partition& old, size_t s) {
    Partition p = NewShare(s, "/reused" + std::to_string(next_id++));
    p.id = old.id;
    p.device = old.device;
    return p;
  }

  // Unmounted shares, each with its server.
  std::vector<std::pair<Partition, size_t>> gone_;
};

// How many file systems a "filesystem" error text names.
size_t NamedCount(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("usage quer"); at != std::string::npos;
       at = text.find("usage quer", at + 1)) {
    if (text.compare(at, 15, "usage query of ") == 0) {
      ++n;
    } else if (text.compare(at, 17, "usage queries of ") == 0 && at + 17 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[at + 17]))) {
      n += std::stoul(text.substr(at + 17));
    }
  }
  return n;
}

// The promises of the file-system order, over hosts generated from seeds
// (each failure names its seed), on a clock that drifts as threads do and
// with mount tables that change between passes. Each pass: the local file
// systems; no query beyond the collector's share of the pass; no late
// answer; every share left out named; at most kMaxStuckUsageQueriesPerServer
// queries of a server running, and the threads bounded in all; a share
// held for its server only by queries that hang, never by those cut short;
// one more query begun beside others only once each has run kLaneStagger; a
// share named hung had the whole limit or still ran, one cut short was cut by
// the pass's end. The order: servers take turns (no server is given a second
// turn while one with a share to ask had none), those with no stuck query
// first; a share never asked whose server has stuck queries comes after all
// others and is never named as left for time; a new share waits behind the
// shares of its server that wait (also one under a freed identity, of the
// same export at another point); a server that waits goes before one served
// at the pass before and before one whose first turn this is (also one that
// a mount changed to under its key); a share not asked for time is asked no later than those of its
// server that the pass had time for; a server with no stuck query is held by
// no bound in all below twice kMaxStuckUsageQueries; and a share of rank r in
// a server that answers within what a pass can give, with no query stuck, is
// reported within r * (ceil((K - 1) / kUsageLanes) + 1) passes, K the servers.
TEST(FileSystemOrderTest, GeneratedHostsKeepEveryPromise) {
  // TAVRUNE_FS_SEED=N runs the host of that seed alone.
  uint32_t first_seed = 20261217;
  int hosts = 100;
  const int passes = 40;
  if (const char* one = std::getenv("TAVRUNE_FS_SEED")) {
    first_seed = static_cast<uint32_t>(std::stoul(one));
    hosts = 1;
  }
  const bool verbose = std::getenv("TAVRUNE_FS_VERBOSE") != nullptr;
  for (uint32_t seed = first_seed; seed < first_seed + hosts; ++seed) {
    SimHost h = SimHost::Generate(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << h.description);
    SimEngine e(h.parts, h.timeout, h.interval, h.own);
    e.cfg.disk_ignore = h.disk_ignore;
    if (h.drift > 0ns) {
      auto drift_rng = std::make_shared<std::mt19937>(seed);
      const auto most = h.drift;
      e.sim->drift = [drift_rng, most] {
        return std::chrono::nanoseconds(
            std::uniform_int_distribution<int64_t>(0, most.count())(*drift_rng));
      };
    }
    e.sim->returns = [&h](const std::string& m, MonoTime at) {
      const SimServer& s = h.servers[h.server_of.at(m)];
      const std::chrono::nanoseconds r = s.Returns(at - SimQueries::kStart);
      return r == std::chrono::nanoseconds::max() ? MonoTime::max() : SimQueries::kStart + r;
    };
    const std::chrono::nanoseconds share = e.Share();
    // What a pass can give its first queries: all of the share, less the
    // lanes' staggered starts and what the clock drifts meanwhile.
    const std::chrono::nanoseconds given =
        std::min<std::chrono::nanoseconds>(share, kSlowUsageLimit) -
        (kUsageLanes - 1) * kLaneStagger - 10ms;
    if (verbose) {
      for (const SimServer& sv : h.servers) {
        std::cout << sv.name << ":";
        for (const auto& [from, takes] : sv.phases) {
          std::cout << " from " << from / 1ms << " ms "
                    << (takes ? std::to_string(*takes / 1ms) : "silent");
        }
        std::cout << "\n";
      }
    }
    // The queries made that may still run: (server, identity, began,
    // returns); and the identities of those that returned beyond the limit.
    struct Made {
      size_t server;
      std::string mount;
      std::string id;  // Identity
      MonoTime at, returns;
    };
    std::vector<Made> made;
    std::set<std::string> too_slow_ids;
    auto running_at = [&](MonoTime t, std::optional<size_t> server) {
      size_t n = 0;
      for (const Made& q : made) {
        if ((!server || q.server == *server) && q.at <= t && t < q.returns) ++n;
      }
      return n;
    };
    std::set<std::string> ever_asked;  // identities
    std::map<std::string, size_t> streak;
    std::map<std::string, size_t> streak_bound;
    // Shares not asked for time, with those of their server the pass had
    // time for.
    std::map<std::string, std::pair<std::string, std::set<std::string>>> promised;  // id, those
    // The shares and servers left waiting by the pass before.
    std::set<std::string> waiting_shares;
    std::set<size_t> waiting_servers;
    std::set<std::string> known_ids;
    // The servers whose turns the order kept after the last run of the
    // collector (those of the slow mounts it listed, and of queries that may
    // still have run), and those it served then.
    std::set<size_t> known_before, served_before;
    for (const Partition& p : *e.table) known_ids.insert(Identity(p));
    std::optional<MonoTime> last_run;
    for (int k = 0; k < passes; ++k) {
      SCOPED_TRACE(k);
      const MonoTime tick = e.tick;
      if (k > 0) {
        const std::string change = h.Change(
            *e.table,
            [&](const Partition& p) {
              for (const Made& q : made) {
                if (q.id == Identity(p) && q.returns > tick) return true;
              }
              return false;
            },
            waiting_shares);
        if (verbose && !change.empty()) std::cout << change << "\n";
      }
      std::erase_if(made, [&](const Made& q) { return q.returns <= tick; });
      const std::set<std::string> asked_before = ever_asked;
      const std::vector<Partition> table = *e.table;
      std::map<std::string, const Partition*> at_point;
      std::set<std::string> new_ids;
      for (const Partition& p : table) {
        at_point[p.mountpoint] = &p;
        if (!p.id.empty() && known_ids.insert(Identity(p)).second) new_ids.insert(Identity(p));
      }
      std::set<std::string> ignored;
      for (const Partition& part : table) {
        if (Ignored(h.disk_ignore, {part.mountpoint, part.device})) ignored.insert(part.mountpoint);
      }
      const bool due = h.own <= 0 || !last_run || tick - *last_run >= std::chrono::seconds(h.own);
      // Servers with a query running as the pass starts: surely (beyond
      // what the clock drifts before the order reads it), or perhaps.
      std::vector<bool> stuck(h.servers.size(), false), maybe_stuck(h.servers.size(), false);
      const size_t running_then = running_at(tick, std::nullopt);
      for (const Made& q : made) {
        if (q.at <= tick && q.returns > tick + 5ms) stuck[q.server] = true;
        if (q.at <= tick && q.returns > tick) maybe_stuck[q.server] = true;
      }
      EnginePass p = e.Pass();
      std::vector<SimQueries::Begun> begun = e.sim->TakeBegun();
      const MonoTime ended = e.sim->Now();
      if (verbose) {
        std::cout << "pass " << k << " at " << (tick - SimQueries::kStart) / 1ms << " ms:";
        for (const auto& b : begun) {
          std::cout << " " << b.mount << "@" << (b.at - tick) / 1ms << "+" << b.wait / 1ms;
        }
        std::cout << "\n  " << p.errors["filesystem"] << "\n";
      }
      ASSERT_EQ(Has(p.mounts, h.locals[0]), due);
      if (!due) continue;
      last_run = tick;
      for (const std::string& l : h.locals) ASSERT_TRUE(Has(p.mounts, l)) << l;
      ASSERT_LE(ended, tick + share + 5ms);
      ASSERT_LE(e.sim->MostRunning(), 2 * kMaxStuckUsageQueries + kUsageLanes - 1);
      std::map<std::string, size_t> begun_at;
      std::set<std::string> served;
      std::map<size_t, size_t> turns;  // server: queries begun
      for (size_t b = 0; b < begun.size(); ++b) {
        const SimQueries::Begun& q = begun[b];
        const size_t server = h.server_of.at(q.mount);
        ASSERT_GE(q.at, tick);
        ASSERT_LE(q.at + q.wait, tick + share + 5ms) << q.mount;
        // Beside the queries in flight only once each ran kLaneStagger, and
        // no more than kUsageLanes.
        size_t beside = 0;
        for (size_t o = 0; o < b; ++o) {
          const SimQueries::Begun& other = begun[o];
          if (std::min(other.returns, other.at + other.wait) <= q.at) continue;
          ++beside;
          ASSERT_GE(q.at - other.at, kLaneStagger) << q.mount << " begun beside " << other.mount;
        }
        ASSERT_LT(beside, kUsageLanes) << q.mount;
        made.push_back(Made{server, q.mount, Identity(*at_point.at(q.mount)), q.at, q.returns});
        if (q.returns != MonoTime::max() && q.returns - q.at > kSlowUsageLimit) {
          too_slow_ids.insert(made.back().id);
        }
        ASSERT_LE(running_at(q.at, server), kMaxStuckUsageQueriesPerServer)
            << "queries of " << h.servers[server].name << " at " << q.mount;
        ever_asked.insert(made.back().id);
        begun_at[q.mount] = b;
        ++turns[server];
        if (q.returns <= q.at + q.wait || q.wait >= kSlowUsageLimit || b < kUsageLanes) {
          served.insert(q.mount);
        }
      }
      size_t left_out = 0;
      for (const Partition& part : table) {
        const std::string& mount = part.mountpoint;
        if (h.server_of.count(mount) == 0) continue;
        if (ignored.count(mount) != 0) {
          ASSERT_EQ(p.used.count(mount), 0u) << mount;
          continue;
        }
        if (p.used.count(mount) == 0) {
          ++left_out;
          continue;
        }
        // Its answer came from a query of this pass.
        ASSERT_GE(p.used.at(mount), static_cast<uint64_t>((tick - SimQueries::kStart) / 1ms))
            << mount;
      }
      ASSERT_EQ(NamedCount(p.errors["filesystem"]), left_out) << p.errors["filesystem"];
      const HostFileSystemCollector::LeftOutNames names = e.fs->LastLeftOut();
      const std::set<std::string> reported(p.mounts.begin(), p.mounts.end());
      const std::set<std::string> held(names.not_asked.begin(), names.not_asked.end());
      const std::set<std::string> no_time(names.no_time.begin(), names.no_time.end());
      // Hung: had the whole limit, or ran from before; cut: by the pass's end.
      // (Or answered too slowly before: it is named so.)
      for (const std::string& m : names.hung) {
        auto b = begun_at.find(m);
        if (b == begun_at.end() || begun[b->second].wait >= kSlowUsageLimit) continue;
        ASSERT_TRUE(too_slow_ids.count(Identity(*at_point.at(m))) != 0) << m << " named hung";
      }
      for (const std::string& m : names.cut) {
        ASSERT_EQ(begun_at.count(m), 1u) << m;
        ASSERT_LT(begun[begun_at[m]].wait, kSlowUsageLimit) << m << " named cut";
      }
      // Said to answer too slowly: a query of this very mount did.
      for (const std::string& m : names.too_slow) {
        ASSERT_TRUE(too_slow_ids.count(Identity(*at_point.at(m))) != 0)
            << m << " named too slow, but no query of it answered beyond the limit";
      }
      // The order keeps no more than the host lists: each mount it holds is
      // a slow mount listed now, with its server, or one whose query may
      // still run; each server it holds is the server of such a mount.
      {
        std::set<std::pair<std::string, std::string>> may_hold;  // (mount, server)
        size_t listed_now = 0;
        for (const Partition& part : table) {
          if (h.server_of.count(part.mountpoint) == 0 || ignored.count(part.mountpoint) != 0) {
            continue;
          }
          ++listed_now;
          may_hold.emplace(part.mountpoint, h.servers[h.server_of.at(part.mountpoint)].name);
        }
        std::set<std::string> still_running;
        for (const Made& q : made) {
          if (q.returns <= ended) continue;
          still_running.insert(q.id);
          may_hold.emplace(q.mount, h.servers[q.server].name);
        }
        const SlowMountOrder::Tables kept = e.fs->OrderTables();
        ASSERT_LE(kept.mounts.size(), listed_now + still_running.size());
        std::set<std::string> servers_of_mounts;
        for (const auto& [mount, group] : kept.mounts) {
          ASSERT_EQ(may_hold.count({mount, group.name}), 1u)
              << "the order keeps " << mount << " of " << group.name;
          servers_of_mounts.insert(group.name);
        }
        for (const MountGroup& group : kept.servers) {
          ASSERT_EQ(servers_of_mounts.count(group.name), 1u)
              << "the order keeps server " << group.name << " with no mount";
        }
      }
      // The servers' turns: while one with a share left for time had none,
      // no server had a second, nor a server with stuck queries a first
      // when the one waiting had none stuck.
      // (A share held by a bound, or that found no thread, took its turn.)
      std::set<size_t> turn_taken;
      for (const std::string& m : names.not_asked) turn_taken.insert(h.server_of.at(m));
      for (const std::string& m : names.no_thread) turn_taken.insert(h.server_of.at(m));
      for (const std::string& m : names.no_time) {
        const size_t s = h.server_of.at(m);
        if (turns.count(s) != 0 || turn_taken.count(s) != 0) continue;
        for (const auto& [other, n] : turns) {
          ASSERT_LE(n, 1u) << h.servers[other].name << " had a second turn before "
                           << h.servers[s].name << "'s first (" << m << ")";
          if (!maybe_stuck[s]) {
            ASSERT_FALSE(stuck[other]) << h.servers[other].name << " with stuck queries before "
                                       << h.servers[s].name << " (" << m << ")";
          }
        }
      }
      for (const Partition& part : table) {
        const std::string& m = part.mountpoint;
        if (h.server_of.count(m) == 0 || ignored.count(m) != 0) continue;
        const size_t s = h.server_of.at(m);
        // Never asked, of a server with stuck queries: after all others.
        if (stuck[s] && ever_asked.count(Identity(part)) == 0) {
          ASSERT_EQ(no_time.count(m), 0u) << m << " held back, named as left for time";
        }
        if (stuck[s] && begun_at.count(m) != 0 && asked_before.count(Identity(part)) == 0) {
          ASSERT_TRUE(no_time.empty()) << m << " held back, asked before " << names.no_time[0];
        }
        // A new share: behind the shares of its server that wait, and a new
        // server behind the servers that wait.
        if (new_ids.count(Identity(part)) != 0 && begun_at.count(m) != 0) {
          for (const std::string& w : waiting_shares) {
            if (h.server_of.count(w) == 0 || h.server_of.at(w) != s || at_point.count(w) == 0) {
              continue;
            }
            ASSERT_TRUE(begun_at.count(w) != 0 || held.count(w) != 0 || Has(names.no_thread, w) ||
                        Has(names.hung, w))
                << "new " << m << " asked before " << w << ", which waited";
          }
        }
      }
      // Where a server's turn lands: a server that waited goes before one
      // that the pass before served, and before one whose first turn this
      // is (new to the order, also one that a mount changed to under its
      // key, whose share above was mounted again from another server).
      for (size_t w : waiting_servers) {
        // (Within a round, a server with stuck queries comes after those
        // with none, new or not.)
        if (turns.count(w) != 0 || turn_taken.count(w) != 0 || maybe_stuck[w]) continue;
        bool w_left_for_time = false;
        for (const std::string& m : names.no_time) w_left_for_time |= h.server_of.at(m) == w;
        if (!w_left_for_time) continue;
        for (const auto& [server, n] : turns) {
          ASSERT_EQ(known_before.count(server), 1u)
              << "new server " << h.servers[server].name << " had its first turn before "
              << h.servers[w].name << ", which waited";
          ASSERT_EQ(served_before.count(server), 0u)
              << h.servers[server].name << ", served at the pass before, had a turn before "
              << h.servers[w].name << ", which waited";
        }
      }
      known_before.clear();
      for (const Partition& part : table) {
        if (h.server_of.count(part.mountpoint) != 0 && ignored.count(part.mountpoint) == 0) {
          known_before.insert(h.server_of.at(part.mountpoint));
        }
      }
      for (const Made& q : made) {
        if (q.returns > ended) known_before.insert(q.server);
      }
      served_before.clear();
      for (const std::string& m : served) served_before.insert(h.server_of.at(m));
      // The promises of earlier passes.
      for (auto it = promised.begin(); it != promised.end();) {
        const std::string& m = it->first;
        auto mine = begun_at.find(m);
        // (A mount that left, or was mounted again, is another.)
        const bool gone = at_point.count(m) == 0 || Identity(*at_point.at(m)) != it->second.first;
        const bool excused =
            gone || held.count(m) != 0 || Has(names.no_thread, m) || Has(names.hung, m);
        if (!excused && mine == begun_at.end()) {
          for (const std::string& x : it->second.second) {
            // (One whose share above was mounted again from another server
            // now takes that server's turns.)
            if (h.server_of.at(x) != h.server_of.at(m)) continue;
            ASSERT_EQ(begun_at.count(x), 0u) << m << " was to be asked no later than " << x;
          }
        }
        it = mine != begun_at.end() || gone ? promised.erase(it) : std::next(it);
      }
      for (const std::string& m : names.no_time) {
        std::set<std::string> of_server;
        for (const std::string& x : served) {
          if (h.server_of.at(x) == h.server_of.at(m)) of_server.insert(x);
        }
        promised[m] = {Identity(*at_point.at(m)), of_server};
      }
      waiting_shares = no_time;
      waiting_servers.clear();
      for (const std::string& m : names.no_time) {
        if (turns.count(h.server_of.at(m)) == 0) waiting_servers.insert(h.server_of.at(m));
      }
      // The bounds, for a server with no stuck query as the pass began: the
      // bound in all holds it only once twice kMaxStuckUsageQueries could be
      // stuck; its own bound only for queries that hang (given the whole
      // limit), never for those the pass's end cut short.
      for (const std::string& m : names.not_asked) {
        const size_t s = h.server_of.at(m);
        if (maybe_stuck[s]) continue;
        bool own_stuck = false;  // one of its queries of this pass was given up on
        bool own_hangs = false;  // one of those had the whole limit
        for (const SimQueries::Begun& q : begun) {
          if (h.server_of.at(q.mount) != s || q.returns <= q.at + q.wait) continue;
          own_stuck = true;
          own_hangs |= q.wait >= kSlowUsageLimit;
        }
        const size_t could_be_stuck = running_then + begun.size();
        if (could_be_stuck < 2 * kMaxStuckUsageQueries) {
          ASSERT_TRUE(own_stuck) << m << " of " << h.servers[s].name
                                 << ", with no stuck query, held by the bound in all";
        }
        if (could_be_stuck < kMaxStuckUsageQueries) {
          ASSERT_TRUE(own_hangs) << m << " of " << h.servers[s].name
                                 << " held by queries the pass's end cut short";
        }
      }
      // Shares of servers that answer within what the pass can give.
      std::map<size_t, size_t> shares_of;
      for (const Partition& part : table) {
        if (h.server_of.count(part.mountpoint) != 0 && ignored.count(part.mountpoint) == 0) {
          ++shares_of[h.server_of.at(part.mountpoint)];
        }
      }
      const size_t per_turn = (shares_of.size() - 1 + kUsageLanes - 1) / kUsageLanes + 1;
      for (const Partition& part : table) {
        const std::string& mount = part.mountpoint;
        if (h.server_of.count(mount) == 0 || ignored.count(mount) != 0) continue;
        const size_t server = h.server_of.at(mount);
        const SimServer& s = h.servers[server];
        const auto since = tick - SimQueries::kStart;
        const size_t phase = s.PhaseAt(since);
        // (Nor does a query of its own still run: one made of the server it
        // had before a share above it was mounted again from another.)
        const bool own_query_runs = std::any_of(made.begin(), made.end(), [&](const Made& q) {
          return q.id == Identity(part) && q.at <= tick && q.returns > tick;
        });
        const bool answers = s.phases[phase].second && *s.phases[phase].second <= given &&
                             s.PhaseAt(since + share) == phase && !maybe_stuck[server] &&
                             !own_query_runs;
        // Served (reported, or given all the time a pass can give): its
        // turn starts again.
        if (served.count(mount) != 0 || reported.count(mount) != 0) {
          streak[mount] = 0;
          streak_bound[mount] = 0;
          ASSERT_TRUE(!answers || reported.count(mount) != 0) << mount << " served, not reported";
          continue;
        }
        if (!answers || held.count(mount) != 0) continue;
        streak_bound[mount] = std::max(streak_bound[mount], shares_of[server] * per_turn);
        if (verbose) {
          std::cout << "  " << mount << " answers, not reported: " << streak[mount] + 1 << " of "
                    << streak_bound[mount] << "\n";
        }
        ASSERT_LT(++streak[mount], streak_bound[mount])
            << mount << " of " << s.name << ": " << p.errors["filesystem"];
      }
    }
  }
}

// ---- Disk I/O ----

DiskCounters Disk(std::string name, uint64_t reads, uint64_t writes, uint64_t rbytes,
                  uint64_t wbytes, uint64_t rtime, uint64_t wtime, uint64_t io_ms,
                  uint64_t queue = 0) {
  DiskCounters d;
  d.name = std::move(name);
  d.reads = reads;
  d.writes = writes;
  d.read_bytes = rbytes;
  d.write_bytes = wbytes;
  d.read_time_ms = rtime;
  d.write_time_ms = wtime;
  d.io_time_ms = io_ms;
  d.in_progress = queue;
  return d;
}

// The pass limits an operator may set, down to the smallest: a share that
// answers at once is asked and reported at every pass, and so is a mount
// below it, under the production limit of a slow query.
TEST(FileSystemCollectorTest, ShortPassLimitsStillAskTheSharesThatAnswer) {
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("/dev/sda1", "/", "ext4"), Part("filer:/home", "/home", "nfs4", true),
        Part("tmpfs", "/home/u/tmp", "tmpfs"), Part("sshfs#u@host:/", "/mnt/fuse", "fuse", true)});
  };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  for (int64_t limit : {1, 3, 4}) {
    SCOPED_TRACE(limit);
    CollectorSet set;
    set.filesystem = std::make_shared<HostFileSystemCollector>(src);
    set.disk_io = std::make_shared<CountingDiskIo>();
    Engine engine(set);
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      EnginePass p = RunEngine(engine, limit);
      EXPECT_EQ(p.mounts, (std::vector<std::string>{"/", "/home", "/home/u/tmp", "/mnt/fuse"}));
      EXPECT_TRUE(p.errors.empty()) << p.errors.begin()->second;
      EXPECT_TRUE(p.disk_io);
    }
  }
}

// A site-wide outage of part of the filers: seventeen servers each lose one
// share and keep another. The stuck queries of the silent shares never keep
// the shares that answered in time from being asked.
TEST(FileSystemCollectorTest, SilentSharesKeepNoShareThatAnswersOut) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  std::vector<std::string> silent, answering;
  for (int i = 0; i < 17; ++i) {
    const std::string server = "s" + std::to_string(i);
    silent.push_back("/" + server + "/lost");
    answering.push_back("/" + server + "/kept");
    parts.push_back(MountTable::Nfs(std::to_string(10 + 2 * i), server + ":/lost", silent.back()));
    parts.push_back(
        MountTable::Nfs(std::to_string(11 + 2 * i), server + ":/kept", answering.back()));
  }
  table->Mount(parts);
  // A limit that a healthy query meets on a loaded machine too.
  HostFileSystemCollector c(MountTable::Source(table), 500ms);
  FsPass before = RunFs(c);
  EXPECT_TRUE(before.errors.empty()) << before.errors["filesystem"];
  ASSERT_EQ(before.metric_mounts.size(), 35u);

  for (int i = 0; i < 17; ++i) table->Kill("s" + std::to_string(i) + ":/lost");
  std::vector<std::string> want = {"/"};
  for (int i = 0; i < 17; ++i) want.push_back(answering[i]);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.metric_mounts, want);
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", HungMountsText(silent, 500ms)}}));
  }
  EXPECT_EQ(table->WaitBlocked(17), 17);
  table->ReviveAndDrain(c, silent);
}

// Mounts whose source names no host (a bucket a FUSE client mounts at a
// path per job) are bounded together by their source: a dead daemon at
// sixteen paths keeps no named server's share out.
TEST(FileSystemCollectorTest, MountsOfOneSourceWithoutAHostAreBoundedTogether) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  std::vector<std::string> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back("/jobs/" + std::to_string(i) + "/bucket");
    Partition p = Part("bucket", jobs.back(), "fuse.s3fs", true);
    p.id = std::to_string(100 + i);
    parts.push_back(p);
  }
  parts.push_back(MountTable::Nfs("99", "alive:/home", "/home"));
  table->Mount(parts);
  table->Kill("bucket");
  HostFileSystemCollector c(MountTable::Source(table), 500ms);
  const std::vector<std::string> hung(jobs.begin(), jobs.begin() + 4);
  const std::vector<std::string> beyond(jobs.begin() + 4, jobs.end());
  const std::string not_asked = NotAskedText(beyond, 4, "bucket", true);
  EXPECT_EQ(not_asked,
            "usage queries of 12 file systems not asked: 4 earlier usage queries of source "
            "\"bucket\" have not returned; \"/jobs/4/bucket\", \"/jobs/5/bucket\", "
            "\"/jobs/6/bucket\", \"/jobs/7/bucket\", \"/jobs/8/bucket\" and 7 more are left out "
            "until one of them returns");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.metric_mounts, (std::vector<std::string>{"/", "/home"}));
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", HungMountsText(hung, 500ms) + "; " + not_asked}}));
  }
  EXPECT_EQ(table->WaitBlocked(4), 4);
  table->ReviveAndDrain(c, hung);
}

// On Windows a drive substituted for a folder of a mapped drive reaches
// that drive's server, also through other substituted drives: it counts
// for that server's bound. While the filer is silent, four queries of its
// drives hang and the substituted drives are not asked beside them, at the
// shortest pass limits as at the usual one; the other server's drive is
// asked as usual.
TEST(FileSystemCollectorTest, ASubstitutedDriveCountsForTheServerOfItsMappedDrive) {
  auto drive = [](std::string letter, std::string id) {
    Partition p = Part(letter + ":", letter + ":\\", "", true);
    p.id = std::move(id);
    return p;
  };
  std::vector<Partition> parts = {Part("C:", "C:\\", "NTFS")};
  for (std::string letter : {"L", "M", "N", "O"}) {
    parts.push_back(drive(letter, "\\Device\\LanmanRedirector\\;" + letter +
                                      ":000000000003e7b2\\filerd\\share" + letter));
  }
  parts.push_back(drive("K", "\\Device\\LanmanRedirector\\;K:000000000003e7b2\\nas\\home"));
  parts.push_back(drive("R", "\\??\\L:\\dir"));
  parts.push_back(drive("S", "\\??\\R:\\x"));
  parts.push_back(drive("T", "\\??\\S:\\y"));
  for (int64_t timeout : {1, 2, 20}) {
    SCOPED_TRACE(timeout);
    SimEngine e(parts, timeout, 60);
    e.sim->returns = Takes([](const std::string&) { return 5ms; },
                           [](const std::string& m) { return m != "K:\\"; });
    const std::string hung = HungMountsText({"L:\\", "M:\\", "N:\\", "O:\\"}, kSlowUsageLimit);
    const std::string held = NotAskedText({"R:\\", "S:\\", "T:\\"}, 4, "filerd");
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      EnginePass p = e.Pass();
      EXPECT_EQ(p.mounts, (std::vector<std::string>{"C:\\", "K:\\"}));
      if (timeout == 20) {
        EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", hung + "; " + held}}));
      }
      for (const SimQueries::Begun& b : e.sim->TakeBegun()) {
        EXPECT_FALSE(Has({"R:\\", "S:\\", "T:\\"}, b.mount)) << b.mount << " asked";
      }
      EXPECT_EQ(e.sim->RunningNow(), kMaxStuckUsageQueriesPerServer);
    }
  }
}

// On Linux a backslash is part of a folder's name: a local disk at
// "/mnt/nas0\scratch" beside the share "/mnt/nas0" is no mount below it,
// and a silent server there keeps it out of no batch.
TEST(FileSystemCollectorTest, ABackslashInALinuxMountPointIsNoFolder) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  for (int i = 0; i < 4; ++i) {
    parts.push_back(MountTable::Nfs(std::to_string(10 + i), "nas:/e" + std::to_string(i),
                                    "/mnt/nas" + std::to_string(i)));
    table->Kill("nas:/e" + std::to_string(i));
  }
  parts.push_back(MountTable::Local("20", "/dev/sdb1", "/mnt/nas0\\scratch"));
  table->Mount(parts);
  HostFileSystemCollector c(MountTable::Source(table), 300ms);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.metric_mounts, (std::vector<std::string>{"/", "/mnt/nas0\\scratch"}));
  }
  table->ReviveAndDrain(c, Mounts("/mnt/nas", {0, 1, 2, 3}));
}

// A disk mounted at "/var/log" and then covered by one mounted at "/var":
// its path reaches the covering file system, so it is named, never read
// and reported with that one's numbers.
TEST(FileSystemCollectorTest, ACoveredMountIsNamedAndNotReadThroughItsPath) {
  auto asked = std::make_shared<std::vector<std::string>>();
  FileSystemSource src;
  src.partitions = [] {
    Partition hidden = Part("/dev/sdb1", "/var/log", "ext4");
    hidden.covered_by = "/var";
    Partition below = Part("tmpfs", "/var/log/x", "tmpfs");
    below.covered_by = "/var";
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("/dev/sda1", "/", "ext4"), hidden, below, Part("/dev/sdc1", "/var", "ext4")});
  };
  src.usage = [asked](const std::string& m) -> Result<DiskUsage> {
    asked->push_back(m);
    return Usage(64, 0);
  };
  HostFileSystemCollector c(src);
  const std::string covered = CoveredText({{"/var/log", "/var"}, {"/var/log/x", "/var"}});
  EXPECT_EQ(covered,
            "2 file systems are left out: later mounts cover them: \"/var/log\" (by \"/var\"), "
            "\"/var/log/x\" (by \"/var\")");
  EXPECT_EQ(CoveredText({{"/var/log", "/var"}}),
            "file system \"/var/log\" is left out: the mount at \"/var\" covers it");
  FsPass first = RunFs(c);
  EXPECT_EQ(first.metric_mounts, (std::vector<std::string>{"/", "/var"}));
  EXPECT_EQ(*asked, (std::vector<std::string>{"/", "/var"}));
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", covered}}));
  EXPECT_EQ(first.lines, LogLines{"filesystem: " + covered});
  // Named on every pass, logged once.
  FsPass second = RunFs(c);
  EXPECT_EQ(second.errors, first.errors);
  EXPECT_TRUE(second.lines.empty());
}

struct ScriptedDisks {
  std::deque<Result<std::vector<DiskCounters>>> reads;
  std::deque<Time> times;
  DiskIoSource Source() {
    DiskIoSource s;
    s.counters = [this] {
      auto r = reads.front();
      reads.pop_front();
      return r;
    };
    s.now = [this] {
      Time t = times.front();
      times.pop_front();
      return t;
    };
    return s;
  }
};

const Time kT0 = Time(std::chrono::seconds(1'800'000'000));

std::map<std::string, nlohmann::json> RunDisks(DiskIoCollector& c, ErrorMap* errors = nullptr) {
  Emitted out;
  ErrorMap local;
  c.Collect(Context::Background(), out.Sink(), errors ? *errors : local);
  std::map<std::string, nlohmann::json> by_device;
  for (auto& [kind, data] : out.metrics) {
    EXPECT_EQ(kind, "disk_io");
    by_device[data["device"].get<std::string>()] = data;
  }
  return by_device;
}

TEST(DiskIoCollectorTest, FirstRunHasZeroRatesAndNoUtilisation) {
  ScriptedDisks s;
  s.reads.push_back(std::vector<DiskCounters>{Disk("sda", 10, 10, 100, 100, 5, 5, 50, 3)});
  s.times.push_back(kT0);
  DiskIoCollector c(s.Source());
  auto got = RunDisks(c);
  nlohmann::json want = {{"device", "sda"},       {"queue_length", 3.0}, {"read_bytes_ps", 0.0},
                         {"write_bytes_ps", 0.0}, {"read_iops", 0.0},    {"write_iops", 0.0}};
  EXPECT_EQ(got["sda"], want);
  EXPECT_TRUE(got["sda"]["queue_length"].is_number_float());
}

TEST(DiskIoCollectorTest, RatesTable) {
  struct Case {
    const char* name;
    DiskCounters before, after;
    std::chrono::milliseconds gap;
    nlohmann::json want;  // keys that must hold these values
    std::vector<const char*> absent;
  } cases[] = {
      {"25 percent busy",
       Disk("d", 0, 0, 0, 0, 0, 0, 1000),
       Disk("d", 20, 10, 4096, 8192, 100, 50, 3500),
       10s,
       {{"util_pct", 25.0},
        {"read_bytes_ps", 409.6},
        {"write_bytes_ps", 819.2},
        {"read_iops", 2.0},
        {"write_iops", 1.0},
        {"avg_read_ms", 5.0},
        {"avg_write_ms", 5.0}},
       {}},
      {"busy beyond the interval is 100, not 200",
       Disk("d", 0, 0, 0, 0, 0, 0, 0),
       Disk("d", 1, 0, 0, 0, 7, 0, 20000),
       10s,
       {{"util_pct", 100.0}, {"avg_read_ms", 7.0}},
       {"avg_write_ms"}},
      {"no reads or writes: no latencies",
       Disk("d", 5, 5, 5, 5, 5, 5, 5),
       Disk("d", 5, 5, 5, 5, 5, 5, 5),
       1s,
       {{"util_pct", 0.0}, {"read_iops", 0.0}},
       {"avg_read_ms", "avg_write_ms"}},
      {"counters that went back count as no activity",
       Disk("d", 100, 100, 1000, 1000, 100, 100, 1000),
       Disk("d", 1, 150, 10, 1500, 1, 200, 10),
       1s,
       {{"read_iops", 0.0},
        {"read_bytes_ps", 0.0},
        {"write_iops", 50.0},
        {"write_bytes_ps", 500.0},
        {"util_pct", 0.0},
        {"avg_write_ms", 2.0}},
       {"avg_read_ms"}},
      {"a clock set back: rates 0 and no utilisation",
       Disk("d", 0, 0, 0, 0, 0, 0, 0),
       Disk("d", 10, 10, 10, 10, 10, 10, 10),
       -5s,
       {{"read_iops", 0.0}, {"write_iops", 0.0}, {"read_bytes_ps", 0.0}, {"write_bytes_ps", 0.0}},
       {"util_pct", "avg_read_ms", "avg_write_ms"}},
      {"the same time twice: rates 0 and no utilisation",
       Disk("d", 0, 0, 0, 0, 0, 0, 0),
       Disk("d", 10, 10, 10, 10, 10, 10, 10),
       0s,
       {{"read_iops", 0.0}},
       {"util_pct"}},
  };
  for (const auto& tc : cases) {
    ScriptedDisks s;
    s.reads.push_back(std::vector<DiskCounters>{tc.before});
    s.reads.push_back(std::vector<DiskCounters>{tc.after});
    s.times = {kT0, kT0 + tc.gap};
    DiskIoCollector c(s.Source());
    RunDisks(c);
    nlohmann::json got = RunDisks(c)["d"];
    for (auto& [key, value] : tc.want.items()) {
      ASSERT_TRUE(got.contains(key)) << tc.name << ": " << key;
      EXPECT_NEAR(got[key].get<double>(), value.get<double>(), 1e-9) << tc.name << ": " << key;
    }
    for (const char* key : tc.absent) EXPECT_FALSE(got.contains(key)) << tc.name << ": " << key;
  }
}

TEST(DiskIoCollectorTest, ANewDiskStartsWithoutRatesAndAFailedReadKeepsThePreviousSample) {
  ScriptedDisks s;
  s.reads.push_back(std::vector<DiskCounters>{Disk("sda", 0, 0, 0, 0, 0, 0, 0)});
  s.reads.push_back(Error::New("diskstats unreadable"));
  s.reads.push_back(std::vector<DiskCounters>{Disk("sda", 30, 0, 0, 0, 0, 0, 0),
                                              Disk("sdb", 9, 9, 9, 9, 9, 9, 9)});
  s.times = {kT0, kT0 + 30s};  // the failed read takes no time reading
  DiskIoCollector c(s.Source());
  RunDisks(c);
  ErrorMap errors;
  EXPECT_TRUE(RunDisks(c, &errors).empty());
  EXPECT_EQ(errors["disk_io"], "diskstats unreadable");
  auto got = RunDisks(c);
  // Measured over the 30 seconds since the last successful run.
  EXPECT_DOUBLE_EQ(got["sda"]["read_iops"].get<double>(), 1.0);
  EXPECT_TRUE(got["sda"].contains("util_pct"));
  EXPECT_FALSE(got["sdb"].contains("util_pct"));
  EXPECT_EQ(got["sdb"]["read_iops"].get<double>(), 0.0);
}

}  // namespace
}  // namespace tavrune::collectors
