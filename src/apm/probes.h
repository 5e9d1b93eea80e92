// Local probes of the managed telemetry gateway: its health endpoint, its
// OTLP ports, the phrases of its log and the exporter counters of its
// Prometheus metrics. Every probe is bounded in time and size, and every
// failure is a negative answer, never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::apm {

// The newest bytes of the gateway log read at once.
inline constexpr size_t kGatewayLogChunkBytes = 524288;
// The largest metrics text read.
inline constexpr size_t kGatewayMetricsBytes = 2097152;

struct LogClassification {
  bool credential_rejected = false;
  bool export_failed = false;
};

// Compares the text, in lower case, against the rejection phrases (a hit
// sets both flags) and then the export-failure phrases.
LogClassification ClassifyGatewayLogChunk(std::string_view text);

struct GatewayMetrics {
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t dropped = 0;
  int64_t queue_size = 0;
  bool sent_known = false;
  bool failed_known = false;
  bool dropped_known = false;
  bool queue_size_known = false;
  bool found = false;
};

// The exporter counters of the agent's trace exporter in Prometheus text.
// Values that are negative or not finite are skipped, values beyond the
// 64-bit range are clamped, and the sums saturate.
GatewayMetrics ParseGatewayMetrics(std::string_view text);

// The total size of the regular files below `folder`; 0 when missing.
int64_t DirectorySize(const std::string& folder);

struct HTTPProbeResult {
  int status = 0;    // 0: no reply
  std::string body;  // at most the limit asked for
};

// GET http://127.0.0.1:<port><path> within `timeout`, never through a proxy;
// reads at most `max_body` bytes of the body (none when 0).
HTTPProbeResult LoopbackHTTPGet(int port, std::string_view path, std::chrono::milliseconds timeout,
                                size_t max_body);

}  // namespace tavrune::apm
