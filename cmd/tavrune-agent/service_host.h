// The agent as the Windows service TavruneAgent: hosting it under the
// service control manager, and installing and removing the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/service.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/service_manager.h"
#include "runtime/agent_service.h"

namespace tavrune::agentcli {

inline constexpr std::string_view kServiceName = appstate::kAgentServiceName;
inline constexpr std::string_view kServiceDisplayName = runtime::kAgentServiceDisplayName;
inline constexpr std::string_view kServiceDescription = runtime::kAgentServiceDescription;
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

// How long a Stop or Shutdown waits for the agent before the service stops.
inline constexpr std::chrono::seconds kServiceStopWait{20};
// While it waits, "stop pending" is reported again this often with the next
// checkpoint, each report promising the next within three intervals.
inline constexpr std::chrono::seconds kStopPendingReportInterval{1};
// The pause after an accepted Stop in uninstall-service.
inline constexpr std::chrono::seconds kUninstallStopPause{2};

// Runs the agent until `ctx` ends or the agent fails (`agent::Run` with once
// off, no duration, console output as given).
using AgentRunFunc =
    std::function<Error(const Context& ctx, const std::string& config_path, bool console)>;

// The service's settings as created: LocalSystem, automatic start, error
// control "ignore", its names, and the binary path below.
platform::ServiceConfig AgentServiceConfig(const std::string& exe_path,
                                           const std::string& config_path);

// The binary path: the executable, `service`, `--config` and the
// configuration path, each quoted by the Windows command-line rules.
std::string ServiceBinaryPath(const std::string& exe_path, const std::string& config_path);

// The recovery actions: restart after 60, 60 and 300 seconds, failure count
// reset after a day.
platform::FailureActions AgentServiceRecovery();

// A relative configuration path taken against the executable's folder, so
// that the service (whose working folder is the system folder) and the
// installer mean the same file; an absolute one unchanged.
std::string ResolveServiceConfigPath(const std::string& config_path, const std::string& exe_path);

// Writes the default configuration at `config_path` when nothing is there
// (data_dir under ProgramData\Tavrune\Agent when `program_data` is set and
// not empty); leaves an existing entry alone.
Error EnsureInstallConfig(const std::string& config_path,
                          const std::optional<std::string>& program_data);

// Sets the recovery actions and their non-crash flag on an open service.
Error ConfigureServiceRecovery(platform::Service& service);

struct ServiceInstallDeps {
  std::function<Result<std::unique_ptr<platform::ServiceManager>>(uint32_t access)> connect;
  std::function<std::optional<std::string>()> program_data;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The real service manager, environment and clock.
ServiceInstallDeps DefaultServiceInstallDeps();

// install-service: the configuration (a relative path taken against the
// executable's folder; written when missing, then loaded and validated as
// the agent loads it, so that nothing is created for a configuration the
// service would stop on), then create, event-log source, recovery, start;
// prints "Tavrune Agent installed and started".
Error InstallService(const ServiceInstallDeps& deps, const std::string& exe_path,
                     const std::string& config_path, std::ostream& out);

// uninstall-service: stop (a 2-second pause when the stop was accepted),
// delete, remove the event-log source; prints "Tavrune Agent removed".
Error UninstallService(const ServiceInstallDeps& deps, std::ostream& out);

// The service's handler: runs the agent on a worker thread and answers the
// manager's requests.
class ServiceHost final : public platform::ServiceHandler {
 public:
  ServiceHost(std::string config_path, AgentRunFunc run,
              std::chrono::nanoseconds stop_wait = kServiceStopWait,
              std::chrono::nanoseconds stop_report_interval = kStopPendingReportInterval);

  // Takes Stop, Shutdown and Interrogate; answers every other request with
  // kErrCallNotImplemented.
  uint32_t OnRequest(const platform::ServiceChangeRequest& request) override;
  platform::ServiceExitCode Execute(const std::vector<std::string>& args,
                                    platform::ServiceStatusSink& status) override;

  // Whether the agent's worker has been started and has not finished (after
  // a stop whose wait ran out).
  bool AgentStillRunning() const;

 private:
  // What Execute waits for: the manager's requests and the agent's result
  // (a queue of capacity 1, so the worker never blocks when it finishes).
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<platform::ServiceChangeRequest> requests;
    std::optional<Error> agent_result;
    bool started = false;
  };

  std::string config_path_;
  AgentRunFunc run_;
  std::chrono::nanoseconds stop_wait_;
  std::chrono::nanoseconds stop_report_interval_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
};

struct ServiceRunDeps {
  std::function<Result<bool>()> is_service;
  std::function<Error(std::string_view name, platform::ServiceHandler& handler)> dispatch;
  std::function<Result<std::string>()> self_path;
  AgentRunFunc run;
  std::chrono::nanoseconds stop_wait = kServiceStopWait;
  // Ends the process at once, without static destructors (std::_Exit):
  // used when the service has stopped but the agent's worker still runs, so
  // that nothing is torn down under it.
  std::function<void(int code)> quick_exit;
  // The lock a setup run holds while its record of the service's state
  // beside the install folder must stay (runtime::ForgetSetupServiceRecord).
  std::string setup_lock = std::string(runtime::kMachineSetupLockName);
};

ServiceRunDeps DefaultServiceRunDeps();

// The command `service`: under the service control manager the dispatcher
// with a ServiceHost (a relative configuration path taken against the
// executable's folder); typed at a console, the agent in the foreground with
// console output until it is interrupted. The service first removes what an
// interrupted setup run recorded of its state beside the executable's folder
// (runtime::ForgetSetupServiceRecord). A service whose agent did not
// finish within the stop wait ends the process through `quick_exit`.
Error RunService(const ServiceRunDeps& deps, const std::string& config_path);

}  // namespace tavrune::agentcli
