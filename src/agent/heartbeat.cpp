/*
 * Builds the agent's heartbeat from the configuration, the spool statistics, host probes and the
 * update tracker, posts it through the uploader, and acts on the reply. SendHeartbeatNow drives
 * one tick: SendHeartbeat records the attempt and any clock skew, the supervisor is told of the
 * error or the success, and only on success does HandleHeartbeatResponse run. The clock skew lives
 * in the supervisor beside the normalized controller binding it was measured against, so
 * SendHeartbeat and ControllerNow ignore or drop a skew from another controller. Three
 * process-wide flags limit some notices to one log line each. Host checks go through optional
 * hooks in HeartbeatDeps and fall back to platform calls when a hook is null.
 */
#include "agent/heartbeat.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "agent/commands.h"
#include "apm/bundle.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "configpoller/configpoller.h"
#include "identity/identity.h"
#include "platform/elevation.h"
#include "platform/loopback_probe.h"
#include "platform/process.h"
#include "runtime/logger.h"
#include "selfupdate/manifest.h"

namespace tavrune::agent {

namespace {

using namespace std::chrono_literals;

// The capabilities in the order they are reported.
constexpr std::array<std::string_view, 11> kCapabilityNames = {
    "network_capture_v1",
    "capture_stop_v1",
    "interface_traffic_v1",
    "apm_status_v1",
    "apm_gateway_v1",
    "apm_runtime_discovery_v1",
    "apm_iis_instrumentation_v1",
    "apm_windows_service_instrumentation_v1",
    "apm_runtime_health_v1",
    "clone_identity_assignment_v1",
    "monitoring_profile_v1",
};
// Indexes into kCapabilityNames: 6 is the IIS entry, 7 the Windows service entry, 10 the
// monitoring profile entry. Reordering the array means moving these too.
constexpr size_t kIISCapability = 6;
constexpr size_t kServiceCapability = 7;
constexpr size_t kProfileCapability = 10;

// Shared by every HeartbeatDeps in the process, so each notice is logged at most once per process
// until ResetHeartbeatNoticesForTesting.
std::atomic<bool> g_config_poll_notice{false};
std::atomic<bool> g_update_notice{false};
std::atomic<bool> g_long_version_notice{false};

void NoticeOnce(std::atomic<bool>& flag, const LogFunc& log, const std::string& line) {
  // With a null log the exchange is skipped, so the flag stays clear and a later call that has a
  // log still gets its one line.
  if (log && !flag.exchange(true)) log(line);
}

bool Elevated(const HeartbeatDeps& deps) {
  return deps.process_elevated ? deps.process_elevated() : platform::ProcessIsElevated();
}

// Rounds to whole seconds, halves away from zero.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d) {
  // Example: 2.6 s gives whole 2 s and rest 0.6 s, so 3 s; -2.5 s gives whole -2 s and rest -0.5
  // s, so -3 s; 2.4 s stays 2 s.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);  // toward zero
  auto rest = d - whole;
  if (rest >= 500ms) return SaturatingSeconds((whole + 1s).count());
  if (rest <= -500ms) return SaturatingSeconds((whole - 1s).count());
  return whole;
}

std::chrono::nanoseconds Abs(std::chrono::nanoseconds d) {
  return SaturatingAbs(d);
}

// The controller a clock skew belongs to.
std::string SkewBinding(const HeartbeatDeps& deps) {
  // Compared as a plain string with the binding stored beside the skew, so both sides must go
  // through this same normalization.
  return configpoller::NormalizeControllerBinding(deps.cfg.controller_url);
}

}  // namespace

std::optional<model::UpdateStatus> UpdateStatusOf(const UpdateTracker* updates) {
  if (updates == nullptr) return std::nullopt;
  return updates->Status();
}

Time HeartbeatNow(const HeartbeatDeps& deps) {
  return deps.clock ? deps.clock() : deps.supervisor.NowUtc();
}

Time ControllerNow(const HeartbeatDeps& deps) {
  const Time now = HeartbeatNow(deps);
  // Adds the negated skew. Example: local time 100 s and a stored skew of +10 s give a controller
  // time of 90 s.
  if (!deps.supervisor.clock_skew || deps.supervisor.clock_skew_controller != SkewBinding(deps)) {
    return now;
  }
  return SaturatingAdd(now,
                       SaturatingSub(std::chrono::nanoseconds(0), *deps.supervisor.clock_skew));
}

std::vector<std::string> CapabilitiesForConfig(bool elevated, const config::Config& cfg,
                                               const std::function<bool()>& bundle_installed) {
  // Non-elevated also makes managed false, so a non-elevated agent reports 8 of the 11 names. An
  // elevated agent without the bundle reports 9.
  const bool managed = ManagedInstrumentationPossible(elevated, cfg, bundle_installed);
  std::vector<std::string> out;
  for (size_t i = 0; i < kCapabilityNames.size(); ++i) {
    if ((i == kIISCapability || i == kServiceCapability) && !managed) continue;
    if (i == kProfileCapability && !elevated) continue;
    out.emplace_back(kCapabilityNames[i]);
  }
  return out;
}

bool ManagedInstrumentationPossible(bool elevated, const config::Config& cfg,
                                    const std::function<bool()>& bundle_installed) {
  // The profile is compared as stored, not trimmed or lower-cased as EffectiveProfile does. The
  // bundle hook runs last, so it is not called when any earlier test fails.
  if (!elevated || !cfg.apm.enabled || cfg.apm.profile == config::kProfileInfrastructure) {
    return false;
  }
  return bundle_installed ? bundle_installed() : apm::BundleInstalledWithAgent();
}

bool LocalPortListening(uint16_t port) {
  return platform::LoopbackPortAccepts(port, kLocalPortProbeTimeout);
}

model::AgentAPMHeartbeat ProbeLocalAPM(const config::Config& cfg, Time now,
                                       const std::function<bool(uint16_t)>& port_listening) {
  model::AgentAPMHeartbeat r;
  r.enabled = cfg.apm.enabled;
  r.gateway.grpc_port = apm::kGatewayGRPCPort;
  r.gateway.http_port = apm::kGatewayHTTPPort;
  r.checked_at = now;
  // Returning here means a disabled APM makes no loopback connection; gateway.listening keeps its
  // default and bundles stays empty.
  if (!cfg.apm.enabled) return r;
  auto listening = [&](int64_t port) {
    auto p = static_cast<uint16_t>(port);
    return port_listening ? port_listening(p) : LocalPortListening(p);
  };
  // The two probes run one after the other, each bounded by kLocalPortProbeTimeout when the real
  // probe is used.
  const bool grpc = listening(apm::kGatewayGRPCPort);
  const bool http = listening(apm::kGatewayHTTPPort);
  r.gateway.listening = grpc || http;
  if (grpc) r.bundles["otlp_grpc"] = "listening";
  if (http) r.bundles["otlp_http"] = "listening";
  return r;
}

int64_t UptimeSeconds(const OptionalTime& boot, Time now) {
  // A zero epoch counts as unknown, and a boot later than now (a clock stepped back) gives 0
  // rather than a negative uptime.
  if (!boot || boot->time_since_epoch().count() == 0 || *boot > now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *boot).count();
}

Result<std::string> NormalizeProfile(std::string_view profile) {
  // Example: "  APM " becomes "apm" and is accepted; "apm2" is refused with the quoted word.
  std::string word = ToLowerAscii(TrimSpace(profile));
  if (word == config::kProfileInfrastructure || word == config::kProfileAPM ||
      word == config::kProfileCombined) {
    return word;
  }
  return Error::New("monitoring profile must be infrastructure, apm or combined, not " +
                    Quote(word));
}

std::string EffectiveProfile(const config::Config& cfg) {
  Result<std::string> word = NormalizeProfile(cfg.apm.profile);
  // An unreadable profile falls back on the APM flag. A valid "apm" or "combined" with APM
  // disabled is reported as infrastructure, so "Combined" with APM off gives "infrastructure".
  if (!word.ok()) {
    return std::string(cfg.apm.enabled ? config::kProfileCombined : config::kProfileInfrastructure);
  }
  if (*word != config::kProfileInfrastructure && !cfg.apm.enabled) {
    return std::string(config::kProfileInfrastructure);
  }
  return *word;
}

std::string InstalledFlavor() {
  return selfupdate::InstalledFlavor();
}

std::string ClockSkewMessage(std::chrono::nanoseconds skew) {
  return "clock skew: local clock differs from controller by " +
         FormatDuration(RoundToSecond(skew)) + "; check this host's NTP/time sync";
}

void ResetHeartbeatNoticesForTesting() {
  g_config_poll_notice = false;
  g_update_notice = false;
  g_long_version_notice = false;
}

Result<model::HeartbeatResponse> SendHeartbeat(HeartbeatDeps& deps) {
  // Read before the post, so queue_depth and spool_bytes describe the spool as the heartbeat was
  // built.
  const spool::Stats stats = deps.store.Stats();
  const Time now = HeartbeatNow(deps);
  // A skew measured with another controller says nothing of this one's
  // clock: forgotten until this one's reply gives a server time.
  const std::string binding = SkewBinding(deps);
  if (deps.supervisor.clock_skew && deps.supervisor.clock_skew_controller != binding) {
    deps.supervisor.clock_skew.reset();
    deps.supervisor.clock_skew_controller.clear();
    deps.supervisor.last_logged_skew = 0ns;
    deps.status.clock_skew_seconds = 0;
  }

  model::AgentAPMHeartbeat local_apm = deps.status.local_apm
                                           ? *deps.status.local_apm
                                           : ProbeLocalAPM(deps.cfg, now, deps.port_listening);
  const bool elevated = Elevated(deps);

  model::Heartbeat hb;
  hb.version = kAgentVersion;
  hb.capabilities = CapabilitiesForConfig(elevated, deps.cfg, deps.apm_bundle_installed);
  hb.uptime_seconds = UptimeSeconds(identity::CurrentBootTime(), now);
  hb.queue_depth = stats.depth;
  hb.spool_bytes = stats.bytes;
  hb.config_hash = config::Hash(deps.cfg);
  // Error texts pass through runtime::Redact before they leave the host.
  hb.config_apply_error = runtime::Redact(deps.status.last_config_error);
  hb.apm = local_apm;
  if (hb.apm) hb.apm->last_error = runtime::Redact(hb.apm->last_error);
  hb.update = UpdateStatusOf(deps.updates);
  if (hb.update) hb.update->error = runtime::Redact(hb.update->error);
  hb.package_flavor = deps.installed_flavor ? deps.installed_flavor() : InstalledFlavor();
  hb.monitoring_profile = EffectiveProfile(deps.cfg);

  // Stored before the post, so the status record carries them even when the post fails.
  deps.status.local_apm = std::move(local_apm);
  deps.status.update = hb.update;

  model::HeartbeatResponse reply;
  Error err;
  if (deps.clients.uploader) {
    err = deps.clients.uploader->SendHeartbeat(deps.ctx, hb, &reply);
  } else {
    err = Error::New("controller clients are not available", ErrorKind::kUnavailable);
  }
  // Set for failed attempts as well as successful ones.
  deps.status.last_heartbeat = now;
  if (err) {
    deps.status.last_heartbeat_error = err.message();
    return err;
  }
  // The tracker hears of the status only once the controller has accepted it.
  if (deps.updates && hb.update) deps.updates->Reported(*hb.update);
  deps.status.last_heartbeat_error.clear();

  if (reply.server_time) {
    // Measured against the reply's arrival: the controller stamps its time
    // as it answers, so a slow answer does not make this host look behind.
    // A controller time far in the past or future gives the largest skew of
    // its sign, not a wrapped one.
    const std::chrono::nanoseconds skew = SaturatingSince(HeartbeatNow(deps), *reply.server_time);
    // Also written to the status record in seconds as a double, next to the skew and its binding
    // in the supervisor.
    deps.status.clock_skew_seconds = std::chrono::duration<double>(skew).count();
    deps.supervisor.clock_skew = skew;
    deps.supervisor.clock_skew_controller = binding;
    if (Abs(skew) > kMaxClockSkew) {
      std::string message = ClockSkewMessage(skew);
      deps.status.last_heartbeat_error = message;
      // Throttles the log: with skews of 130 s, 150 s and 165 s, the first is logged (130 from 0),
      // the second is not (20), the third is (35). Once the skew is back within kMaxClockSkew the
      // baseline returns to 0, so a later excursion is logged again.
      if (Abs(SaturatingSub(skew, deps.supervisor.last_logged_skew)) > kSkewRelogThreshold) {
        deps.supervisor.last_logged_skew = skew;
        if (deps.log) deps.log(message);
      }
    } else {
      deps.supervisor.last_logged_skew = 0ns;
    }
  }
  return reply;
}

void HandleHeartbeatResponse(HeartbeatDeps& deps, const model::HeartbeatResponse& reply) {
  // 1. Backpressure.
  deps.supervisor.ApplyBackpressure(reply.backpressure, &deps.status, deps.log);

  // 2. Gzip: a reply without the key switches it off.
  if (deps.clients.uploader) deps.clients.uploader->SetGzipUploads(reply.accepts_gzip);

  // 3. The controller's view of APM ingestion.
  if (reply.apm) deps.status.apm = reply.apm;

  // 4. A changed configuration ETag: a conditional poll.
  if (!reply.config_etag.empty() && reply.config_etag != deps.cfg.config_etag) {
    // force is false, so the poll is conditional on the configuration's ETag. An empty ETag in the
    // reply never triggers a poll.
    if (deps.poll_config) {
      deps.poll_config(deps.ctx, false);
    } else {
      NoticeOnce(g_config_poll_notice, deps.log,
                 "controller reports configuration " + Quote(Excerpt(reply.config_etag)) +
                     " but controller configuration polling is not available in this build");
    }
  }

  // 5. Desired version.
  if (reply.desired_version && !reply.desired_version->empty() &&
      !selfupdate::SameVersion(*reply.desired_version, kAgentVersion)) {
    // Checked only after the version is known to differ from the running one.
    if (reply.desired_version->size() > config::kMaxControllerTextBytes) {
      // A version the update record would keep and send back in every
      // heartbeat: refused, noted once.
      NoticeOnce(g_long_version_notice, deps.log,
                 "controller requests an agent version of " +
                     std::to_string(reply.desired_version->size()) + " bytes, more than the " +
                     std::to_string(config::kMaxControllerTextBytes) + " allowed; ignored");
    } else if (deps.updates) {
      // Null when there is no uploader. The error that Request returns is dropped here.
      std::shared_ptr<const client::Client> client =
          deps.clients.uploader ? deps.clients.uploader->Client() : nullptr;
      (void)deps.updates->Request(deps.ctx, client, deps.cfg.update_ring, *reply.desired_version,
                                  false, deps.log);
    } else {
      NoticeOnce(g_update_notice, deps.log,
                 "controller requests agent version " + Excerpt(*reply.desired_version) +
                     " but self-update is not available in this build");
    }
  }

  // 6. Waiting commands.
  if (reply.has_commands) HandleCommands(deps);
}

void SendHeartbeatNow(HeartbeatDeps& deps) {
  Result<model::HeartbeatResponse> reply = SendHeartbeat(deps);
  if (!reply.ok()) {
    deps.supervisor.OnError(reply.error(), &deps.status, deps.log);
    return;
  }
  // The supervisor's error state and auth_state are reset before the reply is handled, so a
  // failure while handling the reply never reaches OnError.
  deps.supervisor.OnSuccess(&deps.status);
  deps.status.auth_state = model::kAuthStateOK;
  if (deps.log_sent && deps.log) deps.log("heartbeat sent");
  HandleHeartbeatResponse(deps, *reply);
}

}  // namespace tavrune::agent
