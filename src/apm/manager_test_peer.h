// Test access to the APM manager's private state.
#pragma once

#include <mutex>

#include "apm/manager.h"

namespace tavrune::apm {

// Each accessor that touches a field takes the manager's mutex `mu_` for just that read or write;
// the calls forwarded to ApplyGatewayMetrics, RefreshHealth, ReadGatewayLogDelta and
// ReportDiscovery take no lock here.
class ManagerTestPeer {
 public:
  static OptionalTime LastDiscovery(Manager& m) {
    std::lock_guard<std::mutex> lock(m.mu_);
    return m.last_discovery_;
  }
  static void SetLastDiscovery(Manager& m, Time t) {
    std::lock_guard<std::mutex> lock(m.mu_);
    m.last_discovery_ = t;
  }
  static void ApplyMetrics(Manager& m, const GatewayMetrics& g, Time now, int64_t bytes) {
    m.ApplyGatewayMetrics(g, now, bytes);
  }
  // The health check is always aimed at the loopback address 127.0.0.1.
  static bool RefreshHealth(Manager& m) { return m.RefreshHealth("127.0.0.1"); }
  static void SetLogOffset(Manager& m, int64_t offset) {
    std::lock_guard<std::mutex> lock(m.mu_);
    m.gateway_log_offset_ = offset;
  }
  static int64_t LogOffset(Manager& m) {
    std::lock_guard<std::mutex> lock(m.mu_);
    return m.gateway_log_offset_;
  }
  static std::string ReadLogDelta(Manager& m) { return m.ReadGatewayLogDelta(); }
  static void ReportDiscovery(Manager& m, const client::Client& client) {
    // Runs under Context::Background() rather than a context supplied by the test.
    m.ReportDiscovery(Context::Background(), client);
  }
  static void SetState(Manager& m, std::string state) {
    std::lock_guard<std::mutex> lock(m.mu_);
    m.status_.state = std::move(state);
  }
};

}  // namespace tavrune::apm
