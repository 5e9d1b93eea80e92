/*
 * Stops the agent's Windows service around an install and later puts it back, driven by an
 * AgentServiceJournal. QuiesceAgentServiceForInstall records the service in the journal and stops
 * it. PutAgentServiceInPlace then either runs install-service, when there was no service, or
 * resumes the recorded service with its configuration rewritten for the new folder and sets
 * recovery actions again. RestoreAgentService undoes either path from the same journal. Every
 * manager connection, clock read and sleep goes through ServiceOps, so tests can substitute a fake
 * manager and a fake clock. Each step opens its own connection and service handle with the access
 * rights that step asks for.
 */
#include "setup/agent_service.h"

#include <string>

#include "base/strings.h"
#include "base/win_cmdline.h"
#include "platform/nativepath.h"
#include "setup/managed_apps.h"
#include "setup/relaunch.h"

namespace tavrune::setup {

namespace {

using namespace std::chrono_literals;

// This is the poll interval for WaitForServiceStopped only. StopOpenedService polls at
// kAgentStopPoll instead.
constexpr std::chrono::milliseconds kStoppedPoll{500};

}  // namespace

bool ServiceMissing(const Error& err) {
  if (err.ok()) return false;
  // The walk follows cause() until it reaches an ok error, so a 1060 anywhere in a wrapped chain
  // counts. Only kOs errors qualify: a child's exit code 1060 has a different kind and does not
  // match.
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.kind() == ErrorKind::kOs && e.code() == platform::kErrServiceDoesNotExist) return true;
  }
  // The text check lower-cases the message first, so "The specified Service Does Not Exist."
  // matches as well.
  return ToLowerAscii(err.message()).find("service does not exist") != std::string::npos;
}

Error StopOpenedService(platform::Service& service, std::chrono::milliseconds limit,
                        const ServiceOps& ops) {
  // The deadline is fixed before the first query. With a 45 s limit and 250 ms polls, a stop that
  // never finishes is queried 180 times, and the clock ends exactly at the deadline.
  const auto deadline = Now(ops) + limit;
  bool asked = false;
  while (Now(ops) < deadline) {
    Result<platform::ServiceStatus> status = service.QueryStatus();
    if (!status.ok()) return status.error();
    switch (status->current_state) {
      case platform::kServiceStopped:
        return Error();
      case platform::kServiceStopPending:
        // A stop already in progress counts as asked, so no second stop control is sent on top of
        // one that is already underway.
        asked = true;
        break;
      case platform::kServiceRunning:
      case platform::kServicePaused:
        if (!asked) {
          Result<platform::ServiceStatus> sent = service.Control(platform::kServiceControlStop);
          // Error 1062 means the service stopped between the query and the control. The next query
          // then sees it stopped and returns success.
          if (!sent.ok() && sent.error().code() != platform::kErrServiceNotActive) {
            return sent.error();
          }
          asked = true;
        }
        break;
      default:  // starting, continuing or pausing: waited out
        break;
    }
    // The sleep follows every query that did not see the service stopped, including the one right
    // after the stop control.
    SleepFor(ops, kAgentStopPoll);
  }
  return Error::New("timed out waiting for service to stop", ErrorKind::kTimeout);
}

Error QuiesceAgentService(AgentServiceState* recorded, const ServiceOps& ops,
                          const BeforeServiceStop& before_stop) {
  *recorded = AgentServiceState{};
  // The record was zeroed just above. Every failure up to the configuration read therefore leaves
  // the zero record, and a missing service returns success with it.
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) return Wrap("connect service manager", manager.error());
  auto service = (*manager)->Open(kAgentServiceName, platform::kServiceAccessQueryStatus |
                                                         platform::kServiceAccessQueryConfig |
                                                         platform::kServiceAccessStop);
  if (!service.ok()) {
    if (ServiceMissing(service.error())) return Error();
    return Wrap("open service", service.error());
  }
  Result<platform::ServiceStatus> status = (*service)->QueryStatus();
  if (!status.ok()) return Wrap("query service", status.error());
  Result<platform::ServiceConfig> config = (*service)->QueryConfig();
  if (!config.ok()) return Wrap("read service configuration", config.error());
  // The record is filled only after both reads succeed. From here on, a failure from before_stop
  // or from the stop leaves the filled record for the caller to roll back with.
  recorded->existed = true;
  recorded->state = status->current_state;
  recorded->config = *config;
  recorded->has_config = true;
  if (before_stop) {
    // before_stop sees the service still in its recorded state. Its error skips the stop
    // altogether.
    if (Error e = before_stop(*recorded)) return e;
  }
  if (Error e = StopOpenedService(**service, kAgentStopWait, ops)) {
    return Wrap("stop service safely", e);
  }
  return Error();
}

Error ResumeExistingAgentService(const AgentServiceState& recorded, const ServiceOps& ops) {
  // A record in a start, continue or pause pending state falls through and ends up running. Only a
  // stopped or stopping record returns here, before any connection is made.
  if (!recorded.existed || recorded.state == platform::kServiceStopped ||
      recorded.state == platform::kServiceStopPending) {
    return Error();
  }
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) return Wrap("connect service manager", manager.error());
  // The pause control below needs the pause/continue right; the stop right does not grant it.
  auto service = (*manager)->Open(kAgentServiceName, platform::kServiceAccessQueryStatus |
                                                         platform::kServiceAccessChangeConfig |
                                                         platform::kServiceAccessStart |
                                                         platform::kServiceAccessPauseContinue);
  if (!service.ok()) return Wrap("open preserved service", service.error());
  Result<platform::ServiceStatus> status = (*service)->QueryStatus();
  if (!status.ok()) return Wrap("query preserved service", status.error());
  // The configuration is applied before any start, so a service that gets started runs the
  // recorded binary path.
  if (recorded.has_config) {
    if (Error e = (*service)->ChangeConfig(recorded.config)) {
      return Wrap("restore preserved service configuration", e);
    }
  }
  // A service already running or paused is not started again. Start receives no arguments.
  if (status->current_state != platform::kServiceRunning &&
      status->current_state != platform::kServicePaused) {
    if (Error e = (*service)->Start({})) return Wrap("restart preserved service", e);
    if (Error e = WaitForInstallerServiceState(**service, platform::kServiceRunning,
                                               kAgentStateWait, ops)) {
      return Wrap("wait for preserved service", e);
    }
  }
  // A paused record is restored in two steps. The service is first brought to running above if
  // needed, then paused here, and the pause pending state is waited out for up to kAgentStateWait.
  if (recorded.state == platform::kServicePaused) {
    if (auto sent = (*service)->Control(platform::kServiceControlPause); !sent.ok()) {
      return Wrap("restore paused service state", sent.error());
    }
    if (Error e = WaitForInstallerServiceState(**service, platform::kServicePaused, kAgentStateWait,
                                               ops)) {
      return Wrap("wait for paused service state", e);
    }
  }
  return Error();
}

AgentServiceState ServiceStateForInstalledPayload(const AgentServiceState& recorded,
                                                  const InstallLayout& layout) {
  if (!recorded.existed || !recorded.has_config) return recorded;
  AgentServiceState out = recorded;
  // JoinCommandLine quotes only the elements that need it. C:\Tavrune\tavrune-agent.exe stays
  // bare, while C:\Program Files\Tavrune Agent\tavrune-agent.exe gets quotes.
  out.config.binary_path =
      wincmd::JoinCommandLine(nativepath::Join(layout.InstallDir, kAgentProgramName),
                              {"service", "--config", layout.ConfigPath});
  out.config.start_type = platform::kServiceAutoStart;
  out.config.display_name = std::string(kAgentServiceDisplayName);
  out.config.description = std::string(kAgentServiceDescription);
  return out;
}

Error InstallService(const InstallLayout& layout, const ServiceOps& ops) {
  const std::string program = nativepath::Join(layout.InstallDir, kAgentProgramName);
  const std::vector<std::string> args = {"install-service", "--config", layout.ConfigPath};
  // When ops.run_command is set it replaces the process launch entirely. Tests use this to stand
  // in for the service program.
  return ops.run_command ? ops.run_command(program, args) : RunCommand(program, args);
}

Error ConfigureInstalledServiceRecovery(const ServiceOps& ops) {
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) return Wrap("connect service manager to configure recovery", manager.error());
  // Restart actions need the start right beside the change-config right.
  auto service = (*manager)->Open(
      kAgentServiceName, platform::kServiceAccessChangeConfig | platform::kServiceAccessStart);
  if (!service.ok()) {
    return Wrap("open upgraded service to configure recovery", service.error());
  }
  if (Error e = (*service)->SetFailureActions(AgentServiceRecoveryActions())) {
    return Wrap("configure upgraded service recovery actions", e);
  }
  // This runs after the actions are set, so if it fails the actions are already in place while the
  // non-crash flag is left as it was.
  if (Error e = (*service)->SetFailureActionsOnNonCrash(true)) {
    return Wrap("configure upgraded service non-crash recovery", e);
  }
  return Error();
}

void WaitForServiceStopped(platform::Service& service, std::chrono::milliseconds limit,
                           const ServiceOps& ops) {
  const auto deadline = Now(ops) + limit;
  while (Now(ops) < deadline) {
    Result<platform::ServiceStatus> status = service.QueryStatus();
    // A failed query ends the wait silently, just like reaching stopped; the caller moves on
    // either way.
    if (!status.ok() || status->current_state == platform::kServiceStopped) return;
    SleepFor(ops, kStoppedPoll);
  }
}

Error UninstallService(const ServiceOps& ops) {
  auto manager = ConnectServices(ops, platform::kManagerConnect);
  if (!manager.ok()) return Wrap("connect service manager", manager.error());
  auto service = (*manager)->Open(kAgentServiceName, platform::kServiceAccessQueryStatus |
                                                         platform::kServiceAccessStop |
                                                         platform::kServiceAccessDelete);
  if (!service.ok()) {
    if (ServiceMissing(service.error())) return Error();
    return Wrap("open service", service.error());
  }
  Result<platform::ServiceStatus> status = (*service)->QueryStatus();
  // If the status query fails, the stop is skipped. The stop control's own result is ignored, so a
  // refused stop still leads to the deletion attempt.
  if (status.ok() && status->current_state != platform::kServiceStopped) {
    (void)(*service)->Control(platform::kServiceControlStop);
    // The wait lasts at most 20 s. A service still running after that is deleted anyway, which
    // leaves it marked for deletion until it stops.
    WaitForServiceStopped(**service, kUninstallStopWait, ops);
  }
  // A service that has vanished by deletion time counts as deleted and gives no error.
  if (Error e = (*service)->Delete(); e && !ServiceMissing(e)) return Wrap("delete service", e);
  return Error();
}

Error QuiesceAgentServiceForInstall(AgentServiceJournal* journal, const ServiceOps& ops,
                                    const BeforeServiceStop& before_stop) {
  Error err = QuiesceAgentService(&journal->prior, ops, before_stop);
  // restore is set from existed even when the stop failed, because the record is kept in that
  // case. With no service, nothing was touched and restore stays false.
  journal->restore = journal->prior.existed;
  return err;
}

Error PutAgentServiceInPlace(AgentServiceJournal* journal, const InstallLayout& layout,
                             const ServiceOps& ops) {
  // restore is set before anything changes. A failure part-way through, such as install-service
  // creating the service and then exiting nonzero, still leads RestoreAgentService to undo it.
  journal->restore = true;
  if (!journal->prior.existed) return InstallService(layout, ops);
  // A stopped record returns from the resume at once, so a stopped service keeps its old
  // configuration and binary path. Only running, paused or pending records get the rewrite.
  if (Error e = ResumeExistingAgentService(ServiceStateForInstalledPayload(journal->prior, layout),
                                           ops)) {
    return e;
  }
  // Reached for every prior service, stopped ones included, once the resume has succeeded.
  return ConfigureInstalledServiceRecovery(ops);
}

Error RestoreAgentService(const AgentServiceJournal& journal, const ServiceOps& ops) {
  if (!journal.restore) return Error();
  if (journal.prior.existed) {
    // The resume uses the original record, not the rewritten one, so the old binary path and state
    // come back. A stopped record needs no work.
    return Wrap("restore prior agent service state",
                ResumeExistingAgentService(journal.prior, ops));
  }
  // restore set without a prior service means this run created, or tried to create, the service. A
  // service that is already missing makes UninstallService succeed.
  return Wrap("remove service created by failed install", UninstallService(ops));
}

}  // namespace tavrune::setup
