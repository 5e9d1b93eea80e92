// Wall-clock times in UTC and their RFC 3339 forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using OptionalTime = std::optional<Time>;

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The host's boot clock, read by platform::BootClockNow(): a step of the wall
// clock does not move it and it counts time asleep, so waits, deadlines and
// ages are measured on it. Its points are a type of their own, never mixed
// with std::chrono::steady_clock (which stops during a suspend on Linux).
struct BootClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock, duration>;
  static constexpr bool is_steady = true;
};
using MonoTime = BootClock::time_point;

// The text of the zero time, "0001-01-01T00:00:00Z", printed for an absent time.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// "2026-12-14T09:58:08Z" (whole seconds).
std::string FormatRFC3339(Time t);
// "2026-12-14T09:58:08.123456789Z" with trailing fractional zeros removed.
std::string FormatRFC3339Nano(Time t);
// "20261214T095808.123456789Z": FormatRFC3339Nano without "-" and ":",
// usable in a file name ("state.json.corrupt-<this>").
std::string FormatUtcCompact(Time t);
// The log's stamp: "2026/12/14 09:58:08".
std::string FormatLogStamp(Time t);
// Parses RFC 3339 with an optional fraction and a Z or +hh:mm offset.
std::optional<Time> ParseRFC3339(std::string_view text);
// The same, also giving the text's own offset from UTC in minutes (0 for Z).
std::optional<Time> ParseRFC3339(std::string_view text, int* offset_minutes);
// "2026-12-14T11:58:08+02:00" (whole seconds) for the time seen at an offset
// from UTC in minutes; an offset of 0 gives the Z form.
std::string FormatRFC3339AtOffset(Time t, int offset_minutes);

// Spans and times that stop at the ends of what nanoseconds hold instead of
// wrapping around.
std::chrono::nanoseconds SaturatingSub(std::chrono::nanoseconds a, std::chrono::nanoseconds b);
std::chrono::nanoseconds SaturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);
// later - earlier.
std::chrono::nanoseconds SaturatingSince(Time later, Time earlier);
Time SaturatingAdd(Time t, std::chrono::nanoseconds d);
// Where a wait that ends at `due` on the monotonic clock ends on the wall
// clock, both clocks read at the same moment as mono_now and wall_now.
Time ShownTime(MonoTime due, MonoTime mono_now, Time wall_now);
std::chrono::nanoseconds SaturatingAbs(std::chrono::nanoseconds d);
// A count of seconds or hours as nanoseconds.
std::chrono::nanoseconds SaturatingSeconds(int64_t seconds);
std::chrono::nanoseconds SaturatingHours(int64_t hours);

}  // namespace tavrune
