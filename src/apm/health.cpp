// The gateway probes of a pass: health endpoint, OTLP ports, the gateway
// log's new lines and the exporter metrics, folded into the status.
#include <algorithm>

#include "apm/manager.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/loopback_probe.h"

namespace tavrune::apm {

namespace {

// Bounds both the health-endpoint probe and the metrics fetch.
constexpr std::chrono::milliseconds kHTTPProbeTimeout{750};
constexpr std::chrono::milliseconds kPortDialTimeout{250};
// An export failure keeps the state degraded for two minutes, unless a later export success has
// been recorded.
constexpr auto kDegradedWindow = std::chrono::seconds(120);
// Per-pass samples older than this are dropped, so the status figures cover the last minute.
constexpr auto kSampleWindow = std::chrono::seconds(60);

// A port outside 1..65535, such as zero for one that is not configured, counts as not listening
// and is never dialed.
bool PortListening(int port) {
  if (port <= 0 || port > 65535) return false;
  return platform::LoopbackPortAccepts(static_cast<uint16_t>(port), kPortDialTimeout);
}

}  // namespace

// Every probe runs before mu_ is taken, so the lock is never held across network or file I/O.
// Returns true only when the new log lines show a rejected credential.
bool Manager::RefreshHealth(std::string_view /*host*/) {
  // The host is always the loopback address: the configuration step refuses
  // any other bind address before the gateway starts.
  const HTTPProbeResult health = LoopbackHTTPGet(ports_.health, "/", kHTTPProbeTimeout, 0);
  const bool healthy = health.status >= 200 && health.status <= 299;
  // Either OTLP port accepting a connection is enough.
  const bool listening = PortListening(ports_.grpc) || PortListening(ports_.http);
  const LogClassification log = ClassifyGatewayLogChunk(ReadGatewayLogDelta());
  // Metrics are fetched only from a gateway that answers; the fetch takes mu_ itself, so it must
  // stay before the lock_guard below.
  if (healthy && listening) RefreshGatewayMetrics();

  std::lock_guard<std::mutex> lock(mu_);
  const Time now = NowTime();
  // A failure seen in the log feeds the same timestamp that failed export counts set, so both
  // sources drive the degraded check.
  if (log.export_failed) last_export_failure_ = now;
  status_.gateway.listening = listening;
  status_.gateway.healthy = healthy;
  status_.checked_at = now;
  // Order of precedence: credential rejected, then degraded, then active, then starting; a failed
  // state is kept while the gateway is down.
  if (log.credential_rejected) {
    status_.state = std::string(kStateCredentialRejected);
    status_.last_error = std::string(kMsgCredentialRejected);
  } else if (healthy && listening && last_export_failure_ &&
             (!last_export_success_ || *last_export_failure_ >= *last_export_success_) &&
             now - *last_export_failure_ < kDegradedWindow) {
    // Reached only when the newest failure is no older than the newest success (a tie counts as
    // degraded) and is under 120 seconds old.
    status_.state = std::string(kStateDegraded);
    status_.last_error = std::string(kMsgDegraded);
  } else if (healthy && listening) {
    status_.state = std::string(kStateActive);
    status_.last_error.clear();
  } else if (status_.state != kStateFailed) {
    status_.state = std::string(kStateStarting);
  }
  return log.credential_rejected;
}

// Returns the log bytes added since the last call, at most kGatewayLogChunkBytes, and moves
// gateway_log_offset_ past them; any read error yields an empty string and leaves the offset
// alone.
std::string Manager::ReadGatewayLogDelta() {
  int64_t offset;
  {
    std::lock_guard<std::mutex> lock(mu_);
    offset = gateway_log_offset_;
  }
  uint64_t size = 0;
  // The size first, to choose where to start.
  Result<std::string> probe = platform::ReadFileRange(paths_.APMLog, 0, 0, &size);
  if (!probe.ok()) return {};
  uint64_t start = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  // A file shorter than the saved offset has been truncated or replaced, so reading restarts at
  // byte 0.
  if (size < start) start = 0;
  // Only the newest chunk is read when more has been written; for example, with a 4096-byte limit
  // and 5000 new bytes from offset 0, reading starts at byte 904.
  if (size - start > kGatewayLogChunkBytes) start = size - kGatewayLogChunkBytes;
  uint64_t size_now = 0;
  Result<std::string> chunk =
      platform::ReadFileRange(paths_.APMLog, start, kGatewayLogChunkBytes, &size_now);
  if (!chunk.ok()) return {};
  const auto end = static_cast<int64_t>(start + chunk->size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The offset only moves forward, so a concurrent reader that finished further on is not
    // undone; it may move back only when the file has shrunk below it.
    if (gateway_log_offset_ < end || static_cast<int64_t>(size_now) < gateway_log_offset_) {
      gateway_log_offset_ = end;
    }
  }
  return std::move(chunk).value();
}

// A non-2xx reply, or a body with no recognised figure, leaves the status untouched; the storage
// directory is measured only on a usable reply.
void Manager::RefreshGatewayMetrics() {
  const HTTPProbeResult reply =
      LoopbackHTTPGet(ports_.metrics, "/metrics", kHTTPProbeTimeout, kGatewayMetricsBytes);
  if (reply.status < 200 || reply.status > 299) return;
  const GatewayMetrics m = ParseGatewayMetrics(reply.body);
  if (!m.found) return;
  ApplyGatewayMetrics(m, NowTime(), DirectorySize(paths_.APMStorage));
}

// Turns the gateway's cumulative counters into per-pass increases, keeps the last minute of them
// as samples and sums those into the status.
void Manager::ApplyGatewayMetrics(const GatewayMetrics& m, Time now, int64_t storage_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  GatewayMetricTotals& totals = gateway_metric_totals_;
  // Example: a previous total of 100 and a new one of 130 give 30; a new total of 20 is below the
  // previous, so all 20 count as new.
  auto increase = [](bool known, int64_t total, bool prev_known, int64_t prev) -> int64_t {
    if (!known) return 0;
    if (prev_known && prev <= total) return total - prev;
    return total;  // first figure, or the gateway restarted its counters
  };
  const int64_t sent = increase(m.sent_known, m.sent, totals.sent_known, totals.sent);
  const int64_t failed = increase(m.failed_known, m.failed, totals.failed_known, totals.failed);
  // Totals are replaced only by figures the gateway reported, so a missing figure keeps the last
  // known one for the next comparison.
  if (m.sent_known) {
    totals.sent = m.sent;
    totals.sent_known = true;
  }
  if (m.failed_known) {
    totals.failed = m.failed;
    totals.failed_known = true;
  }
  if (m.dropped_known) {
    totals.dropped = m.dropped;
    totals.dropped_known = true;
    status_.dropped_spans_total = m.dropped;
  }
  // A negative queue size is shown as zero.
  if (m.queue_size_known) status_.spool_depth_spans = std::max<int64_t>(m.queue_size, 0);
  status_.spool_bytes = storage_bytes;
  // Only passes that moved a counter become samples; they also stamp the success and failure times
  // that RefreshHealth uses for the degraded state.
  if (sent > 0 || failed > 0) {
    gateway_metric_samples_.push_back(GatewayMetricSample{now, sent, failed});
    if (sent > 0) last_export_success_ = now;
    if (failed > 0) last_export_failure_ = now;
  }
  const Time oldest = now - kSampleWindow;
  std::erase_if(gateway_metric_samples_,
                [oldest](const GatewayMetricSample& s) { return s.at < oldest; });
  int64_t sent_1m = 0, failed_1m = 0;
  for (const GatewayMetricSample& s : gateway_metric_samples_) {
    // Saturating additions: a sum that would pass INT64_MAX stays at INT64_MAX.
    sent_1m = sent_1m > INT64_MAX - s.sent ? INT64_MAX : sent_1m + s.sent;
    failed_1m = failed_1m > INT64_MAX - s.failed ? INT64_MAX : failed_1m + s.failed;
  }
  status_.spans_forwarded_1m = std::max<int64_t>(sent_1m, 0);
  status_.export_errors_1m = std::max<int64_t>(failed_1m, 0);
}

}  // namespace tavrune::apm
