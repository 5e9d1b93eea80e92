/*
 * Converts between Time values and local wall-clock time on Windows through FILETIME. FILETIME
 * counts 100-nanosecond steps from 1601-01-01 UTC, and the constant is its count at the Unix
 * epoch. LocalMidnightUtc finds the UTC instant at which a local date begins. LocalClockText
 * formats an instant as local HH:MM:SS.
 */
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace tavrune::platform {

std::optional<Time> LocalMidnightUtc(int year, unsigned month, unsigned day) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ymd.ok() rejects dates such as February 30, and the year bounds are the range SYSTEMTIME
  // conversion accepts.
  if (!ymd.ok() || year < 1601 || year > 30827) return std::nullopt;
  // Hour, minute and second stay zero from the {} initializer, so the local time given is
  // midnight.
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) {
    return std::nullopt;
  }
  // 100-nanosecond intervals since 1601-01-01.
  const int64_t kUnixEpoch = 116444736000000000LL;
  int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // For example, ticks equal to kUnixEpoch give zero nanoseconds, the Unix epoch.
  return Time(std::chrono::nanoseconds((ticks - kUnixEpoch) * 100));
}

}  // namespace tavrune::platform

namespace tavrune::platform {

std::string LocalClockText(Time t) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  constexpr int64_t kEpochDiff100ns = 116444736000000000LL;
  // Dividing by 100 moves from the count's units to FILETIME steps; integer division drops the
  // remainder.
  int64_t ticks = t.time_since_epoch().count() / 100 + kEpochDiff100ns;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  SYSTEMTIME local{};
  // An unconvertible time yields midnight text; if the local conversion fails, the UTC fields are
  // printed instead.
  if (!FileTimeToSystemTime(&utc, &st)) return "00:00:00";
  if (SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) st = local;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(st.wHour),
                static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond));
  return buf;
}

}  // namespace tavrune::platform
