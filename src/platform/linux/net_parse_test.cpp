/*
 * Tests the /proc/net/dev and /sys readers on literal text: ParseNetDev must skip both header
 * lines and a malformed record, while the /sys helpers turn speed, state and netmask texts into
 * numbers and flags.
 */
#include "platform/linux/net_parse.h"

#include <gtest/gtest.h>

namespace tavrune::platform::proc {
namespace {

TEST(ParseNetDevTest, ReadsBothDirections) {
  // The two header lines and the "bad" record, whose third field is not a number, yield no
  // entries, which leaves exactly lo and eth0 in file order.
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  123456     789    0    0    0     0          0         0   123456     789    0 "
      "   0    0     0       0          0\n"
      "  eth0:1000 20 1 2 0 0 0 3 3000 40 4 5 0 0 0 0\n"
      "  bad: 1 2 x\n";
  std::vector<InterfaceIo> got = ParseNetDev(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "lo");
  EXPECT_EQ(got[0].bytes_received, 123456u);
  EXPECT_EQ(got[1].name, "eth0");
  EXPECT_EQ(got[1].bytes_received, 1000u);
  EXPECT_EQ(got[1].packets_received, 20u);
  EXPECT_EQ(got[1].receive_errors, 1u);
  EXPECT_EQ(got[1].receive_drops, 2u);
  EXPECT_EQ(got[1].bytes_sent, 3000u);
  EXPECT_EQ(got[1].packets_sent, 40u);
  EXPECT_EQ(got[1].transmit_errors, 4u);
  EXPECT_EQ(got[1].transmit_drops, 5u);
}

TEST(NetSysTest, SpeedStateAndPrefix) {
  // 1000 megabits per second becomes 1000 × 1,000,000 bits per second; a negative or empty speed,
  // or none at all, gives 0.
  EXPECT_EQ(LinkSpeedBps(ParseSysNumber("1000\n")), 1'000'000'000u);
  EXPECT_EQ(LinkSpeedBps(ParseSysNumber("-1\n")), 0u);
  EXPECT_EQ(LinkSpeedBps(ParseSysNumber("")), 0u);
  EXPECT_EQ(LinkSpeedBps(std::nullopt), 0u);
  EXPECT_TRUE(OperationallyUp("up\n", ""));
  // "unknown" counts as up only together with a carrier of "1".
  EXPECT_TRUE(OperationallyUp("unknown\n", "1\n"));
  EXPECT_FALSE(OperationallyUp("unknown\n", ""));
  EXPECT_FALSE(OperationallyUp("down\n", "0\n"));
  const uint8_t m24[] = {255, 255, 255, 0};
  // The last eight bytes are zero, so the count stops at 64.
  const uint8_t m64[16] = {255, 255, 255, 255, 255, 255, 255, 255};
  const uint8_t m20[] = {255, 255, 240, 0};
  EXPECT_EQ(PrefixLength(m24, 4), 24);
  EXPECT_EQ(PrefixLength(m64, 16), 64);
  // 240 has four leading one bits, so 8 + 8 + 4 = 20.
  EXPECT_EQ(PrefixLength(m20, 4), 20);
}

}  // namespace
}  // namespace tavrune::platform::proc
