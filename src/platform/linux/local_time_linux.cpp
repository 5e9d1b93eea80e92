/*
 * Converts a local calendar date to the instant of its midnight through mktime and the TZ rules.
 * Also formats an instant as local HH:MM:SS.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace tavrune::platform {

std::optional<Time> LocalMidnightUtc(int year, unsigned month, unsigned day) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Rejects dates such as 2023-02-31 or month 13, which mktime would otherwise roll into a valid
  // later date.
  if (!ymd.ok()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_isdst = -1;  // the zone's own rule for that day
  // mktime returns -1 both on failure and for the real instant one second before the epoch;
  // clearing errno first tells the two apart.
  errno = 0;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return Time(std::chrono::seconds(t));
}

}  // namespace tavrune::platform

namespace tavrune::platform {

std::string LocalClockText(Time t) {
  time_t secs = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  // Falls back to UTC when local conversion fails, and to a fixed text when both conversions fail.
  if (::localtime_r(&secs, &tm) == nullptr && ::gmtime_r(&secs, &tm) == nullptr) return "00:00:00";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tavrune::platform
