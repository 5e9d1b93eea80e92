// The main loop's memory of trouble with the controller: one shared
// next-attempt time for heartbeats, configuration polls and uploads, the
// error backoff behind it, authorization recovery after a 401 or 403, and
// the controller's requests to slow down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/internal.h"
#include "backoff/backoff.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"
#include "model/status.h"

namespace tavrune::agent {

struct RuntimeClients;
class UpdateTracker;

class Supervisor {
 public:
  using Clock = std::function<Time()>;
  explicit Supervisor(Clock clock = nullptr);

  // Heartbeats, polls and uploads go ahead only when enrolled, authorized and
  // past the next-attempt time.
  bool Gate(const EnrollmentState& result) const;

  // Classifies one failed controller call and sets the next attempt.
  void OnError(const Error& err, model::Status* status, const LogFunc& log);
  // Applies a heartbeat reply's backpressure (never shortens a longer wait).
  void ApplyBackpressure(const std::optional<model::Backpressure>& bp, model::Status* status,
                         const LogFunc& log);
  // After a successful heartbeat or one-shot drain.
  void OnSuccess(model::Status* status);
  // After the loop kept runtime clients with a new connection binding.
  void ResetAfterRuntimeClientRefresh(model::Status* status, const EnrollmentState& result);

  Time NowUtc() const { return clock_ ? clock_() : Now(); }

  OptionalTime next_attempt_at;
  OptionalTime auth_retry_at;
  bool unauthorized = false;
  std::chrono::nanoseconds last_logged_skew{0};
  backoff::Backoff error_backoff;
  backoff::Backoff auth_backoff;
  // The update tracker; null when this run has none.
  std::shared_ptr<UpdateTracker> updates;

 private:
  Clock clock_;
};

// Whole seconds, as delays are printed ("2m30s").
std::string RoundedDuration(std::chrono::nanoseconds d);
// Whether failed attempt number `n` (from 1) is logged: the first three and
// every tenth, so that a long outage does not flood the log.
bool LogAttempt(int n);

}  // namespace tavrune::agent
