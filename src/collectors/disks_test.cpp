#include "collectors/disks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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

// The usage queries of slow mounts, pass after pass, run on one worker that
// lives across them: no thread start per query.
TEST(FileSystemCollectorTest, SlowMountQueriesShareOneWorkerAcrossPasses) {
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("server:/a", "/a", "nfs4", true), Part("server:/b", "/b", "cifs", true)});
  };
  src.usage = [](const std::string&) -> Result<DiskUsage> {
    thread_local uint64_t queries_on_this_thread = 0;
    return Usage(1000, ++queries_on_this_thread);
  };
  HostFileSystemCollector c(src, 10s);
  std::vector<uint64_t> seen;
  for (int pass = 0; pass < 3; ++pass) {
    Emitted out;
    ErrorMap errors;
    InventoryMap inv;
    LogLines lines;
    c.Collect(Context::Background(), out.Sink(), errors, inv, {}, lines);
    EXPECT_TRUE(errors.empty());
    for (const auto& m : out.metrics) seen.push_back(m.second["used_bytes"].get<uint64_t>());
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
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

// Many hung mounts make one text, five named (each quoted on one line) and
// the rest counted. A pass whose context ends while it waits for a slow
// mount says both, and keeps the local file systems it read; the section
// of a list cut short is not sent.
TEST(FileSystemCollectorTest, ManyHungMountsMakeOneBoundedTextBesideAnEndedContext) {
  auto share = std::make_shared<HangingShare>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  FileSystemSource src;
  src.partitions = [] {
    std::vector<Partition> parts;
    parts.push_back(Part("/dev/sda1", "/", "ext4"));
    // Each on a server of its own: no server's bound is reached.
    int n = 0;
    for (const char* m : {"/n1", "/n2\nforged line", "/n3", "/n4", "/n5", "/n6", "/n7", "/n8",
                          "/n9", "/n10", "/n11"}) {
      parts.push_back(Part("server" + std::to_string(++n) + ":/x", m, "nfs4", true));
    }
    parts.push_back(Part("/dev/sdb1", "/data", "ext4"));
    return Result<std::vector<Partition>>(parts);
  };
  src.usage = [share, cancel = cancel](const std::string& m) -> Result<DiskUsage> {
    if (m == "/" || m == "/data") return Usage(100, 10);
    if (m == "/n10") cancel();  // the pass's time runs out while this one waits
    std::unique_lock<std::mutex> lock(share->mu);
    share->cv.wait(lock, [&] { return share->released; });
    return Usage(1, 1);
  };
  HostFileSystemCollector c(src, 20ms);
  FsPass p = RunFs(c, ctx);
  const std::string hung =
      "usage queries of 9 file systems did not return within 20ms: \"/n1\", "
      "\"/n2\\nforged line\", \"/n3\", \"/n4\", \"/n5\" and 4 more; they are left out until "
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
  EXPECT_EQ(NotAskedText({"/n5"}, 4),
            "usage query of \"/n5\" not asked: 4 earlier usage queries have not returned; the "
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

  share->Release();
  for (int i = 0; i < 6000 && c.QueryOutstanding("/n10"); ++i) std::this_thread::sleep_for(5ms);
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

// Many dead servers: beyond kMaxStuckUsageQueries stuck queries in all, no
// slow mount that needs a new query is asked, whatever its server, so the
// threads stay few; each is named with the bound on all.
TEST(FileSystemCollectorTest, StuckQueriesOfManyServersAreBoundedInAll) {
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    const std::string server = "dead" + std::to_string(i) + ":/export";
    table->Kill(server);
    paths.push_back("/mnt/" + std::to_string(i));
    parts.push_back(MountTable::Nfs(std::to_string(10 + i), server, paths.back()));
  }
  parts.push_back(MountTable::Nfs("99", "alive:/home", "/home"));
  table->Mount(parts);
  ASSERT_EQ(kMaxStuckUsageQueries, 16u);
  HostFileSystemCollector c(MountTable::Source(table), 20ms);
  std::vector<std::string> beyond(paths.begin() + 16, paths.end());
  beyond.push_back("/home");
  const std::string left_out =
      HungMountsText({paths.begin(), paths.begin() + 16}, 20ms) + "; " + NotAskedText(beyond, 16);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FsPass p = RunFs(c);
    EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", left_out}}));
    EXPECT_EQ(p.metric_mounts, std::vector<std::string>{"/"});
  }
  EXPECT_EQ(table->WaitBlocked(16), 16);
  EXPECT_EQ(table->MostBlocked(), 16);
  table->ReviveAll();
  ASSERT_EQ(table->WaitBlocked(0), 0);
  for (const std::string& p : paths) {
    for (int j = 0; j < 6000 && c.QueryOutstanding(p); ++j) std::this_thread::sleep_for(5ms);
  }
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
      {"sshfs#ops@bastion:/data", "", "bastion"},
      {"[fe80::1]:/export", "", "[fe80::1]"},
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
      {"ops@[fd00::5]:/srv", "", "[fd00::5]"},
      {"sshfs#ops@[FD00::5]:/srv", "", "[fd00::5]"},
      // WebDAV: what follows the "@" is the transport and port.
      {"\\\\dav.example.com@SSL\\DavWWWRoot", "", "dav.example.com"},
      {"//dav.example.com@8080/DavWWWRoot", "", "dav.example.com"},
      {"W:", "\\Device\\WebDavRedirector\\;W:0000000000012345\\files@SSL@8443\\DavWWWRoot",
       "files"},
      {"https://ops@dav.example.com/remote.php", "", "dav.example.com"},
      // A drive substituted for a share's folder.
      {"S:", "\\??\\UNC\\Filer2\\projects\\2026", "filer2"},
      {"T:", "\\??\\C:\\data", ""},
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

// A clock of the test's on which the pass's time runs: a slow mount's
// answer takes what `cost` says of it, at once in real time. Attach makes a
// source's usage charge its answers to it and its clock read it.
struct ShareClock {
  std::mutex mu;
  MonoTime start{};
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds latest_begin{0};  // of a query in this pass
  std::function<std::chrono::milliseconds(const std::string&)> cost;

  // A new pass: the clock starts at 0.
  void Start() {
    std::lock_guard<std::mutex> lock(mu);
    start = std::chrono::steady_clock::now();
    elapsed = 0ms;
    latest_begin = 0ms;
  }
  std::chrono::milliseconds LatestBegin() {
    std::lock_guard<std::mutex> lock(mu);
    return latest_begin;
  }
  void SetCost(std::function<std::chrono::milliseconds(const std::string&)> c) {
    std::lock_guard<std::mutex> lock(mu);
    cost = std::move(c);
  }
  static void Attach(const std::shared_ptr<ShareClock>& clock, FileSystemSource& src) {
    src.usage = [clock, inner = src.usage](const std::string& m) {
      {
        std::lock_guard<std::mutex> lock(clock->mu);
        const std::chrono::milliseconds takes = clock->cost(m);
        if (takes > 0ms) clock->latest_begin = std::max(clock->latest_begin, clock->elapsed);
        clock->elapsed += takes;
      }
      return inner(m);
    };
    src.now = [clock] {
      std::lock_guard<std::mutex> lock(clock->mu);
      return clock->start + clock->elapsed;
    };
  }
};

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

std::vector<std::string> Mounts(const std::string& prefix, std::vector<int> numbers) {
  std::vector<std::string> out;
  for (int i : numbers) out.push_back(prefix + std::to_string(i));
  return out;
}

// Shares that answer, but slowly (an overloaded filer): their queries stay
// within half of the pass's time, the local file systems are read whatever
// they do, a query begun near the end of that time waits only for what is
// left of it, and the shares that found no time are named and asked first
// at the next pass, so that none is left out at every pass.
TEST(FileSystemCollectorTest, SlowSharesUseHalfThePassAndThoseLeftAreAskedFirstNext) {
  // Each share's answer takes 1.8 s of the test's clock (0.2 s once the
  // filer recovers).
  auto clock = std::make_shared<ShareClock>();
  clock->SetCost([](const std::string& m) { return m == "/" ? 0ms : 1800ms; });
  FileSystemSource src;
  src.partitions = [] {
    std::vector<Partition> parts;
    for (int i = 1; i <= 12; ++i) {
      parts.push_back(Part("filer:/s" + std::to_string(i), "/s" + std::to_string(i), "nfs4", true));
    }
    parts.push_back(Part("/dev/sda1", "/", "ext4"));
    return Result<std::vector<Partition>>(parts);
  };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src, 2s);
  // Passes every 20 s: half of that is the shares' (on the test's clock, to
  // the millisecond, which the pass's limit on the real clock would not be).
  FileSystemPass every_20s;
  every_20s.period = 20s;
  auto pass = [&] {
    clock->Start();
    FsPass p = RunFsFor(c, 60s, every_20s);
    // Every query began within the collector's half of the pass (a query
    // cut short is charged its whole answer by this clock, though the
    // collector stopped waiting at the half).
    EXPECT_LT(clock->LatestBegin(), 10s);
    return p;
  };
  auto shares = [](std::vector<int> numbers) { return Mounts("/s", std::move(numbers)); };
  auto with_root = [](std::vector<std::string> mounts) {
    mounts.push_back("/");
    return mounts;
  };

  // 10 s hold five answers of 1.8 s; the sixth, begun at 9 s, waits for the
  // 1 s that is left and is named with that wait.
  FsPass p1 = pass();
  EXPECT_EQ(p1.metric_mounts, with_root(shares({1, 2, 3, 4, 5})));
  EXPECT_EQ(p1.section_mounts, p1.metric_mounts);
  const std::string cut1 = HungMountsText({"/s6"}, 1s);
  EXPECT_EQ(cut1,
            "usage query of \"/s6\" did not return within 1s; the file system is left out until "
            "it answers");
  const std::string no_time1 = NoTimeText(shares({7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(no_time1,
            "usage queries of 6 file systems not asked: the pass's time was used; \"/s7\", "
            "\"/s8\", \"/s9\", \"/s10\", \"/s11\" and 1 more are asked first at the next pass");
  EXPECT_EQ(p1.errors, (ErrorMap{{"filesystem", cut1 + "; " + no_time1}}));
  EXPECT_EQ(p1.lines, (LogLines{"filesystem: " + cut1, "filesystem: " + no_time1}));

  // The next pass asks those first (those never asked before those known
  // to be slow); the log said the shortage once.
  FsPass p2 = pass();
  EXPECT_EQ(p2.metric_mounts, with_root(shares({7, 8, 9, 10, 11})));
  const std::string cut2 = HungMountsText({"/s12"}, 1s);
  EXPECT_EQ(p2.errors,
            (ErrorMap{{"filesystem", cut2 + "; " + NoTimeText(shares({6, 1, 2, 3, 4, 5}))}}));
  EXPECT_EQ(p2.lines, LogLines{"filesystem: " + cut2});
  // Now each share's last answer is known: a query is begun only where it
  // fits, so none is cut short.
  FsPass p3 = pass();
  EXPECT_EQ(p3.metric_mounts, with_root(shares({1, 2, 3, 4, 6})));
  EXPECT_EQ(p3.errors, (ErrorMap{{"filesystem", NoTimeText(shares({5, 12, 7, 8, 9, 10, 11}))}}));
  EXPECT_EQ(p3.lines, LogLines{"filesystem: file system \"/s6\" answers its usage query again"});
  FsPass p4 = pass();
  EXPECT_EQ(p4.metric_mounts, with_root(shares({5, 7, 8, 9, 12})));

  // The filer recovers: every share in every pass, and the log says so.
  clock->SetCost([](const std::string& m) { return m == "/" ? 0ms : 200ms; });
  FsPass p5 = pass();
  EXPECT_EQ(p5.metric_mounts, with_root(shares({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  EXPECT_TRUE(p5.errors.empty()) << p5.errors["filesystem"];
  EXPECT_EQ(p5.lines, LogLines{"filesystem: the usage queries of the network file systems fit "
                               "the pass's time again"});
  FsPass p6 = pass();
  EXPECT_EQ(p6.metric_mounts, p5.metric_mounts);
  EXPECT_TRUE(p6.lines.empty());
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
  bool disk_io = false;
};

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
  CollectionResult r = engine.Collect(ctx, cfg);
  EnginePass p;
  p.errors = r.errors;
  p.lines = r.log_lines;
  for (const model::Metric& m : r.metrics) {
    if (m.kind == "filesystem") p.mounts.push_back(m.data["mount"]);
    if (m.kind == "disk_io") p.disk_io = true;
  }
  return p;
}

// Twenty shares that each answer in 150 ms, against a pass of 2 s: the
// file-system collector returns in time with the local file system and the
// shares it had time for, the collector after it keeps its turn, and every
// share is reported within a few passes.
TEST(FileSystemCollectorTest, SlowSharesLeaveThePassItsTimeAndTheCollectorsAfterTheirTurn) {
  FileSystemSource src;
  src.partitions = [] {
    std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
    for (int i = 0; i < 20; ++i) {
      parts.push_back(Part("filer:/s" + std::to_string(i), "/s" + std::to_string(i), "nfs4", true));
    }
    return Result<std::vector<Partition>>(parts);
  };
  src.usage = [](const std::string& m) -> Result<DiskUsage> {
    if (m != "/") std::this_thread::sleep_for(150ms);
    return Usage(100, 10);
  };
  CollectorSet set;
  set.filesystem = std::make_shared<HostFileSystemCollector>(src, 300ms);
  auto disk_io = std::make_shared<CountingDiskIo>();
  set.disk_io = disk_io;
  Engine engine(set);
  std::set<std::string> seen;
  for (int pass = 0; pass < 12 && seen.size() < 21; ++pass) {
    SCOPED_TRACE(pass);
    EnginePass p = RunEngine(engine, 2);
    ASSERT_FALSE(p.mounts.empty());
    EXPECT_EQ(p.mounts.front(), "/");
    EXPECT_TRUE(p.disk_io);
    EXPECT_EQ(p.errors.count("disk_io"), 0u) << p.errors["disk_io"];
    ASSERT_EQ(p.errors.count("filesystem"), 1u);
    EXPECT_NE(p.errors["filesystem"].find("not asked: the pass's time was used"), std::string::npos)
        << p.errors["filesystem"];
    seen.insert(p.mounts.begin(), p.mounts.end());
  }
  EXPECT_EQ(seen.size(), 21u);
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
// reached while another share's query is stuck) is named, not dropped
// silently, and asked again once a thread can start.
TEST(FileSystemCollectorTest, AShareThatFindsNoWorkerThreadIsNamedAndAskedAgainLater) {
  auto table = std::make_shared<MountTable>();
  table->Mount({MountTable::Local("1", "/dev/sda1", "/"), MountTable::Nfs("2", "alive:/a", "/a"),
                MountTable::Nfs("3", "dead:/d", "/d")});
  table->Kill("dead:/d");
  // A limit that a new worker's start meets on a loaded machine too.
  HostFileSystemCollector c(MountTable::Source(table), 1s);
  const std::string hung = HungMountsText({"/d"}, 1s);
  // The one worker answers "/a", then hangs in "/d".
  FsPass first = RunFs(c);
  EXPECT_EQ(first.metric_mounts, (std::vector<std::string>{"/", "/a"}));
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  ASSERT_EQ(table->WaitBlocked(1), 1);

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

  table->ReviveAll();
  ASSERT_EQ(table->WaitBlocked(0), 0);
  for (int i = 0; i < 6000 && c.QueryOutstanding("/d"); ++i) std::this_thread::sleep_for(5ms);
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

// A filer whose twelve shares each answer in 1.5 s, listed before twenty
// shares of ten other servers that answer at once: the fast shares are in
// every batch from the first pass on, and the filer's take turns in the
// time that is left.
TEST(FileSystemCollectorTest, ASlowFilerKeepsNoOtherServersShareOut) {
  auto clock = std::make_shared<ShareClock>();
  clock->SetCost([](const std::string& m) { return m.rfind("/filer/", 0) == 0 ? 1500ms : 1ms; });
  std::vector<std::string> filer = Mounts("/filer/", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::vector<std::string> fast;
  FileSystemSource src;
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  for (const std::string& m : filer) parts.push_back(Part("filer:/export" + m, m, "nfs4", true));
  for (int server = 0; server < 10; ++server) {
    for (int share = 0; share < 2; ++share) {
      fast.push_back("/nas" + std::to_string(server) + "/" + std::to_string(share));
      parts.push_back(Part("nas" + std::to_string(server) + ":/e" + std::to_string(share),
                           fast.back(), "nfs4", true));
    }
  }
  src.partitions = [parts] { return Result<std::vector<Partition>>(parts); };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src);
  FileSystemPass every_minute;
  every_minute.period = 60s;
  std::map<std::string, int> reported;
  for (int pass = 0; pass < 6; ++pass) {
    SCOPED_TRACE(pass);
    clock->Start();
    FsPass p = RunFsFor(c, 20s, every_minute);
    EXPECT_LT(clock->LatestBegin(), 10s);
    const std::set<std::string> got(p.metric_mounts.begin(), p.metric_mounts.end());
    for (const std::string& m : fast) EXPECT_EQ(got.count(m), 1u) << m;
    for (const std::string& m : p.metric_mounts) ++reported[m];
  }
  for (const std::string& m : filer) EXPECT_GE(reported[m], 2) << m;
}

// Passes every 5 s under a 20-s limit: the slow shares keep to half of the
// 5 s, so a slow filer never stretches a pass beyond its interval, and they
// take turns.
TEST(FileSystemCollectorTest, SlowSharesKeepToHalfTheIntervalBetweenPasses) {
  auto clock = std::make_shared<ShareClock>();
  clock->SetCost([](const std::string& m) { return m == "/" ? 0ms : 1800ms; });
  FileSystemSource src;
  std::vector<Partition> parts = {Part("/dev/sda1", "/", "ext4")};
  const std::vector<std::string> shares = Mounts("/s", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  for (const std::string& m : shares) parts.push_back(Part("filer:" + m, m, "nfs4", true));
  src.partitions = [parts] { return Result<std::vector<Partition>>(parts); };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src);
  FileSystemPass every_5s;
  every_5s.period = 5s;
  // One answer of 1.8 s fits in 2.5 s: each share in turn, every one within
  // the first twenty passes.
  std::set<std::string> seen;
  for (int pass = 0; pass < 20; ++pass) {
    SCOPED_TRACE(pass);
    clock->Start();
    FsPass p = RunFsFor(c, 20s, every_5s);
    EXPECT_LT(clock->LatestBegin(), 2500ms);
    ASSERT_FALSE(p.metric_mounts.empty());
    EXPECT_EQ(p.metric_mounts.front(), "/");
    seen.insert(p.metric_mounts.begin(), p.metric_mounts.end());
  }
  EXPECT_EQ(seen.size(), 13u);
}

// A one-shot run makes no next pass: the shares it had no time for are said
// to be left out of it, not to be asked first at a next pass.
TEST(FileSystemCollectorTest, AOneShotRunSaysWhatItLeftOut) {
  auto clock = std::make_shared<ShareClock>();
  clock->SetCost([](const std::string&) { return 1800ms; });
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("filer:/a", "/a", "nfs4", true), Part("filer:/b", "/b", "nfs4", true),
        Part("filer:/c", "/c", "nfs4", true)});
  };
  src.usage = [](const std::string&) -> Result<DiskUsage> { return Usage(100, 10); };
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src);
  FileSystemPass once;
  once.one_shot = true;
  once.period = 4s;  // half of it for the shares, on the test's clock
  clock->Start();
  FsPass p = RunFsFor(c, 20s, once);
  EXPECT_EQ(p.metric_mounts, std::vector<std::string>{"/a"});
  const std::string left = NoTimeText({"/c"}, true);
  EXPECT_EQ(left,
            "usage query of \"/c\" not asked: the pass's time was used; it is left out of this "
            "one-shot run");
  EXPECT_EQ(p.errors, (ErrorMap{{"filesystem", HungMountsText({"/b"}, 200ms) + "; " + left}}));
  EXPECT_EQ(NoTimeText({"/b", "/c"}, true),
            "usage queries of 2 file systems not asked: the pass's time was used; \"/b\", \"/c\" "
            "are left out of this one-shot run");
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

// A share that always answers, but after more than its limit, is said to
// answer too slowly (with how long its last answer took), not to be left
// out until it answers; once it answers in time it is reported again.
TEST(FileSystemCollectorTest, AShareThatAnswersTooSlowlyIsSaidToBeSlow) {
  auto clock = std::make_shared<ShareClock>();
  auto slow = std::make_shared<std::atomic<bool>>(true);
  clock->SetCost([slow](const std::string& m) { return m == "/slow" && *slow ? 3100ms : 0ms; });
  FileSystemSource src;
  src.partitions = [] {
    return Result<std::vector<Partition>>(std::vector<Partition>{
        Part("/dev/sda1", "/", "ext4"), Part("filer:/slow", "/slow", "nfs4", true)});
  };
  src.usage = [slow](const std::string& m) -> Result<DiskUsage> {
    // Beyond the limit in real time too.
    if (m == "/slow" && *slow) std::this_thread::sleep_for(150ms);
    return Usage(100, 10);
  };
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src, 50ms);
  auto pass = [&] {
    for (int j = 0; j < 6000 && c.QueryOutstanding("/slow"); ++j) std::this_thread::sleep_for(5ms);
    clock->Start();
    return RunFs(c);
  };
  const std::string hung = HungMountsText({"/slow"}, 50ms);
  FsPass first = pass();
  EXPECT_EQ(first.errors, (ErrorMap{{"filesystem", hung}}));
  const std::string too_slow = TooSlowText({"/slow"}, 3100ms, 50ms);
  EXPECT_EQ(too_slow,
            "usage query of \"/slow\" answers too slowly: its last answer came after 3.1s, beyond "
            "the limit of 50ms; the file system is left out until it answers in time");
  FsPass second = pass();
  EXPECT_EQ(second.metric_mounts, std::vector<std::string>{"/"});
  EXPECT_EQ(second.errors, (ErrorMap{{"filesystem", too_slow}}));
  EXPECT_EQ(second.lines, LogLines{"filesystem: " + too_slow});
  FsPass third = pass();
  EXPECT_EQ(third.errors, second.errors);
  EXPECT_TRUE(third.lines.empty());
  EXPECT_EQ(TooSlowText({"/a", "/b"}, 3450ms, 2s),
            "usage queries of 2 file systems answer too slowly: their last answers came after up "
            "to 3.4s, beyond the limit of 2s; \"/a\", \"/b\" are left out until they answer in "
            "time");

  *slow = false;
  FsPass back = pass();
  EXPECT_EQ(back.metric_mounts, (std::vector<std::string>{"/", "/slow"}));
  EXPECT_TRUE(back.errors.empty());
  EXPECT_EQ(back.lines,
            LogLines{"filesystem: file system \"/slow\" answers its usage query again"});
}

// The log says that the shares fit the pass's time again only once every
// share is asked: not while a server's shares are still not asked for the
// queries that have not returned.
TEST(FileSystemCollectorTest, TheTimeFitsAgainOnlyOnceNoShareIsLeftUnasked) {
  auto clock = std::make_shared<ShareClock>();
  auto filer_takes = std::make_shared<std::atomic<int>>(180);
  clock->SetCost([filer_takes](const std::string& m) {
    return m.rfind("/f", 0) == 0 ? std::chrono::milliseconds(filer_takes->load()) : 0ms;
  });
  auto table = std::make_shared<MountTable>();
  std::vector<Partition> parts = {MountTable::Local("1", "/dev/sda1", "/")};
  for (int i = 1; i <= 5; ++i) {
    parts.push_back(MountTable::Nfs(std::to_string(10 + i), "dead:/e" + std::to_string(i),
                                    "/d" + std::to_string(i)));
  }
  for (int i = 1; i <= 3; ++i) {
    parts.push_back(MountTable::Nfs(std::to_string(20 + i), "filer:/e" + std::to_string(i),
                                    "/f" + std::to_string(i)));
  }
  table->Mount(parts);
  FileSystemSource src = MountTable::Source(table);
  ShareClock::Attach(clock, src);
  HostFileSystemCollector c(src, 200ms);
  // Passes 600 ms apart: the shares have 300 ms of the test's clock.
  FileSystemPass settings;
  settings.period = 600ms;
  auto pass = [&] {
    clock->Start();
    return RunFsFor(c, 20s, settings);
  };
  // Every share answers; those of "dead" at once, the filer's in 180 ms.
  pass();
  for (int i = 1; i <= 5; ++i) table->Kill("dead:/e" + std::to_string(i));
  FsPass short_of_time = pass();
  ASSERT_EQ(short_of_time.errors.count("filesystem"), 1u);
  EXPECT_NE(short_of_time.errors["filesystem"].find("the pass's time was used"), std::string::npos)
      << short_of_time.errors["filesystem"];
  EXPECT_NE(short_of_time.errors["filesystem"].find("of server \"dead\""), std::string::npos)
      << short_of_time.errors["filesystem"];

  // The filer is quick again, but "/d5" is still not asked.
  *filer_takes = 10;
  FsPass still = pass();
  EXPECT_EQ(still.errors,
            (ErrorMap{{"filesystem", HungMountsText(Mounts("/d", {1, 2, 3, 4}), 200ms) + "; " +
                                         NotAskedText({"/d5"}, 4, "dead")}}));
  for (const std::string& line : still.lines) {
    EXPECT_EQ(line.find("fit the pass's time again"), std::string::npos) << line;
  }
  table->ReviveAndDrain(c, Mounts("/d", {1, 2, 3, 4}));
  FsPass all = pass();
  EXPECT_TRUE(all.errors.empty()) << all.errors["filesystem"];
  EXPECT_NE(std::find(all.lines.begin(), all.lines.end(),
                      "filesystem: the usage queries of the network file systems fit the pass's "
                      "time again"),
            all.lines.end());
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
