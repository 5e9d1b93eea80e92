// What one collection pass costs the host, in process: collection, the batch
// encoded to JSON and committed to the spool. No upload, heartbeat, status
// file or network: scripts/footprint.sh measures the running agent with
// those, against node-exporter.
//
//   BM_ScrapeAreasPass  the areas a node-exporter scrape of cpu, meminfo,
//                       filesystem, diskstats, netdev and loadavg covers
//                       (CPU with load, memory, file systems, disk I/O,
//                       network)
//   BM_DefaultPass      every collector of the default configuration, all
//                       due on every pass
//   BM_RandomUUID       one batch id (16 bytes of the TLS library's random
//                       generator, seeded from the system's source)
//
// The two pass benchmarks measure the process's CPU time (all threads, user
// and kernel). Their first pass, which primes the rate baselines and the
// inventory, runs before timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal.h"
#include "collectors/engine.h"
#include "config/config.h"
#include "model/status.h"
#include "runtime/paths.h"
#include "spool/spool.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

// Every collector due on every pass.
config::Config AllDue() {
  config::Config cfg = config::Default();
  auto& c = cfg.collectors;
  c.cpu.interval_seconds = 0;
  c.memory.interval_seconds = 0;
  c.filesystem.interval_seconds = 0;
  c.disk_io.interval_seconds = 0;
  c.network.interval_seconds = 0;
  c.processes.interval_seconds = 0;
  c.services.interval_seconds = 0;
  c.event_log.interval_seconds = 0;
  c.inventory.interval_seconds = 0;
  return cfg;
}

void RunPasses(benchmark::State& state, const collectors::CollectorSet& set) {
  testing::TempDir dir;
  auto store = spool::Store::Open(dir.Join("spool.db"));
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  auto engine = std::make_shared<collectors::Engine>(set);
  const config::Config cfg = AllDue();
  CollectFunc collect = [engine](const Context& ctx, const config::Config& c) {
    return engine->Collect(ctx, c);
  };
  model::Status status;
  runtime::Paths paths;
  EnrollmentState enrolled;
  size_t log_lines = 0;
  LogFunc log = [&log_lines](std::string_view) { ++log_lines; };

  RunCollectionWith(collect, Context::Background(), **store, &status, log, cfg, paths, enrolled);
  const spool::Stats before = (*store)->Stats();
  for (auto _ : state) {
    RunCollectionWith(collect, Context::Background(), **store, &status, log, cfg, paths, enrolled);
  }
  const spool::Stats after = (*store)->Stats();
  if (after.depth <= before.depth && state.iterations() > 0) {
    state.SkipWithError("passes committed no batch");
    return;
  }
  state.counters["batch_bytes"] = benchmark::Counter(
      static_cast<double>(after.bytes - before.bytes), benchmark::Counter::kAvgIterations);
  state.counters["collector_errors"] = static_cast<double>(status.collector_errors.size());
}

void BM_ScrapeAreasPass(benchmark::State& state) {
  collectors::CollectorSet host = collectors::HostCollectors();
  collectors::CollectorSet set;
  set.cpu = host.cpu;
  set.memory = host.memory;
  set.filesystem = host.filesystem;
  set.disk_io = host.disk_io;
  set.network = host.network;
  RunPasses(state, set);
}
BENCHMARK(BM_ScrapeAreasPass)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_DefaultPass(benchmark::State& state) {
  RunPasses(state, collectors::HostCollectors());
}
BENCHMARK(BM_DefaultPass)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_RandomUUID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RandomUUID());
}
BENCHMARK(BM_RandomUUID);

}  // namespace
}  // namespace tavrune::agent
