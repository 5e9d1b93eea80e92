/*
 * Turns the event-log configuration into count queries, one per channel and level, and runs them.
 * ValidatedEventLogFilters takes the explicit filters, or builds one filter per channel from the
 * shared levels. It then checks them in a fixed order and returns the first rule broken.
 * EventLogQueries validates again and turns each filter and level into XPath parts over a
 * look-back window. Collect runs each query through the counter and emits one metric per query. It
 * records per-query errors without dropping that query's metric.
 */
#include "collectors/event_log.h"

#include <cstdio>
#include <utility>

#include "base/strings.h"

namespace tavrune::collectors {

namespace {

constexpr size_t kMaxFilters = 32;
constexpr size_t kMaxChannelBytes = 256;
constexpr size_t kMaxLevelsPerFilter = 5;
constexpr size_t kMaxTotalLevels = 128;
constexpr size_t kMaxLevelBytes = 32;
constexpr size_t kMaxIdsPerFilter = 64;
constexpr size_t kMaxTotalIds = 512;
constexpr int64_t kMaxEventId = 2147483647;
constexpr size_t kIdsPerXPath = 20;
constexpr int64_t kDefaultLookbackMinutes = 5;

// Formats a rule message printf-style into a fixed 512-byte buffer; snprintf truncates longer text
// instead of overrunning it.
template <typename... Args>
Error Rule(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return Error::New(text);
}

// True only for a non-empty string that TrimSpace would shorten, e.g. " System" but not "System".
// An empty level is not caught here and fails the unsupported-level check instead.
bool HasOuterSpace(std::string_view s) {
  return !s.empty() && TrimSpace(s).size() != s.size();
}

}  // namespace

// Keys are lower-case, so callers lower the word before lookup; the static map is built once on
// first use.
const std::map<std::string, int>& EventLevelNumbers() {
  static const std::map<std::string, int> levels = {
      {"critical", 1}, {"error", 2}, {"warning", 3}, {"information", 4}, {"verbose", 5},
  };
  return levels;
}

Result<std::vector<config::EventLogFilter>> ValidatedEventLogFilters(
    const config::EventLogConfig& settings) {
  std::vector<config::EventLogFilter> filters;
  // Explicit filters, even an empty list, replace channels and levels entirely; an empty list
  // passes every rule and yields no queries.
  if (settings.filters.has_value()) {
    filters = *settings.filters;
  } else {
    std::vector<std::string> channels = settings.channels;
    if (channels.empty()) channels = {"System", "Application"};
    std::vector<std::string> levels = settings.levels;
    if (levels.empty()) levels = {"critical", "error", "warning"};
    // Every channel gets the same level list and no event IDs, so the two default channels with
    // three default levels give six queries.
    for (const auto& c : channels) filters.push_back(config::EventLogFilter{c, levels, {}});
  }

  // Rules run in this order and the first failure is returned, so a list that is too long reports
  // only its length, whatever else is wrong.
  if (filters.size() > kMaxFilters) {
    return Rule("event-log policy has %zu filters; maximum is %zu", filters.size(), kMaxFilters);
  }
  size_t total_levels = 0;
  size_t total_ids = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    const config::EventLogFilter& f = filters[i];
    // One-based position used in every message.
    const size_t n = i + 1;
    if (TrimSpace(f.channel).empty()) return Rule("event-log filter %zu has an empty channel", n);
    if (HasOuterSpace(f.channel)) {
      return Rule("event-log filter %zu channel has leading or trailing whitespace", n);
    }
    if (f.channel.size() > kMaxChannelBytes) {
      return Rule("event-log filter %zu channel is %zu bytes; maximum is %zu", n, f.channel.size(),
                  kMaxChannelBytes);
    }
    if (f.levels.empty()) return Rule("event-log filter %zu has no levels", n);
    if (f.levels.size() > kMaxLevelsPerFilter) {
      return Rule("event-log filter %zu has %zu levels; maximum is %zu", n, f.levels.size(),
                  kMaxLevelsPerFilter);
    }
    // Totals are checked as each filter is added, so the message shows the total at the first
    // filter that crosses the limit, e.g. 26 filters of 5 levels fail at 130.
    total_levels += f.levels.size();
    if (total_levels > kMaxTotalLevels) {
      return Rule("event-log policy has %zu total levels; maximum is %zu", total_levels,
                  kMaxTotalLevels);
    }
    for (size_t j = 0; j < f.levels.size(); ++j) {
      const std::string& level = f.levels[j];
      if (HasOuterSpace(level)) {
        return Rule("event-log filter %zu level %zu has leading or trailing whitespace", n, j + 1);
      }
      if (level.size() > kMaxLevelBytes) {
        return Rule("event-log filter %zu level %zu is %zu bytes; maximum is %zu", n, j + 1,
                    level.size(), kMaxLevelBytes);
      }
      // Matching is case-insensitive. This message is built with Quote rather than Rule, so the
      // level text appears escaped.
      if (EventLevelNumbers().count(ToLowerAscii(level)) == 0) {
        return Error::New("event-log filter " + std::to_string(n) + " level " + Quote(level) +
                          " is unsupported");
      }
    }
    // Count limits come before the value checks below, so an oversized ID list fails on its size
    // before any ID is inspected.
    if (f.ids.size() > kMaxIdsPerFilter) {
      return Rule("event-log filter %zu has %zu event IDs; maximum is %zu", n, f.ids.size(),
                  kMaxIdsPerFilter);
    }
    total_ids += f.ids.size();
    if (total_ids > kMaxTotalIds) {
      return Rule("event-log policy has %zu total event IDs; maximum is %zu", total_ids,
                  kMaxTotalIds);
    }
    for (size_t j = 0; j < f.ids.size(); ++j) {
      if (f.ids[j] < 1 || f.ids[j] > kMaxEventId) {
        return Rule("event-log filter %zu event ID %lld at position %zu must be between 1 and %lld",
                    n, static_cast<long long>(f.ids[j]), j + 1,
                    static_cast<long long>(kMaxEventId));
      }
    }
  }
  return filters;
}

// Validation runs here again, so callers need not validate first.
Result<std::vector<EventLogQuerySpec>> EventLogQueries(const config::EventLogConfig& settings) {
  auto filters = ValidatedEventLogFilters(settings);
  if (!filters.ok()) return filters.error();
  // Zero or negative look-back falls back to five minutes.
  int64_t minutes =
      settings.lookback_minutes > 0 ? settings.lookback_minutes : kDefaultLookbackMinutes;
  // Far beyond any journal or event log; keeps the product in range.
  if (minutes > 100LL * 365 * 24 * 60) minutes = 100LL * 365 * 24 * 60;
  // E.g. 5 minutes gives 300000 ms, the figure written into the XPath.
  const int64_t window_ms = minutes * 60000;

  std::vector<EventLogQuerySpec> out;
  for (const auto& f : filters.value()) {
    for (const auto& level : f.levels) {
      EventLogQuerySpec spec;
      spec.level = ToLowerAscii(level);
      spec.query.channel = f.channel;
      // at() finds every level here because validation accepted each lowered word.
      spec.query.level = EventLevelNumbers().at(spec.level);
      spec.query.lookback_ms = window_ms;
      std::string condition =
          "Level=" + std::to_string(spec.query.level) +
          " and TimeCreated[timediff(@SystemTime) <= " + std::to_string(window_ms) + "]";
      // Without IDs, a single part covers the whole level.
      if (f.ids.empty()) {
        spec.query.parts.push_back({"*[System[" + condition + "]]", {}});
      }
      // IDs are chunked in their given order, duplicates kept. 45 IDs give parts of 20, 20 and 5.
      // Each part ORs its IDs inside the shared level and time condition and also lists them in
      // part.ids.
      for (size_t i = 0; i < f.ids.size(); i += kIdsPerXPath) {
        platform::EventLogQuery::Part part;
        std::string terms;
        for (size_t j = i; j < f.ids.size() && j < i + kIdsPerXPath; ++j) {
          if (!terms.empty()) terms += " or ";
          terms += "EventID=" + std::to_string(f.ids[j]);
          part.ids.push_back(f.ids[j]);
        }
        part.xpath = "*[System[" + condition + " and (" + terms + ")]]";
        spec.query.parts.push_back(std::move(part));
      }
      out.push_back(std::move(spec));
    }
  }
  return out;
}

EventLogCollectorImpl::EventLogCollectorImpl(EventCounter count) : count_(std::move(count)) {
  // An empty counter falls back to platform::CountEvents.
  if (!count_) count_ = platform::CountEvents;
}

void EventLogCollectorImpl::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                    const config::EventLogConfig& settings) {
  auto queries = EventLogQueries(settings);
  if (!queries.ok()) {
    errors["event_log"] = queries.error().message();
    return;
  }
  for (const auto& spec : queries.value()) {
    // Checked before each query, so cancellation stops the pass with one "event_log" error and
    // keeps metrics already emitted.
    if (Error err = ctx.Err()) {
      errors["event_log"] = err.message();
      return;
    }
    platform::EventCount counted = count_(ctx, spec.query);
    // A failed query still emits its metric with whatever count came back; keying by channel and
    // level lets several errors coexist.
    if (!counted.error.ok()) {
      errors["event_log:" + spec.query.channel + ":" + spec.level] = counted.error.message();
    }
    nlohmann::json data = nlohmann::json::object();
    data["log_name"] = spec.query.channel;
    data["level"] = spec.level;
    data["event_count"] = counted.count;
    // No samples are written as JSON null rather than an empty array.
    if (counted.sample_ids.empty()) {
      data["sample_ids"] = nullptr;
    } else {
      data["sample_ids"] = counted.sample_ids;
    }
    emit("event_log", std::move(data));
  }
}

}  // namespace tavrune::collectors
