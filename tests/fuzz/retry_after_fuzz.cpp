// Retry-After values from a controller: either no delay at all, or a delay
// between one second and one day, whatever the text and the current time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "uploader/uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  // The first four bytes pick the current time (seconds since 1970, up to
  // year 2106); the rest is the header value.
  uint32_t now_seconds = 1'700'000'000;
  if (size >= 4) {
    std::memcpy(&now_seconds, data, 4);
    data += 4;
    size -= 4;
  }
  const tavrune::Time now{seconds(now_seconds)};
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto delay = tavrune::uploader::ParseRetryAfter(value, now);
  if (delay) {
    FUZZ_CHECK(*delay >= seconds(1), "delay under one second");
    FUZZ_CHECK(*delay <= hours(24), "delay over one day");
  }
  return 0;
}
