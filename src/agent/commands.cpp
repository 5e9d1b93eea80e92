/*
 * Runs commands polled from the controller and reports each outcome back. HandleCommands polls
 * through the uploader and passes each decodable command to ExecuteCommand, which first checks its
 * expiry against the controller clock and then picks a handler by name. Each CommandOutcome is
 * turned into a model::CommandResult by ToResult, which redacts the error text, and is sent back
 * with the command id. The handlers read and change the shared HeartbeatDeps (status, store,
 * config, clients); optional hooks in it, when set, are used instead of the platform calls for
 * collection, elevation checks and flavor lookup. The parameter helpers read typed values from a
 * JSON object and fall back to defaults when a key is missing or has the wrong type.
 */
#include "agent/commands.h"

#include "agent/profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "apm/instrumentation.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/version.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/elevation.h"
#include "platform/fs.h"
#include "runtime/logger.h"
#include "selfupdate/apply.h"
#include "selfupdate/manifest.h"

namespace tavrune::agent {

namespace {

using nlohmann::json;

CommandOutcome Succeed(json output) {
  return {true, std::move(output), ""};
}

CommandOutcome Fail(std::string_view text) {
  return {false, nullptr, std::string(text)};
}

// Returns nullptr when params is not an object or has no such key. The pointer refers into params,
// so it is only valid while params lives.
const json* Param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &*it;
}

// An empty digest is treated as a failure, and the error names the file path.
Result<std::string> Sha256Hex(std::string_view data, const std::string& path) {
  std::string hex = digest::Sha256Hex(data);
  if (hex.empty()) return Error::New("sha256 " + path + ": digest failed");
  return hex;
}

// An absent time becomes JSON null rather than an empty string.
json TimeOrNull(const OptionalTime& t) {
  if (!t) return nullptr;
  return FormatRFC3339Nano(*t);
}

// The error texts go through Redact before they leave the agent. The version comes from the
// built-in kAgentVersion, not from the status.
CommandOutcome StatusOutput(const HeartbeatDeps& deps) {
  const model::Status& s = deps.status;
  return Succeed({
      {"agent_id", s.agent_id},
      {"server_id", s.server_id},
      {"version", kAgentVersion},
      {"queue_depth", s.queue_depth},
      {"spool_bytes", s.spool_bytes},
      {"quarantined_batches", s.quarantined_batches},
      {"quarantined_bytes", s.quarantined_bytes},
      {"quarantined_original_bytes", s.quarantined_original_bytes},
      {"next_upload_retry_at", TimeOrNull(s.next_upload_retry_at)},
      {"last_upload_error", runtime::Redact(s.last_upload_error)},
      {"last_heartbeat_error", runtime::Redact(s.last_heartbeat_error)},
      {"last_config_error", runtime::Redact(s.last_config_error)},
  });
}

// Queue depth is measured before and after collection, and the difference is clamped at zero:
// before 5 and after 3 reports 0 queued. Collection errors are discarded, so the command succeeds
// either way. uploaded_batches and upload_scheduled are fixed values.
CommandOutcome CollectNow(HeartbeatDeps& deps) {
  const int64_t before = deps.store.Stats().depth;
  // When the collect hook is set, it is used instead of the default RunCollection.
  if (deps.collect) {
    (void)RunCollectionWith(deps.collect, deps.ctx, deps.store, &deps.status, deps.log, deps.cfg,
                            deps.paths, deps.result);
  } else {
    (void)RunCollection(deps.ctx, deps.store, &deps.status, deps.log, deps.cfg, deps.paths,
                        deps.result);
  }
  const int64_t after = deps.store.Stats().depth;
  return Succeed({
      {"uploaded_batches", 0},
      {"queued_batches", std::max<int64_t>(0, after - before)},
      {"queue_depth", after},
      {"upload_scheduled", true},
  });
}

// Without a "version" parameter, the target is taken from the published manifest for the
// configured update ring and the installed flavor. When the target equals the running version, the
// command succeeds before any update is requested.
CommandOutcome UpgradeAgent(HeartbeatDeps& deps, const json& params) {
  std::string target = TextParam(params, "version");
  std::shared_ptr<const client::Client> client =
      deps.clients.uploader ? deps.clients.uploader->Client() : nullptr;
  // A system that installs no package asks for no manifest either.
  if (target.empty() && deps.updates) {
    // This check runs only when no target was given. The tracker is called with an empty version,
    // and the message of the error it returns becomes the failure text.
    if (selfupdate::SelfUpdateUnsupported()) {
      // Refused by the tracker, which records why.
      return Fail(deps.updates->Request(deps.ctx, client, deps.cfg.update_ring, "", true, deps.log)
                      .message());
    }
  }
  if (target.empty()) {
    const std::string flavor =
        deps.installed_flavor ? deps.installed_flavor() : selfupdate::InstalledFlavor();
    // When no client is available, an unavailable error is built here, so it gets the same
    // manifest-unavailable prefix as a fetch failure.
    Result<selfupdate::Manifest> m =
        client ? selfupdate::FetchPublishedManifest(deps.ctx, *client, deps.cfg.update_ring, flavor)
               : Result<selfupdate::Manifest>(
                     Error::New("controller clients are not available", ErrorKind::kUnavailable));
    if (!m.ok()) return Fail(std::string(kErrManifestUnavailablePrefix) + m.error().message());
    target = m->latest_version;
  }
  // This comparison comes before the deps.updates check, so "already running" can succeed even
  // when there is no update tracker.
  if (selfupdate::SameVersion(target, kAgentVersion)) {
    return Succeed(
        {{"status", "already running the requested version"}, {"version", kAgentVersion}});
  }
  if (!deps.updates) return Fail(kErrSelfUpdateUnavailable);
  if (Error err =
          deps.updates->Request(deps.ctx, client, deps.cfg.update_ring, target, true, deps.log)) {
    return Fail(err.message());
  }
  return Succeed(
      {{"status", "upgrade requested"}, {"from_version", kAgentVersion}, {"to_version", target}});
}

// Uninstrumenting skips the profile check, so it is allowed even when APM is disabled or the
// profile is infrastructure. Elevation and an APM manager are still required for it.
// apm_restart_target forces restart on.
CommandOutcome Instrument(HeartbeatDeps& deps, std::string_view name, const json& params) {
  const bool remove = name == "apm_uninstrument";
  if (!remove &&
      (!deps.cfg.apm.enabled || deps.cfg.apm.profile == config::kProfileInfrastructure)) {
    return Fail(kErrInstrumentationProfileDisabled);
  }
  const bool elevated =
      deps.process_elevated ? deps.process_elevated() : platform::ProcessIsElevated();
  if (!elevated) return Fail(kErrInstrumentationNotElevated);
  if (!deps.apm_manager) return Fail(kErrNoAPMManager);

  apm::InstrumentationRequest req;
  req.enabled = !remove;
  req.runtime = TextParam(params, "runtime");
  req.process_key = TextParam(params, "process_key");
  req.target_kind = TextParam(params, "target_kind");
  req.target_name = TextParam(params, "target_name");
  req.service_name = TextParam(params, "service_name");
  req.environment = TextParam(params, "environment");
  req.restart = BoolParam(params, "restart") || name == "apm_restart_target";
  // These are copied before req is moved into Instrument, so the failure output can still name the
  // target.
  const std::string process_key = req.process_key;
  const std::string target_name = req.target_name;

  Result<apm::InstrumentationResult> r = deps.apm_manager->Instrument(deps.ctx, std::move(req));
  // A failure still carries an output object that marks the state as failed, next to the error
  // message.
  if (!r.ok()) {
    return {false,
            {{"process_key", process_key},
             {"target_name", target_name},
             {"instrumentation_state", "failed"}},
            r.error().message()};
  }
  // The result is dumped and parsed again to get a json value. Anything that is not an object is
  // rejected, because process_key has to be added to it as a key.
  Result<json> output = model::Parse(model::Dump(apm::ToJson(*r)));
  if (!output.ok() || !output->is_object()) {
    return Fail("encode instrumentation result: " +
                (output.ok() ? std::string("not an object") : output.error().message()));
  }
  (*output)["process_key"] = process_key;
  return Succeed(std::move(*output));
}

// Success depends only on last_config_error being empty after the forced poll. The hash reported
// is the config etag as it stands after that poll.
CommandOutcome RefreshConfig(HeartbeatDeps& deps) {
  if (!deps.poll_config) return Fail(kErrConfigPollUnavailable);
  deps.poll_config(deps.ctx, true);
  if (!deps.status.last_config_error.empty()) return Fail(deps.status.last_config_error);
  return Succeed({{"config_hash", deps.cfg.config_etag}});
}

// The request is built from the log file before the uploader is checked, so a read or digest error
// is reported first.
CommandOutcome UploadDiagnostics(HeartbeatDeps& deps, const json& params) {
  Result<model::DiagnosticsRequest> req =
      DiagnosticsRequestFor(deps.paths, deps.result.identity.agent_id, params);
  if (!req.ok()) return Fail(req.error().message());
  if (!deps.clients.uploader) return Fail("controller clients are not available");
  if (Error err = deps.clients.uploader->RegisterDiagnostics(deps.ctx, *req)) {
    return Fail(err.message());
  }
  return Succeed({{"file_name", req->file_name}, {"sha256", req->sha256}});
}

}  // namespace

// The output is copied as is; only the error text is redacted.
model::CommandResult CommandOutcome::ToResult() const {
  model::CommandResult r;
  r.success = success;
  r.output = output;
  r.error_message = runtime::Redact(error);
  return r;
}

// A missing key or a non-string value gives an empty string; trim decides whether surrounding
// whitespace is removed.
std::string TextParam(const nlohmann::json& params, std::string_view key, bool trim) {
  const json* v = Param(params, key);
  if (!v || !v->is_string()) return "";
  const std::string& text = v->get_ref<const std::string&>();
  return trim ? std::string(TrimSpace(text)) : text;
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool BoolParam(const nlohmann::json& params, std::string_view key) {
  const json* v = Param(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Only positive values are accepted; zero, negatives, strings and other types give the fallback. 7
// gives 7, -3 gives the fallback, 2.9 gives 2, and 0.5 passes the positivity check and truncates
// to 0.
int64_t NumericParam(const nlohmann::json& params, std::string_view key, int64_t fallback) {
  const json* v = Param(params, key);
  if (!v) return fallback;
  if (v->is_number_integer()) {
    // Unsigned values above the signed range count as large positive numbers.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u == 0) return fallback;
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    int64_t n = v->get<int64_t>();
    return n >= 1 ? n : fallback;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!(d > 0)) return fallback;  // also NaN
    // 9.2e18 lies just below the int64 maximum of about 9.223e18, so the cast below cannot
    // overflow; 1e19 gives the maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::trunc(d));
  }
  return fallback;
}

// The whole file is read into memory before it is hashed.
Result<std::string> Sha256File(const std::string& path) {
  Result<std::string> data = platform::ReadWholeFile(path);
  if (!data.ok()) return data.error();
  return Sha256Hex(*data, path);
}

Result<model::DiagnosticsRequest> DiagnosticsRequestFor(const runtime::Paths& paths,
                                                        std::string_view agent_id,
                                                        const nlohmann::json& params) {
  // The log grows while the agent runs: size and digest are taken from the
  // same bytes so that they describe one and the same file content.
  Result<std::string> data = platform::ReadWholeFile(paths.LogFile);
  if (!data.ok()) return data.error();
  Result<std::string> digest = Sha256Hex(*data, paths.LogFile);
  if (!digest.ok()) return digest.error();
  model::DiagnosticsRequest req;
  req.agent_id = std::string(agent_id);
  // Only the last path component is sent as the file name.
  req.file_name = PathToUtf8(PathFromUtf8(paths.LogFile).filename());
  req.file_size = static_cast<int64_t>(data->size());
  req.sha256 = std::move(*digest);
  // The id is kept untrimmed, and a missing id gives an empty string.
  req.diagnostic_id = TextParam(params, "diagnostic_id", /*trim=*/false);
  return req;
}

CommandOutcome ExecuteCommand(HeartbeatDeps& deps, std::string_view id, std::string_view name,
                              const nlohmann::json& params, const OptionalTime& expires_at) {
  // The controller set the expiry on its own clock.
  if (expires_at && ControllerNow(deps) > *expires_at) return Fail(kErrCommandExpired);

  // Names must match exactly. restart_agent, apm_set_config and rotate_certificate are refused
  // with their own errors, and unknown names fail with the name added to the error.
  if (name == "status") return StatusOutput(deps);
  if (name == "collect_now") return CollectNow(deps);
  if (name == "restart_agent") return Fail(kErrRestartAgentRefused);
  if (name == "upgrade_agent") return UpgradeAgent(deps, params);
  if (name == "apm_instrument" || name == "apm_uninstrument" || name == "apm_restart_target") {
    return Instrument(deps, name, params);
  }
  if (name == "apm_set_config") return Fail(kErrAPMSetConfigRefused);
  if (name == "refresh_config") return RefreshConfig(deps);
  if (name == "rotate_certificate") return Fail(kErrRotateCertificateRefused);
  if (name == "upload_diagnostics") return UploadDiagnostics(deps, params);
  if (name == "start_network_capture") return StartNetworkCaptureCommand(deps, id, params);
  if (name == "stop_network_capture") return StopNetworkCaptureCommand(deps, params);
  if (name == "set_monitoring_profile") return SetMonitoringProfileCommand(deps, params);
  return Fail(std::string(kErrUnsupportedCommandPrefix) + std::string(name));
}

// A poll failure is only logged; nothing is retried here. Results are sent one at a time, and a
// failed send is logged without stopping the loop.
void HandleCommands(HeartbeatDeps& deps) {
  std::shared_ptr<uploader::Uploader> up = deps.clients.uploader;
  if (!up) {
    deps.log("command poll failed: controller clients are not available");
    return;
  }
  Result<std::vector<model::PolledCommand>> commands = up->PollCommands(deps.ctx);
  if (!commands.ok()) {
    deps.log("command poll failed: " + commands.error().message());
    return;
  }
  // A command that cannot be decoded is answered on its own (when its id can
  // be read); the others run as usual.
  size_t undecodable = 0;
  size_t without_id = 0;
  for (const model::PolledCommand& cmd : *commands) {
    // An undecodable command with an empty id cannot be answered, since a result is addressed by
    // id. It is only counted.
    if (!cmd.decode_error.empty()) {
      ++undecodable;
      if (cmd.id.empty()) {
        ++without_id;
        continue;
      }
    }
    CommandOutcome outcome =
        cmd.decode_error.empty()
            ? ExecuteCommand(deps, cmd.id, cmd.command, cmd.params, cmd.expires_at)
            : Fail(std::string(kErrCommandUndecodablePrefix) + cmd.decode_error);
    if (Error err = up->SendCommandResult(deps.ctx, cmd.id, outcome.ToResult())) {
      deps.log("command result failed command_id=" + cmd.id + ": " + err.message());
    }
  }
  // One summary line is logged per poll instead of one line per undecodable command.
  if (undecodable > 0) {
    deps.log("command poll: " + std::to_string(undecodable) + " command(s) could not be decoded, " +
             std::to_string(without_id) + " of them without a readable id and left unanswered");
  }
}

}  // namespace tavrune::agent
