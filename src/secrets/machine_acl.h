// Protection of the machine dashboard folder ("AgentDashboard" beside the
// machine data root), where the all-users agent publishes a read-only status
// snapshot for local users: only Local System, Administrators and the agent's
// service may change it, local Users may read it.
//
// Every check and every change works on one open handle of the folder or
// file, opened without following reparse points; a parent folder that is a
// reparse point or that non-administrators may change is refused.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/object_security.h"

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

// The policies of the machine data tree for the service `service_name`
// (trimmed; blank fails with "Windows service name is empty"): owner
// Administrators and a protected access list with full control, inherited by
// folders and files below, for Local System, Administrators and the
// service's SID; `data` for folders and files, `secret` for protected secret
// files (the same text, kept apart so that either can change alone);
// `dashboard` adds read access for local Users, for the dashboard folder and
// the folder above the data root, whose access list an unelevated dashboard
// reads when it checks the snapshot's folders.
struct MachineDataPolicies {
  platform::ProtectionPolicy data;
  platform::ProtectionPolicy secret;
  platform::ProtectionPolicy dashboard;
};
Result<MachineDataPolicies> NewMachineDataPolicies(std::string_view service_name);

// Whether `path` is a folder that only administrators control, as the parent
// of the machine data root must be before anything is written below it: a
// real folder (no reparse point), owned by Local System or Administrators,
// whose access list gives nobody else (but TrustedInstaller, Creator Owner
// and the service's SID) the right to delete, rename or re-protect what it
// holds. The account this process runs as is not trusted by itself: an
// elevated setup program runs as the installing user, whose unelevated
// programs could have made the folder. Where this process is elevated, the
// policies' owner counts as Administrators (the Linux stand-in: root).
// `extra_accounts` widen both sets (tests). Every failure to read what is
// needed is an error: "validate machine data parent %q: <cause>".
Error ValidateMachineDataParent(const std::string& path, std::string_view service_name,
                                const std::set<std::string>& extra_accounts = {});

// Whether `path` is a machine data root that an all-users installation made
// and protected, so that nothing in it can have been planted: a real folder
// (no reparse point), owned by Local System or Administrators (the owners of
// ValidateMachineDataParent), whose access list is protected from
// inheritance and grants exactly what the data policy grants. A standard
// user can neither make a folder that Administrators own nor add anything to
// one with that list. A missing folder is an error of kind kNotExist. Every
// failure: "validate machine data root %q: <cause>".
Error ValidateMachineDataRoot(const std::string& path, std::string_view service_name,
                              const std::set<std::string>& extra_accounts = {});

}  // namespace tavrune::secrets
