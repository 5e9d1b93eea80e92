// The heartbeat: tells the controller that the agent is alive and what state
// it is in, and acts on the controller's reply (backpressure, gzip, APM
// status, configuration ETag, desired version, waiting commands).
//
// Everything here runs on the main loop's thread, which owns the
// configuration, the enrollment result, the status record, the supervisor
// and the controller clients; nothing here takes a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal.h"
#include "agent/loop.h"
#include "agent/supervisor.h"
#include "apm/manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "client/client.h"
#include "config/config.h"
#include "enroll/enroll.h"
#include "model/control.h"
#include "model/status.h"
#include "runtime/paths.h"
#include "spool/spool.h"

namespace tavrune::agent {

// Clock skew beyond which the heartbeat reports the local clock as wrong, and
// the change of skew that makes the message reach the log again.
inline constexpr std::chrono::seconds kMaxClockSkew{120};
inline constexpr std::chrono::seconds kSkewRelogThreshold{30};
// Time allowed for one loopback connection of the local APM probe.
inline constexpr std::chrono::milliseconds kLocalPortProbeTimeout{250};

// The update tracker as heartbeats and commands use it: the status it reports
// and the upgrade requests it takes. Without one the heartbeat reports no
// update status and requests nothing.
class UpdateTracker {
 public:
  virtual ~UpdateTracker() = default;
  // A copy of the latest upgrade or profile change, if any.
  virtual std::optional<model::UpdateStatus> Status() const = 0;
  // Asks for an upgrade to `version` on the release channel `ring`; returns
  // only the errors of the tracker's own checks. On a system that installs
  // no package the request is refused and recorded, also for an empty
  // version (the latest published).
  virtual Error Request(const Context& ctx, const std::shared_ptr<const client::Client>& client,
                        std::string_view ring, std::string_view version, bool manual,
                        const LogFunc& log) = 0;
  // The controller accepted a heartbeat that carried `status`.
  virtual void Reported(const model::UpdateStatus& /*status*/) {}
  // `notify` is called after each change of the record that Status returns,
  // on the thread that made it (a change's worker too), and must not call
  // the tracker; null stops the calls. Once this returns, the notifier it
  // replaced is no longer called.
  virtual void SetChangeNotifier(std::function<void()> /*notify*/) {}
};

// The tracker's current record; none without a tracker.
std::optional<model::UpdateStatus> UpdateStatusOf(const UpdateTracker* updates);

// A configuration poll of the controller-managed configuration:
// unconditional when `force`, else conditional on the configuration's ETag.
// It may replace the running configuration in place and records its outcome
// in the status record (last_config_poll, last_config_error).
using ConfigPollFunc = std::function<void(const Context& ctx, bool force)>;

// The main loop's state that a heartbeat tick and the commands it runs work
// on. The references belong to the loop; the optional operations let the
// loop plug in components that this build lacks, and let tests stand in for
// the host (null = the real host operation).
struct HeartbeatDeps {
  Context ctx;
  LogFunc log;
  config::Config& cfg;  // may be replaced in place by a configuration poll
  std::string config_path;
  const runtime::Paths& paths;
  enroll::Result& result;
  Supervisor& supervisor;
  model::Status& status;
  RuntimeClients& clients;
  apm::Manager* apm_manager = nullptr;
  spool::Store& store;
  // The wall clock in UTC; null: the supervisor's clock.
  std::function<Time()> clock;
  // A heartbeat that went through is logged ("heartbeat sent"): a one-shot
  // run shows each step it made; the running agent, which beats every few
  // seconds, says only what went wrong.
  bool log_sent = false;

  // The controller configuration poller; null: none in this build.
  ConfigPollFunc poll_config;
  // The update tracker; null: none in this build.
  UpdateTracker* updates = nullptr;

  // Host operations; null: the real ones.
  std::function<bool()> process_elevated;         // platform::ProcessIsElevated
  std::function<bool()> apm_bundle_installed;     // apm::BundleInstalledWithAgent
  std::function<std::string()> installed_flavor;  // InstalledFlavor
  std::function<bool(uint16_t)> port_listening;   // LocalPortListening
  CollectFunc collect;                            // the collectors' own pass
};

// The current time of the deps' clock.
Time HeartbeatNow(const HeartbeatDeps& deps);
// The controller's current time as this host reckons it: HeartbeatNow less
// the clock skew that a heartbeat reply of the configured controller
// measured, or HeartbeatNow while there is none.
Time ControllerNow(const HeartbeatDeps& deps);

// One heartbeat of an enrolled, authorized agent whose next-attempt time has
// passed (the caller checks Supervisor::Gate): posts the heartbeat; on an
// error hands it to the supervisor's OnError; on success resets the
// supervisor's error state and acts on the reply (HandleHeartbeatResponse).
void SendHeartbeatNow(HeartbeatDeps& deps);

// Builds and posts the heartbeat, records the attempt and any clock skew in
// the status record; returns the reply or the error of the post.
Result<model::HeartbeatResponse> SendHeartbeat(HeartbeatDeps& deps);

// Acts on a heartbeat reply, strictly in this order: backpressure, gzip,
// controller APM status, configuration ETag, desired version, commands.
void HandleHeartbeatResponse(HeartbeatDeps& deps, const model::HeartbeatResponse& reply);

// The capability names the heartbeat reports, in their fixed order, for an
// agent whose process is (or is not) elevated. `bundle_installed` is asked
// only when managed instrumentation is otherwise possible; null: the real
// bundle test.
std::vector<std::string> CapabilitiesForConfig(bool elevated, const config::Config& cfg,
                                               const std::function<bool()>& bundle_installed = {});

// True when applications can be instrumented from this agent: elevated, APM
// enabled, a profile other than exactly "infrastructure", and the APM bundle
// beside the running executable (asked last).
bool ManagedInstrumentationPossible(bool elevated, const config::Config& cfg,
                                    const std::function<bool()>& bundle_installed = {});

// The local APM record of a configuration: enabled flag, gateway ports, the
// check time and, when APM is enabled, which gateway port accepts a loopback
// connection. `port_listening` null: LocalPortListening.
model::AgentAPMHeartbeat ProbeLocalAPM(const config::Config& cfg, Time now,
                                       const std::function<bool(uint16_t)>& port_listening = {});

// Whether a TCP connection to 127.0.0.1:port opens within 250 ms.
bool LocalPortListening(uint16_t port);

// Whole seconds from `boot` to `now`; 0 when boot is unknown or later.
int64_t UptimeSeconds(const OptionalTime& boot, Time now);

// The monitoring profile word after trimming and lower-casing, or the error
// "monitoring profile must be infrastructure, apm or combined, not %q".
Result<std::string> NormalizeProfile(std::string_view profile);
// The monitoring profile in force for a configuration.
std::string EffectiveProfile(const config::Config& cfg);

// The package flavour of the running installation: "full" when the APM
// bundle lies beside the running executable or the executable's path cannot
// be determined, else "core".
std::string InstalledFlavor();

// The heartbeat error (and log line) for a clock skew beyond kMaxClockSkew.
std::string ClockSkewMessage(std::chrono::nanoseconds skew);

// Lets the one-time notices about components missing from this build
// (configuration polling, self-update) reach the log again. For tests.
void ResetHeartbeatNoticesForTesting();

}  // namespace tavrune::agent
