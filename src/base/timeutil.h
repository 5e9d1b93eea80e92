// Wall-clock times in UTC and their RFC 3339 forms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using OptionalTime = std::optional<Time>;

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The text of the zero time, "0001-01-01T00:00:00Z", printed for an absent time.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// "2026-12-14T09:58:08Z" (whole seconds).
std::string FormatRFC3339(Time t);
// "2026-12-14T09:58:08.123456789Z" with trailing fractional zeros removed.
std::string FormatRFC3339Nano(Time t);
// The log's stamp: "2026/12/14 09:58:08".
std::string FormatLogStamp(Time t);
// Parses RFC 3339 with an optional fraction and a Z or +hh:mm offset.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace tavrune
