/*
 * Stops the Windows services and IIS application pools that the APM instrumentation state marks as
 * managed, around a profiler upgrade, and starts them again. ManagedTargets reads the state and
 * yields sorted names per kind. Each Stop function returns only what it actually stopped and, when
 * a later step fails, tries to restart those before returning the error. Services go through the
 * Service Control Manager with a polling wait; pools go through appcmd.exe, with their state read
 * before each stop. ServiceOps is passed down the calls so the manager, clock, sleep, tool path
 * and child runner can be replaced.
 */
#include "setup/managed_apps.h"

#include <algorithm>
#include <memory>

#include "apm/instrumentation_state.h"
#include "base/context.h"
#include "base/strings.h"
#include "platform/nativepath.h"
#include "platform/system_programs.h"

namespace tavrune::setup {

namespace {

// Byte limit for captured appcmd output.
constexpr size_t kMaxToolOutput = 1 << 20;

Result<std::vector<std::string>> ManagedTargets(const std::string& state_path,
                                                std::string_view kind) {
  Result<apm::InstrumentationState> state = apm::ReadInstrumentationState(state_path);
  if (!state.ok()) return state.error();
  std::vector<std::string> names;
  for (const auto& [key, target] : state->targets) {
    // A target counts if it is enabled or still pending a restart; another kind or a blank name is
    // skipped.
    if (!target.enabled && !target.pending_restart) continue;
    if (target.target_kind != kind) continue;
    if (TrimSpace(target.target_name).empty()) continue;
    // The name is kept as stored; only the blank check trims.
    names.push_back(target.target_name);
  }
  // Sorting fixes the stop order regardless of the state's iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// Stops one opened, running service and waits for it to be stopped; true when
// it was running (and is stopped now), false when it was stopped already.
Result<bool> StopOne(platform::Service& service, const ServiceOps& ops) {
  Result<platform::ServiceStatus> status = service.QueryStatus();
  if (!status.ok()) return status.error();
  switch (status->current_state) {
    case platform::kServiceStopped:
      return false;
    case platform::kServiceRunning: {
      // Only running services get a stop request; success then means reaching the stopped state
      // within kManagedServiceWait.
      Result<platform::ServiceStatus> sent = service.Control(platform::kServiceControlStop);
      if (!sent.ok()) return sent.error();
      if (Error e = WaitForInstallerServiceState(service, platform::kServiceStopped,
                                                 kManagedServiceWait, ops)) {
        return e;
      }
      return true;
    }
    // Any other state is an error, not a wait.
    default:
      return Error::New("service is in state " + std::to_string(status->current_state));
  }
}

// The refusal of the agent's own services.
bool ProtectedAgentService(std::string_view name) {
  // Trims and lower-cases before the prefix test, so a padded or upper-case spelling still
  // matches.
  return StartsWith(ToLowerAscii(TrimSpace(name)), "tavrune");
}

}  // namespace

Result<std::vector<std::string>> ManagedIISTargets(const std::string& state_path) {
  return ManagedTargets(state_path, apm::kTargetIISAppPool);
}

Result<std::vector<std::string>> ManagedWindowsServiceTargets(const std::string& state_path) {
  return ManagedTargets(state_path, apm::kTargetWindowsService);
}

Result<std::vector<std::string>> StopManagedWindowsServices(const std::vector<std::string>& names,
                                                            const ServiceOps& ops) {
  std::vector<std::string> stopped;
  // No names means no connection to the manager.
  if (names.empty()) return stopped;
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) {
    return Wrap("connect to Windows Service Control Manager for application upgrade",
                manager.error());
  }
  // The compensating start's own outcome is not reported.
  auto fail = [&](Error err) -> Result<std::vector<std::string>> {
    (void)StartManagedWindowsServices(stopped, ops);
    return err;
  };
  for (const std::string& name : names) {
    // A protected name is refused when it is reached, possibly after earlier names were stopped;
    // fail then restarts those, since it reads `stopped` by reference.
    if (ProtectedAgentService(name)) {
      return fail(Error::New("refusing to stop protected service " + Quote(name) +
                             " from instrumentation state"));
    }
    Result<bool> was_running = [&]() -> Result<bool> {
      // Opened with only query and stop rights; open and stop errors carry the service name.
      auto service = (*manager)->Open(
          name, platform::kServiceAccessQueryStatus | platform::kServiceAccessStop);
      if (!service.ok()) {
        return Wrap("open managed application service " + Quote(name), service.error());
      }
      Result<bool> r = StopOne(**service, ops);
      if (!r.ok()) {
        return Wrap("stop managed application service " + Quote(name) + " for profiler upgrade",
                    r.error());
      }
      return r;
    }();  // the service handle is closed here, before the next name
    if (!was_running.ok()) return fail(was_running.error());
    // Services found stopped are not recorded, so a compensating start leaves them stopped.
    if (*was_running) stopped.push_back(name);
  }
  return stopped;
}

Error StartManagedWindowsServices(const std::vector<std::string>& names, const ServiceOps& ops) {
  if (names.empty()) return Error();
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) {
    return Wrap("connect to Windows Service Control Manager to restore applications",
                manager.error());
  }
  // Unlike the stop, every name is attempted and the failures are joined into one error.
  std::vector<Error> failures;
  for (const std::string& name : names) {
    Error err = [&]() -> Error {
      auto service = (*manager)->Open(
          name, platform::kServiceAccessQueryStatus | platform::kServiceAccessStart);
      if (!service.ok()) return service.error();
      Result<platform::ServiceStatus> status = (*service)->QueryStatus();
      if (!status.ok()) return status.error();
      // A running service is left alone, so a repeated restore does not fail on it.
      if (status->current_state == platform::kServiceRunning) return Error();
      if (Error e = (*service)->Start({})) return e;
      return WaitForInstallerServiceState(**service, platform::kServiceRunning, kManagedServiceWait,
                                          ops);
    }();
    if (err) failures.push_back(Wrap("start managed application service " + Quote(name), err));
  }
  return Join(failures);
}

Error WaitForInstallerServiceState(platform::Service& service, uint32_t state,
                                   std::chrono::milliseconds limit, const ServiceOps& ops) {
  // The ops clock drives the deadline, and status is checked before each sleep, so a service
  // already in the state returns at once; a zero limit never queries and times out.
  const auto deadline = Now(ops) + limit;
  while (Now(ops) < deadline) {
    Result<platform::ServiceStatus> status = service.QueryStatus();
    if (!status.ok()) return status.error();
    if (status->current_state == state) return Error();
    SleepFor(ops, kServiceStatePoll);
  }
  return Error::New("timed out waiting for service state " + std::to_string(state),
                    ErrorKind::kTimeout);
}

Result<std::string> IISToolPath(const ServiceOps& ops) {
  // A configured tool path wins over appcmd.exe in the system's inetsrv folder.
  if (!ops.iis_tool.empty()) return ops.iis_tool;
  Result<std::string> inetsrv = platform::SystemProgramPath("inetsrv");
  if (!inetsrv.ok()) return inetsrv.error();
  return nativepath::Join(*inetsrv, "appcmd.exe");
}

IISToolRun RunIISAppCmdOutput(const std::vector<std::string>& args, const ServiceOps& ops) {
  Result<std::string> tool = IISToolPath(ops);
  if (!tool.ok()) return {std::string(), tool.error()};
  platform::ChildOptions options;
  options.program = *tool;
  options.args = args;
  options.hidden = true;
  Result<platform::CaptureResult> run =
      ops.run ? ops.run(std::move(options))
              : platform::RunAndCapture(Context::Background(), std::move(options), kMaxToolOutput);
  // A failed run keeps its error with no output, a non-zero exit keeps the exit error and the
  // output, and exit 0 returns the untrimmed output with no error.
  Error failure;
  std::string output;
  if (!run.ok()) {
    failure = run.error();
  } else if (run->exit_code != 0) {
    failure = platform::ChildExitError(static_cast<uint32_t>(run->exit_code));
    output = run->output;
  } else {
    return {run->output, Error()};
  }
  std::string trimmed(TrimSpace(output));
  // Non-empty trimmed output joins the message after the failure's text, with the failure kept as
  // the cause.
  if (trimmed.empty()) return {std::string(), failure};
  return {trimmed, Error::WithCause(failure.message() + ": " + trimmed, failure)};
}

Result<std::string> ManagedIISPoolState(const std::string& name, const ServiceOps& ops) {
  // /text:state asks appcmd for only the state field, which is read back trimmed.
  IISToolRun run = RunIISAppCmdOutput({"list", "apppool", name, "/text:state"}, ops);
  if (run.error) return Wrap("read IIS application pool " + Quote(name) + " state", run.error);
  std::string state(TrimSpace(run.output));
  if (state.empty()) {
    return Error::New("IIS application pool " + Quote(name) + " returned an empty state");
  }
  return state;
}

Result<std::vector<std::string>> StopManagedIISPools(const std::vector<std::string>& names,
                                                     const ServiceOps& ops) {
  std::vector<std::string> stopped;
  // The compensating start's own outcome is not reported.
  auto fail = [&](Error err) -> Result<std::vector<std::string>> {
    (void)StartManagedIISPools(stopped, ops);
    return err;
  };
  for (const std::string& name : names) {
    Result<std::string> state = ManagedIISPoolState(name, ops);
    if (!state.ok()) return fail(state.error());
    // Compared without regard to case: stopped pools are skipped and not recorded, and any state
    // but Started aborts and restarts the pools stopped so far.
    if (EqualFoldAscii(*state, "Stopped")) continue;
    if (!EqualFoldAscii(*state, "Started")) {
      return fail(Error::New("IIS application pool " + Quote(name) + " is in state " +
                             Quote(*state) + "; retry after it reaches Started or Stopped"));
    }
    IISToolRun run = RunIISAppCmdOutput({"stop", "apppool", name}, ops);
    if (run.error) {
      return fail(Wrap("stop managed IIS application pool " + Quote(name) + " for profiler upgrade",
                       run.error));
    }
    // Recorded only once appcmd's stop has succeeded.
    stopped.push_back(name);
  }
  return stopped;
}

Error StartManagedIISPools(const std::vector<std::string>& names, const ServiceOps& ops) {
  // Every pool is tried, and the failures are joined.
  std::vector<Error> failures;
  for (const std::string& name : names) {
    IISToolRun run = RunIISAppCmdOutput({"start", "apppool", name}, ops);
    if (run.error) failures.push_back(Wrap("start IIS application pool " + Quote(name), run.error));
  }
  return Join(failures);
}

Error StopManagedApplications(const std::vector<std::string>& services,
                              const std::vector<std::string>& pools, StoppedApplications* stopped,
                              const ServiceOps& ops) {
  // Services go first and are appended to *stopped before the pools run, so a pool failure returns
  // with those services still stopped and listed for the caller.
  Result<std::vector<std::string>> s = StopManagedWindowsServices(services, ops);
  if (!s.ok()) return s.error();
  stopped->services.insert(stopped->services.end(), s->begin(), s->end());
  Result<std::vector<std::string>> p = StopManagedIISPools(pools, ops);
  if (!p.ok()) return p.error();
  stopped->pools.insert(stopped->pools.end(), p->begin(), p->end());
  return Error();
}

Error QuiesceManagedTargetsForRollback(const std::vector<std::string>& services,
                                       const std::vector<std::string>& pools,
                                       const ServiceOps& ops) {
  std::vector<Error> failures;
  // One name per call: a failure stops nothing else and, having stopped nothing, restarts nothing;
  // every failure is joined.
  for (const std::string& name : services) {
    if (auto r = StopManagedWindowsServices({name}, ops); !r.ok()) failures.push_back(r.error());
  }
  for (const std::string& name : pools) {
    if (auto r = StopManagedIISPools({name}, ops); !r.ok()) failures.push_back(r.error());
  }
  return Join(failures);
}

}  // namespace tavrune::setup
