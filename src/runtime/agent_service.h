// The agent's Windows service as the service program creates it and the
// setup program rewrites it: its names and its recovery actions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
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

// Before an all-users setup run stops the service it records the service's
// state in this file beside the install folder, so that a run that follows
// one cut off while the service was stopped can put it back. The setup run
// holds the machine's setup lock from before it writes the record until it
// removes it again.
inline constexpr std::string_view kSetupServiceRecordName = ".tavrune-agent-setup-service";
inline constexpr std::string_view kMachineSetupLockName = "Global\\TavruneAgentSetup";

// "<parent of install_dir>\.tavrune-agent-setup-service".
std::string SetupServiceRecordPath(const std::string& install_dir);

// Called when the service starts from the service program in `install_dir`:
// once the service has run, a record of the state an earlier setup run
// stopped it in no longer tells what the administrator wants, so it goes,
// unless a setup run holds `setup_lock` (that run started the service itself
// and removes its record when it is done). The record is removed as an
// entry of its folder, never through a link. Nothing when there is none.
Error ForgetSetupServiceRecord(const std::string& install_dir,
                               std::string_view setup_lock = kMachineSetupLockName);

}  // namespace tavrune::runtime
