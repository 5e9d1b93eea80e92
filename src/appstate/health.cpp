/*
 * Turns a dashboard Snapshot into display text. HealthText checks its conditions in a fixed order
 * and returns the phrase and tone of the first one that holds. For staleness it calls
 * StatusIsStale, which finds the newest known time with LatestTime and compares its age with a
 * limit derived from the configured intervals. Bytes, TimeAgo and DurationAgo format sizes and
 * ages.
 */
#include "appstate/health.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"

namespace tavrune::appstate {
namespace {

constexpr const char* kServerCollectors[] = {"cpu",     "memory",    "filesystem", "disk_io",
                                             "network", "processes", "services",   "event_log"};

// True only for a non-apm profile with a non-empty map in which no listed server collector is
// enabled. A listed name missing from the map counts as off, and other keys such as inventory are
// ignored.
bool ServerCollectorsDisabled(const ConfigSnapshot& c) {
  if (c.MonitoringProfile == "apm" || c.CollectorEnabled.empty()) return false;
  for (const char* name : kServerCollectors) {
    auto it = c.CollectorEnabled.find(name);
    if (it != c.CollectorEnabled.end() && it->second) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Health HealthText(const Snapshot& s) {
  // A service that is not installed skips this rule. An empty state reads as stopped; any other
  // state is lower-cased, so "Paused" gives "Service paused".
  if (s.Service.installed && !s.Service.running) {
    return {
        "Service " + (s.Service.state.empty() ? std::string("stopped") : Lower(s.Service.state)),
        "bad"};
  }
  const model::Status* st = s.Status.get();
  if (st == nullptr) return {"Waiting for agent", "warn"};
  if (StatusIsStale(s)) return {"Agent stale", "warn"};
  if (st->auth_state == "pending" || st->auth_state == "unenrolled") {
    return {"Pending authorization", "warn"};
  }
  if (st->auth_state == "revoked") return {"Authorization revoked", "bad"};
  if (st->auth_state == "unauthorized") return {"Authorization required", "bad"};
  // Order matters here: a controller that is neither known nor reachable is still connecting,
  // while one that is only unreachable is an error.
  if (!s.Controller.Known && !s.Controller.Reachable) return {"Connecting", "warn"};
  if (!s.Controller.Reachable) return {"Controller unreachable", "bad"};
  if (!st->last_heartbeat) return {"Connecting", "warn"};
  if (!st->last_config_error.empty()) return {"Configuration degraded", "bad"};
  if (!st->collector_errors.empty()) return {"Collector degraded", "bad"};
  if (ServerCollectorsDisabled(s.Config)) return {"Server collectors disabled", "bad"};
  if (!st->last_upload_error.empty() || !st->last_heartbeat_error.empty()) {
    return {"Spooling locally", "warn"};
  }
  if (s.Spool.Depth <= 0) return {"Healthy", "ok"};
  return {"Queue draining", "warn"};
}

bool StatusIsStale(const Snapshot& s) {
  const model::Status* st = s.Status.get();
  if (st == nullptr) return false;
  std::vector<OptionalTime> candidates;
  // A zero PublishedAt is left out, and LatestTime drops absent and zero status times as well.
  if (s.PublishedAt != Time{}) candidates.emplace_back(s.PublishedAt);
  candidates.push_back(st->last_heartbeat);
  candidates.push_back(st->last_upload);
  candidates.push_back(st->last_collection);
  OptionalTime newest = LatestTime(candidates);
  if (!newest) return false;
  int64_t longest = 0;
  for (int64_t v : {s.Config.HeartbeatIntervalSeconds, s.Config.UploadIntervalSeconds,
                    s.Config.CollectIntervalSeconds}) {
    longest = std::max(longest, v);
  }
  // Kept far from overflow for any configured interval.
  longest = std::min<int64_t>(longest, int64_t{1} << 32);
  // Example: intervals of 30, 60 and 300 give 300 + 120 = 420 s, while intervals all at 60 or
  // below fall to the 180 s floor.
  std::chrono::seconds limit =
      std::max(std::chrono::seconds(longest + 120), std::chrono::seconds(180));
  // The comparison is strict, so an age exactly equal to the limit is not stale.
  return s.Now - *newest > limit;
}

OptionalTime LatestTime(const std::vector<OptionalTime>& times) {
  OptionalTime best;
  for (const auto& t : times) {
    if (!t || *t == Time{}) continue;
    // The strict comparison keeps the first of several equal times.
    if (!best || *t > *best) best = t;
  }
  return best;
}

std::string Bytes(int64_t n) {
  if (n <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  // Plain bytes, and values of 10 or more, print with no decimals; smaller values print with one.
  // So 1536 gives "1.5 KB" and 10240 gives "10 KB". TB is the last unit, so larger counts stay in
  // TB.
  if (unit == 0 || value >= 10) {
    std::snprintf(buf, sizeof buf, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  }
  return buf;
}

std::string TimeAgo(const OptionalTime& t) {
  return TimeAgo(t, tavrune::Now());
}

std::string TimeAgo(const OptionalTime& t, Time now) {
  if (!t || *t == Time{}) return "-";
  return DurationAgo(now - *t);
}

std::string DurationAgo(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  if (d < minutes(1)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  // Anything under 48 hours is shown in hours; beyond that it becomes whole days, truncated, so
  // 71h gives "2d".
  if (d < hours(48)) return std::to_string(duration_cast<hours>(d).count()) + "h";
  return std::to_string(duration_cast<hours>(d).count() / 24) + "d";
}

}  // namespace tavrune::appstate
