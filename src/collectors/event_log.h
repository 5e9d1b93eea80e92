// The event-log collector: one "event_log" metric per channel and level with
// the number of records of the look-back window and the event IDs of the
// newest 50.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collectors/engine.h"
#include "config/config.h"
#include "platform/event_log.h"

namespace tavrune::collectors {

// Level word -> level number of the Windows event schema.
const std::map<std::string, int>& EventLevelNumbers();

// One query: the level word (lower-cased) and what the platform counts.
struct EventLogQuerySpec {
  std::string level;
  platform::EventLogQuery query;
};

// The filters in use (`filters` when present, else one per channel with the
// levels), or the first rule that they break.
Result<std::vector<config::EventLogFilter>> ValidatedEventLogFilters(
    const config::EventLogConfig& settings);

// One query per filter and level, in order; at most 20 IDs per XPath.
Result<std::vector<EventLogQuerySpec>> EventLogQueries(const config::EventLogConfig& settings);

using EventCounter =
    std::function<platform::EventCount(const Context&, const platform::EventLogQuery&)>;

class EventLogCollectorImpl final : public EventLogCollector {
 public:
  // An empty counter counts on this host.
  explicit EventLogCollectorImpl(EventCounter count = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               const config::EventLogConfig& settings) override;

 private:
  EventCounter count_;
};

}  // namespace tavrune::collectors
