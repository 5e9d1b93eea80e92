// The services and event-log collectors on the machine that runs the tests.
// Only plausibility is checked: a host may have no service manager (then the
// list is empty and watched names are "not_found"), and under Wine the Event
// Log query interface fails, so event-log errors are allowed under their
// channel and level keys, never under "event_log" itself.
#include <gtest/gtest.h>

#include <set>

#include "collectors/engine.h"

namespace tavrune::collectors {
namespace {

config::Config OnlyServicesAndEvents() {
  config::Config cfg;
  cfg.collectors.cpu.enabled = false;
  cfg.collectors.memory.enabled = false;
  cfg.collectors.processes.enabled = false;
  cfg.collectors.filesystem.enabled = false;
  cfg.collectors.disk_io.enabled = false;
  cfg.collectors.network.enabled = false;
  cfg.collectors.inventory.enabled = false;
  cfg.collectors.services.watchlist = {" Tavrune-No-Such-Service "};
  return cfg;
}

TEST(ServicesEventsLiveTest, ServicesAndEventCountsArePlausible) {
  Engine engine(HostCollectors());
  CollectionResult r = engine.Collect(Context::Background(), OnlyServicesAndEvents());
  EXPECT_EQ(r.errors.count("service_state"), 0u) << r.errors["service_state"];
  EXPECT_EQ(r.errors.count("event_log"), 0u) << r.errors["event_log"];

  const std::set<std::string> states = {"stopped", "start_pending",    "stop_pending",
                                        "running", "continue pending", "pause pending",
                                        "paused",  "unknown",          "not_found"};
  int placeholders = 0;
  int event_metrics = 0;
  for (const auto& m : r.metrics) {
    if (m.kind == "service_state") {
      EXPECT_EQ(states.count(m.data["state"].get<std::string>()), 1u) << m.data.dump();
      if (m.data["service_name"] == "Tavrune-No-Such-Service") {
        ++placeholders;
        EXPECT_EQ(m.data["state"], "not_found");
      }
    } else if (m.kind == "event_log") {
      ++event_metrics;
      EXPECT_GE(m.data["event_count"].get<int64_t>(), 0);
      EXPECT_TRUE(m.data["sample_ids"].is_null() || m.data["sample_ids"].size() <= 50);
    } else {
      ADD_FAILURE() << "unexpected metric kind " << m.kind;
    }
  }
  EXPECT_EQ(placeholders, 1);
  // System and Application, each for critical, error and warning.
  EXPECT_EQ(event_metrics, 6);
  ASSERT_EQ(r.inventory.count("services"), 1u);
  EXPECT_GE(r.inventory["services"].size(), 1u);

  // A second pass (made due at once) reports the watched name again.
  engine.ResetSchedule();
  CollectionResult again = engine.Collect(Context::Background(), OnlyServicesAndEvents());
  int again_placeholders = 0;
  for (const auto& m : again.metrics) {
    if (m.kind == "service_state" && m.data["service_name"] == "Tavrune-No-Such-Service") {
      ++again_placeholders;
    }
  }
  EXPECT_EQ(again_placeholders, 1);
}

}  // namespace
}  // namespace tavrune::collectors
