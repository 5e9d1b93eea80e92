#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/local_time.h"

namespace tavrune::platform {

std::optional<Time> LocalMidnightUtc(int year, unsigned month, unsigned day) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_isdst = -1;  // the zone's own rule for that day
  errno = 0;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return Time(std::chrono::seconds(t));
}

}  // namespace tavrune::platform
