#include "agent/agent.h"
#include "appstate/service.h"
#include "cli.h"
#include "platform/env.h"

namespace tavrune::agentcli {

namespace {

Error NotAvailable(const std::string& what) {
  return Error::New(what + " is not available in this build", ErrorKind::kUnavailable);
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.run = [](const std::string& config, bool once, std::chrono::nanoseconds duration) {
    return agent::Run(Context::Background(), config, once, duration, /*console=*/true);
  };
  ops.run_service = [](const std::string&) {
    return NotAvailable("the Windows service host (service)");
  };
  ops.install_service = [](const std::string&) {
    return NotAvailable("service installation (install-service)");
  };
  ops.uninstall_service = [] { return NotAvailable("service removal (uninstall-service)"); };
  ops.register_now = [](const std::string& config, std::chrono::nanoseconds timeout,
                        std::ostream& out) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    ScopedCancel release(cancel);
    enroll::Result result;
    if (Error e = agent::RegisterNow(ctx, config, &result)) return e;
    out << "registration_state=" << result.authorization_state
        << " agent_id=" << result.identity.agent_id << " server_id=" << result.identity.server_id
        << "\n";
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
  ops.read_service_snapshot = [] { return appstate::ReadServiceSnapshot(); };
  ops.reset_enrollment = [](const std::string& config) { return agent::ResetEnrollment(config); };
  ops.program_data = [] { return platform::GetEnv("ProgramData"); };
  return ops;
}

}  // namespace tavrune::agentcli
