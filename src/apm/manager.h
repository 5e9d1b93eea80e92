// The APM manager: the agent's single owner of application performance
// monitoring. The agent creates one at start-up, reconciles it every few
// seconds from its APM worker, copies its status into heartbeats and the
// status file, hands it instrumentation commands and closes it at shutdown.
//
// Lock order: reconcile, then instrumentation, then status; never the other
// way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apm/bundle.h"
#include "apm/instrumentation.h"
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

// Receives one agent log line (without a trailing newline).
using LogFunc = std::function<void(std::string_view)>;

// State words of the APM status.
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateNotInstalled = "not_installed";
inline constexpr std::string_view kStateWaitingAuthorization = "waiting_authorization";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateStopped = "stopped";

inline constexpr std::string_view kMsgNotInstalled =
    "APM is enabled for this server, but its APM components are not installed. Install the "
    "Tavrune Agent package with APM to use it.";
inline constexpr std::string_view kMsgWaitingAuthorization =
    "Waiting for appliance authorization before starting APM";
inline constexpr std::string_view kMsgGatewayUnavailable =
    "The managed telemetry gateway cannot be started: ingest credential, gateway configuration "
    "and gateway supervision are not available in this build";

inline constexpr int64_t kGatewayGRPCPort = 4317;
inline constexpr int64_t kGatewayHTTPPort = 4318;

struct ManagerOptions {
  // Root of the APM bundle; empty: the running executable's folder.
  std::string install_dir;
  // The instrumentation changes; none: DefaultInstrumentationChanger().
  std::shared_ptr<InstrumentationChanger> changer;
};

class Manager {
 public:
  Manager(LogFunc logf, runtime::Paths paths, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One pass that brings the machine to what the configuration asks for.
  // Serialised with other passes and with Close; every outcome lands in the
  // status (see Snapshot). `client` is the authorised controller client, or
  // none while the agent is not enrolled.
  void Reconcile(const Context& ctx, const config::Config& cfg, std::string_view agent_id,
                 std::string_view server_id, const std::shared_ptr<client::Client>& client);

  // An independent copy of the current status; never waits for a pass.
  model::AgentAPMHeartbeat Snapshot() const;

  // Waits for a running pass, then stops everything with the state "stopped".
  void Close();

  // Validates and carries out one instrumentation change. Every failure
  // returns the error alone.
  Result<InstrumentationResult> Instrument(const Context& ctx, InstrumentationRequest req);

  const std::string& install_dir() const { return install_dir_; }
  const runtime::Paths& paths() const { return paths_; }

 private:
  friend class ManagerTestPeer;

  // Marks the gateway stopped with `state`.
  void Stop(std::string_view state);
  // Records a failure; logs it once per (state, message) in a row.
  void SetFailure(std::string_view state, std::string_view message);
  void Log(std::string_view line) const;
  const std::string& StatePath() const;
  void RecordInstrumentationFailure(const Error& err, const InstrumentationRequest& req);
  Error ClearInactiveInstrumentationFailure(const InstrumentationRequest& req);

  std::mutex reconcile_mu_;   // held for a whole pass and by Close
  std::mutex instrument_mu_;  // guards the state file and changes to targets
  mutable std::mutex mu_;     // guards the fields marked below

  // Retry delays of credential requests; used only under reconcile_mu_.
  backoff::Backoff credential_backoff_;

  const runtime::Paths paths_;
  const std::string install_dir_;
  const LogFunc logf_;
  const std::shared_ptr<InstrumentationChanger> changer_;

  model::AgentAPMHeartbeat status_;   // guarded by mu_
  std::string logged_failure_state_;  // guarded by mu_
  OptionalTime last_discovery_;       // guarded by mu_
};

// A new manager for the agent's log function and data paths; never fails.
// Nothing starts before the first Reconcile.
std::unique_ptr<Manager> New(LogFunc logf, runtime::Paths paths);

}  // namespace tavrune::apm
