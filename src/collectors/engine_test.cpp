#include "collectors/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collectors/cpu_memory.h"
#include "collectors/disks.h"
#include "collectors/services.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tavrune::collectors {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock pair that the test moves by hand.
struct FakeClocks {
  Time wall = Time{} + hours(24 * 365 * 56);
  MonoTime mono = MonoTime{} + hours(1000);

  PassClock Clock() {
    return PassClock{[this] { return wall; }, [this] { return mono; }};
  }
  void Advance(nanoseconds d) {
    wall += d;
    mono += d;
  }
};

// Every fake appends its schedule key to the shared call log, emits one
// metric of its kind and, when told to, records a failure.
struct CallLog {
  std::vector<std::string> calls;
};

class FakeMetric : public MetricCollector {
 public:
  FakeMetric(CallLog* log, std::string kind) : log_(log), kind_(std::move(kind)) {}
  void Collect(const Context&, const MetricSink& emit, ErrorMap& errors) override {
    log_->calls.push_back(kind_);
    if (!fail.empty()) {
      errors[kind_] = fail;
      return;
    }
    emit(kind_, {{"n", log_->calls.size()}});
  }
  std::string fail;

 private:
  CallLog* log_;
  std::string kind_;
};

class FakeFileSystem : public FileSystemCollector {
 public:
  explicit FakeFileSystem(CallLog* log) : log_(log) {}
  void Collect(const Context&, const MetricSink& emit, ErrorMap&, InventoryMap& inventory,
               const FileSystemPass& pass, LogLines& log_lines) override {
    log_->calls.push_back("filesystem");
    if (!log_line.empty()) log_lines.push_back(log_line);
    seen_ignore = pass.disk_ignore;
    seen_period = pass.period;
    seen_deadline = pass.deadline;
    seen_one_shot = pass.one_shot;
    emit("filesystem", {{"mount", "C:"}});
    if (!section.is_null()) inventory["filesystems"] = section;
  }
  nlohmann::json section;
  std::vector<std::string> seen_ignore;
  std::chrono::nanoseconds seen_period{0};
  std::optional<MonoTime> seen_deadline;
  bool seen_one_shot = false;
  std::string log_line;  // said on every run when not empty

 private:
  CallLog* log_;
};

class FakeNetwork : public NetworkCollector {
 public:
  explicit FakeNetwork(CallLog* log) : log_(log) {}
  void Collect(const Context&, const MetricSink&, ErrorMap&, InventoryMap& inventory,
               const std::vector<std::string>& ignore) override {
    log_->calls.push_back("network");
    seen_ignore = ignore;
    inventory["network_interfaces"] = nlohmann::json::array({{{"name", "eth0"}}});
  }
  std::vector<std::string> seen_ignore;

 private:
  CallLog* log_;
};

class FakeProcess : public ProcessCollector {
 public:
  explicit FakeProcess(CallLog* log) : log_(log) {}
  void Collect(const Context&, const MetricSink&, ErrorMap&, int64_t count,
               const std::vector<std::string>& watchlist) override {
    log_->calls.push_back("process");
    seen_count = count;
    seen_watchlist = watchlist;
  }
  int64_t seen_count = -1;
  std::vector<std::string> seen_watchlist;

 private:
  CallLog* log_;
};

class FakeService : public ServiceCollector {
 public:
  explicit FakeService(CallLog* log) : log_(log) {}
  void Collect(const Context&, const MetricSink&, ErrorMap&, InventoryMap& inventory,
               const std::vector<std::string>& watchlist) override {
    log_->calls.push_back("service_state");
    seen_watchlist = watchlist;
    inventory["services"] = nlohmann::json::array({{{"name", "W3SVC"}}});
  }
  std::vector<std::string> seen_watchlist;

 private:
  CallLog* log_;
};

class FakeEventLog : public EventLogCollector {
 public:
  explicit FakeEventLog(CallLog* log) : log_(log) {}
  void Collect(const Context&, const MetricSink&, ErrorMap& errors,
               const config::EventLogConfig& cfg) override {
    log_->calls.push_back("event_log");
    seen_lookback = cfg.lookback_minutes;
    errors["event_log:System:Error"] = "channel failed";
  }
  int64_t seen_lookback = -1;

 private:
  CallLog* log_;
};

class FakeInventory : public InventoryCollector {
 public:
  explicit FakeInventory(CallLog* log) : log_(log) {}
  void Collect(const Context&, ErrorMap&, InventoryMap& inventory, LogLines& log_lines) override {
    log_->calls.push_back("inventory");
    if (!log_line.empty()) log_lines.push_back(log_line);
    inventory["os"] = {{"name", "Windows"}};
  }
  std::string log_line;  // said on every run when not empty

 private:
  CallLog* log_;
};

// Every collector, each with its own interval (0 unless set).
config::Config AllEnabled(int64_t interval) {
  config::Config cfg;
  auto& c = cfg.collectors;
  for (auto* s : {&c.cpu, &c.memory, &c.filesystem, &c.disk_io, &c.network, &c.inventory}) {
    s->enabled = true;
    s->interval_seconds = interval;
  }
  c.processes.interval_seconds = interval;
  c.services.interval_seconds = interval;
  c.event_log.interval_seconds = interval;
  return cfg;
}

struct Fixture {
  CallLog log;
  FakeClocks clocks;
  std::shared_ptr<FakeMetric> cpu = std::make_shared<FakeMetric>(&log, "cpu");
  std::shared_ptr<FakeMetric> memory = std::make_shared<FakeMetric>(&log, "memory");
  std::shared_ptr<FakeFileSystem> filesystem = std::make_shared<FakeFileSystem>(&log);
  std::shared_ptr<FakeMetric> disk_io = std::make_shared<FakeMetric>(&log, "disk_io");
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(&log);
  std::shared_ptr<FakeProcess> processes = std::make_shared<FakeProcess>(&log);
  std::shared_ptr<FakeService> services = std::make_shared<FakeService>(&log);
  std::shared_ptr<FakeEventLog> event_log = std::make_shared<FakeEventLog>(&log);
  std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>(&log);

  CollectorSet All() {
    return CollectorSet{cpu,       memory,   filesystem, disk_io,  network,
                        processes, services, event_log,  inventory};
  }
  CollectorSet CpuMemory() {
    CollectorSet s;
    s.cpu = cpu;
    s.memory = memory;
    return s;
  }
  std::vector<std::string> Pass(Engine& engine, const config::Config& cfg,
                                CollectionResult* out = nullptr) {
    log.calls.clear();
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    if (out != nullptr) *out = std::move(r);
    return log.calls;
  }
};

// The file-system collector keeps its slow queries within the time to the
// next pass: the collection interval, whatever its own interval (a shorter
// one runs it at every pass, a longer one must not hold the passes
// between); a one-shot process has no next pass. Its time ends with the
// pass's, on the pass's monotonic clock.
TEST(EngineTest, TheFileSystemCollectorIsGivenThePeriodToTheNextPass) {
  using std::chrono::seconds;
  struct Case {
    int64_t collect, own;
    bool one_shot;
    std::chrono::nanoseconds want;
  } cases[] = {
      {60, 0, false, seconds(60)}, {60, 300, false, seconds(60)}, {60, 30, false, seconds(60)},
      {60, 2, false, seconds(60)}, {5, 0, false, seconds(5)},     {0, 0, false, seconds(60)},
      {60, 0, true, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.collect << " " << c.own << " " << c.one_shot);
    Fixture f;
    Engine engine(f.All(), f.clocks.Clock());
    engine.SetOneShot(c.one_shot);
    config::Config cfg = AllEnabled(c.own);
    cfg.collect_interval_seconds = c.collect;
    cfg.collector_timeout_seconds = 7;
    f.Pass(engine, cfg);
    EXPECT_EQ(f.filesystem->seen_period, c.want);
    EXPECT_EQ(f.filesystem->seen_one_shot, c.one_shot);
    EXPECT_EQ(f.filesystem->seen_deadline, f.clocks.mono + seconds(7));
  }
}

TEST(EngineTest, RunsEveryCollectorInPassOrderWithItsInputs) {
  Fixture f;
  Engine engine(f.All(), f.clocks.Clock());
  config::Config cfg = AllEnabled(60);
  cfg.disk_ignore = {"D:"};
  cfg.network_ignore = {"Loopback*"};
  cfg.collectors.processes.top_n = 0;
  cfg.limits.max_process_count = 25;
  cfg.collectors.processes.watchlist = {"sqlservr.exe"};
  cfg.collectors.services.watchlist = {"W3SVC"};
  cfg.collectors.event_log.lookback_minutes = 7;
  f.filesystem->section = nlohmann::json::array({{{"mount", "C:"}}});
  f.filesystem->log_line = "filesystem said";
  f.inventory->log_line = "inventory said";

  CollectionResult r;
  EXPECT_EQ(f.Pass(engine, cfg, &r),
            (std::vector<std::string>{"cpu", "memory", "filesystem", "disk_io", "network",
                                      "process", "service_state", "event_log", "inventory"}));
  EXPECT_EQ(f.filesystem->seen_ignore, std::vector<std::string>{"D:"});
  EXPECT_EQ(f.filesystem->seen_period, std::chrono::seconds(cfg.collect_interval_seconds));
  EXPECT_FALSE(f.filesystem->seen_one_shot);
  EXPECT_EQ(f.network->seen_ignore, std::vector<std::string>{"Loopback*"});
  EXPECT_EQ(f.processes->seen_count, 25);
  EXPECT_EQ(f.processes->seen_watchlist, std::vector<std::string>{"sqlservr.exe"});
  EXPECT_EQ(f.services->seen_watchlist, std::vector<std::string>{"W3SVC"});
  EXPECT_EQ(f.event_log->seen_lookback, 7);

  // Metrics in emission order, all with the pass time; no event summaries.
  ASSERT_EQ(r.metrics.size(), 4u);
  EXPECT_EQ(r.metrics[0].kind, "cpu");
  EXPECT_EQ(r.metrics[1].kind, "memory");
  EXPECT_EQ(r.metrics[2].kind, "filesystem");
  EXPECT_EQ(r.metrics[3].kind, "disk_io");
  for (const auto& m : r.metrics) EXPECT_EQ(m.timestamp, f.clocks.wall);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.errors, (ErrorMap{{"event_log:System:Error", "channel failed"}}));
  for (const char* section : {"os", "filesystems", "network_interfaces", "services"}) {
    EXPECT_EQ(r.inventory.count(section), 1u) << section;
  }
  // The collectors' lines for the log, in pass order.
  EXPECT_EQ(r.log_lines, (LogLines{"filesystem said", "inventory said"}));
}

TEST(EngineTest, AllMetricsOfAPassShareItsTimeEvenWhenTheClockMovesMeanwhile) {
  Fixture f;
  Time start = f.clocks.wall;
  int reads = 0;
  PassClock clock{[&] { return start + seconds(5 * reads++); }, [&] { return f.clocks.mono; }};
  Engine engine(f.CpuMemory(), clock);
  CollectionResult r;
  f.Pass(engine, AllEnabled(0), &r);
  ASSERT_EQ(r.metrics.size(), 2u);
  EXPECT_EQ(r.metrics[0].timestamp, start);
  EXPECT_EQ(r.metrics[1].timestamp, start);
}

TEST(EngineTest, ScheduleRunsOnThePeriodBoundaryAndNotOneNanosecondEarlier) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  config::Config cfg = AllEnabled(300);
  cfg.collectors.memory.interval_seconds = 60;

  EXPECT_EQ(f.Pass(engine, cfg), (std::vector<std::string>{"cpu", "memory"}));
  f.clocks.Advance(seconds(60) - nanoseconds(1));
  EXPECT_TRUE(f.Pass(engine, cfg).empty());
  f.clocks.Advance(nanoseconds(1));  // 60 s
  EXPECT_EQ(f.Pass(engine, cfg), std::vector<std::string>{"memory"});
  f.clocks.Advance(seconds(240) - nanoseconds(1));  // 300 s less 1 ns
  EXPECT_EQ(f.Pass(engine, cfg), std::vector<std::string>{"memory"});
  f.clocks.Advance(nanoseconds(1));  // 300 s
  EXPECT_EQ(f.Pass(engine, cfg), std::vector<std::string>{"cpu"});
}

// Periodic passes name their tick; each starts a little after it (or, by its
// clock, a little before). A collector runs on every pass whose tick lies at
// least its interval after the tick of its last start.
TEST(EngineTest, PeriodicPassesRunEveryCollectorDueAtTheirTick) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int64_t interval_seconds;
    seconds pass_period;
    std::vector<int> start_after_tick_ms;  // one per pass; negative: early
    std::vector<bool> runs;                // one per pass
  };
  const std::vector<Case> cases = {
      {"interval equal to the pass period, passes late by varying amounts",
       1,
       seconds(1),
       {300, 10, 250, 0, 400, 5, 120},
       {true, true, true, true, true, true, true}},
      {"interval equal to the pass period, passes a little early",
       1,
       seconds(1),
       {0, -5, -3, 0, -8, -1},
       {true, true, true, true, true, true}},
      {"60-second collector on 60-second passes",
       60,
       seconds(60),
       {2000, 100, 3000, -20, 1500, 0, 2500},
       {true, true, true, true, true, true, true}},
      {"300-second collector on 60-second passes",
       300,
       seconds(60),
       {900, 10, 40, 700, 5, 0, 300, 20, 10, 800, 1, 600},
       {true, false, false, false, false, true, false, false, false, false, true, false}},
      {"90-second collector on 60-second passes",
       90,
       seconds(60),
       {500, 0, 30, 400, 0},
       {true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.start_after_tick_ms.size(), c.runs.size());
    Fixture f;
    Engine engine(f.CpuMemory(), f.clocks.Clock());
    config::Config cfg = AllEnabled(c.interval_seconds);
    cfg.collectors.memory.enabled = false;
    const MonoTime first_tick = f.clocks.mono;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE("pass " + std::to_string(i));
      const MonoTime tick = first_tick + c.pass_period * static_cast<int>(i);
      f.clocks.mono = tick + milliseconds(c.start_after_tick_ms[i]);
      f.log.calls.clear();
      engine.Collect(Context::Background(), cfg, tick);
      EXPECT_EQ(f.log.calls.size(), c.runs[i] ? 1u : 0u);
    }
  }
}

// A periodic pass that waited behind a pass on demand finds its collectors
// just started and leaves them for their next tick.
TEST(EngineTest, PeriodicPassAfterAPassOnDemandDoesNotRunCollectorsTwice) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  config::Config cfg = AllEnabled(60);
  const MonoTime tick = f.clocks.mono;
  EXPECT_EQ(f.Pass(engine, cfg).size(), 2u);  // on demand, at the clock's time
  f.clocks.Advance(seconds(90));
  EXPECT_EQ(f.Pass(engine, cfg).size(), 2u);  // on demand, 90 s later
  f.log.calls.clear();
  engine.Collect(Context::Background(), cfg, tick + seconds(60));  // its tick lies before
  EXPECT_TRUE(f.log.calls.empty());
  f.log.calls.clear();
  engine.Collect(Context::Background(), cfg, tick + seconds(150));
  EXPECT_EQ(f.log.calls.size(), 2u);
}

TEST(EngineTest, IntervalZeroOrLessRunsEveryPassWithoutScheduleEntry) {
  for (int64_t interval : {int64_t{0}, int64_t{-5}}) {
    Fixture f;
    Engine engine(f.CpuMemory(), f.clocks.Clock());
    config::Config cfg = AllEnabled(interval);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.Pass(engine, cfg), (std::vector<std::string>{"cpu", "memory"}));
    }
    EXPECT_FALSE(engine.HasScheduleEntry("cpu"));
    EXPECT_FALSE(engine.HasScheduleEntry("memory"));
  }
}

TEST(EngineTest, WallClockSetBackDoesNotStarveACollector) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  config::Config cfg = AllEnabled(60);
  EXPECT_EQ(f.Pass(engine, cfg).size(), 2u);
  for (int i = 0; i < 3; ++i) {
    // The wall clock goes back a day while a minute passes.
    f.clocks.wall -= hours(24);
    f.clocks.mono += seconds(60);
    CollectionResult r;
    EXPECT_EQ(f.Pass(engine, cfg, &r), (std::vector<std::string>{"cpu", "memory"}));
    ASSERT_EQ(r.metrics.size(), 2u);
    EXPECT_EQ(r.metrics[0].timestamp, f.clocks.wall);  // stamps stay wall time
  }
  // Setting the wall clock forward does not run a collector early either.
  f.clocks.wall += hours(48);
  f.clocks.mono += seconds(1);
  EXPECT_TRUE(f.Pass(engine, cfg).empty());
}

TEST(EngineTest, ResetScheduleMakesEveryCollectorDue) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  config::Config cfg = AllEnabled(3600);
  EXPECT_EQ(f.Pass(engine, cfg).size(), 2u);
  f.clocks.Advance(seconds(10));
  EXPECT_TRUE(f.Pass(engine, cfg).empty());
  engine.ResetSchedule();
  EXPECT_FALSE(engine.HasScheduleEntry("cpu"));
  EXPECT_EQ(f.Pass(engine, cfg), (std::vector<std::string>{"cpu", "memory"}));
}

TEST(EngineTest, DisabledCollectorKeepsItsLastStartAndIsDueWhenItsPeriodPassed) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  config::Config cfg = AllEnabled(300);
  f.Pass(engine, cfg);
  cfg.collectors.cpu.enabled = false;
  f.clocks.Advance(seconds(400));
  EXPECT_EQ(f.Pass(engine, cfg), std::vector<std::string>{"memory"});
  // Switched on 100 s after its period ran out: due at once.
  cfg.collectors.cpu.enabled = true;
  EXPECT_EQ(f.Pass(engine, cfg), std::vector<std::string>{"cpu"});

  // A collector that never ran is due as soon as it is switched on.
  Fixture g;
  Engine fresh(g.CpuMemory(), g.clocks.Clock());
  config::Config off = AllEnabled(300);
  off.collectors.memory.enabled = false;
  EXPECT_EQ(g.Pass(fresh, off), std::vector<std::string>{"cpu"});
  EXPECT_FALSE(fresh.HasScheduleEntry("memory"));
  off.collectors.memory.enabled = true;
  g.clocks.Advance(seconds(1));
  EXPECT_EQ(g.Pass(fresh, off), std::vector<std::string>{"memory"});
}

TEST(EngineTest, FailingCollectorIsRecordedOthersRunAndItWaitsForItsPeriod) {
  Fixture f;
  f.cpu->fail = "read CPU times: boom";
  Engine engine(f.All(), f.clocks.Clock());
  config::Config cfg = AllEnabled(300);
  CollectionResult r;
  EXPECT_EQ(f.Pass(engine, cfg, &r).size(), 9u);
  EXPECT_EQ(r.errors.at("cpu"), "read CPU times: boom");
  ASSERT_FALSE(r.metrics.empty());
  EXPECT_EQ(r.metrics[0].kind, "memory");

  // Counted as started: not tried again before 300 seconds.
  f.clocks.Advance(seconds(299));
  EXPECT_TRUE(f.Pass(engine, cfg, &r).empty());
  EXPECT_TRUE(r.errors.empty());  // errors belong to the pass that had them
  f.clocks.Advance(seconds(1));
  EXPECT_EQ(f.Pass(engine, cfg, &r).size(), 9u);
  EXPECT_EQ(r.errors.count("cpu"), 1u);
}

TEST(EngineTest, CollectorsMissingFromTheBuildAreLeftOutEntirely) {
  Fixture f;
  Engine engine(f.CpuMemory(), f.clocks.Clock());
  CollectionResult r;
  f.Pass(engine, AllEnabled(60), &r);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.inventory.empty());
  EXPECT_EQ(r.metrics.size(), 2u);
  for (const char* key :
       {"filesystem", "disk_io", "network", "process", "service_state", "event_log", "inventory"}) {
    EXPECT_FALSE(engine.HasScheduleEntry(key)) << key;
  }
  EXPECT_TRUE(engine.HasScheduleEntry("cpu"));
}

TEST(EngineTest, UnchangedInventorySectionsAreWithheldForTenMinutes) {
  Fixture f;
  CollectorSet set;
  set.filesystem = f.filesystem;
  set.inventory = f.inventory;
  Engine engine(set, f.clocks.Clock());
  config::Config cfg = AllEnabled(0);
  f.filesystem->section = nlohmann::json::array({{{"mount", "C:"}, {"total_bytes", 100}}});

  CollectionResult r;
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 1u);  // first pass: sent
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);  // unchanged: withheld
  EXPECT_EQ(r.inventory.count("os"), 1u);           // never withheld

  // Missing on one pass, back unchanged within 600 s of its last sending: withheld.
  nlohmann::json saved = f.filesystem->section;
  f.filesystem->section = nullptr;
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);
  f.filesystem->section = saved;
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);

  // 600 s after it was last sent: sent again.
  f.clocks.Advance(seconds(600 - 180) - nanoseconds(1));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);
  f.clocks.Advance(nanoseconds(1));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 1u);

  // A change is sent on the pass that sees it.
  f.clocks.Advance(seconds(1));
  f.filesystem->section[0]["total_bytes"] = 200;
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 1u);

  // ResetSchedule forgets what was sent.
  f.clocks.Advance(seconds(1));
  engine.ResetSchedule();
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 1u);
}

// A section that a pass let through but its batch left out is forgotten as
// sent, so the next pass carries it; a later pass's record stays.
TEST(EngineTest, ForgottenSectionIsCarriedByTheNextPass) {
  Fixture f;
  CollectorSet set;
  set.filesystem = f.filesystem;
  Engine engine(set, f.clocks.Clock());
  config::Config cfg = AllEnabled(0);
  f.filesystem->section = nlohmann::json::array({{{"mount", "C:"}}});

  CollectionResult left_out;
  f.Pass(engine, cfg, &left_out);
  ASSERT_TRUE(left_out.forget_sent);
  left_out.forget_sent("filesystems");
  left_out.forget_sent("services");  // not in this pass: nothing happens
  CollectionResult r;
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 1u);

  // Forgetting for an older pass leaves the newer record: still withheld.
  left_out.forget_sent("filesystems");
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);
}

TEST(EngineTest, InventoryFingerprintIgnoresKeyOrderAndSendsUnencodableSections) {
  Fixture f;
  CollectorSet set;
  set.filesystem = f.filesystem;
  Engine engine(set, f.clocks.Clock());
  config::Config cfg = AllEnabled(0);
  f.filesystem->section = nlohmann::json::parse(R"([{"b":1,"a":2}])");
  CollectionResult r;
  f.Pass(engine, cfg, &r);
  f.filesystem->section = nlohmann::json::parse(R"([{"a":2,"b":1}])");
  f.clocks.Advance(seconds(1));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(r.inventory.count("filesystems"), 0u);

  // Invalid UTF-8 cannot be encoded: the section is sent on every pass.
  f.filesystem->section = nlohmann::json::array({{{"label", std::string("\xff\xfe")}}});
  for (int i = 0; i < 2; ++i) {
    f.clocks.Advance(seconds(1));
    f.Pass(engine, cfg, &r);
    EXPECT_EQ(r.inventory.count("filesystems"), 1u);
  }
}

TEST(EngineTest, ProcessCountTable) {
  struct Case {
    int64_t top_n, max_count, want;
  } cases[] = {{0, 25, 25}, {50, 25, 25}, {5, 25, 5}, {0, 0, 0}, {-3, 0, -3}, {10, -1, 10}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.collectors.processes.top_n = c.top_n;
    cfg.limits.max_process_count = c.max_count;
    EXPECT_EQ(ProcessCount(cfg), c.want) << c.top_n << " " << c.max_count;
  }
}

// The real CPU collector under a pass whose time limit has already run out:
// the first run's wait ends at once and the collector is named as not run
// for lack of time, and the memory collector still runs.
TEST(EngineTest, ContextDeadlineEndsTheCpuWaitAndThePassGoesOn) {
  class StaticSource : public HostSource {
   public:
    Result<std::vector<platform::CpuTimes>> PerCpuTimes() override {
      return std::vector<platform::CpuTimes>{platform::CpuTimes{.cpu = "cpu0", .idle = 1}};
    }
    Result<std::vector<platform::CpuTimes>> TotalCpuTimes() override {
      return std::vector<platform::CpuTimes>{platform::CpuTimes{.cpu = "cpu-total", .idle = 1}};
    }
    Result<platform::VirtualMemory> VirtualMemory() override {
      return platform::VirtualMemory{.total = 100, .available = 40, .used = 60};
    }
    Result<platform::SwapMemory> SwapMemory() override { return platform::SwapMemory{}; }
  };
  auto source = std::make_shared<StaticSource>();
  CollectorSet set;
  set.cpu = std::make_shared<CpuCollector>(source, nullptr);  // waits on the context
  set.memory = std::make_shared<MemoryCollector>(source, nullptr);
  FakeClocks clocks;
  Engine engine(set, clocks.Clock());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(0));
  ScopedCancel release(cancel);
  ctx.Wait();
  CollectionResult r = engine.Collect(ctx, AllEnabled(60));
  EXPECT_EQ(r.errors, (ErrorMap{{"cpu",
                                 "CPU collector not run: the pass's time was used by the caller "
                                 "before the pass began"}}));
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].kind, "memory");
}

// A host call that does not return until the test opens the gate (or, so
// that a pass that waits for it cannot hang the test, until `max` passed).
class Gate {
 public:
  void Block(std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, max, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A services collector whose host call blocks while the gate is shut.
class BlockingService : public ServiceCollector {
 public:
  explicit BlockingService(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void Collect(const Context&, const MetricSink& emit, ErrorMap&, InventoryMap&,
               const std::vector<std::string>&) override {
    ++calls;
    gate_->Block(std::chrono::seconds(10));
    emit("service_state", {{"service_name", "W3SVC"}});
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(EngineTest, AHungHostCallEndsThePassAtItsLimitAndIsNotCalledAgainWhileItHangs) {
  using Clock = std::chrono::steady_clock;
  Fixture f;
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<BlockingService>(gate);
  CollectorSet set = f.All();
  set.services = hung;
  set.processes = nullptr;
  Engine engine(set, f.clocks.Clock());
  config::Config cfg = AllEnabled(60);
  cfg.collector_timeout_seconds = 1;
  const std::string text =
      "services collector did not return within 1s; its output is left out until it answers";

  // The pass ends at its limit, names the collector and goes on after it.
  CollectionResult r;
  auto begun = Clock::now();
  std::vector<std::string> calls = f.Pass(engine, cfg, &r);
  auto took = Clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(calls, (std::vector<std::string>{"cpu", "memory", "filesystem", "disk_io", "network",
                                             "event_log", "inventory"}));
  EXPECT_EQ(r.errors["service_state"], text);
  EXPECT_EQ(r.errors["event_log:System:Error"], "channel failed");
  EXPECT_EQ(r.log_lines, (LogLines{"service_state: " + text}));
  EXPECT_EQ(r.inventory.count("services"), 0u);
  EXPECT_EQ(r.inventory.count("os"), 1u);
  EXPECT_TRUE(engine.CallOutstanding("service_state"));

  // While it hangs, every pass names it at once and makes no second call;
  // the log said it once.
  f.clocks.Advance(seconds(60));
  begun = Clock::now();
  f.Pass(engine, cfg, &r);
  EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(800));
  EXPECT_EQ(hung->calls.load(), 1);
  EXPECT_EQ(r.errors["service_state"], text);
  EXPECT_TRUE(r.log_lines.empty());

  // A stop ends the wait for a call that ignores it promptly, however long
  // the pass's limit, and no further collector is called.
  CollectorSet stopped_set;
  stopped_set.services = hung;
  stopped_set.event_log = f.event_log;
  Engine stopping(stopped_set, f.clocks.Clock());
  config::Config long_limit = cfg;
  long_limit.collector_timeout_seconds = 300;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  begun = Clock::now();
  CollectionResult cut = stopping.Collect(ctx, long_limit);
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
  stopper.join();
  EXPECT_EQ(hung->calls.load(), 2);
  EXPECT_EQ(cut.errors["event_log"], "context canceled");

  // Once it answers, the next pass says so and calls it again.
  gate->Open();
  for (int i = 0; i < 200 && engine.CallOutstanding("service_state"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  f.clocks.Advance(seconds(60));
  f.Pass(engine, cfg, &r);
  EXPECT_EQ(hung->calls.load(), 3);
  EXPECT_EQ(r.errors.count("service_state"), 0u);
  EXPECT_EQ(r.log_lines, (LogLines{"service_state: services collector answers again"}));
  EXPECT_EQ(r.inventory.count("services"), 0u);
  bool reported = false;
  for (const auto& m : r.metrics) reported = reported || m.kind == "service_state";
  EXPECT_TRUE(reported);
}

// Counts the calls made on the thread that runs it.
class ThreadCounting : public MetricCollector {
 public:
  void Collect(const Context&, const MetricSink& emit, ErrorMap&) override {
    thread_local int calls_on_this_thread = 0;
    emit("cpu", {{"calls_on_this_thread", ++calls_on_this_thread}});
  }
};

// The steady state starts no thread: every call of every collector, pass
// after pass, runs on the one worker, which takes its next call when the
// last returned.
TEST(EngineTest, CollectorCallsRunOnOneWorkerThatLivesAcrossPasses) {
  auto counting = std::make_shared<ThreadCounting>();
  CollectorSet set;
  set.cpu = counting;
  set.memory = counting;
  set.disk_io = counting;
  Engine engine(set);
  config::Config cfg = AllEnabled(0);
  std::vector<int> seen;
  for (int pass = 0; pass < 4; ++pass) {
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    ASSERT_EQ(r.metrics.size(), 3u);
    for (const auto& m : r.metrics) seen.push_back(m.data["calls_on_this_thread"].get<int>());
  }
  std::vector<int> want;
  for (int i = 1; i <= 12; ++i) want.push_back(i);
  EXPECT_EQ(seen, want);
}

// Thread starts as the engine's crew makes them; a start fails while
// `fail` is set.
struct CountingStarter {
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  HostCallWorkers Workers() {
    return HostCallWorkers([starts = starts, fail = fail](std::function<void()> body) {
      if (*fail) return Error::New("Resource temporarily unavailable");
      ++*starts;
      return platform::StartHostCallThread("host call", platform::kHostCallStackBytes,
                                           std::move(body));
    });
  }
};

// A hung call costs one thread start: the next collector gets a new worker,
// and when the hung call returns its worker ends, as one worker is free.
TEST(EngineTest, AHungCallCostsOneThreadStartAndItsWorkerEndsWhenItReturns) {
  Fixture f;
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<BlockingService>(gate);
  CollectorSet set = f.All();
  set.services = hung;
  CountingStarter starter;
  HostCallWorkers workers = starter.Workers();
  Engine engine(set, f.clocks.Clock(), workers);
  config::Config cfg = AllEnabled(0);
  cfg.collector_timeout_seconds = 1;

  f.Pass(engine, cfg);
  EXPECT_EQ(starter.starts->load(), 2);  // the first worker, and one after the hang
  for (int i = 0; i < 3; ++i) f.Pass(engine, cfg);
  EXPECT_EQ(starter.starts->load(), 2);
  EXPECT_EQ(workers.Workers(), 2u);
  EXPECT_EQ(workers.IdleWorkers(), 1u);

  gate->Open();
  for (int i = 0; i < 1000 && (engine.CallOutstanding("service_state") || workers.Workers() > 1);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(workers.Workers(), 1u);
  f.Pass(engine, cfg);
  EXPECT_EQ(hung->calls.load(), 2);
  EXPECT_EQ(starter.starts->load(), 2);
}

// With no thread to be had, every collector is named and the pass ends at
// once; the collectors run again as soon as threads can be started.
TEST(EngineTest, NoWorkerThreadNamesEveryCollectorAndThePassGoesOn) {
  Fixture f;
  CountingStarter starter;
  *starter.fail = true;
  Engine engine(f.All(), f.clocks.Clock(), starter.Workers());
  config::Config cfg = AllEnabled(60);
  CollectionResult r;
  EXPECT_TRUE(f.Pass(engine, cfg, &r).empty());
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_EQ(r.errors["cpu"], "CPU collector not run: no worker thread could be started");
  EXPECT_EQ(r.errors["service_state"],
            "services collector not run: no worker thread could be started");
  EXPECT_EQ(r.errors.size(), 9u);

  *starter.fail = false;
  f.clocks.Advance(seconds(1));
  EXPECT_EQ(f.Pass(engine, cfg, &r).size(), 9u);
  EXPECT_EQ(r.errors, (ErrorMap{{"event_log:System:Error", "channel failed"}}));
}

// An event-log collector whose query takes a moment and ends with the
// pass's context, as the real one's does.
class DeadlineEventLog : public EventLogCollector {
 public:
  void Collect(const Context& ctx, const MetricSink&, ErrorMap& errors,
               const config::EventLogConfig&) override {
    ++calls;
    if (ctx.WaitFor(std::chrono::milliseconds(200))) {
      Error err = ctx.Err();
      errors["event_log"] = err.message();
      return;
    }
    errors["event_log:System:Error"] = "channel failed";
  }
  std::atomic<int> calls{0};
};

// A collector whose turn comes when the pass's time is used up is named as
// not run for lack of time, with the collector that used it, and runs again
// on the next pass; the limit that the pass's context set is said in whole
// seconds.
TEST(EngineTest, ACollectorLeftNoTimeIsNamedNotRunWithTheCollectorThatUsedIt) {
  Fixture f;
  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<BlockingService>(gate);
  auto event_log = std::make_shared<DeadlineEventLog>();
  CollectorSet set = f.All();
  set.services = hung;
  set.event_log = event_log;
  Engine engine(set, f.clocks.Clock());
  config::Config cfg = AllEnabled(60);
  cfg.collector_timeout_seconds = 5;

  // The caller's limit, taken a moment before the pass starts, as the
  // agent's collection does.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  ScopedCancel release(cancel);
  CollectionResult r = engine.Collect(ctx, cfg);
  EXPECT_EQ(r.errors["service_state"],
            "services collector did not return within 1s; its output is left out until it "
            "answers");
  EXPECT_EQ(r.errors["event_log"],
            "event-log collector not run: the pass's time was used by the services collector");
  EXPECT_EQ(r.errors.count("event_log:System:Error"), 0u);
  EXPECT_EQ(event_log->calls.load(), 1);
  EXPECT_EQ(r.inventory.count("os"), 1u);  // the inventory still answered at once
  EXPECT_TRUE(engine.HasScheduleEntry("inventory"));
  EXPECT_FALSE(engine.HasScheduleEntry("event_log"));

  // With time, it runs on the next pass although its period has not passed.
  gate->Open();
  f.clocks.Advance(seconds(1));
  r = engine.Collect(Context::Background(), cfg);
  EXPECT_EQ(event_log->calls.load(), 2);
  EXPECT_EQ(r.errors.count("event_log"), 0u);
  EXPECT_EQ(r.errors["event_log:System:Error"], "channel failed");
}

// A CPU collector whose first call takes `first_call`, whatever the pass's
// time; its later calls answer at once.
class SlowFirstCpu : public MetricCollector {
 public:
  explicit SlowFirstCpu(std::chrono::milliseconds first_call) : first_call_(first_call) {}
  void Collect(const Context&, const MetricSink& emit, ErrorMap&) override {
    if (calls++ == 0) std::this_thread::sleep_for(first_call_);
    emit("cpu", {{"total_pct", 1}});
  }
  std::atomic<int> calls{0};

 private:
  std::chrono::milliseconds first_call_;
};

// A services collector whose first call waits for the gate, at most
// `first_call`; its later calls answer at once.
class SlowFirstService : public ServiceCollector {
 public:
  SlowFirstService(std::shared_ptr<Gate> gate, std::chrono::milliseconds first_call)
      : gate_(std::move(gate)), first_call_(first_call) {}
  void Collect(const Context&, const MetricSink& emit, ErrorMap&, InventoryMap& inventory,
               const std::vector<std::string>&) override {
    if (calls++ == 0) gate_->Block(first_call_);
    emit("service_state", {{"service_name", "W3SVC"}});
    inventory["services"] = nlohmann::json::array({{{"name", "W3SVC"}}});
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<Gate> gate_;
  std::chrono::milliseconds first_call_;
};

// Waits until no call of the collector with this schedule key runs.
bool Answered(Engine& engine, const std::string& key) {
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (engine.CallOutstanding(key)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The CPU collector uses 1.3 s of a 1-s pass; the services collector, called
// after it with only the grace, needs longer. It never had the pass's time:
// it is named as not run, with the collector that used the time, and no hang
// is logged. Its late output is left out and it is not called again while
// that call runs: the next pass waits for that call within its own time and
// then calls it as usual, and only a call that outlasts that time too is
// named hung.
TEST(EngineTest, ACollectorThatFindsThePassTimeUsedIsNotNamedHung) {
  using namespace std::chrono_literals;
  enum class LateCall {
    kReturnsBeforeTheNextPass,
    kReturnsDuringTheNextPass,
    kOutlastsTheNextPass
  };
  const std::string cpu_hung =
      "CPU collector did not return within 1s; its output is left out until it answers";
  const std::string services_hung =
      "services collector did not return within 1s; its output is left out until it answers";
  for (LateCall late : {LateCall::kReturnsBeforeTheNextPass, LateCall::kReturnsDuringTheNextPass,
                        LateCall::kOutlastsTheNextPass}) {
    SCOPED_TRACE(static_cast<int>(late));
    auto cpu = std::make_shared<SlowFirstCpu>(1300ms);
    auto gate = std::make_shared<Gate>();
    auto services = std::make_shared<SlowFirstService>(
        gate, late == LateCall::kReturnsBeforeTheNextPass ? 800ms : 20000ms);
    CollectorSet set;
    set.cpu = cpu;
    set.services = services;
    FakeClocks clocks;
    Engine engine(set, clocks.Clock());
    config::Config cfg = AllEnabled(60);
    cfg.collector_timeout_seconds = 1;

    const auto begun = std::chrono::steady_clock::now();
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_EQ(r.errors, (ErrorMap{{"cpu", cpu_hung},
                                  {"service_state",
                                   "services collector not run: the pass's time was used by the "
                                   "CPU collector"}}));
    EXPECT_EQ(r.log_lines, (LogLines{"cpu: " + cpu_hung}));
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_TRUE(r.inventory.empty());
    EXPECT_FALSE(engine.HasScheduleEntry("service_state"));

    ASSERT_TRUE(Answered(engine, "cpu"));
    if (late == LateCall::kReturnsBeforeTheNextPass) {
      ASSERT_TRUE(Answered(engine, "service_state"));
    } else {
      EXPECT_TRUE(engine.CallOutstanding("service_state"));
    }
    std::thread opener;
    if (late == LateCall::kReturnsDuringTheNextPass) {
      opener = std::thread([gate] {
        std::this_thread::sleep_for(200ms);
        gate->Open();
      });
    }
    clocks.Advance(seconds(60));
    r = engine.Collect(Context::Background(), cfg);
    if (opener.joinable()) opener.join();
    std::vector<std::string> kinds;
    for (const auto& m : r.metrics) kinds.push_back(m.kind);
    if (late == LateCall::kOutlastsTheNextPass) {
      EXPECT_EQ(r.errors, (ErrorMap{{"service_state", services_hung}}));
      EXPECT_EQ(r.log_lines,
                (LogLines{"cpu: CPU collector answers again", "service_state: " + services_hung}));
      EXPECT_EQ(kinds, (std::vector<std::string>{"cpu"}));
      EXPECT_EQ(services->calls.load(), 1);
    } else {
      EXPECT_TRUE(r.errors.empty());
      EXPECT_EQ(r.log_lines, (LogLines{"cpu: CPU collector answers again"}));
      EXPECT_EQ(kinds, (std::vector<std::string>{"cpu", "service_state"}));
      EXPECT_EQ(r.inventory.count("services"), 1u);
      EXPECT_EQ(services->calls.load(), 2);
    }
    gate->Open();
    ASSERT_TRUE(Answered(engine, "service_state"));
  }
}

TEST(EngineTest, NotRunTextNamesTheCollectorsThatUsedThePass) {
  EXPECT_EQ(NotRunText("inventory", {"service_state"}),
            "inventory collector not run: the pass's time was used by the services collector");
  EXPECT_EQ(NotRunText("event_log", {"service_state", "process"}),
            "event-log collector not run: the pass's time was used by the services collector "
            "and the processes collector");
  EXPECT_EQ(NotRunText("cpu", {}),
            "CPU collector not run: the pass's time was used by the caller before the pass "
            "began");
  EXPECT_EQ(HungCollectorText("service_state", std::chrono::nanoseconds(4'999'976'475)),
            "services collector did not return within 5s; its output is left out until it "
            "answers");
}

// Run by the child of the test below only: a process whose engine, a
// static that exit destroys, has one worker stuck in a call and one idle
// ends as any other process.
TEST(EngineTest, HelperExitsWhileItsWorkersLive) {
  if (!platform::GetEnv("TAVRUNE_TEST_EXIT_WITH_WORKERS")) return;
  // A services collector whose call does not return for ten minutes.
  class Stuck : public ServiceCollector {
   public:
    void Collect(const Context&, const MetricSink&, ErrorMap&, InventoryMap&,
                 const std::vector<std::string>&) override {
      Gate never_opened;
      never_opened.Block(std::chrono::minutes(10));
    }
  };
  static Engine engine([] {
    Fixture* f = new Fixture();  // the fakes outlive the engine's calls
    CollectorSet set = f->All();
    set.services = std::make_shared<Stuck>();
    return set;
  }());
  config::Config cfg = AllEnabled(0);
  cfg.collector_timeout_seconds = 1;
  CollectionResult r = engine.Collect(Context::Background(), cfg);
  if (r.errors.count("service_state") == 0) std::exit(3);
  std::exit(0);
}

TEST(EngineTest, AProcessEndsWhileItsWorkersLive) {
  auto exe = platform::SelfExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  platform::ChildOptions options;
  options.program = *exe;
  options.args = {"--gtest_filter=EngineTest.HelperExitsWhileItsWorkersLive"};
  options.env_overrides = {{"TAVRUNE_TEST_EXIT_WITH_WORKERS", "1"}};
  auto child = platform::ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The stuck call would hold it ten minutes; its pass takes one second.
  Result<int> code = child.value()->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

// ---- A call whose output the pass left out ----
//
// It changes nothing that decides what a later pass reports: the real
// collectors over sources that are slow once, beside the control where the
// same source answers at once.

// A source whose next call, when the test asks for it, blocks until the
// test opens the gate.
class SlowOnce {
 public:
  void MakeNextSlow() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_ = std::make_shared<Gate>();
  }
  // Called by the source's call.
  void Pass() {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gate = std::exchange(gate_, nullptr);
      if (gate != nullptr) opened_ = gate;
    }
    if (gate != nullptr) gate->Block(std::chrono::seconds(10));
  }
  void Open() {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gate = opened_;
    }
    if (gate != nullptr) gate->Open();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Gate> gate_;    // for the next call
  std::shared_ptr<Gate> opened_;  // the one a call blocks on
};

// Waits until the engine's call of `key` has returned.
void WaitForReturn(Engine& engine, const std::string& key) {
  for (int i = 0; i < 1000 && engine.CallOutstanding(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(engine.CallOutstanding(key));
}

// The service manager of the test: its listing is read when the call starts.
struct Manager {
  std::mutex mu;
  std::vector<platform::ServiceStatusEntry> entries;
  SlowOnce slow;

  void Set(std::vector<platform::ServiceStatusEntry> e) {
    std::lock_guard<std::mutex> lock(mu);
    entries = std::move(e);
  }
};

class Lister final : public platform::ServiceLister {
 public:
  explicit Lister(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  Result<std::vector<platform::ServiceStatusEntry>> Enumerate() override {
    std::vector<platform::ServiceStatusEntry> listed;
    {
      std::lock_guard<std::mutex> lock(m_->mu);
      listed = m_->entries;
    }
    m_->slow.Pass();
    return listed;
  }
  platform::ServiceConfigInfo QueryConfig(std::string_view) override {
    return {platform::kServiceAutoStart, ""};
  }

 private:
  std::shared_ptr<Manager> m_;
};

platform::ServiceStatusEntry Service(std::string name, uint32_t state, uint32_t pid) {
  platform::ServiceStatusEntry e;
  e.name = name;
  e.display_name = name;
  e.current_state = state;
  e.process_id = pid;
  return e;
}

// "name state" of every service_state metric of the pass.
std::vector<std::string> Reported(const CollectionResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.metrics) {
    if (m.kind != "service_state") continue;
    out.push_back(m.data["service_name"].get<std::string>() + " " +
                  m.data["state"].get<std::string>());
  }
  return out;
}

TEST(LeftOutOutputTest, AServiceThatStopsWhileTheListingIsSlowIsReportedByTheNextPass) {
  struct Case {
    const char* name;
    bool slow;
    std::vector<std::string> second, third;
  };
  const std::vector<Case> cases = {
      // The control: the stop is reported by the pass that sees it.
      {"quick listing", false, {"Spooler stopped"}, {}},
      // The pass gives up on the listing that saw the stop; the next one
      // reports it.
      {"slow listing", true, {}, {"Spooler stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<Manager>();
    CollectorSet set;
    set.services = std::make_shared<ServicesCollector>(
        [manager]() -> Result<std::unique_ptr<platform::ServiceLister>> {
          return std::unique_ptr<platform::ServiceLister>(std::make_unique<Lister>(manager));
        });
    Engine engine(set);
    config::Config cfg;
    cfg.collectors.services.enabled = true;
    cfg.collectors.services.watchlist = {};
    cfg.collectors.services.interval_seconds = 0;
    cfg.collector_timeout_seconds = 1;

    manager->Set({Service("Spooler", platform::kServiceRunning, 100),
                  Service("W3SVC", platform::kServiceRunning, 200)});
    CollectionResult first = engine.Collect(Context::Background(), cfg);
    EXPECT_EQ(Reported(first), (std::vector<std::string>{"Spooler running", "W3SVC running"}));

    manager->Set({Service("Spooler", platform::kServiceStopped, 0),
                  Service("W3SVC", platform::kServiceRunning, 200)});
    if (c.slow) manager->slow.MakeNextSlow();
    CollectionResult second = engine.Collect(Context::Background(), cfg);
    EXPECT_EQ(Reported(second), c.second);
    EXPECT_EQ(second.errors.count("service_state"), c.slow ? 1u : 0u);
    manager->slow.Open();
    WaitForReturn(engine, "service_state");

    CollectionResult third = engine.Collect(Context::Background(), cfg);
    EXPECT_EQ(Reported(third), c.third);
    EXPECT_EQ(third.errors.count("service_state"), 0u);

    CollectionResult fourth = engine.Collect(Context::Background(), cfg);
    EXPECT_TRUE(Reported(fourth).empty());
  }
}

// The disk I/O rates of the pass after a left-out one cover the time since
// the last reading whose output was taken.
TEST(LeftOutOutputTest, DiskRatesAfterALeftOutCallCountFromTheLastReadingTaken) {
  struct Case {
    const char* name;
    bool slow;
    double third_rate;
  };
  const std::vector<Case> cases = {
      {"quick reading", false, 200.0},  // (3000 - 1000) bytes over 10 s
      {"slow reading", true, 150.0},    // (3000 - 0) bytes over 20 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Disk {
      std::mutex mu;
      uint64_t read_bytes = 0;
      Time now = Time{} + std::chrono::hours(24 * 365 * 56);
      SlowOnce slow;
    };
    auto disk = std::make_shared<Disk>();
    DiskIoSource source;
    source.counters = [disk]() -> Result<std::vector<platform::DiskCounters>> {
      platform::DiskCounters counters;
      counters.name = "sda";
      {
        std::lock_guard<std::mutex> lock(disk->mu);
        counters.read_bytes = disk->read_bytes;
      }
      disk->slow.Pass();
      return std::vector<platform::DiskCounters>{counters};
    };
    source.now = [disk] {
      std::lock_guard<std::mutex> lock(disk->mu);
      return disk->now;
    };
    CollectorSet set;
    set.disk_io = std::make_shared<DiskIoCollector>(source);
    Engine engine(set);
    config::Config cfg;
    cfg.collectors.disk_io.enabled = true;
    cfg.collectors.disk_io.interval_seconds = 0;
    cfg.collector_timeout_seconds = 1;
    auto advance = [&](uint64_t read_bytes) {
      std::lock_guard<std::mutex> lock(disk->mu);
      disk->read_bytes = read_bytes;
      disk->now += seconds(10);
    };

    engine.Collect(Context::Background(), cfg);
    advance(1000);
    if (c.slow) disk->slow.MakeNextSlow();
    CollectionResult second = engine.Collect(Context::Background(), cfg);
    EXPECT_EQ(second.errors.count("disk_io"), c.slow ? 1u : 0u);
    disk->slow.Open();
    WaitForReturn(engine, "disk_io");

    advance(3000);
    CollectionResult third = engine.Collect(Context::Background(), cfg);
    ASSERT_EQ(third.metrics.size(), 1u);
    EXPECT_DOUBLE_EQ(third.metrics[0].data["read_bytes_ps"].get<double>(), c.third_rate);
  }
}

}  // namespace
}  // namespace tavrune::collectors
