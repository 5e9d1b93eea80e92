// The CPU and memory collectors on the machine that runs the tests. Only
// plausibility is checked: the figures depend on the host. Under Wine the
// performance counters cannot be added or read 0, and the processors' idle
// times may not advance, so "load_1" and "committed_bytes" are not checked
// and the busy figures are only checked to lie within 0 to 100.
#include <gtest/gtest.h>

#include "collectors/collectors.h"
#include "collectors/engine.h"

namespace tavrune::collectors {
namespace {

void ExpectPercent(const nlohmann::json& v, const char* what) {
  ASSERT_TRUE(v.is_number()) << what;
  EXPECT_GE(v.get<double>(), 0) << what;
  EXPECT_LE(v.get<double>(), 100) << what;
}

TEST(LiveTest, CpuAndMemoryFiguresArePlausible) {
  Engine engine(HostCollectors());
  config::Config cfg;
  // Only the CPU and memory collectors.
  cfg.collectors.processes.enabled = false;
  cfg.collectors.services.enabled = false;
  cfg.collectors.event_log.enabled = false;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) engine.ResetSchedule();
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
    ASSERT_EQ(r.metrics.size(), 2u);

    const model::Metric& cpu = r.metrics[0];
    ASSERT_EQ(cpu.kind, "cpu");
    ExpectPercent(cpu.data["cpu_total_pct"], "cpu_total_pct");
    ExpectPercent(cpu.data["cpu_idle_pct"], "cpu_idle_pct");
    ASSERT_TRUE(cpu.data.contains("per_core"));
    EXPECT_GE(cpu.data["per_core"].size(), 1u);
    for (const auto& v : cpu.data["per_core"]) ExpectPercent(v, "per_core");
    EXPECT_EQ(cpu.data["cpu_iowait_pct"].get<double>(), 0);

    const model::Metric& mem = r.metrics[1];
    ASSERT_EQ(mem.kind, "memory");
    uint64_t total = mem.data["total_bytes"].get<uint64_t>();
    EXPECT_GT(total, 0u);
    EXPECT_LE(mem.data["available_bytes"].get<uint64_t>(), total);
    EXPECT_LE(mem.data["used_bytes"].get<uint64_t>(), total);
    ExpectPercent(mem.data["used_pct"], "used_pct");
    EXPECT_EQ(cpu.timestamp, mem.timestamp);
  }
}

}  // namespace
}  // namespace tavrune::collectors
