// On-demand network capture: for a set time, samples the host's TCP and UDP
// endpoints and the traffic counters of its interfaces, merges the samples
// into a table of flows (one per connection or endpoint and owning process),
// and hands the flows and the per-interface traffic to the caller at every
// flush interval and once at the end. Reads system tables only; captures no
// packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "netiface/netiface.h"

namespace tavrune::netcapture {

using Duration = std::chrono::nanoseconds;

// The settings of one capture.
struct Options {
  Duration duration{0};
  Duration sample_interval{0};
  std::string interface_name;  // empty: all interfaces
  Duration flush_interval{0};
  int64_t max_flows = 0;
};

// One connection or endpoint as the capture saw it.
struct Flow {
  std::string protocol;   // "tcp" or "udp"
  std::string kind;       // "listener", "connection" or "endpoint"
  std::string direction;  // "inbound", "outbound", "local" or "unknown"
  std::string local_ip;
  uint32_t local_port = 0;
  std::string remote_ip;  // empty without a remote end
  uint32_t remote_port = 0;
  int32_t pid = 0;
  std::string process_name;
  std::string service_name;
  std::string state;  // lower-case state word at the last sample
  // Since the flow's baseline: its first counted sight, renewed when the
  // connection's counters start again.
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool bytes_known = false;
  Time first_seen{};
  Time last_seen{};
  int64_t samples = 0;
};

// One interface's traffic at the last sample.
struct InterfaceTraffic {
  std::string interface_name;
  uint32_t interface_index = 0;
  Time timestamp{};
  uint64_t rx_bytes = 0;  // since the capture first saw it or its counter went back
  uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  double peak_rx_bps = 0;
  double peak_tx_bps = 0;
  uint64_t link_speed_bps = 0;
  uint64_t receive_link_speed_bps = 0;
  uint64_t transmit_link_speed_bps = 0;
  double rx_utilization_pct = 0;
  double tx_utilization_pct = 0;
};

// The result of a capture and the third argument of every flush.
struct CaptureSummary {
  Time started_at{};
  Time ends_at{};  // planned end in partial flushes, actual end at the end
  int64_t samples = 0;
  int64_t flows = 0;
  bool truncated = false;
  bool bytes_available = false;
  std::string note;
  std::vector<InterfaceTraffic> interfaces;
};

// One sampled endpoint as a source hands it to the capture; the byte
// counters are the connection's own totals.
struct RawConn {
  std::string protocol;
  std::string kind;
  std::string direction;
  std::string local_ip;
  uint32_t local_port = 0;
  std::string remote_ip;
  uint32_t remote_port = 0;
  int32_t pid = 0;
  std::string process_name;
  std::string service_name;
  std::string state;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool bytes_known = false;
};

// What a capture samples.
class Source {
 public:
  virtual ~Source() = default;
  virtual void Close() = 0;
  virtual Result<std::vector<RawConn>> Sample(const Context& ctx) = 0;
};

using FlushFunc =
    std::function<void(const std::vector<Flow>& flows, bool final, const CaptureSummary& summary)>;
using LogFunc = std::function<void(const std::string& line)>;

// Defaults and limits: duration 5 minutes (at most 1 hour), sample interval
// 2 seconds (at least 1 second), flush interval 10 seconds, 5000 flows (at
// most 10000); the interface name trimmed.
Options NormalizeOptions(Options opts);

// No error for an empty name or the name of an interface of this host.
Error ValidateInterface(const std::string& name);

// The addresses of the named interface (case-insensitive), canonical; empty
// for an empty name. "interface \"x\" not found on this host" otherwise.
Result<std::set<std::string>> LocalAddrsForInterface(const std::string& name);

// What Run uses; every member has the system's default when left empty.
struct RunDeps {
  // Builds the capture's connection source and its note.
  std::function<std::pair<std::unique_ptr<Source>, std::string>()> new_source;
  std::function<Result<std::vector<netiface::Counter>>(const Context&)> snapshot;
  std::function<Result<std::set<std::string>>(const std::string&)> local_addrs;
  std::function<Time()> now;
  // Applies NormalizeOptions; tests switch it off to run faster.
  bool normalize = true;
};

// Runs one capture on the caller's thread. Exactly one final flush once the
// interface check passed (none when it fails). Returns the summary and, when
// the context ended first, the context's error.
std::pair<CaptureSummary, Error> Run(const Context& ctx, Options opts, const FlushFunc& flush,
                                     const LogFunc& log, RunDeps deps = {});

// ---- Pieces of the capture, usable on their own ----

// The flow table of one capture. Safe for concurrent use.
class Collector {
 public:
  // Merges one sample's rows; `local_addrs` (canonical) filters rows by the
  // interface when it is not empty.
  void Merge(const std::vector<RawConn>& rows, const std::set<std::string>& local_addrs,
             int64_t max_flows, Time now);
  struct Snapshot {
    std::vector<Flow> flows;  // by total bytes, largest first; then latest seen
    bool truncated = false;
    bool bytes_available = false;
  };
  Snapshot Take() const;

 private:
  using Key = std::tuple<std::string, std::string, uint32_t, std::string, uint32_t, int32_t>;
  mutable std::mutex mu_;
  std::map<Key, Flow> flows_;
  std::map<Key, std::pair<uint64_t, uint64_t>> baseline_;
  bool truncated_ = false;
};

// Per-interface rates between samples.
class InterfaceTracker {
 public:
  using SnapshotFunc = std::function<Result<std::vector<netiface::Counter>>(const Context&)>;
  InterfaceTracker(std::string filter, SnapshotFunc snapshot);
  Result<std::vector<InterfaceTraffic>> Sample(const Context& ctx, Time t);

 private:
  struct Point {
    netiface::Counter baseline;
    netiface::Counter previous;
    Time last_at{};
    double peak_rx = 0;
    double peak_tx = 0;
  };
  std::string filter_;
  SnapshotFunc snapshot_;
  std::map<std::string, Point> points_;
};

// Address helpers: the canonical text form (a text that is no address comes
// back trimmed), and whether a text is empty, 0.0.0.0 or ::.
std::string CanonicalIP(std::string_view text);
bool IsUnspecifiedAddress(std::string_view text);

}  // namespace tavrune::netcapture
