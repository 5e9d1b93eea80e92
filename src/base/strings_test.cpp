#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/timeutil.h"
#include "base/utf8.h"

namespace tavrune {
namespace {

using namespace std::chrono_literals;

TEST(StringsTest, FormatDurationCompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1h, "1h0m0s"},
      {150s, "2m30s"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {2h + 3min + 4s, "2h3m4s"},
      {-30s, "-30s"},
      {1us, "1\xC2\xB5s"},
      {12ns, "12ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(StringsTest, ParseDurationAcceptsFlagSyntax) {
  struct Case {
    const char* text;
    bool ok;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"45s", true, 45s},     {"2m", true, 2min}, {"1h30m", true, 90min},
      {"1.5s", true, 1500ms}, {"0", true, 0s},    {"", false, 0s},
      {"10", false, 0s},      {"5x", false, 0s},  {"s", false, 0s},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds got{};
    EXPECT_EQ(ParseDuration(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(StringsTest, QuoteEscapesLikeTheLog) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("STATUS"), "\"STATUS\"");
  EXPECT_EQ(Quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(StringsTest, QuoteShowingEscapesWhatTheCallerHides) {
  auto none = [](char32_t) { return false; };
  EXPECT_EQ(QuoteShowing("a\"\t\xC3\xA9\xF0\x9F\x98\x80\xff", none),
            "\"a\\\"\\t\\u00e9\\U0001f600\\xff\"");
  auto all = [](char32_t) { return true; };
  EXPECT_EQ(QuoteShowing("\xC2\x85\x7f", all), "\"\xC2\x85\\x7f\"");
}

TEST(StringsTest, URLWithoutUserInfoDropsUserAndPassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://admin:s3cret@ctl.example.com:8443/base", "https://ctl.example.com:8443/base"},
      {"http://user@127.0.0.1", "http://127.0.0.1"},
      {"https://a:b@c@host/x?y=z@w", "https://host/x?y=z@w"},
      {"https://ctl.example.com/x?mail=a@b", "https://ctl.example.com/x?mail=a@b"},
      {"https://ctl.example.com", "https://ctl.example.com"},
      {"not a url user@host", "not a url user@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLWithoutUserInfo(c.in), c.want) << c.in;
}

TEST(Utf8Test, SanitizeAndTruncateKeepCharactersWhole) {
  EXPECT_EQ(SanitizeUtf8("ok\xff!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(TruncateUtf8("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(TruncateUtf8("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("x\xF0\x9F\x98\x80y")), "x\xF0\x9F\x98\x80y");
}

TEST(TimeTest, RFC3339RoundTripAndZeroText) {
  auto t = ParseRFC3339("2026-12-14T09:58:08.120Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-14T09:58:08Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-14T09:58:08.12Z");
  EXPECT_EQ(FormatLogStamp(*t), "2026/12/14 09:58:08");
  auto off = ParseRFC3339("2026-12-14T10:58:08+01:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(FormatRFC3339(*off), "2026-12-14T09:58:08Z");
  EXPECT_FALSE(ParseRFC3339("2026-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("yesterday").has_value());
  // Years that nanoseconds since 1970 cannot hold are refused, not wrapped.
  EXPECT_FALSE(ParseRFC3339(kZeroTimeText).has_value());
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_TRUE(ParseRFC3339("1678-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z").has_value());
}

TEST(TimeTest, OwnOffsetIsKeptForPrinting) {
  int offset = 99;
  auto t = ParseRFC3339("2026-12-14T10:58:08.7-05:30", &offset);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(offset, -330);
  EXPECT_EQ(FormatRFC3339AtOffset(*t, offset), "2026-12-14T10:58:08-05:30");
  EXPECT_EQ(FormatRFC3339AtOffset(*t, 0), "2026-12-14T16:28:08Z");
  EXPECT_EQ(FormatRFC3339AtOffset(*t, 60), "2026-12-14T17:28:08+01:00");
  ASSERT_TRUE(ParseRFC3339("2026-12-14T10:58:08Z", &offset).has_value());
  EXPECT_EQ(offset, 0);
}

TEST(TimeTest, SaturatingArithmeticStopsAtTheEnds) {
  using namespace std::chrono;
  using std::chrono::nanoseconds;
  const nanoseconds max = nanoseconds::max();
  const nanoseconds min = nanoseconds::min();
  EXPECT_EQ(SaturatingSub(max, nanoseconds(-1)), max);
  EXPECT_EQ(SaturatingSub(min, nanoseconds(1)), min);
  EXPECT_EQ(SaturatingSub(nanoseconds(5), nanoseconds(7)), nanoseconds(-2));
  EXPECT_EQ(SaturatingAdd(max, nanoseconds(1)), max);
  EXPECT_EQ(SaturatingAdd(min, nanoseconds(-1)), min);
  EXPECT_EQ(SaturatingAbs(min), max);
  EXPECT_EQ(SaturatingAbs(nanoseconds(-3)), nanoseconds(3));
  const Time now = Now();
  const Time far_past = Time(min + hours(1));
  EXPECT_EQ(SaturatingSince(now, far_past), max) << "a later time gives a positive span";
  EXPECT_EQ(SaturatingSince(far_past, now), min);
  EXPECT_EQ(SaturatingAdd(now, max), Time(max));
  EXPECT_EQ(SaturatingSeconds(3'000'000'000), seconds(3'000'000'000));
  EXPECT_EQ(SaturatingSeconds(10'000'000'000), max);
  EXPECT_EQ(SaturatingSeconds(-10'000'000'000), min);
  EXPECT_EQ(SaturatingHours(24), hours(24));
  EXPECT_EQ(SaturatingHours(2'600'000), max);
  EXPECT_EQ(SaturatingHours(-2'600'000), min);
}

}  // namespace
}  // namespace tavrune

namespace tavrune {
namespace {

TEST(StringsTest, HasControlChars) {
  struct Case {
    const char* text;
    bool allow_tab, want;
  } cases[] = {
      {"plain value", false, false}, {"a\tb", true, false}, {"a\tb", false, true},
      {"a\r\nb", true, true},        {"\x7f", true, true},  {"", false, false},
      {"\xc3\xa4", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasControlChars(c.text, c.allow_tab), c.want) << c.text;
  EXPECT_TRUE(HasControlChars(std::string_view("a\0b", 3), true));
}

}  // namespace
}  // namespace tavrune
