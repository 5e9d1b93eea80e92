// Host telemetry: one collection pass turns the host's counters, tables and
// logs into the metrics and the inventory sections of one batch.
//
// Collect runs every enabled collector whose own period has run out, once,
// in a fixed order, each on a worker thread that the caller's thread waits
// for: a collector whose host call does not return within the pass's time
// limit is named and left behind, and the pass goes on (engine.h). A
// collector that fails records one error text under its error key and the
// pass goes on; the pass as a whole never fails. Schedules, inventory
// fingerprints and the collectors' previous samples are process-wide state
// behind locks of this package (see engine.h), so passes on different threads
// never corrupt them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/config.h"
#include "model/results.h"

namespace tavrune::collectors {

// Error key -> error text.
using ErrorMap = std::map<std::string, std::string>;
// Inventory section name -> a JSON-ready value (a map or a list of maps).
using InventoryMap = std::map<std::string, nlohmann::json>;
// Appends one metric with this kind and data map, stamped with the pass time.
using MetricSink = std::function<void(std::string_view kind, nlohmann::json data)>;
// Lines for the agent's log, one message each (the log escapes them).
using LogLines = std::vector<std::string>;

// The result of one pass.
struct CollectionResult {
  // In the order in which the collectors emitted them; every one carries the
  // pass time (UTC wall clock, taken once at the start of the pass).
  std::vector<model::Metric> metrics;
  // "os", "hardware", "software", "filesystems", "network_interfaces",
  // "services"; sections unchanged since they were last sent, less than ten
  // minutes ago, are left out.
  InventoryMap inventory;
  // Always empty: event-log counts travel as "event_log" metrics.
  std::vector<model::EventSummary> events;
  // One entry per failure of this pass; empty when every collector succeeded.
  ErrorMap errors;
  // What this pass did that is no failure but must not go unsaid, for the
  // agent's log: a list cut to its bound (the software inventory), a file
  // system whose usage query stopped answering or answers again. Collectors
  // have no log of their own; the caller of the pass writes these lines.
  LogLines log_lines;
  // Forgets that an inventory section of this pass was sent, for a section
  // that did not reach the spool after all: the next pass then carries it
  // whether or not it changed. Empty for a pass that withholds nothing.
  std::function<void(const std::string& section)> forget_sent;
};

// One collection pass with the host's collectors. Only the `collectors`
// switches and their further inputs (`disk_ignore`, `network_ignore`,
// `limits.max_process_count`) are read from `cfg`. The context carries the
// caller's time limit and cancellation; the pass hands it to every collector.
CollectionResult Collect(const Context& ctx, const config::Config& cfg);
// The same pass on behalf of a periodic timer that was due at `tick`
// (monotonic clock): the per-collector schedule counts from tick to tick, so
// a collector due at this tick runs in this pass however late it starts.
CollectionResult CollectAtTick(const Context& ctx, const config::Config& cfg,
                               std::chrono::steady_clock::time_point tick);

// Makes every collector due again and forgets which inventory sections were
// sent. The collectors' previous samples are kept.
void ResetSchedule();

// Says that this process makes one pass and no other (`collect-now`,
// `run --once`): what a pass leaves for the next is not promised there.
void SetOneShot();

// The process count handed to the processes collector: `top_n` of
// `processes`, or `max_process_count` of `limits` when that is above 0 and
// `top_n` is 0 or less or larger than it.
int64_t ProcessCount(const config::Config& cfg);

}  // namespace tavrune::collectors
