// Every location the agent keeps under its data directory, and the fixed
// machine-wide folders of the all-users installation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/machine_paths.h"

namespace tavrune::runtime {

// Locations under one data directory D. Every field but DataDir is joined
// with the platform's separator and cleaned; DataDir holds the caller's text.
struct Paths {
  std::string DataDir;                  // D
  std::string StateDir;                 // D/state
  std::string SpoolDB;                  // D/state/spool.db
  std::string LogDir;                   // D/logs
  std::string LogFile;                  // D/logs/agent.log
  std::string DiagDir;                  // D/diag
  std::string ConfigCache;              // D/config/last-known-good.yaml
  std::string IdentityFile;             // D/state/identity.json
  std::string StatusFile;               // D/state/status.json
  std::string CredentialFile;           // D/state/credential.dpapi
  std::string CredentialMeta;           // D/state/credential.json
  std::string PendingSecret;            // D/state/pending-secret.dpapi
  std::string EnrollmentLock;           // D/state/enrollment.lock
  std::string APMCredential;            // D/state/apm-credential.dpapi
  std::string APMCredentialMeta;        // D/state/apm-credential.json
  std::string APMDir;                   // D/apm
  std::string APMConfig;                // D/apm/collector.yaml
  std::string APMStorage;               // D/apm/storage
  std::string APMLog;                   // D/logs/telemetry-gateway.log
  std::string APMInstrumentationState;  // D/state/apm-instrumentation.json

  // Creates, with missing parents and mode 0700, the data directory, the
  // state folder, the spool's folder, the log folder, the diagnostics folder,
  // the APM folder, its storage folder and the configuration-cache folder,
  // in that order. Existing folders are left as they are. Stops at and
  // returns the first failure.
  Error Ensure() const;
};

// The paths under `data_dir` ("" means "data", relative to the working
// directory). Touches nothing on disk.
Paths NewPaths(std::string_view data_dir);

// Machine-wide places (platform/machine_paths.h): the ProgramData folder, the
// machine data root ProgramData\Tavrune\Agent, the machine dashboard folder
// ProgramData\Tavrune\AgentDashboard, and the comparison of paths with them
// (absolute against the working folder, cleaned, ignoring letter case).
using platform::MachineDashboardDir;
using platform::MachineDataRoot;
using platform::ProgramDataDir;
using platform::SameMachinePath;

// True when `data_dir` is the machine data root by SameMachinePath.
bool IsMachineDataRoot(std::string_view data_dir);

}  // namespace tavrune::runtime
