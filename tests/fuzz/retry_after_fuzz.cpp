// Retry-After values from a controller: either no delay at all, or a delay
// between one second and one day, whatever the text, the reply's Date and
// the current time; and a Date either decides a date's delay or is ignored.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "uploader/uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  using tavrune::uploader::ParseRetryAfter;
  // The first four bytes pick the current time (seconds since 1970, up to
  // year 2106); the rest is the header value, and after its first line feed
  // the reply's Date header.
  uint32_t now_seconds = 1'700'000'000;
  if (size >= 4) {
    std::memcpy(&now_seconds, data, 4);
    data += 4;
    size -= 4;
  }
  const tavrune::Time now{seconds(now_seconds)};
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string_view date;
  if (const size_t nl = value.find('\n'); nl != std::string_view::npos) {
    date = value.substr(nl + 1);
    value = value.substr(0, nl);
  }
  const auto delay = ParseRetryAfter(value, now, date);
  if (delay) {
    FUZZ_CHECK(*delay >= seconds(1), "delay under one second");
    FUZZ_CHECK(*delay <= hours(24), "delay over one day");
  }
  // The Date never decides whether the value is read at all.
  const auto without_date = ParseRetryAfter(value, now);
  FUZZ_CHECK(delay.has_value() == without_date.has_value(), "the Date changed what was read");
  // With a usable Date the host's clock plays no part; without one the Date
  // is ignored.
  const auto other_now = ParseRetryAfter(value, now + hours(7) + seconds(13), date);
  if (other_now != delay) {
    FUZZ_CHECK(delay == without_date, "a delay both from the host clock and from the Date");
  }
  return 0;
}
