#include <any>
#include <utility>

#include "base/strings.h"
#include "uploader/uploader.h"

namespace tavrune::uploader {

namespace {

struct RetryDetail {
  std::chrono::nanoseconds retry_after{0};
};

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

const Error& ErrResultsEndpointUnavailable() {
  static const Error err =
      Error::New("agent results endpoint is not available on this controller yet");
  return err;
}

const Error& ErrHeartbeatEndpointUnavailable() {
  static const Error err =
      Error::New("agent heartbeat endpoint is not available on this controller yet");
  return err;
}

const Error& ErrCommandEndpointUnavailable() {
  static const Error err =
      Error::New("agent command endpoint is not available on this controller yet");
  return err;
}

bool IsEndpointUnavailable(const Error& err) {
  return Is(err, ErrResultsEndpointUnavailable()) || Is(err, ErrHeartbeatEndpointUnavailable()) ||
         Is(err, ErrCommandEndpointUnavailable());
}

Error MakeRetryableError(Error cause, std::chrono::nanoseconds retry_after) {
  const auto rounded = std::chrono::round<std::chrono::milliseconds>(retry_after);
  std::string text = cause.message() + "; retry after " + FormatDuration(rounded);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_after).count();
  return Error::WithCauseAndDetail(std::move(text), std::move(cause), ErrorKind::kRetryable,
                                   seconds, RetryDetail{retry_after});
}

bool IsRetryable(const Error& err) {
  return IsKind(err, ErrorKind::kRetryable);
}

std::optional<std::chrono::nanoseconds> RetryAfterOf(const Error& err) {
  Error found = Find(err, ErrorKind::kRetryable);
  if (found.ok()) return std::nullopt;
  if (const auto* d = std::any_cast<RetryDetail>(&found.detail())) return d->retry_after;
  return std::chrono::seconds(found.code());
}

Error RetryableCauseOf(const Error& err) {
  return Find(err, ErrorKind::kRetryable).cause();
}

Error MakeQuarantinedBatchError(std::vector<std::string> batch_ids,
                                std::vector<std::string> reasons) {
  std::string text = "quarantined " + std::to_string(batch_ids.size()) +
                     " terminal batch(es): " + JoinTexts(batch_ids, ", ");
  if (!reasons.empty()) text += " (" + JoinTexts(reasons, "; ") + ")";
  const auto count = static_cast<int64_t>(batch_ids.size());
  return Error::WithDetail(std::move(text), ErrorKind::kQuarantined, count,
                           QuarantinedBatches{std::move(batch_ids), std::move(reasons)});
}

bool IsQuarantined(const Error& err) {
  return IsKind(err, ErrorKind::kQuarantined);
}

std::optional<QuarantinedBatches> QuarantinedBatchesOf(const Error& err) {
  Error found = Find(err, ErrorKind::kQuarantined);
  if (found.ok()) return std::nullopt;
  if (const auto* q = std::any_cast<QuarantinedBatches>(&found.detail())) return *q;
  return QuarantinedBatches{};
}

bool IsNonRetryable(const Error& err) {
  return IsQuarantined(err);
}

}  // namespace tavrune::uploader
