// The agent's Windows service as the service program creates it and the
// setup program rewrites it: its names and its recovery actions.
#pragma once

#include <string_view>

#include "platform/service_manager.h"
#include "secrets/machine_acl.h"

namespace tavrune::runtime {

// The service's name; its service SID is granted the machine data tree.
inline constexpr std::string_view kAgentServiceName = secrets::kServiceName;
inline constexpr std::string_view kAgentServiceDisplayName = "Tavrune Agent";
inline constexpr std::string_view kAgentServiceDescription =
    "Collects Windows host telemetry and uploads it to the Tavrune controller.";

// Restart after 60, 60 and 300 seconds, the failure count reset after a day.
platform::FailureActions AgentServiceRecoveryActions();

}  // namespace tavrune::runtime
