#include <gtest/gtest.h>

#include <time.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/local_time.h"

namespace tavrune::platform {
namespace {

// Sets TZ for the test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) : old_(GetEnv("TZ")) {
    SetEnv("TZ", std::string(tz));
    ::tzset();
  }
  ~ZoneGuard() {
    SetEnv("TZ", old_);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalMidnightUtcTest, OneHourEastAndInvalidDates) {
  ZoneGuard zone("UTC-1");  // POSIX sign: one hour east of UTC
  std::optional<Time> t = LocalMidnightUtc(2023, 5, 16);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2023-05-15T23:00:00Z");
  EXPECT_FALSE(LocalMidnightUtc(2023, 2, 31).has_value());
  EXPECT_FALSE(LocalMidnightUtc(2023, 13, 1).has_value());
}

}  // namespace
}  // namespace tavrune::platform
