#include "apm/manager.h"

#include <utility>

#include "base/strings.h"

namespace tavrune::apm {

Manager::Manager(LogFunc logf, runtime::Paths paths, ManagerOptions options)
    : credential_backoff_(std::chrono::seconds(10), std::chrono::minutes(10)),
      paths_(std::move(paths)),
      install_dir_(options.install_dir.empty() ? ExecutableFolder()
                                               : std::move(options.install_dir)),
      logf_(std::move(logf)),
      changer_(options.changer ? std::move(options.changer) : DefaultInstrumentationChanger()) {
  status_.state = std::string(kStateDisabled);
  status_.gateway.managed = true;
  status_.gateway.grpc_port = kGatewayGRPCPort;
  status_.gateway.http_port = kGatewayHTTPPort;
  status_.checked_at = Now();
}

std::unique_ptr<Manager> New(LogFunc logf, runtime::Paths paths) {
  return std::make_unique<Manager>(std::move(logf), std::move(paths));
}

void Manager::Log(std::string_view line) const {
  if (logf_) logf_(line);
}

const std::string& Manager::StatePath() const {
  return paths_.APMInstrumentationState;
}

void Manager::Reconcile(const Context& /*ctx*/, const config::Config& cfg,
                        std::string_view agent_id, std::string_view server_id,
                        const std::shared_ptr<client::Client>& client) {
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
    status_.checked_at = Now();
  }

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
  // The ingest credential, the gateway configuration and the gateway process
  // are not part of this build: report that plainly rather than a success.
  SetFailure(kStateFailed, kMsgGatewayUnavailable);
}

model::AgentAPMHeartbeat Manager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;  // a deep copy: the bundle map is copied with it
}

void Manager::Close() {
  std::lock_guard<std::mutex> pass(reconcile_mu_);
  Stop(kStateStopped);
}

void Manager::Stop(std::string_view state) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.state = std::string(state);
  status_.gateway.listening = false;
  status_.gateway.healthy = false;
  status_.checked_at = Now();
}

void Manager::SetFailure(std::string_view state, std::string_view message) {
  bool repeated;
  {
    std::lock_guard<std::mutex> lock(mu_);
    repeated = logged_failure_state_ == state && status_.last_error == message;
    logged_failure_state_ = std::string(state);
    status_.state = std::string(state);
    status_.last_error = std::string(message);
    status_.checked_at = Now();
  }
  if (!repeated) Log("APM: " + std::string(message));
}

Result<InstrumentationResult> Manager::Instrument(const Context& ctx, InstrumentationRequest req) {
  std::lock_guard<std::mutex> changing(instrument_mu_);
  if (Error err = NormalizeInstrumentationRequest(&req)) return err;

  const std::string bundle_path = InstrumentationBundlePath(install_dir_, req.runtime);
  if (req.enabled) {
    if (Error err = ValidateRuntimeBundle(req.runtime, bundle_path)) return err;
  }

  Result<InstrumentationResult> result =
      req.target_kind == kTargetIISAppPool
          ? changer_->ApplyIIS(ctx, StatePath(), bundle_path, req)
          : changer_->ApplyWindowsService(ctx, StatePath(), bundle_path, req);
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
    last_discovery_.reset();
  }
  return result;
}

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
