// One collection pass of the CPU and memory collectors on this machine (the
// first pass, which waits for a fresh CPU interval, runs before timing), and
// one pass of the file-system collector over a stand-in mount table of 200
// mounts, with 0 or 50 of them network mounts that answer at once, and over
// 2,000 shares of one server (home folders) that answer at once; and the
// order's own work over 1,000 to 4,000 shares of one filer that answer in
// 40 ms, on a clock of the benchmark's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/disks.h"
#include "collectors/engine.h"

namespace tavrune::collectors {
namespace {

void BM_CpuMemoryPass(benchmark::State& state) {
  CollectorSet host = HostCollectors();
  CollectorSet set;
  set.cpu = host.cpu;
  set.memory = host.memory;
  Engine engine(set);
  config::Config cfg;
  cfg.collectors.cpu.interval_seconds = 0;  // due on every pass
  cfg.collectors.memory.interval_seconds = 0;
  engine.Collect(Context::Background(), cfg);
  for (auto _ : state) {
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    benchmark::DoNotOptimize(r);
    if (!r.errors.empty()) state.SkipWithError(r.errors.begin()->second.c_str());
  }
}
BENCHMARK(BM_CpuMemoryPass);

// One pass of `collector`, which must report `count` file systems.
void FileSystemPassOf(HostFileSystemCollector& collector, const Context& ctx,
                      const FileSystemPass& settings, int count, benchmark::State& state) {
  ErrorMap errors;
  InventoryMap inventory;
  LogLines lines;
  size_t metrics = 0;
  MetricSink emit = [&metrics](std::string_view, nlohmann::json) { ++metrics; };
  collector.Collect(ctx, emit, errors, inventory, settings, lines);
  benchmark::DoNotOptimize(inventory);
  if (metrics != static_cast<size_t>(count)) state.SkipWithError("a mount is missing");
}

void BM_FileSystemPass(benchmark::State& state) {
  const int slow = static_cast<int>(state.range(0));
  const int count = std::max(200, slow);
  // Spread over five servers, or all of one server's beyond 200.
  const int servers = slow > 200 ? 1 : 5;
  std::vector<platform::Partition> parts;
  for (int i = 0; i < count; ++i) {
    platform::Partition p;
    p.id = std::to_string(i);
    p.mountpoint = "/srv/" + std::to_string(i);
    p.slow = i < slow;
    p.device = p.slow ? "filer" + std::to_string(i % servers) + ":/export" : "/dev/sd" + p.id;
    p.fstype = p.slow ? "nfs4" : "ext4";
    parts.push_back(std::move(p));
  }
  FileSystemSource src;
  src.partitions = [parts] { return Result<std::vector<platform::Partition>>(parts); };
  src.usage = [](const std::string&) -> Result<platform::DiskUsage> {
    platform::DiskUsage u;
    u.total = 1000;
    u.used = 400;
    u.free = 600;
    u.used_percent = 40;
    return u;
  };
  HostFileSystemCollector collector(src);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3600));
  for (auto _ : state) FileSystemPassOf(collector, ctx, {}, count, state);
  cancel();
}
BENCHMARK(BM_FileSystemPass)->Arg(0)->Arg(50)->Arg(2000);

// The slow mounts' queries on a clock of the benchmark's own: each answers
// 40 ms after it begins, and the clock moves only while the collector
// waits, so a pass measures the order's own work, not the waits.
class VirtualQueries final : public UsageQueries {
 public:
  MonoTime now = MonoTime{} + std::chrono::hours(1);

  MonoTime Now() override { return now; }
  Result<std::shared_ptr<Query>> Begin(const std::string&, MonoTime until) override {
    auto q = std::make_shared<Virtual>();
    q->began = now;
    q->returns = now + std::chrono::milliseconds(40);
    q->until = until;
    q->owner = this;
    pending_.push_back(q);
    return std::shared_ptr<Query>(q);
  }
  std::vector<Ended> Wait(const Context&, std::optional<MonoTime> wake_by) override {
    std::vector<Ended> out;
    if (pending_.empty()) return out;
    MonoTime next = wake_by ? std::max(*wake_by, now) : MonoTime::max();
    for (const auto& q : pending_) next = std::min({next, q->returns, q->until});
    now = std::max(now, next);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->returns <= now) {
        platform::DiskUsage u;
        u.total = 1000;
        u.used = 400;
        out.push_back(Ended{*it, Result<platform::DiskUsage>(u)});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  void GiveUp() override { pending_.clear(); }

 private:
  struct Virtual final : Query {
    VirtualQueries* owner = nullptr;
    MonoTime began, returns, until;
    bool Running() const override { return owner->now < returns; }
    std::optional<std::chrono::nanoseconds> Took() const override { return returns - began; }
  };
  std::vector<std::shared_ptr<Virtual>> pending_;
};

// One pass over N shares of one filer that each answer in 40 ms (home
// folders): the order's own work, which stays about linear in N.
void BM_FileSystemPassOneFiler(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<platform::Partition> parts;
  for (int i = 0; i < count; ++i) {
    platform::Partition p;
    p.id = std::to_string(i);
    p.mountpoint = "/home/" + std::to_string(i);
    p.slow = true;
    p.device = "filer:/home/" + std::to_string(i);
    p.fstype = "nfs4";
    parts.push_back(std::move(p));
  }
  auto queries = std::make_shared<VirtualQueries>();
  FileSystemSource src;
  src.partitions = [parts] { return Result<std::vector<platform::Partition>>(parts); };
  src.now = [queries] { return queries->Now(); };
  HostFileSystemCollector collector(src, kSlowUsageLimit, queries);
  for (auto _ : state) {
    FileSystemPass settings;
    settings.deadline = queries->Now() + std::chrono::hours(2);
    FileSystemPassOf(collector, Context::Background(), settings, count, state);
    queries->now += std::chrono::minutes(1);
  }
}
BENCHMARK(BM_FileSystemPassOneFiler)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrune::collectors
