// Protection of the machine dashboard folder ("AgentDashboard" beside the
// machine data root), where the all-users agent publishes a read-only status
// snapshot for local users: only Local System, Administrators and the agent's
// service may change it, local Users may read it.
//
// Every check and every change works on one open handle of the folder or
// file, opened without following reparse points; a parent folder that is a
// reparse point or that non-administrators may change is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::secrets {

// The agent's Windows service, whose per-service SID every policy grants.
inline constexpr std::string_view kServiceName = "TavruneAgent";

// Creates the machine dashboard folder `dir` (which must be the machine
// dashboard folder) and applies the dashboard policy to it, repairing a
// changed access list.
Error PrepareMachineDashboardDirectory(const std::string& dir);

// Applies the dashboard policy to a temporary snapshot file
// (".snapshot-*.json" in the machine dashboard folder) before it is moved
// into place.
Error ProtectMachineDashboardFile(const std::string& path);

// Nothing when the snapshot at `path` (which must be the machine snapshot)
// and its folders can be trusted, else an error that says why. With
// `contents`, the snapshot is also read through the handle that was checked.
Error ValidateMachineDashboardSnapshot(const std::string& path, std::string* contents = nullptr);

}  // namespace tavrune::secrets
