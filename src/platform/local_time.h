// The host's local time zone. Windows: TzSpecificLocalTimeToSystemTime;
// Linux: mktime (the TZ variable or /etc/localtime).
#pragma once

#include <optional>
#include <string>

#include "base/timeutil.h"

namespace tavrune::platform {

// The UTC time of local midnight at the start of that calendar day; none
// when the date is not valid or cannot be converted.
std::optional<Time> LocalMidnightUtc(int year, unsigned month, unsigned day);

// The local time of day of `t` as "HH:MM:SS" (24-hour clock); the UTC time
// of day when the conversion fails.
std::string LocalClockText(Time t);

}  // namespace tavrune::platform
