#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "spool/spool.h"
#include "support/temp_dir.h"

namespace tavrune::spool {
namespace {

// A batch of `metrics` metric objects, roughly what one collection pass sends.
std::string Batch(int metrics) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < metrics; ++i) {
    items.push_back({{"name", "cpu.usage_pct"},
                     {"ts", "2026-03-14T10:15:00Z"},
                     {"value", 12.5 + i},
                     {"tags", {{"core", std::to_string(i)}, {"host", "srv-01"}}}});
  }
  return nlohmann::json{{"batch_id", "b"}, {"metrics", items}}.dump();
}

// One durable enqueue (a committed, flushed write transaction) per iteration.
void BM_Enqueue(benchmark::State& state) {
  testing::TempDir dir;
  auto store = Store::Open(dir.Join("spool.db"));
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  const std::string payload = Batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto key = (*store)->Enqueue("batch", payload, 64 << 20);
    if (!key.ok()) {
      state.SkipWithError(key.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_Enqueue)->Arg(10)->Arg(200)->Arg(2000)->UseRealTime();

// Opening a spool that holds `n` batches of about 30 KiB (repair pass and
// index build over every record).
void BM_Open(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.Join("spool.db");
  {
    auto store = Store::Open(path);
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    const std::string payload = Batch(200);
    for (int64_t i = 0; i < state.range(0); ++i) (void)(*store)->Enqueue("batch", payload, 0);
  }
  for (auto _ : state) {
    auto store = Store::Open(path);
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Open)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrune::spool
