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

std::string RoundedDuration(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

bool LogAttempt(int n) {
  return n <= 3 || n % 10 == 0;
}

Supervisor::Supervisor(Clock clock)
    : error_backoff(5s, 10min), auth_backoff(30s, 30min), clock_(std::move(clock)) {}

bool Supervisor::Gate(const EnrollmentState& result) const {
  if (!result.enrolled || unauthorized) return false;
  return !next_attempt_at || NowUtc() > *next_attempt_at;
}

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
  const Time now = NowUtc();
  if (auto delay = uploader::RetryDelayOf(err); delay && delay->count() > 0) {
    auto d = std::min<std::chrono::nanoseconds>(*delay, 24h);
    next_attempt_at = now + d;
    status->next_retry_at = next_attempt_at;
    log("controller requested upload retry delay: next retry in " + RoundedDuration(d));
    return;
  }
  auto d = error_backoff.Next();
  next_attempt_at = now + d;
  status->next_retry_at = next_attempt_at;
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
  Time until = NowUtc() + std::chrono::seconds(seconds);
  if (next_attempt_at && until <= *next_attempt_at) return;
  next_attempt_at = until;
  status->next_retry_at = until;
  log("controller requested backpressure: pausing uploads for " + std::to_string(seconds) + "s (" +
      Excerpt(bp->reason) + ")");
}

void Supervisor::OnSuccess(model::Status* status) {
  error_backoff.Reset();
  next_attempt_at.reset();
  status->next_retry_at.reset();
  if (!unauthorized) status->auth_state = model::kAuthStateOK;
}

void Supervisor::ResetAfterRuntimeClientRefresh(model::Status* status,
                                                const EnrollmentState& result) {
  if (!result.enrolled) return;
  if (unauthorized) auth_backoff.Reset();
  unauthorized = false;
  error_backoff.Reset();
  next_attempt_at.reset();
  status->next_retry_at.reset();
  status->auth_state = model::kAuthStateOK;
}

}  // namespace tavrune::agent
