// The manager's discovery report and the crash-loop guard it runs.
#include <chrono>
#include <mutex>
#include <utility>

#include "apm/crash_guard.h"
#include "apm/discovery.h"
#include "apm/manager.h"
#include "client/client.h"
#include "model/json_helpers.h"

namespace tavrune::apm {

namespace {

// Sends the host's runtime discovery to the controller at most once per kDiscoveryInterval and
// records the resulting counts in the manager's status. ReportDiscovery claims the time slot under
// mu_, then holds instrument_mu_ while it loads the instrumentation state, discovers processes and
// lets the crash-loop guard restore targets through the changer. If the guard acts, state and
// processes are read again so the report shows the rollback. The counters are replaced under mu_
// only after the POST succeeds.
constexpr std::chrono::seconds kDiscoveryInterval{60};
constexpr std::string_view kMsgDiscoveryFailedPrefix = "runtime discovery report failed: ";

// The controller's reply: how many processes it took; read, not used.
struct DiscoveryResponse {
  int64_t accepted = 0;
};

Error FromJson(const nlohmann::json& j, DiscoveryResponse* out) {
  model::ObjectReader r(j);
  r.Read("accepted", &out->accepted);
  return r.error();
}

}  // namespace

void Manager::ReportDiscovery(const Context& ctx, const client::Client& client) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = NowTime();
    // A clock set back does not hold discovery off until it catches up.
    if (last_discovery_ && now >= *last_discovery_ && now - *last_discovery_ < kDiscoveryInterval) {
      return;
    }
    // The slot is taken before the POST, so a failed report is not retried until the interval has
    // passed.
    last_discovery_ = now;
  }

  std::vector<DiscoveredProcess> processes;
  int64_t failed = 0;
  {
    std::lock_guard<std::mutex> changing(instrument_mu_);
    InstrumentationState state = LoadInstrumentationState(StatePath());
    processes = DiscoverProcessesWithState(ctx, *discovery_, state);
    CrashGuardOptions guard;
    guard.state_path = StatePath();
    guard.now = NowTime();
    guard.log = [this](std::string_view line) { Log(line); };
    guard.restore = [this](const Context& c, const InstrumentationRequest& req) -> Error {
      // Pool targets always use the IIS bundle, whatever runtime the request names; other targets
      // use the bundle of the request's runtime.
      const bool pool = req.target_kind == kTargetIISAppPool;
      const std::string bundle =
          InstrumentationBundlePath(install_dir_, pool ? kRuntimeIIS : req.runtime);
      Result<InstrumentationResult> r =
          pool ? changer_->ApplyIIS(c, StatePath(), bundle, req)
               : changer_->ApplyWindowsService(c, StatePath(), bundle, req);
      return r.ok() ? Error() : r.error();
    };
    // When the guard returns true, the state and the process list are read again, so the report
    // and the failure count below reflect its rollback.
    if (GuardInstrumentationCrashLoops(ctx, guard, processes)) {
      state = LoadInstrumentationState(StatePath());
      processes = DiscoverProcessesWithState(ctx, *discovery_, state);
    }
    failed = CountInstrumentationFailures(state);
  }

  DiscoveryResponse response;
  client::Reply reply =
      client.PostJSON(ctx, kDiscoveryPath, DiscoveryReportJson(processes), &response);
  if (!reply.ok()) {
    // The earlier counters stay as they were; only the failure message and state are recorded.
    SetFailure(kStateActive, std::string(kMsgDiscoveryFailedPrefix) + reply.err.message());
    return;
  }
  int64_t instrumented = 0;
  for (const DiscoveredProcess& p : processes) instrumented += p.otel_detected ? 1 : 0;
  std::lock_guard<std::mutex> lock(mu_);
  status_.discovered = static_cast<int64_t>(processes.size());
  status_.instrumented = instrumented;
  status_.failed = failed;
  status_.checked_at = NowTime();
}

}  // namespace tavrune::apm
