// The agent service's state as the service program and the dashboard show it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/service_query.h"
#include "runtime/agent_service.h"

namespace tavrune::appstate {

// The Windows service that runs the agent.
using runtime::kAgentServiceName;

// Texts ready for display; never an error of its own: every problem is part
// of the record.
struct ServiceSnapshot {
  std::string name;        // always "TavruneAgent"
  std::string state;       // state text, "Not installed", or empty when the state is unknown
  std::string start_mode;  // "Automatic", "Manual", "Disabled", "Start type N", or empty
  bool installed = false;  // the service could be opened
  bool running = false;    // the current state is running
  std::string error;       // why connecting to the manager or reading the state failed
};

// Reads the agent service's state from the service control manager.
ServiceSnapshot ReadServiceSnapshot();

// The same over another source of facts (tests use a fake one).
using ServiceQueryFunc = std::function<platform::ServiceQuery(std::string_view name)>;
ServiceSnapshot ReadServiceSnapshot(const ServiceQueryFunc& query);

// "Stopped", "Starting", "Stopping", "Running", "Continuing", "Pausing",
// "Paused", or "Unknown (N)".
std::string ServiceStateText(uint32_t state);
// "Automatic", "Manual", "Disabled", or "Start type N".
std::string StartModeText(uint32_t start_type);

}  // namespace tavrune::appstate
