// The results uploader: moves queued batches from the durable spool to the
// controller and settles each spool record by the controller's answer, and
// the agent's gateway for its other controller calls (heartbeat, commands,
// network-capture reports, diagnostics).
//
// A drain takes up to `limit` due spool records (oldest key first) under the
// spool's drain lease and one replay generation, posts each batch to
// "/api/v1/agents/results/host" and settles the record:
//   removed      the controller stored the batch;
//   deferred     attempts + 1, next attempt = now + retry delay, last error;
//   postponed    next attempt moved later (three validation failures);
//   quarantined  the controller can never accept it (listed in a
//                QuarantinedBatchError at the end of the drain).
// A drain stops early when the controller asks the agent to wait
// (RetryableError), refuses the credentials (a status error with 401/403),
// lacks the endpoint (ErrResultsEndpointUnavailable) or gives another
// unclassified failure (the status error itself).
//
// An Uploader is safe for concurrent use: the drains run on the upload
// worker's thread while the main loop and a capture thread make the other
// calls. They share only the Client and the atomic gzip switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "client/client.h"
#include "model/control.h"
#include "model/results.h"
#include "spool/spool.h"

namespace tavrune::uploader {

// The limit of one results post (inside the client's own 30 seconds).
inline constexpr std::chrono::seconds kPostTimeout{29};
// Bounds of a controller retry delay (Retry-After).
inline constexpr std::chrono::seconds kMinRetryDelay{1};
inline constexpr std::chrono::hours kMaxRetryDelay{24};
// Upper bound of the computed fallback delay.
inline constexpr std::chrono::seconds kMaxFallbackDelay{300};
// Validation failures (422) tolerated in one drain before it stops.
inline constexpr int kMaxValidationFailuresPerDrain = 3;
// The shortest pause after too many validation failures, and the extra time
// added to it for the postponed records.
inline constexpr std::chrono::seconds kValidationPause{300};
inline constexpr std::chrono::seconds kValidationPostponeSlack{60};

// --- Error kinds ---

// "agent results endpoint is not available on this controller yet" (results
// post answered 404). Compare with Is().
const Error& ErrResultsEndpointUnavailable();
// "agent heartbeat endpoint is not available on this controller yet".
const Error& ErrHeartbeatEndpointUnavailable();
// "agent command endpoint is not available on this controller yet".
const Error& ErrCommandEndpointUnavailable();
// True when err is one of the three above (the controller does not offer the
// endpoint yet).
bool IsEndpointUnavailable(const Error& err);

// A RetryableError: the controller asked for a pause, or the failure is
// transient. Kind ErrorKind::kRetryable, code = the pause in whole seconds;
// its cause is `cause` (a status error inside stays reachable). Text:
// "<cause>; retry after <pause rounded to ms, e.g. 1m30s>".
Error MakeRetryableError(Error cause, std::chrono::nanoseconds retry_after);
// True when err's chain holds a RetryableError.
bool IsRetryable(const Error& err);
// The RetryAfter of the first RetryableError in err's chain, if any.
std::optional<std::chrono::nanoseconds> RetryAfterOf(const Error& err);
// The same (the name the upload worker and supervisor use).
inline std::optional<std::chrono::nanoseconds> RetryDelayOf(const Error& err) {
  return RetryAfterOf(err);
}
// The cause of the first RetryableError in err's chain (empty when none).
Error RetryableCauseOf(const Error& err);

// The parts of a QuarantinedBatchError.
struct QuarantinedBatches {
  std::vector<std::string> batch_ids;  // in drain order
  std::vector<std::string> reasons;    // the same order
};
// A QuarantinedBatchError: the drain went through, but terminal batches were
// set aside. Kind ErrorKind::kQuarantined, code = the number of batches.
// Text: "quarantined N terminal batch(es): id1, id2 (reason1; reason2)".
Error MakeQuarantinedBatchError(std::vector<std::string> batch_ids,
                                std::vector<std::string> reasons);
bool IsQuarantined(const Error& err);
// The ids and reasons of the first QuarantinedBatchError in err's chain.
std::optional<QuarantinedBatches> QuarantinedBatchesOf(const Error& err);
// True when err's chain holds an error that asks for no backoff (a
// QuarantinedBatchError): log it and go on.
bool IsNonRetryable(const Error& err);

// --- Outcome classification helpers (exposed for tests) ---

// The reason code and detail text of a failed results post's error body
// (both trimmed and lower-cased); found is false without a status error or
// an error body.
struct ControllerErrorInfo {
  std::string code;
  std::string detail;
  bool found = false;
};
ControllerErrorInfo ControllerErrorInfoOf(const Error& err);

// A Retry-After value: whole seconds (0 -> 1 s, above one day or too large ->
// 24 h) or an HTTP date (IMF-fixdate, RFC 850, asctime) held between 1 second
// and 24 hours away. The date counts from `reply_date`, the same reply's Date
// header, when that is a valid HTTP date (both are the controller's clock),
// else from `now`. Empty or unreadable values yield none.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, Time now,
                                                        std::string_view reply_date = {});
// The jittered delay of a record: from half to all of 2 s doubled per stored
// attempt (300 s from 8 attempts on), the same for the same key, batch id and
// attempt count; held between 1 s and 300 s.
std::chrono::nanoseconds FallbackRetryDelay(const spool::Record& record);
// A batch that may be sent: ids present (and equal to the uploader's when
// those are set), at least one metric, each with a kind, a timestamp and a
// data object.
bool IsUploadableBatch(const model::Batch& batch, std::string_view agent_id,
                       std::string_view server_id);

// --- The uploader ---

// The wall clock; the system clock when empty.
using Clock = std::function<Time()>;

// The batch that a drain stopped on because the controller answered it with
// a failure that keeps it in the queue (a 500, a 409 without a known code,
// ...): every later batch waits behind it. A reply that says the controller
// cannot answer now (408, 425, 429, 502, 503, 504, as a proxy gives them
// during an outage) names no batch, nor does a proxy's 407, which refuses
// every request. Reported when its failed attempts,
// this one included, reach 4, 8, 16 and so on, so that the log names it now
// and then without a line at every retry.
struct RefusedBatch {
  std::string batch_id;
  // Failed delivery attempts so far, as the spool keeps them for the record
  // (they survive a restart).
  int64_t attempts = 0;
  // The controller's answer: the post's error text.
  std::string reply;
};
// Whether a record whose failed attempts have just reached `attempts` is
// reported: 4, 8, 16, ...
bool IsReportedRefusal(int64_t attempts);
// The log line: upload held by batch "b-1" (attempts=4): later batches wait
// until the controller takes it or spool.max_age_hours drops it; last reply:
// POST ... returned 500 Internal Server Error: ... (the batch id quoted, both
// texts cut to a bounded length).
std::string RefusedBatchLine(const RefusedBatch& refused);

// What a drain returns: batches acknowledged, the error that ended it
// (RetryableError, QuarantinedBatchError, status error, ...) and the batch
// it stopped on when that one is to be named.
struct DrainResult {
  int uploaded = 0;
  Error err;
  std::optional<RefusedBatch> refused;
};

class Uploader {
 public:
  // The uploader of one set of controller clients. client and store must
  // outlive it (the store by reference: the agent closes the spool only after
  // the upload worker, which holds the uploader, has ended). Empty agent_id or
  // server_id switch the batch identity check off.
  static std::shared_ptr<Uploader> New(std::shared_ptr<const client::Client> client,
                                       spool::Store& store, std::string agent_id,
                                       std::string server_id, Clock now = nullptr);

  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // --- Results ---

  // Drains up to limit due batches under the drain lease and the spool's
  // current replay generation.
  DrainResult Drain(const Context& ctx, int limit);
  // The same under `generation`: fails at once with the spool's
  // ErrStaleReplayGeneration (nothing sent) when it is no longer current.
  DrainResult DrainGeneration(const Context& ctx, int limit, uint64_t generation);

  // Results uploads from now on are gzip-compressed when true (set from each
  // heartbeat reply; read for every post).
  void SetGzipUploads(bool enabled) { gzip_.store(enabled, std::memory_order_relaxed); }
  bool gzip_uploads() const { return gzip_.load(std::memory_order_relaxed); }

  // --- Other controller calls (one request each, no retries) ---

  // POST "/api/v1/agents/heartbeat". *response gets what the reply decoded to
  // (all zero when nothing was decoded) in every case. 404 becomes
  // ErrHeartbeatEndpointUnavailable(); other errors are returned unchanged.
  Error SendHeartbeat(const Context& ctx, const model::Heartbeat& heartbeat,
                      model::HeartbeatResponse* response);
  // POST "/api/v1/agents/commands/poll" without a body: the reply's commands
  // (has_commands is not looked at), each read on its own: an entry that
  // cannot be decoded carries why in `decode_error`. 404 becomes
  // ErrCommandEndpointUnavailable().
  Result<std::vector<model::PolledCommand>> PollCommands(const Context& ctx);
  // POST "/api/v1/agents/commands/<id escaped as one path segment>/result".
  Error SendCommandResult(const Context& ctx, std::string_view command_id,
                          const model::CommandResult& result);
  // POST "/api/v1/agents/network-capture" with agent_id and server_id set to
  // the uploader's.
  Error SendNetworkCapture(const Context& ctx, model::NetworkCaptureUpload upload);
  // POST "/api/v1/agents/diagnostics".
  Error RegisterDiagnostics(const Context& ctx, const model::DiagnosticsRequest& request);

  // The controller client, for command handling that posts itself.
  const std::shared_ptr<const client::Client>& Client() const { return client_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::string& server_id() const { return server_id_; }

 private:
  Uploader(std::shared_ptr<const client::Client> client, spool::Store& store, std::string agent_id,
           std::string server_id, Clock now);

  struct DrainState;
  Time CurrentTime() const;
  DrainResult DrainLocked(const Context& ctx, int limit, uint64_t generation);
  client::Reply PostResults(const Context& ctx, const model::Batch& batch,
                            model::ResultsResponse* response) const;
  // Defers the record by retryDelay (Retry-After of the reply, else the
  // fallback) and returns the delay.
  Result<std::chrono::nanoseconds> DeferRecordWithDelay(uint64_t generation,
                                                        const spool::Record& record,
                                                        const client::Reply* reply,
                                                        std::string_view reason);

  std::shared_ptr<const client::Client> client_;
  spool::Store* store_;
  std::string agent_id_;
  std::string server_id_;
  Clock now_;
  std::atomic<bool> gzip_{false};
};

}  // namespace tavrune::uploader
