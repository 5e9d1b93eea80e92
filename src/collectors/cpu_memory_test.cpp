/*
 * Tests BusyPct, the CPU and memory collectors and SystemCounters against scripted fakes instead
 * of the host. FakeSource hands out one scripted sample per CPU reading and repeats the last one.
 * FakeQuery returns fixed counter values through a SystemCounters opener. CpuFixture replaces the
 * first-sample wait with a counter, so a test can see how many waits a run made and make the wait
 * report an ended context. Each test states its percentages from the scripted cumulative times.
 */
#include "collectors/cpu_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tavrune::collectors {
namespace {

using platform::CpuTimes;

// A processor's times from its busy (user) and idle seconds.
CpuTimes Times(double user, double idle, double system = 0, double iowait = 0) {
  CpuTimes t;
  t.user = user;
  t.idle = idle;
  t.system = system;
  t.iowait = iowait;
  return t;
}

TEST(BusyPctTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    CpuTimes earlier, later;
    double want;
  } cases[] = {
      {"a fifth busy", Times(10, 90), Times(30, 170), 20},
      {"all busy", Times(10, 90), Times(110, 90), 100},
      {"all idle", Times(10, 90), Times(10, 190), 0},
      {"iowait counts as idle", Times(0, 0, 0, 0), Times(50, 25, 0, 25), 50},
      {"system time is busy", Times(0, 0), Times(0, 75, 25), 25},
      {"elapsed zero", Times(10, 90), Times(10, 90), 0},
      {"counters went back", Times(100, 900), Times(10, 90), 0},
      {"idle grew more than the total: limited to 0", Times(50, 50), Times(0, 200), 0},
      {"idle went back: limited to 100", Times(0, 100), Times(150, 50), 100},
      {"not a number", Times(0, 0), Times(nan, 10), 0},
      {"infinite", Times(0, 0), Times(inf, 10), 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(BusyPct(c.earlier, c.later), c.want) << c.name;
  }
}

// Scripted samples: each read takes the next entry (the last one repeats).
class FakeSource : public HostSource {
 public:
  struct Sample {
    std::vector<CpuTimes> per_cpu;
    CpuTimes total;
    Error per_cpu_error;
    Error total_error;
    bool no_total = false;
  };
  std::deque<Sample> samples;
  int cpu_reads = 0;
  Result<platform::VirtualMemory> memory = platform::VirtualMemory{};
  Result<platform::SwapMemory> swap = platform::SwapMemory{};

  // PerCpuTimes leaves the entry in place unless it fails, and TotalCpuTimes takes it. One default
  // CpuSample call therefore uses one entry, and a per-CPU failure uses it up without a total
  // read.
  Result<std::vector<CpuTimes>> PerCpuTimes() override {
    ++cpu_reads;
    const Sample& s = samples.front();
    if (!s.per_cpu_error.ok()) {
      Pop();
      return s.per_cpu_error;
    }
    return s.per_cpu;
  }
  Result<std::vector<CpuTimes>> TotalCpuTimes() override {
    Sample s = samples.front();
    Pop();
    if (!s.total_error.ok()) return s.total_error;
    // An empty total list makes the collector report "no system-wide record".
    if (s.no_total) return std::vector<CpuTimes>{};
    return std::vector<CpuTimes>{s.total};
  }
  Result<platform::VirtualMemory> VirtualMemory() override { return memory; }
  Result<platform::SwapMemory> SwapMemory() override { return swap; }

 private:
  // The last entry is never removed, so a script of one sample yields identical readings forever.
  void Pop() {
    if (samples.size() > 1) samples.pop_front();
  }
};

// A sample of `n` processors, each with the same busy and idle seconds.
FakeSource::Sample Sample(size_t n, double busy, double idle) {
  FakeSource::Sample s;
  for (size_t i = 0; i < n; ++i) s.per_cpu.push_back(Times(busy, idle));
  // The system-wide record is the sum over all processors, so its shares match the per-core ones.
  s.total = Times(busy * static_cast<double>(n), idle * static_cast<double>(n));
  return s;
}

class FakeQuery : public platform::CounterQuery {
 public:
  explicit FakeQuery(Result<std::map<std::string, double>> values) : values_(std::move(values)) {}
  std::vector<std::string> Names() const override { return {}; }
  Result<std::map<std::string, double>> Read() override { return values_; }

 private:
  Result<std::map<std::string, double>> values_;
};

// The opener builds a fresh FakeQuery on its first call. A Result holding an error makes every
// counters Read fail while the open itself succeeds.
std::shared_ptr<SystemCounters> Counters(Result<std::map<std::string, double>> values) {
  return std::make_shared<SystemCounters>([values](const std::vector<platform::CounterPath>&)
                                              -> Result<std::unique_ptr<platform::CounterQuery>> {
    return std::unique_ptr<platform::CounterQuery>(std::make_unique<FakeQuery>(values));
  });
}

struct RunResult {
  std::vector<model::Metric> metrics;
  ErrorMap errors;
};

RunResult Collect(MetricCollector& c, const Context& ctx = Context::Background()) {
  RunResult r;
  MetricSink sink = [&r](std::string_view kind, nlohmann::json data) {
    // The metric time is left empty because these tests call the collector directly rather than
    // through a pass.
    r.metrics.push_back(model::Metric{std::string(kind), std::nullopt, std::move(data)});
  };
  c.Collect(ctx, sink, r.errors);
  return r;
}

struct CpuFixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  int waits = 0;
  bool wait_ends_context = false;
  std::unique_ptr<CpuCollector> collector;

  explicit CpuFixture(std::shared_ptr<SystemCounters> counters = nullptr) {
    collector = std::make_unique<CpuCollector>(source, std::move(counters),
                                               [this](const Context&, std::chrono::milliseconds d) {
                                                 // The only wait the CPU collector makes is for the
                                                 // first fresh sample. Returning wait_ends_context
                                                 // lets a test simulate an ended context.
                                                 EXPECT_EQ(d, kFirstSampleWait);
                                                 ++waits;
                                                 return wait_ends_context;
                                               });
  }
};

TEST(CpuCollectorTest, FirstRunWaitsForAFreshIntervalLaterRunsDoNot) {
  CpuFixture f(Counters(std::map<std::string, double>{{"load_1", 2.5}}));
  // First run: samples 1 and 2 (after the wait). Second run: sample 3 against 2.
  f.source->samples = {Sample(2, 10, 90), Sample(2, 30, 170), Sample(2, 90, 210)};

  // First run: entry one, then the wait, then entry two. Per core, elapsed 100 with idle 80 gives
  // 20, and load_1 comes from the counters.
  RunResult r = Collect(*f.collector);
  EXPECT_EQ(f.waits, 1);
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.metrics.size(), 1u);
  const auto& d = r.metrics[0].data;
  EXPECT_EQ(r.metrics[0].kind, "cpu");
  EXPECT_DOUBLE_EQ(d["cpu_total_pct"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(d["cpu_idle_pct"].get<double>(), 80);
  EXPECT_EQ(d["per_core"], nlohmann::json::array({20.0, 20.0}));
  EXPECT_DOUBLE_EQ(d["cpu_user_pct"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(d["cpu_system_pct"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(d["cpu_iowait_pct"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(d["load_1"].get<double>(), 2.5);

  // Second run: entry three (90, 210) against entry two (30, 170) gives elapsed 100 and idle 40,
  // so 60 percent with no wait.
  r = Collect(*f.collector);
  EXPECT_EQ(f.waits, 1);  // no second wait
  EXPECT_EQ(f.source->cpu_reads, 3);
  EXPECT_DOUBLE_EQ(r.metrics.at(0).data["cpu_total_pct"].get<double>(), 60);
}

TEST(CpuCollectorTest, ProcessorCountChangeWaitsAgainAndPairsOnlyCommonProcessors) {
  CpuFixture f;
  // Run 1: 2 then 2 processors. Run 2: 4 processors (count changed: wait),
  // then a second sample that lists 3: only 3 are paired.
  FakeSource::Sample three = Sample(3, 50, 250);
  f.source->samples = {Sample(2, 10, 90), Sample(2, 20, 180), Sample(4, 20, 180), three};
  Collect(*f.collector);
  // Run two reads four processors against a stored two, so it waits and reads the three-processor
  // entry. Only three are paired, each going from (20, 180) to (50, 250): elapsed 100, idle 70.
  RunResult r = Collect(*f.collector);
  EXPECT_EQ(f.waits, 2);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].data["per_core"].size(), 3u);
  // Per core: 30 busy seconds of 100 elapsed.
  EXPECT_DOUBLE_EQ(r.metrics[0].data["cpu_total_pct"].get<double>(), 30);
}

TEST(CpuCollectorTest, TimesThatDidNotAdvanceGiveZeroBusyAndNoUserOrSystemShare) {
  CpuFixture f;
  // Both readings of the first run are equal, so elapsed is 0 everywhere: busy is 0, idle is 100,
  // and the user and system shares are left out.
  f.source->samples = {Sample(2, 10, 90)};  // every read the same
  RunResult r = Collect(*f.collector);
  ASSERT_EQ(r.metrics.size(), 1u);
  const auto& d = r.metrics[0].data;
  EXPECT_DOUBLE_EQ(d["cpu_total_pct"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(d["cpu_idle_pct"].get<double>(), 100);
  EXPECT_FALSE(d.contains("cpu_user_pct"));
  EXPECT_FALSE(d.contains("cpu_system_pct"));
  EXPECT_DOUBLE_EQ(d["cpu_iowait_pct"].get<double>(), 0);
  EXPECT_FALSE(d.contains("load_1"));  // no counters
}

TEST(CpuCollectorTest, NoProcessorsGiveZeroAndNoPerCoreList) {
  CpuFixture f;
  FakeSource::Sample a = Sample(0, 0, 0), b = Sample(0, 0, 0);
  a.total = Times(0, 0);
  // With no processors the totals still advance, from 0 to user 10, idle 30, system 10, an elapsed
  // of 50.
  b.total = Times(10, 30, 10);
  f.source->samples = {a, b};
  RunResult r = Collect(*f.collector);
  const auto& d = r.metrics.at(0).data;
  EXPECT_DOUBLE_EQ(d["cpu_total_pct"].get<double>(), 0);
  EXPECT_FALSE(d.contains("per_core"));
  // The system-wide shares are not limited to 0..100 and come from the totals.
  EXPECT_DOUBLE_EQ(d["cpu_user_pct"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(d["cpu_system_pct"].get<double>(), 20);
}

TEST(CpuCollectorTest, TotalCountersGoingBackGiveNoUserOrSystemShare) {
  CpuFixture f;
  FakeSource::Sample a = Sample(1, 10, 90), b = Sample(1, 20, 180);
  // Per core, (10, 90) to (20, 180) gives 10 percent. The system-wide elapsed, 10 - 100, is
  // negative, so the user and system keys are absent.
  b.total = Times(1, 9);  // the system-wide record went back
  f.source->samples = {a, b};
  RunResult r = Collect(*f.collector);
  const auto& d = r.metrics.at(0).data;
  EXPECT_DOUBLE_EQ(d["cpu_total_pct"].get<double>(), 10);
  EXPECT_FALSE(d.contains("cpu_user_pct"));
  EXPECT_FALSE(d.contains("cpu_system_pct"));
}

TEST(CpuCollectorTest, ReadFailuresAreRecordedAndKeepThePreviousSample) {
  CpuFixture f;
  FakeSource::Sample per_cpu_fails;
  per_cpu_fails.per_cpu_error = Error::New("per-CPU times: access denied");
  FakeSource::Sample total_fails = Sample(2, 10, 90);
  total_fails.total_error = Error::New("no such counter");
  FakeSource::Sample total_empty = Sample(2, 10, 90);
  total_empty.no_total = true;

  struct Case {
    FakeSource::Sample sample;
    std::string want;
  } cases[] = {
      {per_cpu_fails, "per-CPU times: access denied"},
      {total_fails, "read total CPU times: no such counter"},
      {total_empty, "read total CPU times: no system-wide record"},
  };
  // Each case needs a fresh fixture because FakeSource consumes its script.
  for (const auto& c : cases) {
    CpuFixture g;
    // A good first run, then the failing read, then a good read measured
    // against the first run's second sample.
    g.source->samples = {Sample(2, 10, 90), Sample(2, 20, 180), c.sample, Sample(2, 70, 230)};
    Collect(*g.collector);
    RunResult r = Collect(*g.collector);
    // The failing read happens before any keep, so the second run's sample (20, 180) stays stored.
    EXPECT_TRUE(r.metrics.empty());
    EXPECT_EQ(r.errors, (ErrorMap{{"cpu", c.want}}));
    r = Collect(*g.collector);
    EXPECT_EQ(g.waits, 1);
    // The third run reads (70, 230) against (20, 180): elapsed 100, idle 50, so 50 percent, and
    // there is no second wait.
    EXPECT_DOUBLE_EQ(r.metrics.at(0).data["cpu_total_pct"].get<double>(), 50) << c.want;
  }
}

TEST(CpuCollectorTest, SecondSampleFailureIsRecordedAndTheFirstStaysPrevious) {
  CpuFixture f;
  FakeSource::Sample bad;
  bad.per_cpu_error = Error::New("sample failed");
  f.source->samples = {Sample(1, 10, 90), bad, Sample(1, 30, 170)};
  // The wait is followed by a failed read, so the run records that error and keeps (10, 90) as the
  // previous sample.
  RunResult r = Collect(*f.collector);
  EXPECT_EQ(r.errors, (ErrorMap{{"cpu", "sample failed"}}));
  EXPECT_TRUE(r.metrics.empty());
  r = Collect(*f.collector);  // against the first sample, no wait
  EXPECT_EQ(f.waits, 1);
  // (30, 170) against (10, 90) gives elapsed 100 and idle 80, so 20 percent.
  EXPECT_DOUBLE_EQ(r.metrics.at(0).data["cpu_total_pct"].get<double>(), 20);
}

TEST(CpuCollectorTest, ContextEndingDuringTheWaitRecordsItsError) {
  CpuFixture f;
  f.wait_ends_context = true;
  f.source->samples = {Sample(1, 10, 90), Sample(1, 30, 170)};
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  RunResult r = Collect(*f.collector, ctx);
  EXPECT_TRUE(r.metrics.empty());
  // The canceled context's own error text is reported, not a generic cancellation.
  EXPECT_EQ(r.errors, (ErrorMap{{"cpu", "context canceled"}}));
  // The first sample stays the previous one: the next run measures against it.
  f.wait_ends_context = false;
  // The second run reads (30, 170) against the kept (10, 90) with a background context, giving 20
  // percent.
  r = Collect(*f.collector);
  EXPECT_EQ(f.waits, 1);
  EXPECT_DOUBLE_EQ(r.metrics.at(0).data["cpu_total_pct"].get<double>(), 20);
}

TEST(SystemCountersTest, OpenFailureIsKeptAndNeverRetried) {
  int opens = 0;
  // The opener checks that it receives the full three-entry table. It counts its calls to show
  // that the stored failure is reused.
  SystemCounters counters([&](const std::vector<platform::CounterPath>& table)
                              -> Result<std::unique_ptr<platform::CounterQuery>> {
    ++opens;
    EXPECT_EQ(table.size(), 3u);
    return Error::New("no Windows performance counters are available");
  });
  for (int i = 0; i < 3; ++i) {
    auto r = counters.Read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no Windows performance counters are available");
  }
  EXPECT_EQ(opens, 1);
}

TEST(SystemCountersTest, CounterTableNamesAndPaths) {
  const auto& t = SystemCounterTable();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "load_1");
  EXPECT_EQ(t[0].path, "\\System\\Processor Queue Length");
  EXPECT_EQ(t[1].name, "cached_bytes");
  EXPECT_EQ(t[1].path, "\\Memory\\Cache Bytes");
  EXPECT_EQ(t[2].name, "committed_bytes");
  EXPECT_EQ(t[2].path, "\\Memory\\Committed Bytes");
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemoryCollectorTest, FiguresFromInjectedSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    platform::VirtualMemory vm;
    Result<std::map<std::string, double>> counters;
    uint64_t want_used;
    uint64_t want_cached;
    std::optional<uint64_t> want_committed;
  } cases[] = {
      {"used from the library",
       {16 * kGiB, 6 * kGiB, 9 * kGiB, 1 * kGiB, 56.25},
       Error::New("x"),
       9 * kGiB,
       1 * kGiB,
       std::nullopt},
      {"used 0: total less available",
       {16 * kGiB, 6 * kGiB, 0, 0, 62.5},
       Error::New("x"),
       10 * kGiB,
       0,
       std::nullopt},
      {"used 0, available not below total",
       {16 * kGiB, 16 * kGiB, 0, 0, 0},
       Error::New("x"),
       0,
       0,
       std::nullopt},
      {"counters cut to whole bytes",
       {16 * kGiB, 6 * kGiB, 0, 5, 62.5},
       std::map<std::string, double>{
           {"cached_bytes", 123456789.75}, {"committed_bytes", 123456789.75}, {"load_1", 3.5}},
       10 * kGiB,
       123456789,
       123456789},
      {"values out of range are not used",
       {16 * kGiB, 6 * kGiB, 0, 5, 62.5},
       std::map<std::string, double>{{"cached_bytes", nan}, {"committed_bytes", -1}},
       10 * kGiB,
       5,
       std::nullopt},
      {"too large for an integer",
       {16 * kGiB, 6 * kGiB, 0, 5, 62.5},
       std::map<std::string, double>{{"cached_bytes", 1e30}, {"committed_bytes", 1e20}},
       10 * kGiB,
       5,
       std::nullopt},
  };
  // Each case uses its own FakeSource and SystemCounters, so a stored open failure or reading
  // never carries over to the next case.
  for (const auto& c : cases) {
    auto source = std::make_shared<FakeSource>();
    source->memory = c.vm;
    // Swap figures are fixed here and checked in every case, so every case has its swap reading
    // succeed.
    source->swap = platform::SwapMemory{4 * kGiB, 1 * kGiB};
    MemoryCollector collector(source, Counters(c.counters));
    RunResult r = Collect(collector);
    ASSERT_EQ(r.metrics.size(), 1u) << c.name;
    const auto& d = r.metrics[0].data;
    EXPECT_EQ(r.metrics[0].kind, "memory");
    EXPECT_EQ(d["total_bytes"].get<uint64_t>(), c.vm.total) << c.name;
    EXPECT_EQ(d["used_bytes"].get<uint64_t>(), c.want_used) << c.name;
    EXPECT_EQ(d["available_bytes"].get<uint64_t>(), c.vm.available) << c.name;
    // When counters fail or are rejected, the platform's cached figure stays. An accepted counter
    // value is cut to whole bytes, always as an integer JSON value.
    EXPECT_EQ(d["cached_bytes"].get<uint64_t>(), c.want_cached) << c.name;
    EXPECT_TRUE(d["cached_bytes"].is_number_integer()) << c.name;
    EXPECT_DOUBLE_EQ(d["used_pct"].get<double>(), c.vm.used_percent) << c.name;
    if (c.want_committed) {
      EXPECT_EQ(d["committed_bytes"].get<uint64_t>(), *c.want_committed) << c.name;
    } else {
      EXPECT_FALSE(d.contains("committed_bytes")) << c.name;
    }
    // load_1 appears in some counter maps but only the CPU collector uses it.
    EXPECT_FALSE(d.contains("load_1")) << c.name;
    EXPECT_EQ(d["swap_total_bytes"].get<uint64_t>(), 4 * kGiB) << c.name;
    EXPECT_EQ(d["swap_used_bytes"].get<uint64_t>(), 1 * kGiB) << c.name;
  }
}

TEST(MemoryCollectorTest, SwapFailureLeavesSwapKeysOutAndMemoryFailureIsRecorded) {
  auto source = std::make_shared<FakeSource>();
  // No counters are given, so cached_bytes comes from the platform and committed_bytes is absent.
  source->memory = platform::VirtualMemory{8 * kGiB, 4 * kGiB, 4 * kGiB, 0, 50};
  source->swap = Error::New("no page file figures");
  MemoryCollector collector(source, nullptr);
  RunResult r = Collect(collector);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.metrics[0].data.contains("swap_total_bytes"));
  EXPECT_FALSE(r.metrics[0].data.contains("swap_used_bytes"));

  // A failing virtual-memory read ends the run with no metric, and its message is recorded as
  // given.
  source->memory = Error::New("GlobalMemoryStatusEx: access denied");
  r = Collect(collector);
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_EQ(r.errors, (ErrorMap{{"memory", "GlobalMemoryStatusEx: access denied"}}));
}

TEST(MemoryCollectorTest, CounterReadFailureIsNotRecorded) {
  auto source = std::make_shared<FakeSource>();
  source->memory = platform::VirtualMemory{8 * kGiB, 4 * kGiB, 4 * kGiB, 7, 50};
  // The open succeeds but every read fails. The memory metric still goes out with the platform's
  // cached figure, 7, and no error is recorded.
  MemoryCollector collector(source, Counters(Error::New("PdhCollectQueryData: 0x800007d5")));
  RunResult r = Collect(collector);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.metrics.at(0).data["cached_bytes"].get<uint64_t>(), 7u);
  EXPECT_FALSE(r.metrics.at(0).data.contains("committed_bytes"));
}

}  // namespace
}  // namespace tavrune::collectors
