/*
 * Reads the agent service's state through a query function passed in, and turns the platform's
 * numeric state and start type into display words. The overload with no arguments uses
 * platform::QueryServiceByName.
 */
#include "appstate/service.h"

namespace tavrune::appstate {

std::string ServiceStateText(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "Stopped";
    case platform::kServiceStartPending:
      return "Starting";
    case platform::kServiceStopPending:
      return "Stopping";
    case platform::kServiceRunning:
      return "Running";
    case platform::kServiceContinuePending:
      return "Continuing";
    case platform::kServicePausePending:
      return "Pausing";
    case platform::kServicePaused:
      return "Paused";
    default:
      // An unknown code keeps its number, so state 9 gives "Unknown (9)".
      return "Unknown (" + std::to_string(state) + ")";
  }
}

std::string StartModeText(uint32_t start_type) {
  switch (start_type) {
    case platform::kServiceAutoStart:
      return "Automatic";
    case platform::kServiceDemandStart:
      return "Manual";
    case platform::kServiceDisabled:
      return "Disabled";
    default:
      return "Start type " + std::to_string(start_type);
  }
}

ServiceSnapshot ReadServiceSnapshot(const ServiceQueryFunc& query) {
  ServiceSnapshot snap;
  snap.name = std::string(kAgentServiceName);
  platform::ServiceQuery q = query(kAgentServiceName);
  // Returns before installed is set, so the snapshot carries only the name and the error.
  if (q.connect_error) {
    snap.error = "connect service manager: " + q.connect_error.message();
    return snap;
  }
  if (!q.installed) {
    snap.state = "Not installed";
    return snap;
  }
  snap.installed = true;
  if (q.start_type) snap.start_mode = StartModeText(*q.start_type);
  // When no state is reported, installed stays true and running is never set. The status error's
  // message is used when there is one.
  if (!q.current_state) {
    std::string reason = q.status_error ? q.status_error.message() : "state not reported";
    snap.error = "query service: " + reason;
    return snap;
  }
  snap.state = ServiceStateText(*q.current_state);
  // Only the running code counts as running. Pending and paused states do not, so HealthText
  // reports them with their state word.
  snap.running = *q.current_state == platform::kServiceRunning;
  return snap;
}

ServiceSnapshot ReadServiceSnapshot() {
  return ReadServiceSnapshot(platform::QueryServiceByName);
}

}  // namespace tavrune::appstate
