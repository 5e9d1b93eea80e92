// One collection pass of the CPU and memory collectors on this machine. The
// first pass, which waits for a fresh CPU interval, runs before timing.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace tavrune::collectors
