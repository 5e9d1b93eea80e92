#include <benchmark/benchmark.h>

#include <string>

#include "runtime/logger.h"
#include "support/temp_dir.h"

namespace tavrune::runtime {
namespace {

// Lines per second through the whole logger: stamp, redaction and the file.
void BM_LoggerPrintWithRedaction(benchmark::State& state) {
  testing::TempDir dir;
  auto logger = NewLogger(dir.Join("agent.log"), false);
  if (!logger.ok()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const std::string line =
      "heartbeat ok; controller=https://controller.example.test token=abcdef0123456789 "
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig queue_depth=12 spool_bytes=40960";
  for (auto _ : state) (*logger)->Print(line);
  state.SetItemsProcessed(state.iterations());
  (*logger)->Close();
}
BENCHMARK(BM_LoggerPrintWithRedaction);

// Lines per second through the logger for a line with nothing to redact.
void BM_LoggerPrintPlain(benchmark::State& state) {
  testing::TempDir dir;
  auto logger = NewLogger(dir.Join("agent.log"), false);
  if (!logger.ok()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const std::string line =
      "uploaded 3 batch(es); queue_depth=12 spool_bytes=40960 next_attempt=2026-12-14T10:00:00Z";
  for (auto _ : state) (*logger)->Print(line);
  state.SetItemsProcessed(state.iterations());
  (*logger)->Close();
}
BENCHMARK(BM_LoggerPrintPlain);

// The redaction alone.
void BM_Redact(benchmark::State& state) {
  const std::string line =
      "enroll failed enrollment_token=tve_0123456789abcdef credential: 'k' Bearer abc.def";
  for (auto _ : state) benchmark::DoNotOptimize(Redact(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Redact);

}  // namespace
}  // namespace tavrune::runtime
