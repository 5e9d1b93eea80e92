/*
 * Captures a host's connections and interface counters for a bounded time and hands the
 * accumulated flows to a caller's flush callback. Run's timer loop calls a sample step that merges
 * source rows into a Collector, which keys flows by protocol, endpoints and pid. The same step
 * feeds interface counters to an InterfaceTracker, which derives totals and rates from them. Each
 * flush copies the Collector's sorted flows under its lock, and the last flush is marked final.
 */
#include <algorithm>

#include "base/ip_text.h"
#include "base/strings.h"
#include "netcapture/netcapture.h"
#include "netcapture/source.h"
#include "platform/net_interfaces.h"

namespace tavrune::netcapture {
namespace {

using std::chrono::seconds;

// Bits per second from two byte readings: 1,000,000 more bytes over 2 s gives 1,000,000 * 8 / 2 =
// 4,000,000. Zero, negative or NaN elapsed time, or a counter that went back, yields 0 instead of
// a wrapped unsigned difference.
double Rate(uint64_t current, uint64_t previous, double elapsed_s) {
  if (!(elapsed_s > 0) || current < previous) return 0;
  return static_cast<double>(current - previous) * 8 / elapsed_s;
}

// Capped at 100: 4,000,000 bps on a 1,000,000 bps link gives 400, reported as 100. A zero speed
// yields 0 rather than a division by zero.
double Utilization(double rate, uint64_t speed) {
  if (!(rate > 0) || speed == 0) return 0;
  return std::min(100.0, rate / static_cast<double>(speed) * 100);
}

}  // namespace

// The zero checks run before the lower bounds, so an unset sample interval becomes 2 s while a
// positive one under a second, such as 500 ms, becomes 1 s.
Options NormalizeOptions(Options o) {
  if (o.duration <= Duration::zero()) o.duration = std::chrono::minutes(5);
  if (o.duration > std::chrono::hours(1)) o.duration = std::chrono::hours(1);
  if (o.sample_interval <= Duration::zero()) o.sample_interval = seconds(2);
  if (o.sample_interval < seconds(1)) o.sample_interval = seconds(1);
  if (o.flush_interval <= Duration::zero()) o.flush_interval = seconds(10);
  if (o.max_flows <= 0) o.max_flows = 5000;
  if (o.max_flows > 10000) o.max_flows = 10000;
  o.interface_name = std::string(TrimSpace(o.interface_name));
  return o;
}

// Only the first interface whose name matches under EqualFoldAscii counts. A blank name returns an
// empty set without listing interfaces, which Merge reads as no filter; an unmatched name is an
// error quoting the name as given, untrimmed.
Result<std::set<std::string>> LocalAddrsForInterface(const std::string& name) {
  const std::string_view wanted = TrimSpace(name);
  std::set<std::string> out;
  if (wanted.empty()) return out;
  Result<std::vector<platform::NetInterface>> ifs = platform::ListInterfaces();
  if (!ifs.ok()) return ifs.error();
  for (const platform::NetInterface& i : *ifs) {
    if (!EqualFoldAscii(i.name, wanted)) continue;
    for (const auto& a : i.addresses) out.insert(IpText(a));
    return out;
  }
  return Error::New("interface " + Quote(name) + " not found on this host");
}

Error ValidateInterface(const std::string& name) {
  Result<std::set<std::string>> r = LocalAddrsForInterface(name);
  return r.ok() ? Error() : r.error();
}

void Collector::Merge(const std::vector<RawConn>& rows, const std::set<std::string>& local_addrs,
                      int64_t max_flows, Time now) {
  std::lock_guard lock(mu_);
  for (const RawConn& r : rows) {
    // A row is dropped only when a filter is set and its local address is known, specified and not
    // the interface's; listeners bound to every address and rows without a local address pass.
    if (!local_addrs.empty() && !r.local_ip.empty() && !IsUnspecifiedAddress(r.local_ip) &&
        !local_addrs.count(r.local_ip)) {
      continue;
    }
    const Key key{r.protocol, r.local_ip, r.local_port, r.remote_ip, r.remote_port, r.pid};
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      // The cap only stops new flows: tracked flows keep updating, and truncated_ stays set for
      // the Collector's lifetime once any row is turned away.
      if (static_cast<int64_t>(flows_.size()) >= max_flows) {
        truncated_ = true;
        continue;
      }
      Flow f;
      f.protocol = r.protocol;
      f.kind = r.kind;
      f.direction = r.direction;
      f.local_ip = r.local_ip;
      f.local_port = r.local_port;
      f.remote_ip = r.remote_ip;
      f.remote_port = r.remote_port;
      f.pid = r.pid;
      f.process_name = r.process_name;
      f.service_name = r.service_name;
      f.first_seen = now;
      it = flows_.emplace(key, std::move(f)).first;
      // The first counters become the baseline, so a new flow reports 0 bytes and later samples
      // report growth: 1000/2000 then 1500/2600 give 500 sent and 600 received.
      if (r.bytes_known) baseline_[key] = {r.bytes_sent, r.bytes_received};
    }
    Flow& f = it->second;
    f.last_seen = now;
    f.state = r.state;
    // Descriptive fields take only non-empty values, so a sparse row cannot blank what an earlier
    // row filled in; state is always replaced.
    if (!r.kind.empty()) f.kind = r.kind;
    if (!r.direction.empty()) f.direction = r.direction;
    if (!r.process_name.empty()) f.process_name = r.process_name;
    if (!r.service_name.empty()) f.service_name = r.service_name;
    ++f.samples;
    if (r.bytes_known) {
      auto& base = baseline_[key];
      // Counters that went back belong to a connection that started again.
      if (r.bytes_sent < base.first || r.bytes_received < base.second) {
        // Both halves restart together even if only one went back, so the flow reports 0 sent and
        // 0 received from this sample on.
        base = {r.bytes_sent, r.bytes_received};
      }
      f.bytes_sent = r.bytes_sent - base.first;
      f.bytes_received = r.bytes_received - base.second;
      f.bytes_known = true;
    }
  }
}

Collector::Snapshot Collector::Take() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.flows.reserve(flows_.size());
  for (const auto& [key, f] : flows_) {
    s.flows.push_back(f);
    s.bytes_available = s.bytes_available || f.bytes_known;
  }
  // Largest sent-plus-received total first, then the more recently seen; the stable sort keeps map
  // order for complete ties.
  std::stable_sort(s.flows.begin(), s.flows.end(), [](const Flow& a, const Flow& b) {
    const uint64_t ta = a.bytes_sent + a.bytes_received;
    const uint64_t tb = b.bytes_sent + b.bytes_received;
    if (ta != tb) return ta > tb;
    return a.last_seen > b.last_seen;
  });
  s.truncated = truncated_;
  return s;
}

InterfaceTracker::InterfaceTracker(std::string filter, SnapshotFunc snapshot)
    : filter_(std::move(filter)), snapshot_(std::move(snapshot)) {}

Result<std::vector<InterfaceTraffic>> InterfaceTracker::Sample(const Context& ctx, Time t) {
  Result<std::vector<netiface::Counter>> counters = snapshot_(ctx);
  if (!counters.ok()) return counters.error();
  std::vector<InterfaceTraffic> out;
  for (const netiface::Counter& c : *counters) {
    if (!filter_.empty() && !EqualFoldAscii(c.name, filter_) &&
        !EqualFoldAscii(c.description, filter_)) {
      continue;
    }
    // Tracked by index, or by lowercased name when the index is 0, so points_ survives changes in
    // listing order.
    const std::string key =
        c.interface_index != 0 ? std::to_string(c.interface_index) : ToLowerAscii(c.name);
    auto [it, fresh] = points_.try_emplace(key);
    Point& p = it->second;
    // A first sighting sets baseline and previous to this reading with zero elapsed time, so its
    // totals and rates come out as 0.
    if (fresh) {
      p.baseline = c;
      p.previous = c;
      p.last_at = t;
    }
    const double s = std::chrono::duration<double>(t - p.last_at).count();
    // A counter below the previous reading restarts that direction's baseline at the new value,
    // and Rate returns 0 for this sample.
    if (c.bytes_received < p.previous.bytes_received) p.baseline.bytes_received = c.bytes_received;
    if (c.bytes_sent < p.previous.bytes_sent) p.baseline.bytes_sent = c.bytes_sent;
    const double rx = Rate(c.bytes_received, p.previous.bytes_received, s);
    const double tx = Rate(c.bytes_sent, p.previous.bytes_sent, s);
    p.peak_rx = std::max(p.peak_rx, rx);
    p.peak_tx = std::max(p.peak_tx, tx);
    InterfaceTraffic tr;
    tr.interface_name = c.name;
    tr.interface_index = c.interface_index;
    tr.timestamp = t;
    tr.rx_bytes = c.bytes_received >= p.baseline.bytes_received
                      ? c.bytes_received - p.baseline.bytes_received
                      : 0;
    tr.tx_bytes = c.bytes_sent >= p.baseline.bytes_sent ? c.bytes_sent - p.baseline.bytes_sent : 0;
    tr.rx_bps = rx;
    tr.tx_bps = tx;
    tr.peak_rx_bps = p.peak_rx;
    tr.peak_tx_bps = p.peak_tx;
    tr.receive_link_speed_bps = c.receive_link_speed_bps;
    tr.transmit_link_speed_bps = c.transmit_link_speed_bps;
    tr.link_speed_bps = std::max(c.receive_link_speed_bps, c.transmit_link_speed_bps);
    tr.rx_utilization_pct = Utilization(rx, c.receive_link_speed_bps);
    tr.tx_utilization_pct = Utilization(tx, c.transmit_link_speed_bps);
    out.push_back(std::move(tr));
    p.previous = c;
    p.last_at = t;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const InterfaceTraffic& a, const InterfaceTraffic& b) {
                     return ToLowerAscii(a.interface_name) < ToLowerAscii(b.interface_name);
                   });
  return out;
}

// Returns no error when the duration ends, ctx's error when ctx ends first, or the interface
// lookup error. A lookup failure returns before any source is created or flush is called; every
// other exit makes exactly one final flush.
std::pair<CaptureSummary, Error> Run(const Context& ctx, Options opts, const FlushFunc& flush,
                                     const LogFunc& log, RunDeps deps) {
  if (deps.normalize) opts = NormalizeOptions(opts);
  if (!deps.local_addrs) deps.local_addrs = LocalAddrsForInterface;
  if (!deps.snapshot) deps.snapshot = netiface::Snapshot;
  if (!deps.now) deps.now = [] { return Now(); };
  if (!deps.new_source) {
    deps.new_source = [] {
      auto [src, note] = ConnectionSource::New();
      return std::pair<std::unique_ptr<Source>, std::string>(std::move(src), std::move(note));
    };
  }

  Result<std::set<std::string>> local = deps.local_addrs(opts.interface_name);
  if (!local.ok()) return {CaptureSummary{}, local.error()};

  Collector table;
  CaptureSummary summary;
  summary.started_at = deps.now();
  summary.ends_at = summary.started_at + opts.duration;

  auto [source, note] = deps.new_source();
  // Declared after source, so destroyed before it: Close runs on every later return while the
  // source object still exists.
  struct Closer {
    Source* s;
    ~Closer() {
      if (s != nullptr) s->Close();
    }
  } closer{source.get()};
  if (!note.empty()) {
    log("network capture: " + note);
    summary.note = note;
  }
  InterfaceTracker tracker(opts.interface_name, deps.snapshot);

  // Failures are logged only while ctx is live; summary.samples counts only successful connection
  // samples, and interfaces holds the latest successful reading.
  auto sample_step = [&] {
    const Time t = deps.now();
    Result<std::vector<RawConn>> rows = source->Sample(ctx);
    if (rows.ok()) {
      table.Merge(*rows, *local, opts.max_flows, t);
      ++summary.samples;
    } else if (!ctx.Done()) {
      log("network capture sample failed: " + rows.error().message());
    }
    Result<std::vector<InterfaceTraffic>> traffic = tracker.Sample(ctx, t);
    if (traffic.ok()) {
      summary.interfaces = std::move(*traffic);
    } else if (!ctx.Done()) {
      log("network interface sample failed: " + traffic.error().message());
    }
  };
  // Each flush passes the whole table accumulated so far, not only the changes since the previous
  // flush.
  auto flush_now = [&](bool final) {
    Collector::Snapshot s = table.Take();
    summary.flows = static_cast<int64_t>(s.flows.size());
    summary.truncated = s.truncated;
    summary.bytes_available = s.bytes_available;
    flush(s.flows, final, summary);
  };

  using Clock = Context::Clock;
  // Intervals may be as long as a span holds: the times stop at the clock's
  // end instead of wrapping into the past.
  auto after = [](Clock::time_point t, Duration d) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        SaturatingAdd(std::chrono::duration_cast<Duration>(t.time_since_epoch()), d)));
  };
  const Clock::time_point end_at = after(Clock::now(), opts.duration);
  Clock::time_point next_sample = after(Clock::now(), opts.sample_interval);
  Clock::time_point next_flush = after(Clock::now(), opts.flush_interval);
  // A tick that came while the loop was busy is served once, not queued.
  auto advance = [&after](Clock::time_point& next, Duration interval) {
    const Clock::time_point now = Clock::now();
    while (next <= now) next = after(next, interval);
  };

  if (!ctx.Done()) sample_step();
  while (true) {
    const Clock::time_point wake = std::min({end_at, next_sample, next_flush});
    // True means ctx ended first: the run makes its final flush and returns ctx's error without
    // taking another sample.
    if (ctx.WaitUntil(wake)) {
      summary.ends_at = deps.now();
      flush_now(true);
      return {summary, ctx.Err()};
    }
    const Clock::time_point now = Clock::now();
    // One last sample precedes the final flush, so the closing numbers include the latest
    // readings.
    if (now >= end_at) {
      sample_step();
      summary.ends_at = deps.now();
      flush_now(true);
      return {summary, Error()};
    }
    // When both fall due together the flush goes first, so it sees data only up to the previous
    // sample.
    if (now >= next_flush) {
      flush_now(false);
      advance(next_flush, opts.flush_interval);
    }
    if (now >= next_sample) {
      sample_step();
      advance(next_sample, opts.sample_interval);
    }
  }
}

}  // namespace tavrune::netcapture
