// The host's local time zone. Windows: TzSpecificLocalTimeToSystemTime;
// Linux: mktime (the TZ variable or /etc/localtime).
#pragma once

#include <optional>

#include "base/timeutil.h"

namespace tavrune::platform {

// The UTC time of local midnight at the start of that calendar day; none
// when the date is not valid or cannot be converted.
std::optional<Time> LocalMidnightUtc(int year, unsigned month, unsigned day);

}  // namespace tavrune::platform
