// Instrumented applications around an upgrade: they load the profiler from
// the install folder, so the Windows services and IIS application pools that
// the instrumentation state marks as enabled or pending are stopped before
// the folder is swapped and started again afterwards. Each stop call returns
// exactly the names it stopped (a target that was not running is never
// recorded, so never started); a failing stop call first starts again what
// it had stopped itself. Start calls try every name and report all failures
// together, one line each.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"
#include "setup/service_ops.h"

namespace tavrune::setup {

// The wait for each managed service to stop or run, and the pause between
// status queries.
inline constexpr std::chrono::milliseconds kManagedServiceWait{std::chrono::seconds(45)};
inline constexpr std::chrono::milliseconds kServiceStatePoll{500};

// The names of the enabled or pending targets of the kind "iis_app_pool"
// (respectively "windows_service") in the instrumentation state file, as
// stored, without blank ones, sorted by byte value. The file is read
// strictly: a missing one has no targets, an unreadable or undecodable one is
// the reader's error, returned unchanged.
Result<std::vector<std::string>> ManagedIISTargets(const std::string& state_path);
Result<std::vector<std::string>> ManagedWindowsServiceTargets(const std::string& state_path);

// Stops the running services of `names` in order, each within 45 seconds;
// stopped ones are left and not recorded, any other state fails. Returns the
// names stopped. A name beginning with "tavrune" (trimmed, any case) is
// refused. On a failure the services stopped so far are started again and
// only the failure comes back.
Result<std::vector<std::string>> StopManagedWindowsServices(const std::vector<std::string>& names,
                                                            const ServiceOps& ops = {});

// Starts each service of `names` that is not running and waits up to 45
// seconds for it to run; goes on past failures and returns them joined.
Error StartManagedWindowsServices(const std::vector<std::string>& names,
                                  const ServiceOps& ops = {});

// Queries the service every 500 ms (the first time at once) until it is in
// `state`: a failed query is returned at once; after `limit`, "timed out
// waiting for service state N".
Error WaitForInstallerServiceState(platform::Service& service, uint32_t state,
                                   std::chrono::milliseconds limit, const ServiceOps& ops = {});

// Stops the started pools of `names` in order (no wait after the tool
// returns); stopped ones are left and not recorded; a pool in any other state
// fails. Returns the names stopped; on a failure the pools stopped so far are
// started again and only the failure comes back.
Result<std::vector<std::string>> StopManagedIISPools(const std::vector<std::string>& names,
                                                     const ServiceOps& ops = {});

// Starts each pool of `names`; goes on past failures and returns them joined.
Error StartManagedIISPools(const std::vector<std::string>& names, const ServiceOps& ops = {});

// The pool's state as the IIS tool prints it, trimmed ("Started", "Stopped",
// "Starting", ...).
Result<std::string> ManagedIISPoolState(const std::string& name, const ServiceOps& ops = {});

// One run of the IIS tool, hidden, its output and errors captured together.
struct IISToolRun {
  // On success the output unchanged; on failure trimmed.
  std::string output;
  // The run's error (a start failure or "exit status N"), followed by ": "
  // and the trimmed output when the tool printed anything.
  Error error;
};
IISToolRun RunIISAppCmdOutput(const std::vector<std::string>& args, const ServiceOps& ops = {});

// The IIS tool's path: ops.iis_tool, or appcmd.exe in the "inetsrv" folder of
// the system folder (never a folder named by the environment or a search).
Result<std::string> IISToolPath(const ServiceOps& ops = {});

// What one install run stopped before its folder swap and starts again after
// it (or in its rollback); emptied at the commit point.
struct StoppedApplications {
  std::vector<std::string> services;
  std::vector<std::string> pools;
};

// Stops the services, then the pools, adding to *stopped what each call
// stopped. Either call's error is returned unchanged: it has undone its own
// stops, so a failed pool call leaves the services it follows recorded for
// the caller's rollback, and a failed service call touches no pool.
Error StopManagedApplications(const std::vector<std::string>& services,
                              const std::vector<std::string>& pools, StoppedApplications* stopped,
                              const ServiceOps& ops = {});

// For an install rollback: stops each service, then each pool, one name per
// call, going on past failures; records nothing; returns the failures joined.
Error QuiesceManagedTargetsForRollback(const std::vector<std::string>& services,
                                       const std::vector<std::string>& pools,
                                       const ServiceOps& ops = {});

}  // namespace tavrune::setup
