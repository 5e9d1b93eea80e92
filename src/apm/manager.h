// The APM manager: the agent's single owner of application performance
// monitoring. The agent creates one at start-up, reconciles it every few
// seconds from its APM worker, copies its status into heartbeats and the
// status file, hands it instrumentation commands and closes it at shutdown.
//
// Lock order: reconcile, then instrumentation, then status; never the other
// way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apm/bundle.h"
#include "apm/credential.h"
#include "apm/discovery.h"
#include "apm/instrumentation.h"
#include "apm/probes.h"
#include "backoff/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "model/control.h"
#include "runtime/paths.h"

namespace tavrune::client {
class Client;
}  // namespace tavrune::client

namespace tavrune::apm {

// The trace exporter's counters at the last scrape since the gateway start.
struct GatewayMetricTotals {
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t dropped = 0;
  bool sent_known = false;
  bool failed_known = false;
  bool dropped_known = false;
};

// The increases seen by one scrape; kept for a minute.
struct GatewayMetricSample {
  Time at{};
  int64_t sent = 0;
  int64_t failed = 0;
};

// Receives one agent log line (without a trailing newline).
using LogFunc = std::function<void(std::string_view)>;

// State words of the APM status.
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateNotInstalled = "not_installed";
inline constexpr std::string_view kStateWaitingAuthorization = "waiting_authorization";
inline constexpr std::string_view kStateCredentialError = "credential_error";
inline constexpr std::string_view kStateConfigurationError = "configuration_error";
inline constexpr std::string_view kStateCredentialRefresh = "credential_refresh";
inline constexpr std::string_view kStateRestarting = "restarting";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateCredentialRejected = "credential_rejected";
inline constexpr std::string_view kStateStopped = "stopped";

inline constexpr std::string_view kMsgNotInstalled =
    "APM is enabled for this server, but its APM components are not installed. Install the "
    "Tavrune Agent package with APM to use it.";
inline constexpr std::string_view kMsgWaitingAuthorization =
    "Waiting for appliance authorization before starting APM";
inline constexpr std::string_view kMsgCredentialRejected =
    "The appliance rejected the APM ingest credential";
inline constexpr std::string_view kMsgCredentialReplaced =
    "The appliance rejected the APM ingest credential; Tavrune will obtain a replacement";
inline constexpr std::string_view kMsgStaleCredentialPrefix =
    "The appliance rejected APM telemetry and the stale credential could not be cleared: ";
inline constexpr std::string_view kMsgDegraded =
    "The local APM gateway is running, but recent telemetry export attempts failed";
inline constexpr std::string_view kMsgStopTimeout =
    "timed out waiting for the managed telemetry gateway to stop";

inline constexpr int64_t kGatewayGRPCPort = 4317;
inline constexpr int64_t kGatewayHTTPPort = 4318;
// The gateway build of the bundle; reported, not read from the executable.
inline constexpr std::string_view kGatewayVersion = "0.158.0-tv2";
// Where the controller issues ingest credentials.
inline constexpr std::string_view kEnrollPath = "/api/v1/agents/apm/enroll";

// The loopback ports the probes talk to (tests move them).
struct GatewayPorts {
  int health = 13133;
  int grpc = 4317;
  int http = 4318;
  int metrics = 18888;
};

struct ManagerOptions {
  // Root of the APM bundle; empty: the running executable's folder.
  std::string install_dir;
  // The instrumentation changes; none: DefaultInstrumentationChanger().
  std::shared_ptr<InstrumentationChanger> changer;
  // The check that an enabling change's bundle is protected from users;
  // none: CheckBundleProtected.
  std::function<Error(const std::string& install_dir, const std::string& bundle_path)> bundle_check;
  // The probes' ports.
  GatewayPorts ports;
  // The wall clock; none: Now().
  std::function<Time()> clock;
  // What runtime discovery reads; none: the host.
  std::shared_ptr<DiscoveryHost> discovery;
};

// The component versions of the bundle under `install_dir`: always the
// gateway ("collector"), then each instrumentation whose assets exist.
std::map<std::string, std::string> DetectBundles(std::string_view install_dir);

class Manager;

namespace internal {
// Closed once when a gateway process has ended; waits can be bounded.
class DoneSignal {
 public:
  void Close();
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};
struct GatewayRun;  // one started gateway process (gateway.cpp)
// Ends a started gateway at once; ending one that has ended is no error.
void KillGateway(GatewayRun& run);
// Lets waiter threads reach the manager only while it exists.
struct ManagerLink {
  std::mutex mu;
  Manager* manager = nullptr;
};
}  // namespace internal

class Manager {
 public:
  Manager(LogFunc logf, runtime::Paths paths, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // One pass that brings the machine to what the configuration asks for.
  // Serialised with other passes and with Close; every outcome lands in the
  // status (see Snapshot). `client` is the authorised controller client, or
  // none while the agent is not enrolled. A gateway started in the pass
  // lives at most as long as `ctx`.
  void Reconcile(const Context& ctx, const config::Config& cfg, std::string_view agent_id,
                 std::string_view server_id, const std::shared_ptr<client::Client>& client);

  // An independent copy of the current status; never waits for a pass.
  model::AgentAPMHeartbeat Snapshot() const;

  // Waits for a running pass, then stops the gateway with the state
  // "stopped" (waiting at most 5 seconds).
  void Close();

  // Validates and carries out one instrumentation change. Every failure
  // returns the error alone.
  Result<InstrumentationResult> Instrument(const Context& ctx, InstrumentationRequest req);

  // RollbackAll over this manager's state file and bundle, under the
  // instrumentation lock so that no other change of this process runs beside it.
  Error RollbackAllInstrumentation(const Context& ctx, bool restart);

  const std::string& install_dir() const { return install_dir_; }
  const runtime::Paths& paths() const { return paths_; }

 private:
  friend class ManagerTestPeer;

  struct CredentialOutcome {
    BoundCredential credential;
    bool obtained = false;
  };
  struct ConfigOutcome {
    std::string fingerprint;
    bool rewritten = false;
  };

  // Stops the gateway: the state word is set, the process killed and its job
  // closed, then its end awaited for at most `limit`.
  Error StopAndWait(std::string_view state, std::chrono::milliseconds limit);
  // StopAndWait for 5 seconds; an error is only logged.
  void Stop(std::string_view state);
  // Records a failure; logs it once per (state, message) in a row.
  void SetFailure(std::string_view state, std::string_view message);
  void Log(std::string_view line) const;
  Time NowTime() const;

  Result<CredentialOutcome> EnsureCredential(const Context& ctx, const client::Client* client,
                                             const CredentialBinding& binding);
  Result<BoundCredential> RequestCredential(const Context& ctx, const client::Client& client,
                                            const CredentialBinding& binding);
  Result<ConfigOutcome> EnsureConfig(std::string_view agent_id, std::string_view server_id,
                                     const config::Config& cfg);
  Error EnsureStarted(const Context& ctx, const BoundCredential& credential,
                      const ConfigOutcome& config, bool credential_obtained);
  std::string GatewayExecutable() const;
  // The waiter's record of a gateway's end, when `run` is still the current
  // gateway.
  void OnGatewayExit(const internal::GatewayRun* run, bool context_ended,
                     const std::string& exit_text);
  // Probes the gateway; true when its log shows a rejected credential.
  bool RefreshHealth(std::string_view host);
  std::string ReadGatewayLogDelta();
  void RefreshGatewayMetrics();
  void ApplyGatewayMetrics(const GatewayMetrics& m, Time now, int64_t storage_bytes);

  const std::string& StatePath() const;
  // Reports the discovered processes at most once a minute and runs the
  // crash-loop guard under instrument_mu_ (discovery_report.cpp).
  void ReportDiscovery(const Context& ctx, const client::Client& client);
  void RecordInstrumentationFailure(const Error& err, const InstrumentationRequest& req);
  Error ClearInactiveInstrumentationFailure(const InstrumentationRequest& req);

  std::mutex reconcile_mu_;   // held for a whole pass and by Close
  std::mutex instrument_mu_;  // guards the state file and changes to targets
  mutable std::mutex mu_;     // guards the fields marked below

  // Credential retry state; used only under reconcile_mu_.
  OptionalTime credential_retry_at_;
  backoff::Backoff credential_backoff_;
  std::string credential_binding_key_;
  Error credential_err_;

  const runtime::Paths paths_;
  const std::string install_dir_;
  const LogFunc logf_;
  const std::shared_ptr<InstrumentationChanger> changer_;
  const std::function<Error(const std::string&, const std::string&)> bundle_check_;
  const GatewayPorts ports_;
  const std::function<Time()> clock_;
  const std::shared_ptr<internal::ManagerLink> link_;
  const std::shared_ptr<DiscoveryHost> discovery_;

  // Guarded by mu_.
  std::string logged_failure_state_;
  std::shared_ptr<internal::GatewayRun> cmd_;
  std::shared_ptr<internal::DoneSignal> cmd_done_;
  std::function<void()> close_job_;
  std::string active_credential_fingerprint_;
  std::string active_config_fingerprint_;
  int64_t gateway_log_offset_ = 0;
  OptionalTime last_export_failure_;
  OptionalTime last_export_success_;
  GatewayMetricTotals gateway_metric_totals_;
  std::vector<GatewayMetricSample> gateway_metric_samples_;
  model::AgentAPMHeartbeat status_;
  OptionalTime last_discovery_;
};

// A new manager for the agent's log function and data paths; never fails.
// Nothing starts before the first Reconcile.
std::unique_ptr<Manager> New(LogFunc logf, runtime::Paths paths);

}  // namespace tavrune::apm
