#include "base/ip_text.h"

#include <gtest/gtest.h>

namespace tavrune {
namespace {

TEST(IpTextTest, Table) {
  struct Case {
    std::vector<uint8_t> addr;
    const char* want;
  } cases[] = {
      {{192, 0, 2, 1}, "192.0.2.1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {std::vector<uint8_t>(16, 0), "::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x15, 0x5d, 0xff, 0xfe, 0x01, 0xab, 0xcd},
       "fe80::215:5dff:fe01:abcd"},
      // A single zero group is not shortened; of equal runs the first is.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "2001::1:1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "::ffff:10.1.2.3"},
      {{1, 2, 3}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IpText(c.addr), c.want);
}

}  // namespace
}  // namespace tavrune
