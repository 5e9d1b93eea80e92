/*
 * Checks that PollConfigWithForce resets the collector schedule only when the polled settings
 * differ beyond their ETag and version. A fake controller scripts each config reply. Before each
 * poll the schedule is reset and one pass with a memory-only config leaves a "memory" entry.
 * Whether that entry survives the poll shows whether the poll reset the schedule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/loop.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "collectors/collectors.h"
#include "collectors/engine.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

using testing::ScriptedReply;

// Only the memory collector, on a schedule, so the pass is quick and leaves
// one schedule entry to watch.
config::Config MemoryOnly() {
  config::Config cfg = config::Default();
  config::CollectorConfig& c = cfg.collectors;
  c.cpu.enabled = c.filesystem.enabled = c.disk_io.enabled = c.network.enabled = false;
  c.processes.enabled = c.services.enabled = c.event_log.enabled = c.inventory.enabled = false;
  c.memory.enabled = true;
  // A long interval so the memory collector's entry stays in the schedule after one pass.
  cfg.collectors.memory.interval_seconds = 3600;
  return cfg;
}

TEST(PollConfigTest, OnlyAConfigurationThatReallyDiffersMakesCollectorsDueAgain) {
  testing::TempDir dir;
  testing::FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  auto built = client::Client::New(fc.base_url(), "", true, "agent-1", "api-key");
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto shared = std::make_shared<client::Client>(std::move(built).value());
  auto poller = configpoller::Poller::New(shared, dir.Join("last-known-good.yaml"), "", "agent-1",
                                          "server-1");
  config::Config cfg = MemoryOnly();
  model::Status status;
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  collectors::Engine& engine = collectors::DefaultEngine();
  const std::string path(client::kConfigPath);

  // Step one changes the local settings, step two repeats them under a new ETag and version, and
  // step three changes upload_interval_s from 45 to 90.
  const struct {
    const char* reply;
    bool resets;
  } steps[] = {
      {R"({"config_version":1,"etag":"\"e1\"","upload_interval_s":45})", true},
      // A new ETag and version over the same settings.
      {R"({"config_version":2,"etag":"\"e2\"","upload_interval_s":45})", false},
      {R"({"config_version":3,"etag":"\"e3\"","upload_interval_s":90})", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reply);
    // Resetting and then collecting makes each step begin with exactly the memory entry in place.
    collectors::ResetSchedule();
    (void)engine.Collect(Context::Background(), cfg);
    ASSERT_TRUE(engine.HasScheduleEntry("memory"));
    fc.Enqueue("GET", path, ScriptedReply::Json(200, step.reply));
    PollConfigWithForce(Context::Background(), cfg, *poller, status, /*force=*/true, log);
    ASSERT_TRUE(status.last_config_error.empty()) << status.last_config_error;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("config updated: ", 0), 0u) << lines.back();
    // The entry is gone exactly when the polled settings really differed.
    EXPECT_EQ(engine.HasScheduleEntry("memory"), !step.resets);
  }
  // The config now in use is the one from the third reply.
  EXPECT_EQ(cfg.config_etag, "\"e3\"");
  EXPECT_EQ(cfg.upload_interval_seconds, 90);
}

}  // namespace
}  // namespace tavrune::agent
