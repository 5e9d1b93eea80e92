// The words and numbers the dashboard shows for a Snapshot: one overall
// health phrase with its tone, the staleness test behind it, byte counts and
// ages. Pure functions: no file, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "appstate/snapshot.h"
#include "base/timeutil.h"

namespace tavrune::appstate {

struct Health {
  std::string phrase;
  std::string tone;  // "ok", "warn" or "bad"
  bool operator==(const Health&) const = default;
};

// The first rule that holds decides: service stopped, waiting, stale,
// authorization, controller, configuration, collectors, spooling, queue.
Health HealthText(const Snapshot& s);

// The newest of the record's publication and status times is older than the
// longest configured interval plus two minutes (never less than three).
bool StatusIsStale(const Snapshot& s);

// The latest present, non-zero time; the first of equal ones.
OptionalTime LatestTime(const std::vector<OptionalTime>& times);

// "0 B", "1023 B", "1.0 KB", "10 KB", ... up to TB.
std::string Bytes(int64_t n);
// "-" for an absent or zero time, else DurationAgo of the time since.
std::string TimeAgo(const OptionalTime& t);
std::string TimeAgo(const OptionalTime& t, Time now);
// "59s", "1m", "47h", "2d"; a negative duration counts as 0.
std::string DurationAgo(std::chrono::nanoseconds d);

}  // namespace tavrune::appstate
