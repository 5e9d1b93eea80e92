#include "base/timeutil.h"

#include <cstdio>

namespace tavrune {

namespace {

struct Parts {
  int year, month, day, hour, minute, second;
  long nanos;
};

Parts Split(Time t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Parts{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(h.count()),
               static_cast<int>(m.count()),
               static_cast<int>(s.count()),
               static_cast<long>(duration_cast<nanoseconds>(rest).count())};
}

}  // namespace

std::string FormatRFC3339(Time t) {
  Parts p = Split(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

std::string FormatRFC3339Nano(Time t) {
  Parts p = Split(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  std::string out = buf;
  if (p.nanos != 0) {
    std::snprintf(buf, sizeof buf, "%09ld", p.nanos);
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatUtcCompact(Time t) {
  std::string s = FormatRFC3339Nano(t);
  std::erase(s, '-');
  std::erase(s, ':');
  return s;
}

std::string FormatLogStamp(Time t) {
  Parts p = Split(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  return ParseRFC3339(s, nullptr);
}

std::optional<Time> ParseRFC3339(std::string_view s, int* offset_out) {
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &minute) || s[16] != ':' || !num(17, 2, &second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t d = digits; d < 9; ++d) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om)) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Nanoseconds since 1970 hold the years 1678 to 2261 only; others (the
  // zero time "0001-01-01T00:00:00Z" among them) would overflow.
  if (year < 1678 || year > 2261) return std::nullopt;
  Time t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) -
           minutes(offset_minutes);
  if (offset_out != nullptr) *offset_out = offset_minutes;
  return t;
}

std::string FormatRFC3339AtOffset(Time t, int offset_minutes) {
  if (offset_minutes == 0) return FormatRFC3339(t);
  Parts p = Split(SaturatingAdd(t, std::chrono::minutes(offset_minutes)));
  const int abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, offset_minutes < 0 ? '-' : '+', abs_offset / 60 % 100,
                abs_offset % 60);
  return buf;
}

namespace {
using Nanos = std::chrono::nanoseconds;
constexpr Nanos kMaxNanos = Nanos::max();
constexpr Nanos kMinNanos = Nanos::min();
}  // namespace

Nanos SaturatingSub(Nanos a, Nanos b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &out))
    return b.count() < 0 ? kMaxNanos : kMinNanos;
  return Nanos(out);
}

Nanos SaturatingAdd(Nanos a, Nanos b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out))
    return b.count() > 0 ? kMaxNanos : kMinNanos;
  return Nanos(out);
}

Nanos SaturatingSince(Time later, Time earlier) {
  return SaturatingSub(later.time_since_epoch(), earlier.time_since_epoch());
}

Time SaturatingAdd(Time t, Nanos d) {
  return Time(SaturatingAdd(t.time_since_epoch(), d));
}

Time ShownTime(MonoTime due, MonoTime mono_now, Time wall_now) {
  const Nanos left = SaturatingSub(std::chrono::duration_cast<Nanos>(due.time_since_epoch()),
                                   std::chrono::duration_cast<Nanos>(mono_now.time_since_epoch()));
  return SaturatingAdd(wall_now, left);
}

Nanos SaturatingAbs(Nanos d) {
  if (d == kMinNanos) return kMaxNanos;
  return d < Nanos::zero() ? -d : d;
}

Nanos SaturatingSeconds(int64_t seconds) {
  constexpr int64_t kLimit = kMaxNanos.count() / 1'000'000'000;
  if (seconds > kLimit) return kMaxNanos;
  if (seconds < -kLimit) return kMinNanos;
  return std::chrono::seconds(seconds);
}

Nanos SaturatingHours(int64_t hours) {
  constexpr int64_t kLimit = kMaxNanos.count() / 3'600'000'000'000;
  if (hours > kLimit) return kMaxNanos;
  if (hours < -kLimit) return kMinNanos;
  return std::chrono::hours(hours);
}

}  // namespace tavrune
