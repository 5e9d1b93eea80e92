#include <gtest/gtest.h>

#include "platform/service_query.h"

namespace tavrune::platform {
namespace {

// Linux has no service control manager: whatever the name, and also for a
// unit that systemd runs, the service reads as not installed, and reaching
// the manager never fails.
TEST(ServiceQueryLinuxTest, EveryServiceReadsAsNotInstalled) {
  for (const char* name :
       {"TavruneAgent", "tavrune-agent", "cron", "systemd-journald", "", "a\\b"}) {
    SCOPED_TRACE(name);
    ServiceQuery q = QueryServiceByName(name);
    EXPECT_TRUE(q.connect_error.ok()) << q.connect_error.message();
    EXPECT_FALSE(q.installed);
    EXPECT_FALSE(q.start_type.has_value());
    EXPECT_FALSE(q.current_state.has_value());
    EXPECT_TRUE(q.status_error.ok()) << q.status_error.message();
  }
}

}  // namespace
}  // namespace tavrune::platform
