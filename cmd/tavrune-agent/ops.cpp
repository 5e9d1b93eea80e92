/*
 * Builds the Operations table the command line dispatches to, binding each command to the agent,
 * the service host or a platform call. The timed commands, register_now and collect_now, run under
 * a context with the given timeout, and ScopedCancel releases it on every return. install-service
 * and uninstall-service first check that a service manager is available and otherwise fail with
 * kUnavailable before anything is written. run_service hands RunService the default dependencies
 * with RunAgent as the agent run.
 */
#include "agent/agent.h"
#include "appstate/service.h"
#include "cli.h"
#include "platform/env.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service_host.h"

namespace tavrune::agentcli {

namespace {

// install-service and uninstall-service act on the Windows service manager;
// elsewhere they fail before touching anything (no configuration written).
Error WindowsOnly(const std::string& command) {
  return Error::New(command +
                        " is a Windows service operation and is not available on this system; "
                        "run the agent with \"run\" (or \"service\") under the system's own "
                        "service manager",
                    ErrorKind::kUnavailable);
}

// Fits AgentRunFunc: once off and a zero duration keep the agent running until `ctx` ends;
// `console` is whatever the caller passes, false under the service host.
Error RunAgent(const Context& ctx, const std::string& config, bool console) {
  return agent::Run(ctx, config, /*once=*/false, std::chrono::nanoseconds(0), console);
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  // The plain run always writes to the console; once and duration come from the command line.
  ops.run = [](const std::string& config, bool once, std::chrono::nanoseconds duration) {
    return agent::Run(Context::Background(), config, once, duration, /*console=*/true);
  };
  ops.run_service = [](const std::string& config) {
    ServiceRunDeps deps = DefaultServiceRunDeps();
    // DefaultServiceRunDeps leaves `run` empty, so it must be set here before RunService can call
    // it, both under the manager and at a console.
    deps.run = RunAgent;
    return RunService(deps, config);
  };
  ops.install_service = [](const std::string& config, std::ostream& out) {
    if (!platform::ServiceManagerAvailable()) return WindowsOnly("install-service");
    // The running executable's own path becomes the service's binary path, so the installed
    // service runs this same program.
    Result<std::string> self = platform::SelfExecutablePath();
    if (!self.ok()) return self.error();
    return InstallService(DefaultServiceInstallDeps(), *self, config, out);
  };
  ops.uninstall_service = [](std::ostream& out) {
    if (!platform::ServiceManagerAvailable()) return WindowsOnly("uninstall-service");
    return UninstallService(DefaultServiceInstallDeps(), out);
  };
  ops.register_now = [](const std::string& config, std::chrono::nanoseconds timeout,
                        std::ostream& out) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    ScopedCancel release(cancel);
    enroll::Result result;
    std::string printed;
    // The printed text goes out only after registration succeeds; on an error nothing is written
    // to `out`.
    if (Error e = agent::RegisterNow(ctx, config, &result, &printed)) return e;
    out << printed;
    return Error();
  };
  ops.collect_now = [](const std::string& config, std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    ScopedCancel release(cancel);
    return agent::CollectNow(ctx, config);
  };
  ops.read_status = [](const std::string& config) { return agent::ReadStatus(config); };
  ops.print_config = [](const std::string& config, std::ostream& out) {
    return agent::PrintConfig(config, out);
  };
  // Needs no configuration path: the snapshot is read from the service manager, not from the
  // agent's files.
  ops.read_service_snapshot = [] { return appstate::ReadServiceSnapshot(); };
  ops.reset_enrollment = [](const std::string& config) { return agent::ResetEnrollment(config); };
  ops.program_data = [] { return platform::ProgramDataIfKnown(); };
  return ops;
}

}  // namespace tavrune::agentcli
