// The agent's Windows service as an all-users install or removal handles it:
// never running while its files change, and afterwards back in the state the
// administrator left it in. A service that was running or paused gets its
// configuration rewritten for the new install folder and returns to that
// state; a stopped (or disabled) one keeps its configuration and stays
// stopped; either way its recovery actions are set again. A missing service
// is created through the service program's own "install-service" command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"
#include "runtime/agent_service.h"
#include "setup/layout.h"
#include "setup/service_ops.h"

namespace tavrune::setup {

using runtime::kAgentServiceDescription;
using runtime::kAgentServiceDisplayName;
using runtime::kAgentServiceName;
inline constexpr std::string_view kAgentProgramName = "tavrune-agent.exe";

// The stop before an upgrade or a removal (status read every 250 ms), the
// waits for running or paused afterwards, and the stop before deletion.
inline constexpr std::chrono::milliseconds kAgentStopWait{std::chrono::seconds(45)};
inline constexpr std::chrono::milliseconds kAgentStopPoll{250};
inline constexpr std::chrono::milliseconds kAgentStateWait{std::chrono::seconds(45)};
inline constexpr std::chrono::milliseconds kUninstallStopWait{std::chrono::seconds(20)};

// The service as it was before an upgrade or a removal. The zero record
// means there was no service.
struct AgentServiceState {
  bool existed = false;  // the service existed and could be read
  uint32_t state = 0;    // its state then (platform::kService*)
  platform::ServiceConfig config;
  bool has_config = false;  // `config` was read

  bool operator==(const AgentServiceState&) const = default;
};

// Called with the record of an existing service before it is stopped; its
// error is returned unchanged and the service is left as it is.
using BeforeServiceStop = std::function<Error(const AgentServiceState& found)>;

// Records the service and stops it within 45 seconds. No service: the zero
// record and no error. When only the stop (or `before_stop`) fails,
// *recorded holds the record beside "stop service safely: ...", so that the
// caller can bring the service back; on other failures it is the zero
// record.
Error QuiesceAgentService(AgentServiceState* recorded, const ServiceOps& ops = {},
                          const BeforeServiceStop& before_stop = {});

// Polls every 250 ms until the service is stopped, sending the stop control
// once when it is running or paused (a service that has stopped meanwhile,
// error 1062, is no failure); "timed out waiting for service to stop" after
// `limit`. A failed query or control is returned unchanged.
Error StopOpenedService(platform::Service& service, std::chrono::milliseconds limit,
                        const ServiceOps& ops = {});

// Returns the service to a recorded state: nothing for the zero record or a
// stopped or stopping one; otherwise the recorded configuration is applied,
// the service started unless it runs or is paused (and waited for up to 45
// seconds), and paused again when it was paused.
Error ResumeExistingAgentService(const AgentServiceState& recorded, const ServiceOps& ops = {});

// The record with its configuration rewritten for the layout's install
// folder: the service program there with `service --config <ConfigPath>`
// (each quoted by the Windows command-line rules), automatic start, the
// display name and the description; every other field as recorded. A record
// without a service or without a configuration is returned unchanged.
AgentServiceState ServiceStateForInstalledPayload(const AgentServiceState& recorded,
                                                  const InstallLayout& layout);

// Runs "<InstallDir>\tavrune-agent.exe install-service --config <ConfigPath>"
// hidden and waits. A failure names the program, its arguments and output,
// and keeps the child's exit code reachable (ExitCodeFor).
Error InstallService(const InstallLayout& layout, const ServiceOps& ops = {});

// Sets the recovery actions (restart after 60, 60 and 300 seconds, count
// reset after a day, also for non-crash failures) on the existing service.
Error ConfigureInstalledServiceRecovery(const ServiceOps& ops = {});

// The recovery actions the agent's service carries.
using runtime::AgentServiceRecoveryActions;

// Stops the service (waiting at most 20 seconds) and deletes it; a missing
// service counts as deleted. The event-log source stays.
Error UninstallService(const ServiceOps& ops = {});

// Polls every 500 ms until the service is stopped, a query fails or `limit`
// has passed; reports nothing.
void WaitForServiceStopped(platform::Service& service, std::chrono::milliseconds limit,
                           const ServiceOps& ops = {});

// Whether the error means that the service does not exist (Windows error
// 1060 in its chain, or "service does not exist" in its text).
bool ServiceMissing(const Error& err);

// What an install run did to the agent service, for its rollback.
struct AgentServiceJournal {
  // The service as it was before the run (zero: none, or not read).
  AgentServiceState prior;
  // The run stopped the service, or is about to change or create it.
  bool restore = false;
};

// Records and stops the service (QuiesceAgentService); `restore` takes the
// record's `existed`, also when the stop failed. The error is returned
// unchanged.
Error QuiesceAgentServiceForInstall(AgentServiceJournal* journal, const ServiceOps& ops = {},
                                    const BeforeServiceStop& before_stop = {});

// After the new install folder is in place: a prior service gets its
// configuration rewritten (running or paused ones), its state back and its
// recovery actions; without one the service is created by install-service.
// Sets `restore` first. Errors are returned unchanged.
Error PutAgentServiceInPlace(AgentServiceJournal* journal, const InstallLayout& layout,
                             const ServiceOps& ops = {});

// The rollback, when `restore` is set: a prior service gets its recorded
// configuration and state back ("restore prior agent service state: ..."),
// a service the run created is removed ("remove service created by failed
// install: ..."). Nothing when `restore` is not set.
Error RestoreAgentService(const AgentServiceJournal& journal, const ServiceOps& ops = {});

}  // namespace tavrune::setup
