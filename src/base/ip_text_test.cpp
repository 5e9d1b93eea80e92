/*
 * Table tests for IpText output and for ParseIpText round trips. Each accepted text must print
 * back in canonical form, and each rejected one must give no value.
 */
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
  // The last row has three bytes, a length that yields an empty string.
  for (const auto& c : cases) EXPECT_EQ(IpText(c.addr), c.want);
}

// Parsing and writing back gives the canonical form; what is no address
// gives nothing.
TEST(IpTextTest, ParseTable) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::", "2001:db8::"},
      {"fe80:0:0:0:215:5dff:fe01:abcd", "fe80::215:5dff:fe01:abcd"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"", nullptr},
      {" 10.0.0.5", nullptr},
      {"256.0.0.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4/24", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {":1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<uint8_t>> got = ParseIpText(c.text);
    if (c.canonical == nullptr) {
      // Rejected rows include blanks, prefix lengths, zone suffixes and host names, none of which
      // the parser strips.
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // ASSERT ends the test before an empty optional would be dereferenced.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(IpText(*got), c.canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrune
