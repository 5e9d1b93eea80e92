/*
 * Runs the APM gateway and the instrumentation changes on the host. Reconcile walks a fixed chain:
 * enabled and profile, installed bundle, authorization, ingest credential, gateway config file,
 * gateway start, health, then discovery. A failing step stops the gateway where the code says so
 * and records a state and message in status_. status_ and the running-gateway handles are guarded
 * by mu_. reconcile_mu_ keeps Reconcile and Close from overlapping, and instrument_mu_ serialises
 * Instrument and RollbackAllInstrumentation, whose outcomes land in the instrumentation state
 * file.
 */
#include "apm/manager.h"

#include <cstdio>
#include <utility>

#include "apm/gateway_config.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "client/client.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/fs.h"

namespace tavrune::apm {

namespace {

// How long StopAndWait waits for the gateway's done signal after killing it.
constexpr std::chrono::seconds kStopLimit{5};

struct BundleComponent {
  const char* name;
  const char* probe;  // below the install folder
  const char* version;
};
// A component's version is reported when its probe path exists below the install folder.
constexpr BundleComponent kBundleComponents[] = {
    {"dotnet", "apm/instrumentation/dotnet", "1.16.0"},
    {"java", "apm/instrumentation/java/opentelemetry-javaagent.jar", "2.31.0"},
    {"node", "apm/instrumentation/node/node_modules", "0.79.0"},
    {"python", "apm/instrumentation/python/wheelhouse", "0.65b0"},
};

}  // namespace

// The collector is always listed. symlink_status counts a link at the probe path even when its
// target is missing, and a status error leaves the component out.
std::map<std::string, std::string> DetectBundles(std::string_view install_dir) {
  std::map<std::string, std::string> bundles{{"collector", std::string(kGatewayVersion)}};
  for (const BundleComponent& c : kBundleComponents) {
    std::error_code ec;
    const std::filesystem::path probe = PathFromUtf8(install_dir) / PathFromUtf8(c.probe);
    if (std::filesystem::exists(std::filesystem::symlink_status(probe, ec))) {
      bundles[c.name] = c.version;
    }
  }
  return bundles;
}

namespace internal {

// closed_ stays set, so a WaitFor that starts after Close returns at once. Waiters are notified
// after the lock is released.
void DoneSignal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Returns false when the timeout passes before Close.
bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

}  // namespace internal

// Empty options fall back to the executable's folder, the default changer, CheckBundleProtected
// and host discovery. link_ is shared so that holders of the link can see when the manager is
// gone.
Manager::Manager(LogFunc logf, runtime::Paths paths, ManagerOptions options)
    : credential_backoff_(std::chrono::seconds(10), std::chrono::minutes(10)),
      paths_(std::move(paths)),
      install_dir_(options.install_dir.empty() ? ExecutableFolder()
                                               : std::move(options.install_dir)),
      logf_(std::move(logf)),
      changer_(options.changer ? std::move(options.changer) : DefaultInstrumentationChanger(logf_)),
      bundle_check_(options.bundle_check ? std::move(options.bundle_check) : CheckBundleProtected),
      ports_(options.ports),
      clock_(std::move(options.clock)),
      link_(std::make_shared<internal::ManagerLink>()),
      discovery_(options.discovery ? std::move(options.discovery) : NewHostDiscovery()) {
  link_->manager = this;
  status_.state = std::string(kStateDisabled);
  status_.gateway.managed = true;
  status_.gateway.grpc_port = kGatewayGRPCPort;
  status_.gateway.http_port = kGatewayHTTPPort;
  // A new manager reports disabled with the fixed gateway ports until the first Reconcile.
  status_.checked_at = NowTime();
}

// The manager pointer is cleared under the link's mutex, so code holding link_ sees null rather
// than a destroyed manager.
Manager::~Manager() {
  // The owner closes the manager; a gateway still recorded is ended here so
  // that none outlives it.
  (void)StopAndWait(kStateStopped, kStopLimit);
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->manager = nullptr;
}

std::unique_ptr<Manager> New(LogFunc logf, runtime::Paths paths) {
  return std::make_unique<Manager>(std::move(logf), std::move(paths));
}

// Line breaks become "\n" and "\r", and other control bytes except tab become "\xNN". For example
// "a\nb" plus byte 0x01 logs as a\nb\x01, all on one line.
void Manager::Log(std::string_view line) const {
  if (!logf_) return;
  // One entry, one line: controller texts and joined errors may hold line
  // breaks and other control bytes.
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  logf_(out);
}

Time Manager::NowTime() const {
  return clock_ ? clock_() : Now();
}

const std::string& Manager::StatePath() const {
  return paths_.APMInstrumentationState;
}

void Manager::Reconcile(const Context& ctx, const config::Config& cfg, std::string_view agent_id,
                        std::string_view server_id, const std::shared_ptr<client::Client>& client) {
  // Passes run one at a time, and Close waits for a running pass.
  std::lock_guard<std::mutex> pass(reconcile_mu_);
  std::string profile(TrimSpace(cfg.apm.profile));
  if (profile.empty()) profile = "combined";
  std::string environment(TrimSpace(cfg.apm.environment));
  if (environment.empty()) environment = "prod";
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.enabled = cfg.apm.enabled;
    status_.profile = profile;
    status_.environment = environment;
    status_.checked_at = NowTime();
  }

  // Each gate below stops any running gateway before recording why, so a stale gateway never runs
  // in a blocked state.
  if (!cfg.apm.enabled || profile == "infrastructure") {
    Stop(kStateDisabled);
    return;
  }
  if (!BundleInstalled(install_dir_)) {
    Stop(kStateNotInstalled);
    SetFailure(kStateNotInstalled, kMsgNotInstalled);
    return;
  }
  if (!client || agent_id.empty() || server_id.empty()) {
    Stop(kStateWaitingAuthorization);
    SetFailure(kStateWaitingAuthorization, kMsgWaitingAuthorization);
    return;
  }

  const CredentialBinding binding =
      NewCredentialBinding(cfg.controller_url, agent_id, server_id, environment);
  Result<CredentialOutcome> credential = EnsureCredential(ctx, client.get(), binding);
  if (!credential.ok()) {
    Stop(kStateCredentialError);
    SetFailure(kStateCredentialError, credential.error().message());
    return;
  }

  Result<ConfigOutcome> config = EnsureConfig(agent_id, server_id, cfg);
  if (!config.ok()) {
    Stop(kStateConfigurationError);
    SetFailure(kStateConfigurationError, config.error().message());
    return;
  }

  // credential->obtained tells EnsureStarted that the credential was just issued.
  if (Error err = EnsureStarted(ctx, credential->credential, *config, credential->obtained)) {
    SetFailure(kStateFailed, err.message());
    return;
  }

  // A true result stops the gateway and invalidates the bound credential. If the invalidation
  // itself fails, the state is a credential error with the stale-credential prefix.
  if (RefreshHealth(GatewayProbeHost(cfg.apm.bind_address))) {
    if (Error err = StopAndWait(kStateCredentialRefresh, kStopLimit)) {
      SetFailure(kStateCredentialError, err.message());
      return;
    }
    if (Error err = InvalidateBoundCredential(paths_)) {
      SetFailure(kStateCredentialError, std::string(kMsgStaleCredentialPrefix) + err.message());
    } else {
      SetFailure(kStateCredentialRejected, kMsgCredentialReplaced);
    }
    return;
  }

  // Discovery is reported only when every earlier step succeeded.
  ReportDiscovery(ctx, *client);
}

model::AgentAPMHeartbeat Manager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;  // a deep copy: the bundle map is copied with it
}

void Manager::Close() {
  std::lock_guard<std::mutex> pass(reconcile_mu_);
  if (Error err = StopAndWait(kStateStopped, kStopLimit)) Log("APM: " + err.message());
}

// The handles are moved out under mu_ so that killing and closing run without the lock. Clearing
// both fingerprints keeps a later start from matching the stopped run. With no gateway recorded,
// this returns no error at once; otherwise it returns kMsgStopTimeout if the done signal is not
// closed within limit.
Error Manager::StopAndWait(std::string_view state, std::chrono::milliseconds limit) {
  std::shared_ptr<internal::GatewayRun> cmd;
  std::shared_ptr<internal::DoneSignal> done;
  std::function<void()> close_job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cmd = std::move(cmd_);
    done = std::move(cmd_done_);
    close_job = std::move(close_job_);
    cmd_.reset();
    cmd_done_.reset();
    close_job_ = nullptr;
    active_credential_fingerprint_.clear();
    active_config_fingerprint_.clear();
    status_.state = std::string(state);
    status_.gateway.listening = false;
    status_.gateway.healthy = false;
    status_.checked_at = NowTime();
  }
  if (cmd) KillGateway(*cmd);
  if (close_job) close_job();
  if (done && !done->WaitFor(limit)) return Error::New(std::string(kMsgStopTimeout));
  return {};
}

// Same as StopAndWait, but a timeout is only logged.
void Manager::Stop(std::string_view state) {
  if (Error err = StopAndWait(state, kStopLimit)) Log("APM: " + err.message());
}

// A failure is logged only when its state or message differs from the last one, so repeated passes
// that end the same way (for example, still waiting for authorization) log once.
void Manager::SetFailure(std::string_view state, std::string_view message) {
  bool repeated;
  {
    std::lock_guard<std::mutex> lock(mu_);
    repeated = logged_failure_state_ == state && status_.last_error == message;
    logged_failure_state_ = std::string(state);
    status_.state = std::string(state);
    status_.last_error = std::string(message);
    status_.checked_at = NowTime();
  }
  if (!repeated) Log("APM: " + std::string(message));
}

// ---- Ingest credential ------------------------------------------------------

Result<Manager::CredentialOutcome> Manager::EnsureCredential(const Context& ctx,
                                                             const client::Client* client,
                                                             const CredentialBinding& binding) {
  // A stored credential for this binding is returned without contacting the controller. A new
  // binding key resets the backoff. Within the backoff window the cached error is returned without
  // a request. A failure schedules the next attempt after the backoff's next delay, and success
  // clears all of this.
  if (Error err = binding.Validate()) return err;
  if (std::optional<BoundCredential> stored = LoadBoundCredential(binding, paths_)) {
    return CredentialOutcome{std::move(*stored), false};
  }
  if (client == nullptr) return Error::New("APM enrollment client is unavailable");
  const std::string key = binding.Key();
  if (key != credential_binding_key_) {
    credential_binding_key_ = key;
    credential_retry_at_.reset();
    credential_backoff_.Reset();
  }
  if (credential_retry_at_ && NowTime() < *credential_retry_at_ && credential_err_) {
    return credential_err_;
  }
  Result<BoundCredential> got = RequestCredential(ctx, *client, binding);
  if (!got.ok()) {
    credential_err_ = got.error();
    credential_retry_at_ = NowTime() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           credential_backoff_.Next());
    return got.error();
  }
  credential_err_ = Error();
  credential_retry_at_.reset();
  credential_backoff_.Reset();
  return CredentialOutcome{std::move(got).value(), true};
}

Result<BoundCredential> Manager::RequestCredential(const Context& ctx, const client::Client& client,
                                                   const CredentialBinding& binding) {
  // The gateway is stopped first because it must not keep running while a new credential is
  // requested.
  if (Error err = StopAndWait(kStateCredentialRefresh, kStopLimit)) return err;
  Log("APM: requesting an appliance-managed ingest credential");
  nlohmann::ordered_json request;
  request["environment"] = binding.environment;
  client::Reply reply = client.PostEncodedJSON(ctx, kEnrollPath, model::Dump(request));
  auto obtain_failed = [](const Error& cause) {
    return Wrap("obtain appliance-managed APM credential", cause);
  };
  if (!reply.ok()) return obtain_failed(reply.err);
  // The reply carries the credential: its decoding errors get fixed texts
  // that never quote it.
  std::string key, key_id, environment;
  // An empty body skips decoding and leaves the fields empty, so it ends as an invalid credential.
  if (!TrimSpace(reply.body).empty()) {
    Result<nlohmann::json> j = model::ParseUnquoted(reply.body);
    if (!j.ok())
      return obtain_failed(Error::New("decode APM enrollment reply: " + j.error().message()));
    model::ObjectReader r(*j);
    r.Read("key", &key);
    r.Read("key_id", &key_id);
    r.Read("environment", &environment);
    if (r.error()) {
      return obtain_failed(Error::New("decode APM enrollment reply: unexpected field types"));
    }
  }
  key = std::string(TrimSpace(key));
  key_id = std::string(TrimSpace(key_id));
  environment = std::string(TrimSpace(environment));
  if (!ValidIngestCredential(key) || key_id.empty()) {
    return Error::New("controller returned an invalid APM credential");
  }
  // The reply must be for the environment that was asked for; otherwise nothing is persisted.
  if (environment != binding.environment) {
    return Error::New("controller returned APM environment " + Quote(environment) + ", expected " +
                      Quote(binding.environment));
  }
  return PersistBoundCredential(binding, paths_, key_id, key);
}

// ---- Gateway configuration ------------------------------------------------------

Result<Manager::ConfigOutcome> Manager::EnsureConfig(std::string_view agent_id,
                                                     std::string_view server_id,
                                                     const config::Config& cfg) {
  // Only loopback bind addresses and well-formed identifiers are accepted. The rendered text is
  // hashed as the config fingerprint, and the file is rewritten (atomically, mode 0600) only when
  // its content differs. rewritten reports whether that happened.
  GatewayConfigInputs in;
  in.probe_host = GatewayProbeHost(cfg.apm.bind_address);
  if (in.probe_host != "127.0.0.1" && in.probe_host != "::1") {
    return Error::New("refusing non-loopback OTLP bind address " + Quote(in.probe_host));
  }
  if (!ValidGatewayIdentifier(agent_id) || !ValidGatewayIdentifier(server_id)) {
    return Error::New(
        "refusing APM gateway config: agent or server identifier has an unexpected format");
  }
  in.agent_id = std::string(agent_id);
  in.server_id = std::string(server_id);
  std::string_view endpoint = cfg.controller_url;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  in.exporter_endpoint = std::string(endpoint);
  in.verify_tls = cfg.verify_tls;
  in.ca_file = std::string(TrimSpace(cfg.security.controller_ca_file));
  if (!in.ca_file.empty()) {
    Result<std::string> ca = platform::ReadWholeFile(in.ca_file);
    if (!ca.ok()) return Wrap("read controller CA file for APM gateway", ca.error());
    // Hashing the CA content makes a changed CA file change the rendered config and its
    // fingerprint.
    in.ca_sha256 = digest::Sha256Hex(*ca);
  }
  in.storage_folder = paths_.APMStorage;
  const std::string text = RenderGatewayConfig(in);
  ConfigOutcome out{digest::Sha256Hex(text), false};
  Result<std::string> current = platform::ReadWholeFile(paths_.APMConfig);
  if (current.ok() && *current == text) return out;
  if (Error err = WriteAtomic(paths_.APMConfig, 0600, [&text](const std::string& temp) {
        return platform::WriteFileInPlace(temp, text, 0600);
      })) {
    return err;
  }
  out.rewritten = true;
  return out;
}

Result<InstrumentationResult> Manager::Instrument(const Context& ctx, InstrumentationRequest req) {
  std::lock_guard<std::mutex> changing(instrument_mu_);
  if (Error err = NormalizeInstrumentationRequest(&req)) return err;

  const std::string bundle_path = InstrumentationBundlePath(install_dir_, req.runtime);
  // Bundle presence and protection are checked only when enabling, so disabling works without a
  // bundle.
  if (req.enabled) {
    if (Error err = ValidateRuntimeBundle(req.runtime, bundle_path)) return err;
    if (Error err = bundle_check_(install_dir_, bundle_path)) return err;
  }

  Result<InstrumentationResult> result =
      req.target_kind == kTargetIISAppPool
          ? changer_->ApplyIIS(ctx, StatePath(), bundle_path, req)
          : changer_->ApplyWindowsService(ctx, StatePath(), bundle_path, req);
  // A failure is recorded in the state file before being returned; a success clears an earlier
  // recorded failure.
  if (!result.ok()) {
    RecordInstrumentationFailure(result.error(), req);
    return result.error();
  }
  if (Error err = ClearInactiveInstrumentationFailure(req)) {
    return Wrap("clear recovered instrumentation failure", err);
  }

  Log("APM instrumentation kind=" + req.target_kind + " runtime=" + req.runtime +
      " target=" + Quote(req.target_name) + " enabled=" + (req.enabled ? "true" : "false") +
      " restarted=" + (result->restarted ? "true" : "false") + " state=" + result->state);
  {
    // Discovery reports again at the next pass instead of after its minute.
    std::lock_guard<std::mutex> lock(mu_);
    // Resetting the timestamp makes discovery report at the next pass.
    last_discovery_.reset();
  }
  return result;
}

// Uses the same lock as Instrument so that a rollback never interleaves with a single change.
Error Manager::RollbackAllInstrumentation(const Context& ctx, bool restart) {
  std::lock_guard<std::mutex> changing(instrument_mu_);
  return RollbackAll(ctx, StatePath(), install_dir_, restart, *changer_);
}

// Creates or updates the target's entry, keyed by kind and name, with the request's fields and the
// error text. A failed write is ignored because the caller returns the error anyway.
void Manager::RecordInstrumentationFailure(const Error& err, const InstrumentationRequest& req) {
  InstrumentationState state = LoadInstrumentationState(StatePath());
  InstrumentationTarget& target =
      state.targets[InstrumentationTargetKey(req.target_kind, req.target_name)];
  target.target_kind = req.target_kind;
  target.target_name = req.target_name;
  target.runtime = req.runtime;
  target.process_key = req.process_key;
  target.service_name = req.service_name;
  target.environment = req.environment;
  target.last_error = err.message();
  (void)WriteInstrumentationState(StatePath(), state);  // best effort: the error is returned anyway
}

// Does nothing unless the target has a recorded error. An entry left with no managed data,
// previous or managed values is removed rather than kept empty.
Error Manager::ClearInactiveInstrumentationFailure(const InstrumentationRequest& req) {
  InstrumentationState state = LoadInstrumentationState(StatePath());
  auto it = state.targets.find(InstrumentationTargetKey(req.target_kind, req.target_name));
  if (it == state.targets.end() || TrimSpace(it->second.last_error).empty()) return {};
  InstrumentationTarget& target = it->second;
  target.last_error.clear();
  if (!target.Managed() && target.previous.empty() && target.managed.empty()) {
    state.targets.erase(it);
  }
  return WriteInstrumentationState(StatePath(), state);
}

}  // namespace tavrune::apm
