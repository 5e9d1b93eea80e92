#include "appstate/service.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavrune::appstate {
namespace {

using platform::ServiceQuery;

ServiceQuery Running(uint32_t state, std::optional<uint32_t> start_type) {
  ServiceQuery q;
  q.installed = true;
  q.start_type = start_type;
  q.current_state = state;
  return q;
}

TEST(ServiceSnapshotTest, TextsFromTheServiceFacts) {
  ServiceQuery connect_failed;
  connect_failed.connect_error = Error::New("Access is denied", ErrorKind::kOs, 5);
  ServiceQuery status_failed;
  status_failed.installed = true;
  status_failed.start_type = platform::kServiceDemandStart;
  status_failed.status_error = Error::New("The handle is invalid", ErrorKind::kOs, 6);
  ServiceQuery no_config = Running(platform::kServiceStopped, std::nullopt);

  struct Case {
    const char* label;
    ServiceQuery facts;
    ServiceSnapshot want;
  } cases[] = {
      {"not installed", ServiceQuery{}, {"TavruneAgent", "Not installed", "", false, false, ""}},
      {"manager unreachable",
       connect_failed,
       {"TavruneAgent", "", "", false, false, "connect service manager: Access is denied"}},
      {"running automatic",
       Running(4, 2),
       {"TavruneAgent", "Running", "Automatic", true, true, ""}},
      {"stopping manual", Running(3, 3), {"TavruneAgent", "Stopping", "Manual", true, false, ""}},
      {"stopped disabled", Running(1, 4), {"TavruneAgent", "Stopped", "Disabled", true, false, ""}},
      {"boot start", Running(2, 0), {"TavruneAgent", "Starting", "Start type 0", true, false, ""}},
      {"system start", Running(7, 1), {"TavruneAgent", "Paused", "Start type 1", true, false, ""}},
      {"configuration unreadable", no_config, {"TavruneAgent", "Stopped", "", true, false, ""}},
      {"status query failed",
       status_failed,
       {"TavruneAgent", "", "Manual", true, false, "query service: The handle is invalid"}},
      {"unknown state",
       Running(42, 2),
       {"TavruneAgent", "Unknown (42)", "Automatic", true, false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string asked;
    ServiceSnapshot got = ReadServiceSnapshot([&](std::string_view name) {
      asked = std::string(name);
      return c.facts;
    });
    EXPECT_EQ(asked, "TavruneAgent");
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.start_mode, c.want.start_mode);
    EXPECT_EQ(got.installed, c.want.installed);
    EXPECT_EQ(got.running, c.want.running);
    EXPECT_EQ(got.error, c.want.error);
  }
}

TEST(ServiceSnapshotTest, StateAndStartModeTexts) {
  const char* states[] = {"Unknown (0)", "Stopped", "Starting", "Stopping",   "Running",
                          "Continuing",  "Pausing", "Paused",   "Unknown (8)"};
  for (uint32_t s = 0; s <= 8; ++s) EXPECT_EQ(ServiceStateText(s), states[s]) << s;
  const char* modes[] = {"Start type 0", "Start type 1", "Automatic",
                         "Manual",       "Disabled",     "Start type 5"};
  for (uint32_t t = 0; t <= 5; ++t) EXPECT_EQ(StartModeText(t), modes[t]) << t;
}

TEST(ServiceSnapshotTest, ReadsTheRealManager) {
  ServiceSnapshot snap = ReadServiceSnapshot();
  EXPECT_EQ(snap.name, "TavruneAgent");
  if (!snap.error.empty()) {
    // Only a failure to reach the manager or to read the state is reported.
    EXPECT_TRUE(snap.error.rfind("connect service manager: ", 0) == 0 ||
                snap.error.rfind("query service: ", 0) == 0)
        << snap.error;
    return;
  }
  // What the platform's manager reports is its own test's matter (on Linux
  // there is none, and every service reads as not installed); here only the
  // snapshot's own rules are checked.
  EXPECT_FALSE(snap.state.empty());
  EXPECT_EQ(snap.running, snap.installed && snap.state == "Running");
}

}  // namespace
}  // namespace tavrune::appstate
