#include <gtest/gtest.h>

#include "platform/service_query.h"

namespace tavrune::platform {
namespace {

// The real service control manager: a name that no service has opens
// nothing, and the manager itself is reachable.
TEST(ServiceQueryWindowsTest, AMissingServiceIsNotInstalled) {
  ServiceQuery q = QueryServiceByName("TavruneAgentTestNoSuchService");
  EXPECT_TRUE(q.connect_error.ok()) << q.connect_error.message();
  EXPECT_FALSE(q.installed);
  EXPECT_FALSE(q.start_type.has_value());
  EXPECT_FALSE(q.current_state.has_value());
}

}  // namespace
}  // namespace tavrune::platform
