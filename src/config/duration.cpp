/*
 * Turns a seconds setting into nanoseconds: counts below 1 give the fallback, and counts too large
 * to fit clamp to the maximum.
 */
#include "config/config.h"

namespace tavrune::config {

std::chrono::nanoseconds Duration(int64_t seconds, std::chrono::nanoseconds fallback) {
  if (seconds < 1) {
    return fallback;
  }
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000;
  if (seconds > kMaxSeconds) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::seconds(seconds);
}

}  // namespace tavrune::config
