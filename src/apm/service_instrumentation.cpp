/*
 * Applies or removes OpenTelemetry instrumentation on one Windows service. It validates the
 * trimmed name, reads the service's registry `Environment` list, merges in the managed variables,
 * writes the list back, records the change in the state file and can restart the service. The
 * steps run in a fixed order: registry, then state, then restart. When a later step of an enabling
 * change fails, the earlier registry write is put back. Waits for a service state poll QueryStatus
 * through `deps.now` and `deps.sleep`, so a fake clock can drive them.
 */
#include "apm/service_instrumentation.h"

#include <algorithm>
#include <array>
#include <utility>

#include "apm/instrumentation_env.h"
#include "base/strings.h"

namespace tavrune::apm {

namespace {

constexpr size_t kMaxServiceNameBytes = 255;

// Entries are lower case because IsProtectedService lower-cases the name before the lookup.
constexpr std::array<std::string_view, 21> kProtectedServices = {
    "cryptsvc",
    "dcomlaunch",
    "dhcp",
    "dnscache",
    "eventlog",
    "lanmanserver",
    "lanmanworkstation",
    "lsm",
    "mpssvc",
    "netlogon",
    "plugplay",
    "power",
    "rpcss",
    "samss",
    "schedule",
    "securityhealthservice",
    "sens",
    "systemeventsbroker",
    "trustedinstaller",
    "winmgmt",
    "wuauserv",
};

std::string ServiceKeyPath(std::string_view service) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(service);
}

Error SleepOnContext(const Context& ctx, std::chrono::milliseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

// States appear in messages as their number, e.g. "(7)" for the paused service in the tests.
std::string StateText(uint32_t state) {
  return std::to_string(state);
}

}  // namespace

WindowsServiceDeps WithDefaults(WindowsServiceDeps deps) {
  // Only empty functions are filled; `log` may stay empty, and `state_wait` and `poll` keep their
  // member values.
  if (!deps.connect) deps.connect = platform::ConnectServiceManager;
  if (!deps.open_key) deps.open_key = platform::OpenMachineRegistryKey;
  if (!deps.now) deps.now = [] { return Now(); };
  if (!deps.sleep) deps.sleep = SleepOnContext;
  return deps;
}

bool IsProtectedService(std::string_view name) {
  const std::string lower = ToLowerAscii(TrimSpace(name));
  return std::find(kProtectedServices.begin(), kProtectedServices.end(), lower) !=
         kProtectedServices.end();
}

Error ValidateManagedWindowsService(std::string_view name) {
  // The explicit length 5 puts the NUL byte in the set; a plain literal would end before it.
  if (name.empty() || name.size() > kMaxServiceNameBytes ||
      name.find_first_of(std::string_view("\\/\r\n\0", 5)) != std::string_view::npos) {
    return Error::New("invalid Windows service name");
  }
  // Any name starting with "tavrune" in any letter case is refused too, e.g. "TavruneAgent" and
  // "tavrune-gateway".
  if (IsProtectedService(name) || ToLowerAscii(name).starts_with("tavrune")) {
    return Error::New("Windows service " + Quote(name) +
                      " is protected from managed instrumentation");
  }
  return {};
}

Result<std::vector<std::string>> ReadWindowsServiceEnvironment(const WindowsServiceDeps& deps,
                                                               std::string_view service) {
  auto key = deps.open_key(ServiceKeyPath(service), /*write=*/false);
  if (!key.ok()) return Wrap("open Windows service registry key " + Quote(service), key.error());
  auto value = (*key)->ReadMultiString("Environment");
  if (!value.ok())
    return Wrap("read Windows service " + Quote(service) + " environment", value.error());
  if (!value->has_value()) return std::vector<std::string>{};
  return std::move(**value);
}

Error WriteWindowsServiceEnvironment(const WindowsServiceDeps& deps, std::string_view service,
                                     const std::vector<std::string>& list) {
  auto key = deps.open_key(ServiceKeyPath(service), /*write=*/true);
  if (!key.ok()) {
    return Wrap("open Windows service registry key " + Quote(service) + " for update", key.error());
  }
  if (!list.empty()) {
    return Wrap("write Windows service " + Quote(service) + " environment",
                (*key)->WriteMultiString("Environment", list));
  }
  Error err = (*key)->DeleteValue("Environment");
  // Deleting a value that is already absent counts as success, so writing an empty list twice is
  // harmless.
  if (IsKind(err, ErrorKind::kNotExist)) return {};
  return Wrap("remove empty Windows service " + Quote(service) + " environment", err);
}

Error WaitForServiceState(const Context& ctx, const WindowsServiceDeps& deps,
                          platform::Service& service, uint32_t state) {
  // With a zero or negative limit the loop never runs, and the wait fails at once without a query.
  // A sleep error, such as an ended context, returns right away. With 45 s and 500 ms polls, a
  // hung state costs 90 sleeps.
  const Time deadline = deps.now() + deps.state_wait;
  while (deps.now() < deadline) {
    Result<platform::ServiceStatus> status = service.QueryStatus();
    if (!status.ok()) return status.error();
    if (status->current_state == state) return {};
    if (Error err = deps.sleep(ctx, deps.poll)) return err;
  }
  return Error::New("timed out waiting for service state " + StateText(state), ErrorKind::kTimeout);
}

Result<bool> RestartWindowsService(const Context& ctx, const WindowsServiceDeps& deps,
                                   platform::Service& service) {
  Result<platform::ServiceStatus> status = service.QueryStatus();
  if (!status.ok()) return status.error();
  // Only a running service is restarted. The stop request's returned status is used only for its
  // success, and the state is then polled.
  switch (status->current_state) {
    case platform::kServiceStopped:
      return false;
    case platform::kServiceRunning: {
      Result<platform::ServiceStatus> stopped = service.Control(platform::kServiceControlStop);
      if (!stopped.ok()) return Wrap("request service stop", stopped.error());
      if (Error err = WaitForServiceState(ctx, deps, service, platform::kServiceStopped))
        return err;
      if (Error err = service.Start({})) return Wrap("start service", err);
      if (Error err = WaitForServiceState(ctx, deps, service, platform::kServiceRunning))
        return err;
      return true;
    }
    default:
      return Error::New("service is not in a restartable state (" +
                        StateText(status->current_state) + ")");
  }
}

Error RecoverWindowsServiceAfterRollback(const Context& ctx, const WindowsServiceDeps& deps,
                                         platform::Service& service) {
  Result<platform::ServiceStatus> status = service.QueryStatus();
  if (!status.ok()) return status.error();
  uint32_t state = status->current_state;
  if (state == platform::kServiceRunning) return {};
  // A pending stop is waited out and then treated as stopped; a paused or other state is reported,
  // not forced.
  if (state == platform::kServiceStopPending) {
    if (Error err = WaitForServiceState(ctx, deps, service, platform::kServiceStopped)) return err;
    state = platform::kServiceStopped;
  }
  if (state == platform::kServiceStopped) {
    if (Error err = service.Start({})) return Wrap("restart service after rollback", err);
    return WaitForServiceState(ctx, deps, service, platform::kServiceRunning);
  }
  return Error::New("service is in state " + StateText(state) + " after rollback");
}

Result<InstrumentationResult> ApplyWindowsServiceInstrumentation(
    const Context& ctx, const WindowsServiceDeps& deps, const std::string& state_path,
    const std::string& bundle_path, const InstrumentationRequest& req) {
  // The trimmed name is used for validation, the state key, the registry path and the result.
  const std::string name(TrimSpace(req.target_name));
  if (Error err = ValidateManagedWindowsService(name)) return err;

  auto scm = deps.connect(platform::kManagerConnect);
  if (!scm.ok()) return Wrap("connect to Windows Service Control Manager", scm.error());
  auto svc =
      (*scm)->Open(name, platform::kServiceAccessQueryConfig | platform::kServiceAccessQueryStatus |
                             platform::kServiceAccessStart | platform::kServiceAccessStop);
  if (!svc.ok()) return Wrap("open Windows service " + Quote(name), svc.error());
  platform::Service& service = **svc;
  if (auto cfg = service.QueryConfig(); !cfg.ok()) {
    return Wrap("read Windows service " + Quote(name) + " configuration", cfg.error());
  }
  auto start_status = service.QueryStatus();
  if (!start_status.ok()) {
    return Wrap("read Windows service " + Quote(name) + " status", start_status.error());
  }
  // The state before any change decides below whether a removal needs a restart.
  const uint32_t start_state = start_status->current_state;

  InstrumentationState state = LoadInstrumentationStateForChange(state_path, deps.log, deps.now());
  // Records of other targets in the loaded state are kept, and the file version becomes at least
  // 2.
  state.version = std::max<int64_t>(state.version, 2);
  const std::string key = InstrumentationTargetKey(req.target_kind, name);
  InstrumentationTarget existing;
  if (auto it = state.targets.find(key); it != state.targets.end()) existing = it->second;

  auto current = ReadWindowsServiceEnvironment(deps, name);
  // The read comes before the unmanaged check, so a registry read failure is an error even for a
  // removal that would do nothing.
  if (!current.ok()) return current.error();

  // A removal of a target with no managed record and no saved values returns "none" without
  // writing the registry or the state.
  if (!req.enabled && !existing.Managed() && existing.previous.empty()) {
    InstrumentationResult r;
    r.state = "none";
    r.target_kind = req.target_kind;
    r.target_name = name;
    r.service_name = req.service_name;
    r.message = "Windows service is not managed by Tavrune";
    return r;
  }

  std::vector<std::string> base = *current;
  // When re-enabling, the values saved last time are restored first, so the managed values already
  // written are not captured as originals. A second Java enable keeps "-Xmx1g" as the saved
  // JAVA_TOOL_OPTIONS, not the value with the agent already appended.
  if (req.enabled && existing.enabled) base = RestoreEnvironmentValues(*current, existing.previous);
  const EnvironmentSet managed =
      RuntimeServiceEnvironment(req.runtime, bundle_path, req.service_name, req.environment, base);
  PreviousValues previous = existing.previous;
  // A removal restores the originals saved in the existing record.
  if (req.enabled) previous = CaptureEnvironmentValues(base, managed);

  const std::vector<std::string> next = req.enabled ? SetEnvironmentValues(base, managed)
                                                    : RestoreEnvironmentValues(*current, previous);
  if (Error err = WriteWindowsServiceEnvironment(deps, name, next)) return err;

  const Time now = deps.now();
  InstrumentationTarget rec;
  rec.target_kind = req.target_kind;
  rec.target_name = name;
  rec.runtime = req.runtime;
  rec.process_key = req.process_key;
  rec.service_name = req.service_name;
  rec.environment = req.environment;
  rec.enabled = req.enabled;
  rec.applied_at = now;
  rec.managed = managed;
  // Removing from a stopped service forgets the managed list at once. Removing from a service in
  // any other state marks a pending restart and keeps the previously managed list until a restart
  // clears it.
  if (req.enabled) {
    rec.previous = previous;
  } else if (start_state == platform::kServiceStopped) {
    rec.managed.clear();
  } else {
    rec.pending_restart = true;
    rec.managed = existing.managed;
  }

  state.targets[key] = rec;
  // A failed state write leaves a removal's restored registry as it is. An enabling change has its
  // registry write reversed by restoring the saved values into `next`.
  if (Error err = WriteInstrumentationState(state_path, state)) {
    Error persist = Wrap("persist Windows-service instrumentation state", err);
    if (!req.enabled) return persist;
    return Join(
        {persist, WrapRollbackError("restore service environment after state-write failure",
                                    WriteWindowsServiceEnvironment(
                                        deps, name, RestoreEnvironmentValues(next, previous)))});
  }

  bool restarted = false;
  if (req.restart) {
    Result<bool> rs = RestartWindowsService(ctx, deps, service);
    if (rs.ok()) {
      // A successful restart clears the pending flag and, for a removal, the managed list; this
      // includes the stopped case, which starts nothing. restarted_at is set only when the service
      // really was restarted.
      restarted = *rs;
      rec.pending_restart = false;
      if (!req.enabled) rec.managed.clear();
      if (restarted) rec.restarted_at = now;
    }
    // The record is saved before the outcome is checked; a failed enable overwrites it below.
    state.targets[key] = rec;
    (void)WriteInstrumentationState(state_path, state);  // the change itself is done
    if (!rs.ok()) {
      const Error& restart_err = rs.error();
      if (req.enabled) {
        // An enabling change that failed to restart is undone: the registry is put back, the
        // record is disabled with last_error, the state is saved and the service is brought back
        // up. Each step's error is joined into the result.
        Error env_err =
            WriteWindowsServiceEnvironment(deps, name, RestoreEnvironmentValues(next, previous));
        rec.enabled = false;
        rec.previous.clear();
        rec.managed.clear();
        rec.last_error =
            "instrumentation activation failed and was rolled back: " + restart_err.message();
        state.targets[key] = rec;
        Error write_err = WriteInstrumentationState(state_path, state);
        Error recover_err = RecoverWindowsServiceAfterRollback(ctx, deps, service);
        return Join({Wrap("Windows-service instrumentation restart failed and changes were "
                          "rolled back",
                          restart_err),
                     WrapRollbackError("restore service environment", env_err),
                     WrapRollbackError("persist rolled-back instrumentation state", write_err),
                     WrapRollbackError("restore service operation", recover_err)});
      }
      // For a removal the registry already holds the originals, so only the service is brought
      // back up.
      Error recover_err = RecoverWindowsServiceAfterRollback(ctx, deps, service);
      return Join(
          {Wrap("service environment was restored, but the service restart failed", restart_err),
           WrapRollbackError("restore service operation", recover_err)});
    }
  }

  InstrumentationResult r;
  r.target_kind = req.target_kind;
  r.target_name = name;
  r.service_name = req.service_name;
  r.restarted = restarted;
  // rollback tells whether this enable saved originals that a later removal can restore.
  r.rollback = req.enabled && !previous.empty();
  if (req.enabled) {
    // A stopped service is not restarted, so even with `restart` set it reports "pending".
    r.state = restarted ? "active" : "pending";
    r.message = restarted
                    ? "OpenTelemetry settings applied and the Windows service restarted"
                    : "OpenTelemetry settings applied; restart the Windows service to activate "
                      "tracing";
  } else if (rec.pending_restart) {
    r.state = "pending";
    r.message =
        "OpenTelemetry settings removed; restart the Windows service to unload the managed "
        "runtime";
  } else {
    r.state = "none";
    r.message = "OpenTelemetry settings removed and the original service environment restored";
  }
  return r;
}

}  // namespace tavrune::apm
