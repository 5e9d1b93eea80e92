// The collection pass over a set of collectors: the pass order, the
// per-collector schedule and the inventory fingerprints.
//
// Clocks: metrics are stamped with the pass time, the UTC wall clock read
// once at the start of the pass. The schedule and the ten-minute resending
// of unchanged inventory sections measure time with the monotonic clock,
// read at the same moment, so a wall clock that is set back or forward
// neither starves a collector nor runs it early. A periodic pass names its
// tick (the monotonic time its timer was due), and the schedule then counts
// from tick to tick: with a period equal to the pass period a collector runs
// on every pass however late each pass starts after its tick.
//
// Host calls that hang: each collector's call runs in a slot of its own
// (host_call.h) on a worker thread, which the pass waits for until its time
// limit (`collector_timeout_seconds`, or the context's deadline when that
// comes first). A collector that has not returned by then is named under its
// schedule key ("services collector did not return within 20s; ..."), its
// output is left out and the pass goes on with the next collector. While
// that call still runs the collector is not called again: every pass in
// which it is enabled names it at once, and the pass's log lines say when it
// started hanging and when it answers again. A collector that answers again
// runs on the next pass, whatever its period. After a stop (the context
// cancelled) the pass starts no further collector. A collector whose turn
// comes when the pass's time has run out is still called (one that answers
// at once delivers), but a failure that is only the ended time is named as
// the collector not run, with the collectors that used the time ("event-log
// collector not run: the pass's time was used by the services collector"),
// and it runs again on the next pass. So is one that does not answer within
// kLateCollectorGrace: never having had the pass's time, it is not named
// hung. Its output is left out, it is not called again while that call
// runs, and the next pass waits for that call within its own time before
// calling it (and names it hung only when the call outlasts that time too).
//
// The collectors' workers live across passes (one crew per engine, see
// platform/host_call.h): the pass hands its due collectors to one worker,
// which makes their calls one after the other, and starts no thread unless
// a collector's call hangs (the collectors after it then get a new worker).
//
// What a collector carries from one pass to the next (previous samples,
// signatures, marks) changes through KeepWithOutput, only when the pass takes
// the output of the call that made the change. A call whose output is left
// out changes nothing that decides what a later pass reports: the next call
// compares with the state of the last output that was taken.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/timeutil.h"
#include "collectors/collectors.h"
#include "collectors/host_call.h"
#include "config/config.h"

namespace tavrune::collectors {

using MonoTime = std::chrono::steady_clock::time_point;

// Makes `change` to the state that a collector carries from one pass to the
// next when the pass takes the output of the running call; never, when the
// output is left out. Outside a pass's call (a collector called directly) the
// change is made at once. Changes are made in the order given, on the
// collector's worker, before the collector's next call starts.
void KeepWithOutput(std::function<void()> change);

// ---- The collectors, one interface per shape of call ----
//
// A collector returns nothing: it reports failure only by storing a text
// under its error key in `errors`. Collectors that set inventory sections
// receive the inventory map. Those that have something to say that is no
// failure (the file-system and inventory collectors) receive the pass's log
// lines (CollectionResult::log_lines).

// CPU ("cpu"), memory ("memory"), disk I/O ("disk_io").
class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) = 0;
};

// What the file-system collector takes from the configuration and the pass.
struct FileSystemPass {
  std::vector<std::string> disk_ignore;
  // The time to the next pass: the collection interval (a collector whose
  // own interval is shorter still runs once a pass, and one whose interval
  // is longer must not hold the passes between). Zero when there is no next
  // pass to keep free.
  std::chrono::nanoseconds period{0};
  // When the pass's time ends, on the pass's monotonic clock; none: the
  // context's deadline, if any.
  std::optional<MonoTime> deadline;
  // A pass of a process that makes no other (`collect-now`, `run --once`):
  // nothing it leaves for a next pass is asked there.
  bool one_shot = false;
};

// File systems: "filesystem" metrics and the "filesystems" section.
class FileSystemCollector {
 public:
  virtual ~FileSystemCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                       InventoryMap& inventory, const FileSystemPass& pass,
                       LogLines& log_lines) = 0;
};

// Network: "network" metrics and the "network_interfaces" section.
class NetworkCollector {
 public:
  virtual ~NetworkCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                       InventoryMap& inventory, const std::vector<std::string>& network_ignore) = 0;
};

// Processes: "process" metrics for the top `count` processes and the watch list.
class ProcessCollector {
 public:
  virtual ~ProcessCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors, int64_t count,
                       const std::vector<std::string>& watchlist) = 0;
};

// Services: "service_state" metrics and the "services" section.
class ServiceCollector {
 public:
  virtual ~ServiceCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                       InventoryMap& inventory, const std::vector<std::string>& watchlist) = 0;
};

// Event log: "event_log" metrics.
class EventLogCollector {
 public:
  virtual ~EventLogCollector() = default;
  virtual void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                       const config::EventLogConfig& event_log) = 0;
};

// Inventory: the "os", "hardware" and "software" sections; emits no metric.
class InventoryCollector {
 public:
  virtual ~InventoryCollector() = default;
  virtual void Collect(const Context& ctx, ErrorMap& errors, InventoryMap& inventory,
                       LogLines& log_lines) = 0;
};

// The collectors of a pass, in pass order. A null member is a collector that
// this build does not have: the pass leaves it out entirely (no schedule
// entry, no metric, no error).
struct CollectorSet {
  std::shared_ptr<MetricCollector> cpu;
  std::shared_ptr<MetricCollector> memory;
  std::shared_ptr<FileSystemCollector> filesystem;
  std::shared_ptr<MetricCollector> disk_io;
  std::shared_ptr<NetworkCollector> network;
  std::shared_ptr<ProcessCollector> processes;
  std::shared_ptr<ServiceCollector> services;
  std::shared_ptr<EventLogCollector> event_log;
  std::shared_ptr<InventoryCollector> inventory;
};

// The clocks of a pass; an empty member means the real clock.
struct PassClock {
  std::function<Time()> wall;           // UTC wall clock (metric time stamps)
  std::function<MonoTime()> monotonic;  // schedule and fingerprint ages
};

// How long an unchanged inventory section is withheld after it was sent.
inline constexpr std::chrono::seconds kInventoryResend{600};

// How long a collector called after the pass's time ran out may still take:
// enough to answer at once with the ended context, not enough to hold the
// pass when it hangs.
inline constexpr std::chrono::milliseconds kLateCollectorGrace{500};

// The error text of a collector that did not return within `limit`, named by
// its schedule key: 'services collector did not return within 20s; its
// output is left out until it answers'. The limit is given in whole seconds
// (at least 1s).
std::string HungCollectorText(const std::string& key, std::chrono::nanoseconds limit);

// The error text of a collector that found the pass's time used up, by the
// collectors with these schedule keys (longest first): 'event-log collector
// not run: the pass's time was used by the services collector'. Without
// keys, the time ran out before the pass began.
std::string NotRunText(const std::string& key, const std::vector<std::string>& used_by);

class Engine {
 public:
  // `workers`: the crew that runs the collectors' calls.
  explicit Engine(CollectorSet set, PassClock clock = {}, HostCallWorkers workers = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // `tick`: the monotonic time at which the periodic timer of this pass was
  // due; without it (passes on demand) the monotonic clock's reading.
  CollectionResult Collect(const Context& ctx, const config::Config& cfg,
                           std::optional<MonoTime> tick = std::nullopt);
  void ResetSchedule();

  // Marks this engine's passes as those of a process that makes no other
  // (a one-shot run).
  void SetOneShot(bool one_shot);

  // Whether the schedule holds a last start for `key` (for tests and
  // diagnostics).
  bool HasScheduleEntry(const std::string& key);

  // Whether a call of the collector with this schedule key still runs on
  // its worker after a pass gave up waiting for it.
  bool CallOutstanding(const std::string& key);

 private:
  // What the engine remembers of the inventory sections it let through;
  // shared with the results of its passes, which may forget a section.
  struct Fingerprints {
    std::mutex mu;  // guards digests and sent
    std::map<std::string, std::array<unsigned char, 32>> digests;
    std::map<std::string, MonoTime> sent;
  };

  // What one collector call produced, kept by its worker until the pass
  // takes it.
  struct CallOutput {
    std::vector<std::pair<std::string, nlohmann::json>> metrics;
    ErrorMap errors;
    InventoryMap inventory;
    LogLines log_lines;
    // Changes of the collector's carried state, made when the pass takes
    // the output (KeepWithOutput).
    std::vector<std::function<void()>> changes;
  };
  // The pass as the collector calls see it.
  struct PassRun;
  using CallBody = std::function<void(const Context&, const MetricSink&, CallOutput&)>;

  bool Due(const std::string& key, int64_t interval_seconds, MonoTime at);
  void OmitUnchangedInventory(InventoryMap& inventory, MonoTime now);
  // A collector call of the pass.
  struct Planned;
  // Decides whether an enabled collector is called in this pass (a stop, a
  // hang, its schedule) and plans its call, in pass order.
  void Prepare(PassRun& pass, const std::string& key, int64_t interval, CallBody body);
  // Makes the planned calls one after the other on one worker, and adds
  // their outputs, or their hangs, to the pass in pass order. A call whose
  // turn did not come within the pass's time is made on its own.
  void RunPlanned(PassRun& pass);
  void RunAlone(PassRun& pass, Planned& planned);
  void Finish(PassRun& pass, Planned& planned, HostCallSlot::Outcome outcome, bool no_time_left,
              const std::vector<std::string>& used_by);
  HostCallSlot SlotFor(const std::string& key);

  CollectorSet set_;
  PassClock clock_;
  std::atomic<bool> one_shot_{false};

  std::mutex schedule_mu_;  // guards schedule_
  std::map<std::string, MonoTime> schedule_;

  std::shared_ptr<Fingerprints> fingerprints_ = std::make_shared<Fingerprints>();

  HostCallWorkers workers_;
  std::mutex slots_mu_;  // guards slots_ and hung_
  std::map<std::string, HostCallSlot> slots_;
  // The collectors whose call a pass gave up on and that have not yet been
  // seen answering again.
  std::set<std::string> hung_;
};

// The host's collectors that this build has.
CollectorSet HostCollectors();

// The process-wide engine behind Collect and ResetSchedule: HostCollectors
// and the real clocks; created on first use and never destroyed.
Engine& DefaultEngine();

}  // namespace tavrune::collectors
