// One collection pass of the CPU and memory collectors on this machine (the
// first pass, which waits for a fresh CPU interval, runs before timing), and
// one pass of the file-system collector over a stand-in mount table of 200
// mounts, with 0 or 50 of them network mounts that answer at once, and over
// 2,000 shares of one server (home folders) that answer at once.
#include <benchmark/benchmark.h>

#include <algorithm>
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
  for (auto _ : state) {
    ErrorMap errors;
    InventoryMap inventory;
    LogLines lines;
    size_t metrics = 0;
    MetricSink emit = [&metrics](std::string_view, nlohmann::json) { ++metrics; };
    collector.Collect(ctx, emit, errors, inventory, {}, lines);
    benchmark::DoNotOptimize(inventory);
    if (metrics != static_cast<size_t>(count)) state.SkipWithError("a mount is missing");
  }
  cancel();
}
BENCHMARK(BM_FileSystemPass)->Arg(0)->Arg(50)->Arg(2000);

}  // namespace
}  // namespace tavrune::collectors
