// The Windows service control manager: connecting to it, creating, opening,
// configuring, starting, controlling and deleting services, the recovery
// (failure) actions, event-log sources, and hosting this process's own
// service under the dispatcher.
//
// Numbers (states, start types, access rights, controls, error numbers) are
// the ones Windows uses. Every error returned here has kind kOs, the Windows
// error number as its code and the system's reason alone as its text, so
// callers add their own prefix. Linux has no service control manager: there
// connecting and dispatching fail with kind kUnavailable, and the process is
// never started as a service. Tests use the fake in tests/support.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/service_query.h"

namespace tavrune::platform {

// Access to the manager itself.
inline constexpr uint32_t kManagerConnect = 0x0001;
inline constexpr uint32_t kManagerCreateService = 0x0002;

// Access to one service.
inline constexpr uint32_t kServiceAccessQueryConfig = 0x0001;
inline constexpr uint32_t kServiceAccessChangeConfig = 0x0002;
inline constexpr uint32_t kServiceAccessQueryStatus = 0x0004;
inline constexpr uint32_t kServiceAccessStart = 0x0010;
inline constexpr uint32_t kServiceAccessStop = 0x0020;
inline constexpr uint32_t kServiceAccessPauseContinue = 0x0040;
inline constexpr uint32_t kServiceAccessInterrogate = 0x0080;
inline constexpr uint32_t kServiceAccessDelete = 0x10000;

// Change requests (controls) sent to a service.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlParamChange = 6;

// Controls a running service accepts (bits of ServiceStatus::controls_accepted).
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

// Error control: what a failure to start at boot does.
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kServiceErrorNormal = 1;

// Windows error numbers that callers of this interface look for.
inline constexpr int64_t kErrAccessDenied = 5;
inline constexpr int64_t kErrCallNotImplemented = 120;
inline constexpr int64_t kErrInvalidServiceControl = 1052;
inline constexpr int64_t kErrServiceRequestTimeout = 1053;
inline constexpr int64_t kErrServiceAlreadyRunning = 1056;
inline constexpr int64_t kErrServiceDisabled = 1058;
inline constexpr int64_t kErrServiceDoesNotExist = 1060;
inline constexpr int64_t kErrServiceCannotAcceptControl = 1061;
inline constexpr int64_t kErrServiceNotActive = 1062;
inline constexpr int64_t kErrFailedServiceControllerConnect = 1063;
inline constexpr int64_t kErrServiceSpecificError = 1066;
inline constexpr int64_t kErrServiceMarkedForDelete = 1072;
inline constexpr int64_t kErrServiceExists = 1073;

// Event types an event-log source supports (bits).
inline constexpr uint32_t kEventTypeError = 0x1;
inline constexpr uint32_t kEventTypeWarning = 0x2;
inline constexpr uint32_t kEventTypeInformation = 0x4;

// The service's own security identifier (SID type).
inline constexpr uint32_t kServiceSidTypeNone = 0;
inline constexpr uint32_t kServiceSidTypeUnrestricted = 1;
inline constexpr uint32_t kServiceSidTypeRestricted = 3;

// The settings of a service in a process of its own.
struct ServiceConfig {
  std::string display_name;
  std::string description;
  // The whole command line the manager starts: the executable and its
  // arguments, each quoted by the Windows command-line rules.
  std::string binary_path;
  uint32_t start_type = kServiceAutoStart;
  bool delayed_auto_start = false;
  uint32_t error_control = kServiceErrorNormal;
  // Empty: LocalSystem (Create), or unchanged (ChangeConfig).
  std::string account;
  // The load-order group; empty: none.
  std::string load_order_group;
  // The services (and groups, prefixed with "+") that must run first.
  std::vector<std::string> dependencies;
  // kServiceSidType*.
  uint32_t sid_type = kServiceSidTypeNone;

  bool operator==(const ServiceConfig&) const = default;
};

// A service's status as the manager keeps it.
struct ServiceStatus {
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t process_id = 0;  // 0 when not running (and in reports by the service itself)

  bool operator==(const ServiceStatus&) const = default;
};

enum class FailureActionType : uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };

struct FailureAction {
  FailureActionType type = FailureActionType::kNone;
  std::chrono::milliseconds delay{};

  bool operator==(const FailureAction&) const = default;
};

// What the manager does when the service fails: the n-th failure takes the
// n-th action, the last action repeats for later failures, and the count
// starts again after `reset_period` without a failure. No reboot message and
// no command are set (any earlier ones are cleared).
struct FailureActions {
  std::chrono::seconds reset_period{};
  std::vector<FailureAction> actions;

  bool operator==(const FailureActions&) const = default;
};

// An open service. Each operation needs the access named beside it; the
// handle closes when the object is destroyed.
class Service {
 public:
  virtual ~Service() = default;

  // kServiceAccessQueryStatus.
  virtual Result<ServiceStatus> QueryStatus() = 0;
  // kServiceAccessQueryConfig. Fills every field of ServiceConfig.
  virtual Result<ServiceConfig> QueryConfig() = 0;
  // kServiceAccessChangeConfig. Applies every field (an empty account keeps
  // the current one; an empty group or dependency list clears it).
  virtual Error ChangeConfig(const ServiceConfig& config) = 0;
  // kServiceAccessStart. Returns once the manager has started the process,
  // without waiting for the service to report running.
  virtual Error Start(const std::vector<std::string>& args) = 0;
  // The access the control needs (kServiceAccessStop for Stop,
  // kServiceAccessPauseContinue for Pause and Continue). Returns the
  // status the service reported last; a control the service does not accept
  // now fails (kErrServiceNotActive, kErrServiceCannotAcceptControl,
  // kErrInvalidServiceControl).
  virtual Result<ServiceStatus> Control(uint32_t control) = 0;
  // kServiceAccessDelete. A running service is marked for deletion and goes
  // when it has stopped and every handle to it is closed.
  virtual Error Delete() = 0;
  // kServiceAccessChangeConfig, and kServiceAccessStart when an action
  // restarts the service.
  virtual Error SetFailureActions(const FailureActions& actions) = 0;
  // kServiceAccessChangeConfig. With `on`, the failure actions also apply
  // when the service stops by itself with a non-zero exit code.
  virtual Error SetFailureActionsOnNonCrash(bool on) = 0;
};

// A connection to the local service control manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Opens the service `name` with `access`; kErrServiceDoesNotExist when it
  // is not there.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name, uint32_t access) = 0;
  // Creates the service `name` (own process) and returns it opened with
  // `access`; kErrServiceExists when it is there already. Needs
  // kManagerCreateService.
  virtual Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                  const ServiceConfig& config, uint32_t access) = 0;
  // Registers `name` as an event-log source of the Application log with this
  // message file (an expandable string) and supported event types. A source
  // that exists already is left as it is and reported as an error.
  virtual Error AddEventSource(std::string_view name, std::string_view message_file,
                               uint32_t event_types) = 0;
  // Removes the event-log source `name` of the Application log.
  virtual Error RemoveEventSource(std::string_view name) = 0;
};

// Connects to the local service control manager with `access`.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(uint32_t access);

// Whether this platform has a service control manager at all.
bool ServiceManagerAvailable();

// Polls the service's status (every `poll`) until it reaches `state` or
// `timeout` has passed; returns the last status read. A failed query is
// returned as it is; the time-out gives kind kTimeout.
Result<ServiceStatus> WaitForServiceState(Service& service, uint32_t state,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds poll);

// ---- This process as a service ----

// One change request from the manager to the running service.
struct ServiceChangeRequest {
  uint32_t control = 0;
  uint32_t event_type = 0;
  // The status the service reported last (what Interrogate reports back).
  ServiceStatus current_status;
};

// The code reported with "stopped". A service-specific code is reported as
// the Win32 code kErrServiceSpecificError beside it; any non-zero Win32 code
// counts as a failure for the recovery actions (with the non-crash flag).
struct ServiceExitCode {
  bool service_specific = false;
  uint32_t code = 0;
};

// Where the service reports its states. Reports go to the manager in order.
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// What the dispatcher calls.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Called on the manager's control thread for every request, from before
  // Execute starts until the service has stopped; must return at once. The
  // answer to the manager: 0 for a request the service takes,
  // kErrCallNotImplemented for one it does not handle.
  virtual uint32_t OnRequest(const ServiceChangeRequest& request) = 0;
  // Runs the service on the service's own thread, reporting its states
  // through `status`; the dispatcher reports "stopped" with the returned
  // code when it returns.
  virtual ServiceExitCode Execute(const std::vector<std::string>& args,
                                  ServiceStatusSink& status) = 0;
};

// Whether the service control manager started this process (its parent is
// the manager's own process). An error when that cannot be told.
Result<bool> IsStartedAsService();

// Connects this process to the manager as the service `name` and runs
// `handler` until the service has stopped. One service per process.
Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler);

}  // namespace tavrune::platform
