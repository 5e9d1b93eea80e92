// The heartbeat step: a heartbeat when the agent may talk to the
// controller, else an enrollment or recovery attempt when one is due.

#include "agent/recovery.h"

#include "collectors/collectors.h"

namespace tavrune::agent {

namespace {
using namespace std::chrono_literals;
}  // namespace

HeartbeatDeps MakeHeartbeatDeps(const Context& ctx, const LogFunc& log, config::Config& cfg,
                                const std::string& config_path, const runtime::Paths& paths,
                                EnrollmentState& result, Supervisor& supervisor,
                                model::Status& status, RuntimeClients& clients,
                                apm::Manager* apm_manager, spool::Store& store) {
  HeartbeatDeps deps{ctx,        log,    cfg,     config_path, paths, result,
                     supervisor, status, clients, apm_manager, store};
  deps.updates = supervisor.updates.get();
  // Heartbeat replies with a new configuration ETag and the refresh_config
  // command poll through the current clients.
  deps.poll_config = [&cfg, &clients, &status, log](const Context& c, bool force) {
    if (clients.poller) PollConfigWithForce(c, cfg, *clients.poller, status, force, log);
  };
  return deps;
}

void TryRecoverAuth(HeartbeatDeps& d) {
  Supervisor& sup = d.supervisor;
  model::Status& status = d.status;
  if (!sup.AuthRetryDue()) return;

  EnrollmentState fresh;
  Error err;
  {
    auto [ctx, cancel] = enroll::ContextWithEnrollmentTimeout(d.ctx);
    ScopedCancel release(cancel);
    err = sup.unauthorized ? enroll::Recover(ctx, d.log, d.cfg, d.paths, d.result.api_key, &fresh)
                           : enroll::Ensure(ctx, d.log, d.cfg, d.paths, &fresh);
  }
  if (err) {
    auto delay = sup.auth_backoff.Next();
    sup.SetAuthRetry(delay, &status);
    status.last_heartbeat_error = "enrollment failed: " + err.message();
    int n = sup.auth_backoff.Attempts();
    if (LogAttempt(n)) {
      d.log("enrollment attempt " + std::to_string(n) + " failed: " + err.message() +
            "; next attempt in " + RoundedDuration(delay));
    }
    return;
  }
  ApplyEnrollmentOverrides(fresh, &d.cfg);
  Result<RuntimeClients> clients = NewRuntimeClients(d.store, d.cfg, d.paths, fresh);
  if (!clients.ok()) {
    // A failed attempt like any other: the next one waits its back-off, so
    // that a CA file that cannot be read does not make every turn of the
    // loop enroll again.
    auto delay = sup.auth_backoff.Next();
    sup.SetAuthRetry(delay, &status);
    status.last_config_error = "runtime client rebuild failed: " + clients.error().message();
    if (LogAttempt(sup.auth_backoff.Attempts())) {
      d.log(status.last_config_error);
    }
    return;
  }
  d.result = std::move(fresh);
  collectors::ResetSchedule();
  d.clients = std::move(clients).value();
  status.agent_id = d.result.identity.agent_id;
  status.server_id = d.result.identity.server_id;
  if (d.result.enrolled) {
    sup.unauthorized = false;
    sup.auth_backoff.Reset();
    sup.ClearAuthRetry();
    sup.error_backoff.Reset();
    sup.ClearNextAttempt(&status);
    status.auth_state = model::kAuthStateOK;
    status.last_heartbeat_error.clear();
    d.log("enrollment recovered: agent_id=" + d.result.identity.agent_id +
          " server_id=" + d.result.identity.server_id);
    return;
  }
  sup.auth_backoff.Reset();
  sup.SetAuthRetry(30s, &status);
  // Empty for a registration awaiting approval; a deferral says why.
  status.last_heartbeat_error = d.result.deferral;
  status.enrolled = false;
  if (d.result.authorization_state == model::kAuthStateRevoked) {
    status.auth_state = model::kAuthStateRevoked;
  } else if (sup.unauthorized) {
    status.auth_state = model::kAuthStateUnauthorized;
  } else {
    status.auth_state = model::kAuthStatePending;
  }
}

void TickHeartbeat(HeartbeatDeps& d) {
  if (!d.result.enrolled || d.supervisor.unauthorized) {
    TryRecoverAuth(d);
    return;
  }
  if (!d.supervisor.Gate(d.result)) return;
  SendHeartbeatNow(d);
}

}  // namespace tavrune::agent
