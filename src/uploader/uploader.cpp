#include "uploader/uploader.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "client/endpoints.h"
#include "model/json_helpers.h"

namespace tavrune::uploader {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kInProgressCode = "host_results_in_progress";
constexpr std::string_view kInProgressDetail = "host-results batch is still being processed";
constexpr std::string_view kCollisionCode = "batch_id_payload_collision";
constexpr std::string_view kCollisionDetail = "batch_id was already used for a different payload";
constexpr std::string_view kClaimBusyCode = "host_results_claim_busy";
constexpr std::string_view kProcessingTimeoutCode = "host_results_processing_timeout";
constexpr std::string_view kClaimBusyDetail =
    "host-results batch claim is busy; retry the same batch";
constexpr std::string_view kProcessingTimeoutDetail =
    "host telemetry processing timed out; retry the same batch";
constexpr std::string_view kInvalidBatchCode = "invalid_host_results_batch";
constexpr std::string_view kInvalidBatchIdDetail =
    "batch_id must be 1-255 non-whitespace characters";

// The HTTP status of the status error in err's chain, or 0.
int StatusOf(const Error& err) {
  const auto status = client::AsStatusError(err);
  return status ? status->code : 0;
}

// No HTTP status at all (transport failure, time limit, undecodable 2xx
// body), or one that asks to come back later.
bool IsRetryableFailure(const Error& err) {
  const int code = StatusOf(err);
  return code == 0 || code == 408 || code == 425 || code == 429 || code >= 500;
}

// Whether a failed reply with this HTTP status (0: none) refuses the batch
// it answers, so that the batch may be named as the one holding the queue.
// A request time-out, "too early", "too many requests" and a gateway that
// reached no controller (or none in time) say that the controller cannot
// answer now, as a proxy says them during an outage; a proxy that wants
// credentials refuses every request; a 2xx body that could not be read
// refuses nothing either.
bool RefusesTheBatch(int status) {
  switch (status) {
    case 407:
    case 408:
    case 425:
    case 429:
    case 502:
    case 503:
    case 504:
      return false;
    default:
      return status >= 400;
  }
}

// A reply head of 407 comes from a proxy, the only one that asks for proxy
// credentials: the reply itself for a plain-http controller, the answer to
// CONNECT for an https one (the request then fails without a status). The
// proxy refuses every request, so the drain's error names it, not a batch.
Error NamedProxyRefusal(const client::Reply& reply, const Error& err) {
  if (reply.status_code() != 407) return err;
  return Wrap(
      "refused by the proxy, not the controller: 407 Proxy Authentication Required (the "
      "proxy's user name and password are missing or wrong)",
      err);
}

bool IsTerminalRecordFailure(int status, const ControllerErrorInfo& info) {
  if (status == 413) return true;
  if ((status == 400 || status == 422) && info.code == kInvalidBatchCode) return true;
  return status == 400 && info.detail == kInvalidBatchIdDetail;
}

bool IsPerBatchTransient(const ControllerErrorInfo& info) {
  return info.code == kClaimBusyCode || info.code == kProcessingTimeoutCode ||
         info.detail == kClaimBusyDetail || info.detail == kProcessingTimeoutDetail;
}

// A list of texts as "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace

bool IsReportedRefusal(int64_t attempts) {
  return attempts >= 4 && (attempts & (attempts - 1)) == 0;
}

std::string RefusedBatchLine(const RefusedBatch& refused) {
  // The batch id is the agent's own, the reply the controller's: both are
  // bounded here, and the log escapes what they may hold.
  static constexpr size_t kBatchIdBytes = 256;
  static constexpr size_t kReplyBytes = 1024;
  return "upload held by batch " + Quote(Excerpt(refused.batch_id, kBatchIdBytes)) +
         " (attempts=" + std::to_string(refused.attempts) +
         "): later batches wait until the controller takes it or spool.max_age_hours drops it; "
         "last reply: " +
         Excerpt(refused.reply, kReplyBytes);
}

// What one drain collects while it settles its records.
struct Uploader::DrainState {
  int uploaded = 0;
  std::vector<std::string> quarantined_ids;
  std::vector<std::string> quarantined_reasons;
  std::vector<uint64_t> validation_keys;  // records deferred after a 422
  nanoseconds validation_pause = kValidationPause;
  std::optional<RefusedBatch> refused;
};

std::shared_ptr<Uploader> Uploader::New(std::shared_ptr<const client::Client> client,
                                        spool::Store& store, std::string agent_id,
                                        std::string server_id, Clock now) {
  return std::shared_ptr<Uploader>(new Uploader(std::move(client), store, std::move(agent_id),
                                                std::move(server_id), std::move(now)));
}

Uploader::Uploader(std::shared_ptr<const client::Client> client, spool::Store& store,
                   std::string agent_id, std::string server_id, Clock now)
    : client_(std::move(client)),
      store_(&store),
      agent_id_(std::move(agent_id)),
      server_id_(std::move(server_id)),
      now_(std::move(now)) {}

Time Uploader::CurrentTime() const {
  // Time is a system-clock point: it carries no monotonic reading.
  return now_ ? now_() : Now();
}

DrainResult Uploader::Drain(const Context& ctx, int limit) {
  spool::ReplayLease lease = store_->AcquireReplayLease();
  return DrainLocked(ctx, limit, store_->CurrentReplayGeneration());
}

DrainResult Uploader::DrainGeneration(const Context& ctx, int limit, uint64_t generation) {
  spool::ReplayLease lease = store_->AcquireReplayLease();
  if (!store_->IsReplayGenerationCurrent(generation)) {
    return {0, spool::ErrStaleReplayGeneration()};
  }
  return DrainLocked(ctx, limit, generation);
}

client::Reply Uploader::PostResults(const Context& ctx, const model::Batch& batch,
                                    model::ResultsResponse* response) const {
  if (gzip_uploads()) {
    return client_->PostGzipJSON(ctx, client::kResultsHostPath, batch, response, "");
  }
  return client_->PostJSON(ctx, client::kResultsHostPath, batch, response);
}

Result<nanoseconds> Uploader::DeferRecordWithDelay(uint64_t generation, const spool::Record& record,
                                                   const client::Reply* reply,
                                                   std::string_view reason) {
  const Time now = CurrentTime();
  std::optional<nanoseconds> delay;
  if (reply != nullptr && reply->response) {
    delay = ParseRetryAfter(reply->header("Retry-After"), now, reply->header("Date"));
  }
  if (!delay) delay = FallbackRetryDelay(record);
  if (Error err = store_->DeferReplay(generation, record.key, now + *delay, reason); !err.ok()) {
    return err;
  }
  return *delay;
}

DrainResult Uploader::DrainLocked(const Context& ctx, int limit, uint64_t generation) {
  DrainState st;
  // Batches the controller already has still wait for their delete: nothing
  // more is sent until it goes through.
  if (Error err = store_->RetryPendingAcks(); !err.ok()) return {0, err};
  auto due = store_->PeekDue(limit, CurrentTime());
  if (!due.ok()) return {0, due.error()};
  if (due->empty()) return {0, Error()};

  auto quarantine = [&](const spool::Record& record, std::string reason) -> Error {
    if (Error err = store_->QuarantineReplay(generation, record.key, CurrentTime(), reason);
        !err.ok()) {
      return err;
    }
    st.quarantined_ids.push_back(record.batch_id);
    st.quarantined_reasons.push_back(std::move(reason));
    return Error();
  };
  auto stop = [&](Error err) -> DrainResult { return {st.uploaded, std::move(err), st.refused}; };
  // The drain stops on a record the controller answered with a failure that
  // keeps it queued: it holds every later batch, so now and then it is named
  // when the reply refuses that batch.
  auto note_refusal = [&](const spool::Record& record, const client::Reply& reply) {
    const int64_t attempts = record.attempts + 1;  // this one was just counted
    if (reply.response && RefusesTheBatch(StatusOf(reply.err)) && IsReportedRefusal(attempts)) {
      st.refused = RefusedBatch{record.batch_id, attempts, reply.err.message()};
    }
  };

  for (const spool::Record& record : *due) {
    if (Error err = ctx.Err(); !err.ok()) return stop(err);
    if (!store_->IsReplayGenerationCurrent(generation)) {
      return stop(spool::ErrStaleReplayGeneration());
    }

    model::Batch batch;
    Error decode_err;
    if (Result<nlohmann::json> j = model::Parse(record.payload, model::InvalidUtf8::kRefuse);
        j.ok()) {
      decode_err = model::FromJson(*j, &batch);
    } else {
      decode_err = j.error();
    }
    // A batch that could not be read for want of memory is not damaged:
    // it stays queued, and the drain ends here to be tried again later.
    if (!decode_err.ok() && Is(decode_err, model::ErrOutOfMemory())) return stop(decode_err);
    if (!decode_err.ok()) {
      if (Error err = quarantine(record, "invalid persisted batch JSON: " + decode_err.message());
          !err.ok()) {
        return stop(err);
      }
      continue;
    }
    // A batch collected before enrollment first succeeded carries no
    // identity at all: it belongs to this machine and takes the enrolled one.
    // A batch of another agent still fails the check below.
    if (batch.agent_id.empty() && batch.server_id.empty()) {
      batch.agent_id = agent_id_;
      batch.server_id = server_id_;
    }
    if (!IsUploadableBatch(batch, agent_id_, server_id_)) {
      std::string reason = "persisted batch failed identity or metric validation";
      // A batch collected under identifiers this agent no longer has (a
      // registration replaced them) names both pairs.
      if ((!agent_id_.empty() && batch.agent_id != agent_id_) ||
          (!server_id_.empty() && batch.server_id != server_id_)) {
        reason = "persisted batch failed identity validation: it was collected as agent_id=" +
                 batch.agent_id + " server_id=" + batch.server_id +
                 ", and this agent is agent_id=" + agent_id_ + " server_id=" + server_id_;
      }
      if (Error err = quarantine(record, reason); !err.ok()) return stop(err);
      continue;
    }

    batch.sent_at = CurrentTime();
    model::ResultsResponse response;
    client::Reply reply;
    {
      auto [post_ctx, cancel] = WithTimeout(ctx, kPostTimeout);
      ScopedCancel release(cancel);
      reply = PostResults(post_ctx, batch, &response);
    }
    if (Error err = ctx.Err(); !err.ok()) return stop(err);

    const Error& post_err = reply.err;
    const std::string err_text = post_err.message();
    const int reply_status = reply.status_code();
    const int status = StatusOf(post_err);

    // 202: stored for later processing, not yet durable; send it again.
    if (reply_status == 202) {
      std::string reason = "controller returned 202 Accepted before durable batch completion";
      if (!post_err.ok()) reason += ": " + err_text;
      auto delay = DeferRecordWithDelay(generation, record, &reply, reason);
      if (!delay.ok()) return stop(delay.error());
      continue;
    }
    if (!post_err.ok()) {
      if (status == 404) return stop(ErrResultsEndpointUnavailable());
      if (status == 401 || status == 403) return stop(post_err);
      const ControllerErrorInfo info = ControllerErrorInfoOf(post_err);
      if (status == 409 && info.found &&
          (info.code == kInProgressCode ||
           info.detail.find(kInProgressDetail) != std::string::npos)) {
        auto delay = DeferRecordWithDelay(generation, record, &reply, err_text);
        if (!delay.ok()) return stop(delay.error());
        continue;
      }
      if (status == 409 && info.found &&
          (info.code == kCollisionCode || info.detail == kCollisionDetail)) {
        if (Error err = quarantine(record, err_text); !err.ok()) return stop(err);
        continue;
      }
      if (status == 503 && IsPerBatchTransient(info)) {
        auto delay = DeferRecordWithDelay(generation, record, &reply, err_text);
        if (!delay.ok()) return stop(delay.error());
        continue;
      }
      if (status == 409 || IsRetryableFailure(post_err)) {
        auto delay = DeferRecordWithDelay(generation, record, &reply, err_text);
        if (!delay.ok()) return stop(delay.error());
        note_refusal(record, reply);
        return stop(MakeRetryableError(NamedProxyRefusal(reply, post_err), *delay));
      }
      if (IsTerminalRecordFailure(status, info)) {
        if (Error err = quarantine(record, err_text); !err.ok()) return stop(err);
        continue;
      }
      if (status != 422) {
        // An answer this agent cannot classify: the record waits its own
        // fallback delay, so that later batches are not held behind it for
        // good, and the drain stops with the controller's answer.
        auto delay = DeferRecordWithDelay(generation, record, nullptr, err_text);
        if (!delay.ok()) return stop(delay.error());
        note_refusal(record, reply);
        return stop(NamedProxyRefusal(reply, post_err));
      }
      // 422: a validation failure of this request.
      auto delay = DeferRecordWithDelay(generation, record, &reply, err_text);
      if (!delay.ok()) return stop(delay.error());
      st.validation_keys.push_back(record.key);
      st.validation_pause = std::max(st.validation_pause, *delay);
      if (static_cast<int>(st.validation_keys.size()) >= kMaxValidationFailuresPerDrain) {
        const Time until = CurrentTime() + st.validation_pause + kValidationPostponeSlack;
        for (uint64_t key : st.validation_keys) {
          if (Error err = store_->PostponeReplay(generation, key, until); !err.ok()) {
            return stop(err);
          }
        }
        Error cause =
            Error::WithCause("controller returned " + std::to_string(st.validation_keys.size()) +
                                 " request-validation failures in one drain: " + err_text,
                             post_err);
        return stop(MakeRetryableError(std::move(cause), st.validation_pause));
      }
      continue;
    }

    if (response.rejected > 0) {
      std::string reason = "controller rejected " + std::to_string(response.rejected) +
                           " metric sample(s): " + Excerpt(ListText(response.errors));
      if (Error err = quarantine(record, std::move(reason)); !err.ok()) return stop(err);
      continue;
    }
    if (Error err = store_->AckReplay(generation, {record.key}); !err.ok()) {
      // Stored by the controller but not deleted here (a full disk): the
      // spool keeps it as delivered, and the drain stops until the delete
      // goes through, so that no batch is accepted twice.
      if (Is(err, spool::ErrAckPending())) ++st.uploaded;
      return stop(err);
    }
    ++st.uploaded;
  }

  if (!st.quarantined_ids.empty()) {
    return {st.uploaded, MakeQuarantinedBatchError(std::move(st.quarantined_ids),
                                                   std::move(st.quarantined_reasons))};
  }
  return {st.uploaded, Error()};
}

// --- Other controller calls ---

Error Uploader::SendHeartbeat(const Context& ctx, const model::Heartbeat& heartbeat,
                              model::HeartbeatResponse* response) {
  model::HeartbeatResponse decoded;
  client::Reply reply = client_->PostJSON(ctx, client::kHeartbeatPath, heartbeat, &decoded);
  if (response != nullptr) *response = std::move(decoded);
  if (client::IsStatus(reply.err, 404)) return ErrHeartbeatEndpointUnavailable();
  return reply.err;
}

Result<std::vector<model::PolledCommand>> Uploader::PollCommands(const Context& ctx) {
  model::PolledCommands poll;
  client::Reply reply = client_->PostNoBody(ctx, client::kCommandsPollPath, &poll);
  if (client::IsStatus(reply.err, 404)) return ErrCommandEndpointUnavailable();
  if (!reply.ok()) return reply.err;
  return std::move(poll.commands);
}

Error Uploader::SendCommandResult(const Context& ctx, std::string_view command_id,
                                  const model::CommandResult& result) {
  return client_->PostJSON(ctx, client::CommandResultPath(command_id), result).err;
}

Error Uploader::SendNetworkCapture(const Context& ctx, model::NetworkCaptureUpload upload) {
  upload.agent_id = agent_id_;
  upload.server_id = server_id_;
  return client_->PostJSON(ctx, client::kNetworkCapturePath, upload).err;
}

Error Uploader::RegisterDiagnostics(const Context& ctx, const model::DiagnosticsRequest& request) {
  return client_->PostJSON(ctx, client::kDiagnosticsPath, request).err;
}

}  // namespace tavrune::uploader
