/*
 * Checks the megabit conversion with fixed counters, checks that an ended context fails before the
 * table is read, and checks that the live table has named rows with nonzero indices.
 */
#include "netiface/netiface.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host_info.h"

namespace tavrune::netiface {
namespace {

// 1,000,000,000 against 100,000,000 bps gives 1000 because the larger speed wins. A zero receive
// speed leaves transmit's 2,500,000, giving 2.5.
TEST(SpeedMbpsTest, TheLargerSpeedInMegabits) {
  Counter c;
  c.receive_link_speed_bps = 1'000'000'000;
  c.transmit_link_speed_bps = 100'000'000;
  EXPECT_DOUBLE_EQ(SpeedMbps(c), 1000);
  c.receive_link_speed_bps = 0;
  c.transmit_link_speed_bps = 2'500'000;
  EXPECT_DOUBLE_EQ(SpeedMbps(c), 2.5);
  EXPECT_DOUBLE_EQ(SpeedMbps(Counter{}), 0);
}

TEST(SnapshotTest, AnEndedContextFails) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = Snapshot(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
}

// The live table: Linux always has the loopback device "lo"; under Wine the
// table is real too, with whatever interfaces Wine shows.
TEST(SnapshotTest, LiveTableIsPlausible) {
  auto got = Snapshot(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  for (const Counter& c : *got) {
    EXPECT_FALSE(c.name.empty());
    EXPECT_GT(c.interface_index, 0u);
  }
  // On Linux, "lo" must be up with empty id and description. Everywhere else, each interface id
  // must be exactly 38 characters.
  if (platform::PlatformName() == "linux") {
    auto lo =
        std::find_if(got->begin(), got->end(), [](const Counter& c) { return c.name == "lo"; });
    ASSERT_NE(lo, got->end());
    EXPECT_TRUE(lo->is_up);
    EXPECT_TRUE(lo->interface_id.empty());
    EXPECT_TRUE(lo->description.empty());
  } else {
    for (const Counter& c : *got) {
      EXPECT_EQ(c.interface_id.size(), 38u) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrune::netiface
