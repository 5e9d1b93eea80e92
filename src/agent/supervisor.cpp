/*
 * Decides when the agent may call the controller and records why it waits. Gate is checked before
 * each call; OnError, ApplyBackpressure and OnSuccess move the shared next-attempt time after one
 * and write it into the status record. Each wait is kept twice: a monotonic due time that decides,
 * and a wall-clock time only for display, which RefreshShownTimes re-derives after a clock step.
 */
#include "agent/supervisor.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "client/client.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

namespace {
using namespace std::chrono_literals;
}  // namespace

// Rounds to the nearest second first, so 149.6s prints as 2m30s rather than with a fraction.
std::string RoundedDuration(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// With n from 1, attempts 1, 2, 3, 10, 20 and 30 are logged; 4 to 9 are not.
bool LogAttempt(int n) {
  return n <= 3 || n % 10 == 0;
}

Supervisor::Supervisor(Clock clock, MonoClock mono_clock)
    : error_backoff(5s, 10min),
      auth_backoff(30s, 30min),
      clock_(std::move(clock)),
      mono_clock_(std::move(mono_clock)) {}

// Opens only strictly after the due time, while AuthRetryDue also allows the due instant itself;
// an unauthorized agent stays gated until ResetAfterRuntimeClientRefresh clears the flag.
bool Supervisor::Gate(const EnrollmentState& result) const {
  if (!result.enrolled || unauthorized) return false;
  return !next_attempt_due || MonoNow() > *next_attempt_due;
}

// The monotonic time decides; SaturatingAdd keeps a far wall-clock display time from overflowing.
void Supervisor::SetNextAttempt(std::chrono::nanoseconds delay, model::Status* status) {
  next_attempt_due = MonoNow() + delay;
  next_attempt_at = SaturatingAdd(NowUtc(), delay);
  if (status != nullptr) status->next_retry_at = next_attempt_at;
}

void Supervisor::ClearNextAttempt(model::Status* status) {
  next_attempt_due.reset();
  next_attempt_at.reset();
  if (status != nullptr) status->next_retry_at.reset();
}

void Supervisor::SetAuthRetry(std::chrono::nanoseconds delay, model::Status* status) {
  auth_retry_due = MonoNow() + delay;
  auth_retry_at = SaturatingAdd(NowUtc(), delay);
  if (status != nullptr) status->next_retry_at = auth_retry_at;
}

void Supervisor::ClearAuthRetry() {
  auth_retry_due.reset();
  auth_retry_at.reset();
}

bool Supervisor::AuthRetryDue() const {
  return !auth_retry_due || MonoNow() >= *auth_retry_due;
}

// Both clocks are read once, so both waits are mapped against the same instant.
void Supervisor::RefreshShownTimes(model::Status* status) {
  const MonoTime mono = MonoNow();
  const Time wall = NowUtc();
  auto refresh = [&](const std::optional<MonoTime>& due, OptionalTime& shown) {
    if (!due || !shown) return;
    const Time real = ShownTime(*due, mono, wall);
    // Drift between the two clocks is no step.
    if (SaturatingAbs(SaturatingSince(real, *shown)) < 1s) return;
    // The record shows only the wait that last set next_retry_at; the other one is moved without
    // touching it.
    if (status != nullptr && status->next_retry_at == shown) status->next_retry_at = real;
    shown = real;
  };
  refresh(next_attempt_due, next_attempt_at);
  refresh(auth_retry_due, auth_retry_at);
}

// Checked in order: a credential rejection closes Gate without backoff and is logged once; a
// non-retryable upload error changes no wait; a positive delay named by the error is used without
// advancing the backoff; anything else takes the error backoff's next delay.
void Supervisor::OnError(const Error& err, model::Status* status, const LogFunc& log) {
  if (client::IsUnauthorized(err)) {
    if (!unauthorized) {
      log("controller rejected credentials: " + err.message() +
          "; suspending heartbeats/uploads until re-enrollment succeeds");
    }
    unauthorized = true;
    status->auth_state = model::kAuthStateUnauthorized;
    return;
  }
  if (uploader::IsNonRetryable(err)) {
    log("upload record isolated without controller backoff: " + err.message());
    return;
  }
  if (auto delay = uploader::RetryDelayOf(err); delay && delay->count() > 0) {
    // A requested 48h becomes 24h.
    auto d = std::min<std::chrono::nanoseconds>(*delay, 24h);
    SetNextAttempt(d, status);
    log("controller requested upload retry delay: next retry in " + RoundedDuration(d));
    return;
  }
  auto d = error_backoff.Next();
  SetNextAttempt(d, status);
  int n = error_backoff.Attempts();
  if (LogAttempt(n)) {
    // A reply that came but cannot be used is no unreachable controller.
    const char* what = "controller unreachable";
    if (Is(err, client::ErrMalformedReply())) {
      what = "controller sent a malformed reply";
    } else if (Is(err, client::ErrReplyTooLarge())) {
      what = "controller sent an oversized reply";
    }
    log(std::string(what) + " (attempt " + std::to_string(n) + "): " + err.message() +
        "; next retry in " + RoundedDuration(d));
  }
}

void Supervisor::ApplyBackpressure(const std::optional<model::Backpressure>& bp,
                                   model::Status* status, const LogFunc& log) {
  if (!bp || bp->retry_after_s <= 0) return;
  // Held to 1 second .. 24 hours, as a Retry-After header is.
  const int64_t seconds = std::clamp<int64_t>(bp->retry_after_s, 1, 24 * 3600);
  // A 60s request while 300s are still pending is ignored.
  if (next_attempt_due && MonoNow() + std::chrono::seconds(seconds) <= *next_attempt_due) return;
  SetNextAttempt(std::chrono::seconds(seconds), status);
  log("controller requested backpressure: pausing uploads for " + std::to_string(seconds) + "s (" +
      Excerpt(bp->reason) + ")");
}

// Leaves unauthorized set, so a success cannot show the auth state as OK while credentials are
// rejected.
void Supervisor::OnSuccess(model::Status* status) {
  error_backoff.Reset();
  ClearNextAttempt(status);
  if (!unauthorized) status->auth_state = model::kAuthStateOK;
}

void Supervisor::ResetAfterRuntimeClientRefresh(model::Status* status,
                                                const EnrollmentState& result) {
  if (!result.enrolled) return;
  // auth_backoff restarts only after a real credential rejection.
  if (unauthorized) auth_backoff.Reset();
  unauthorized = false;
  error_backoff.Reset();
  ClearNextAttempt(status);
  status->auth_state = model::kAuthStateOK;
}

}  // namespace tavrune::agent
