// The main loop's memory of trouble with the controller: one shared
// next-attempt time for heartbeats, configuration polls and uploads, the
// error backoff behind it, authorization recovery after a 401 or 403, and
// the controller's requests to slow down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/internal.h"
#include "backoff/backoff.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"
#include "model/status.h"
#include "platform/boot_clock.h"

namespace tavrune::agent {

struct RuntimeClients;
class UpdateTracker;

// Its waits count on the monotonic clock; the wall-clock times beside them
// (and in the status record) only show when they end.
class Supervisor {
 public:
  using Clock = std::function<Time()>;
  using MonoClock = std::function<MonoTime()>;
  explicit Supervisor(Clock clock = nullptr, MonoClock mono_clock = nullptr);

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
  MonoTime MonoNow() const { return mono_clock_ ? mono_clock_() : platform::BootClockNow(); }

  // The next attempt of heartbeats, polls and uploads `delay` from now; the
  // status record's next_retry_at shows it.
  void SetNextAttempt(std::chrono::nanoseconds delay, model::Status* status);
  void ClearNextAttempt(model::Status* status);
  // The next enrollment or recovery attempt `delay` from now (shown the same way).
  void SetAuthRetry(std::chrono::nanoseconds delay, model::Status* status);
  void ClearAuthRetry();
  // Whether an enrollment or recovery attempt may run now.
  bool AuthRetryDue() const;
  // After a step of the wall clock, moves the shown times (here and in the
  // status record) to where the waits really end.
  void RefreshShownTimes(model::Status* status);

  // When the waits end, on the monotonic clock.
  std::optional<MonoTime> next_attempt_due;
  std::optional<MonoTime> auth_retry_due;
  // The same on the wall clock, for display.
  OptionalTime next_attempt_at;
  OptionalTime auth_retry_at;
  bool unauthorized = false;
  // Uploads are paused until the spool deletes delivered batches (logged
  // once when it began).
  bool upload_paused_by_spool = false;
  // The status record's last_upload_error names batches set aside in the
  // quarantine: it stays until a batch is delivered, not only until a drain
  // without an error.
  bool upload_error_names_quarantine = false;
  std::chrono::nanoseconds last_logged_skew{0};
  // This host's clock minus the controller's (positive when the host is
  // ahead), as the last heartbeat reply with a server time measured it; none
  // before one. Times the controller sets (a command's expiry) are read on
  // the host's clock corrected by it.
  std::optional<std::chrono::nanoseconds> clock_skew;
  // The controller (its address as a binding) whose reply measured it; the
  // skew holds for that controller only.
  std::string clock_skew_controller;
  backoff::Backoff error_backoff;
  backoff::Backoff auth_backoff;
  // The update tracker; null when this run has none.
  std::shared_ptr<UpdateTracker> updates;

 private:
  Clock clock_;
  MonoClock mono_clock_;
};

// Whole seconds, as delays are printed ("2m30s").
std::string RoundedDuration(std::chrono::nanoseconds d);
// Whether failed attempt number `n` (from 1) is logged: the first three and
// every tenth, so that a long outage does not flood the log.
bool LogAttempt(int n);

}  // namespace tavrune::agent
