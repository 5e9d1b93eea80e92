#include "service_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "base/win_cmdline.h"
#include "config/config.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "platform/process.h"

namespace tavrune::agentcli {

using namespace std::chrono_literals;

platform::ServiceConfig AgentServiceConfig(const std::string& exe_path,
                                           const std::string& config_path) {
  platform::ServiceConfig c;
  c.display_name = std::string(kServiceDisplayName);
  c.description = std::string(kServiceDescription);
  c.binary_path = ServiceBinaryPath(exe_path, config_path);
  c.start_type = platform::kServiceAutoStart;
  c.delayed_auto_start = false;
  c.error_control = platform::kServiceErrorIgnore;
  c.account.clear();  // LocalSystem
  return c;
}

std::string ServiceBinaryPath(const std::string& exe_path, const std::string& config_path) {
  return wincmd::JoinCommandLine(exe_path, {"service", "--config", config_path});
}

platform::FailureActions AgentServiceRecovery() {
  return runtime::AgentServiceRecoveryActions();
}

std::string ResolveServiceConfigPath(const std::string& config_path, const std::string& exe_path) {
  const std::string& wanted = config_path.empty() ? std::string(config::kDefaultPath) : config_path;
  std::filesystem::path p = PathFromUtf8(wanted);
  if (p.is_absolute()) return wanted;
  std::filesystem::path dir = PathFromUtf8(exe_path).parent_path();
  std::filesystem::path joined = (dir / p).lexically_normal();
  joined.make_preferred();
  return PathToUtf8(joined);
}

Error EnsureInstallConfig(const std::string& config_path,
                          const std::optional<std::string>& program_data) {
  Result<platform::FileInfo> info = platform::StatNoFollow(config_path);
  if (!info.ok()) return info.error();
  if (info->exists) return Error();
  config::Config cfg = config::Default();
  if (program_data && !program_data->empty()) {
    cfg.data_dir = nativepath::Join(*program_data, "Tavrune", "Agent");
  }
  return config::Save(config_path, cfg);
}

Error ConfigureServiceRecovery(platform::Service& service) {
  if (Error e = service.SetFailureActions(AgentServiceRecovery())) {
    return Wrap("configure service recovery actions", e);
  }
  if (Error e = service.SetFailureActionsOnNonCrash(true)) {
    return Wrap("configure service non-crash recovery", e);
  }
  return Error();
}

ServiceInstallDeps DefaultServiceInstallDeps() {
  ServiceInstallDeps deps;
  deps.connect = [](uint32_t access) { return platform::ConnectServiceManager(access); };
  deps.program_data = [] { return platform::ProgramDataIfKnown(); };
  deps.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return deps;
}

Error InstallService(const ServiceInstallDeps& deps, const std::string& exe_path,
                     const std::string& config_path, std::ostream& out) {
  const std::string config = ResolveServiceConfigPath(config_path, exe_path);
  if (Error e = EnsureInstallConfig(config, deps.program_data())) return e;
  // A service that would stop at once on its configuration is not created:
  // the configuration must load and validate as the agent will load it.
  if (Result<config::Config> loaded = config::Load(config); !loaded.ok()) {
    return Wrap("load configuration " + Quote(config), loaded.error());
  }

  auto manager = deps.connect(platform::kManagerConnect | platform::kManagerCreateService);
  if (!manager.ok()) return Wrap("connect service manager", manager.error());

  // Any failure to open counts as not installed.
  if (auto existing = (*manager)->Open(kServiceName, platform::kServiceAccessQueryStatus);
      existing.ok()) {
    return Error::New(std::string(kServiceDisplayName) + " is already installed");
  }

  // Restart actions need the start right beside the change-config right.
  auto service =
      (*manager)->Create(kServiceName, AgentServiceConfig(exe_path, config),
                         platform::kServiceAccessChangeConfig | platform::kServiceAccessStart |
                             platform::kServiceAccessQueryStatus);
  if (!service.ok()) return Wrap("create service", service.error());

  // The source may exist already or be out of reach; the service works without it.
  (void)(*manager)->AddEventSource(
      kServiceName, kEventMessageFile,
      platform::kEventTypeError | platform::kEventTypeWarning | platform::kEventTypeInformation);

  if (Error e = ConfigureServiceRecovery(**service)) return e;
  if (Error e = (*service)->Start({})) return Wrap("service installed but failed to start", e);
  out << kServiceDisplayName << " installed and started\n";
  return Error();
}

Error UninstallService(const ServiceInstallDeps& deps, std::ostream& out) {
  auto manager = deps.connect(platform::kManagerConnect);
  if (!manager.ok()) return Wrap("connect service manager", manager.error());
  auto service = (*manager)->Open(kServiceName, platform::kServiceAccessStop |
                                                    platform::kServiceAccessQueryStatus |
                                                    platform::kServiceAccessDelete);
  if (!service.ok()) return Wrap("open service", service.error());
  // A refused stop (not running, for example) goes straight on.
  if ((*service)->Control(platform::kServiceControlStop).ok()) deps.sleep(kUninstallStopPause);
  if (Error e = (*service)->Delete()) return Wrap("delete service", e);
  (void)(*manager)->RemoveEventSource(kServiceName);
  out << kServiceDisplayName << " removed\n";
  return Error();
}

// ---- Hosting ----

ServiceHost::ServiceHost(std::string config_path, AgentRunFunc run,
                         std::chrono::nanoseconds stop_wait,
                         std::chrono::nanoseconds stop_report_interval)
    : config_path_(std::move(config_path)),
      run_(std::move(run)),
      stop_wait_(stop_wait),
      stop_report_interval_(stop_report_interval) {}

uint32_t ServiceHost::OnRequest(const platform::ServiceChangeRequest& request) {
  switch (request.control) {
    case platform::kServiceControlInterrogate:
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      break;
    default:  // pause, continue, parameter and other notifications
      return static_cast<uint32_t>(platform::kErrCallNotImplemented);
  }
  {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->requests.push_back(request);
  }
  mailbox_->cv.notify_all();
  return 0;
}

platform::ServiceExitCode ServiceHost::Execute(const std::vector<std::string>& /*args*/,
                                               platform::ServiceStatusSink& status) {
  platform::ServiceStatus report;
  report.current_state = platform::kServiceStartPending;
  status.Report(report);

  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);  // cancelled on every way out

  // The worker owns what it uses: it may outlive Execute when the agent does
  // not finish within the stop wait.
  {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->started = true;
  }
  Error started = StartDetachedThread(
      "agent", [mailbox = mailbox_, run = run_, ctx = ctx, config = config_path_] {
        Error result = run(ctx, config, /*console=*/false);
        {
          std::lock_guard<std::mutex> lock(mailbox->mu);
          mailbox->agent_result = std::move(result);
        }
        mailbox->cv.notify_all();
      });
  if (started) {
    // As an agent that fails its start: said in the data folder's log, and
    // stopped as failed, so that the manager's recovery starts it again.
    agent::LogStartFailure(config_path_, started, /*console=*/false);
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->agent_result = started;
    return {true, 1};
  }

  report.current_state = platform::kServiceRunning;
  report.controls_accepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  status.Report(report);

  std::unique_lock<std::mutex> lock(mailbox_->mu);
  for (;;) {
    mailbox_->cv.wait(
        lock, [&] { return !mailbox_->requests.empty() || mailbox_->agent_result.has_value(); });
    if (mailbox_->requests.empty()) break;  // the agent ended by itself
    platform::ServiceChangeRequest request = mailbox_->requests.front();
    mailbox_->requests.pop_front();
    switch (request.control) {
      case platform::kServiceControlInterrogate:
        lock.unlock();
        status.Report(request.current_status);
        lock.lock();
        break;
      case platform::kServiceControlStop:
      case platform::kServiceControlShutdown: {
        lock.unlock();
        // The manager (and whoever asked for the stop) sees the stop
        // progress: the next checkpoint comes well within the wait hint.
        platform::ServiceStatus stopping;
        stopping.current_state = platform::kServiceStopPending;
        stopping.checkpoint = 1;
        stopping.wait_hint_ms = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(3 * stop_report_interval_)
                .count());
        status.Report(stopping);
        cancel();
        lock.lock();
        // Bounded: the service stops whatever the agent does; its own error
        // (if any) is not reported.
        const auto deadline = std::chrono::steady_clock::now() + stop_wait_;
        auto agent_done = [&] { return mailbox_->agent_result.has_value(); };
        for (;;) {
          const auto next =
              std::min(deadline, std::chrono::steady_clock::now() + stop_report_interval_);
          if (mailbox_->cv.wait_until(lock, next, agent_done)) break;
          if (std::chrono::steady_clock::now() >= deadline) break;
          ++stopping.checkpoint;
          lock.unlock();
          status.Report(stopping);
          lock.lock();
        }
        return {};
      }
      default:
        break;
    }
  }
  // A failure is reported as a service-specific code 1, which the manager
  // counts as a failure and answers with the recovery actions.
  if (*mailbox_->agent_result) return {true, 1};
  return {};
}

bool ServiceHost::AgentStillRunning() const {
  std::lock_guard<std::mutex> lock(mailbox_->mu);
  return mailbox_->started && !mailbox_->agent_result.has_value();
}

ServiceRunDeps DefaultServiceRunDeps() {
  ServiceRunDeps deps;
  deps.is_service = [] { return platform::IsStartedAsService(); };
  deps.dispatch = [](std::string_view name, platform::ServiceHandler& handler) {
    return platform::RunServiceDispatcher(name, handler);
  };
  deps.self_path = [] { return platform::SelfExecutablePath(); };
  deps.quick_exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return deps;
}

Error RunService(const ServiceRunDeps& deps, const std::string& config_path) {
  Result<bool> is_service = deps.is_service();
  if (!is_service.ok()) return is_service.error();
  if (!*is_service) return deps.run(Context::Background(), config_path, /*console=*/true);

  // The manager starts the service in the system folder: a relative path
  // means the executable's folder, as install-service wrote it.
  std::string config = config_path;
  Result<std::string> self = deps.self_path();
  if (!self.ok()) return self.error();
  config = ResolveServiceConfigPath(config_path, *self);
  // The service runs: a setup run's record of the state it had stopped the
  // service in no longer holds. Left in place (no right to remove it), a
  // later setup still refuses it once the computer has started again.
  (void)runtime::ForgetSetupServiceRecord(nativepath::Dir(*self), deps.setup_lock);
  ServiceHost host(config, deps.run, deps.stop_wait);
  Error e = deps.dispatch(kServiceName, host);
  if (!e && host.AgentStillRunning() && deps.quick_exit) deps.quick_exit(0);
  return e;
}

}  // namespace tavrune::agentcli
