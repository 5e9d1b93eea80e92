// The controller clients of the running agent and the one-shot upload.

#include "agent/loop.h"
#include "client/client.h"
#include "collectors/collectors.h"
#include "spool/spool.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

// Builds one controller client from the enrolled agent id and API key and shares it with the
// config poller and the uploader, so both speak with that identity. If the client fails to build,
// its error is returned and nothing else is made.
Result<RuntimeClients> NewRuntimeClients(spool::Store& store, const config::Config& cfg,
                                         const runtime::Paths& paths,
                                         const EnrollmentState& result) {
  Result<client::Client> built = client::Client::NewWithControllerCA(
      cfg.controller_url, cfg.proxy_url, cfg.verify_tls, cfg.security.controller_ca_file,
      result.identity.agent_id, result.api_key);
  if (!built.ok()) return built.error();
  RuntimeClients clients;
  clients.client = std::make_shared<client::Client>(std::move(built).value());
  clients.poller =
      configpoller::Poller::New(clients.client, paths.ConfigCache, result.identity.agent_uid,
                                result.identity.agent_id, result.identity.server_id);
  clients.uploader = uploader::Uploader::New(clients.client, store, result.identity.agent_id,
                                             result.identity.server_id);
  return clients;
}

namespace {
// Compares two configs by their JSON after blanking the ETag and version on copies. Two configs
// that differ only in those, like versions 1 and 2 with the same upload_interval_s, count as the
// same.
bool SameSettingsIgnoringVersion(const config::Config& a, const config::Config& b) {
  config::Config x = a;
  config::Config y = b;
  x.config_etag.clear();
  y.config_etag.clear();
  x.config_version = 0;
  y.config_version = 0;
  return config::ToJson(x) == config::ToJson(y);
}
}  // namespace

// Polls the controller once and records the poll time whether or not it succeeds. On failure it
// stores and logs the error and leaves cfg as it was; on success it clears the last error.
void PollConfigWithForce(const Context& ctx, config::Config& cfg, configpoller::Poller& poller,
                         model::Status& status, bool force, const LogFunc& log) {
  const Time now = Now();
  // `force` is passed through to the poller; cfg supplies the poller with the config it already
  // has.
  Result<configpoller::PollResult> r = poller.Poll(ctx, force, cfg);
  status.last_config_poll = now;
  if (!r.ok()) {
    status.last_config_error = r.error().message();
    log("config poll failed: " + r.error().message());
    return;
  }
  status.last_config_error.clear();
  if (r->changed) {
    // A new ETag or version alone leaves the collectors' schedule alone; only
    // settings that really differ make every collector due again.
    const bool differs = !SameSettingsIgnoringVersion(cfg, r->config);
    cfg = std::move(r->config);
    if (differs) collectors::ResetSchedule();
    log("config updated: " + r->hash);
  }
}

// One upload tick. It does nothing until the agent is enrolled, the supervisor's gate opens and an
// uploader exists. It then drains the spool, refreshes the queue and quarantine figures in the
// status record, and reports either the error or the success to the supervisor.
void TickUploadOnce(const Context& ctx, const LogFunc& log, const RuntimeClients& clients,
                    EnrollmentState* result, Supervisor* supervisor, model::Status* status,
                    spool::Store& store) {
  if (!result->enrolled || !supervisor->Gate(*result) || !clients.uploader) return;
  uploader::DrainResult drained = clients.uploader->Drain(ctx, 10);
  // Read after the drain, so the depth is what remains to upload.
  spool::Stats stats = store.Stats();
  status->queue_depth = stats.depth;
  status->spool_bytes = stats.bytes;
  // Quarantine figures are updated only when they can be read; otherwise the previous ones stay.
  if (Result<spool::Stats> quarantine = store.QuarantineStats(); quarantine.ok()) {
    status->quarantined_batches = quarantine->depth;
    status->quarantined_bytes = quarantine->bytes;
    status->quarantined_original_bytes = quarantine->original_bytes;
  }
  // On error, batches uploaded before it are only counted in the log: last_upload does not move,
  // and the supervisor hears OnError instead of OnSuccess.
  if (drained.err) {
    status->last_upload_error = drained.err.message();
    log("upload failed after " + std::to_string(drained.uploaded) +
        " batch(es): " + drained.err.message());
    if (drained.refused) log(uploader::RefusedBatchLine(*drained.refused));
    supervisor->OnError(drained.err, status, log);
    return;
  }
  // last_upload moves only when a batch actually went out; a drain with nothing to send still
  // counts as success.
  if (drained.uploaded > 0) {
    status->last_upload = supervisor->NowUtc();
    status->last_upload_error.clear();
    log("uploaded " + std::to_string(drained.uploaded) +
        " batch(es); queue_depth=" + std::to_string(stats.depth));
  }
  supervisor->OnSuccess(status);
}

}  // namespace tavrune::agent
