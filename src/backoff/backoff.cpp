/*
 * Computes retry delays: each Next doubles the base once per earlier attempt up to the ceiling,
 * then draws equal jitter from a per-instance mt19937_64 seeded at construction. The attempt count
 * and generator are guarded by one mutex, so one instance can be shared across threads.
 */
#include "backoff/backoff.h"

#include <algorithm>
#include <limits>

namespace tavrune::backoff {

namespace {

uint64_t Seed() {
  std::random_device rd;
  uint64_t hi = rd();
  uint64_t lo = rd();
  uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ((hi << 32) | lo) ^ now;
}

}  // namespace

Backoff::Backoff(Duration base, Duration max) : base_(base), max_(max), rng_(Seed()) {}

Backoff::Duration Backoff::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t b = base_.count() > 0 ? base_.count() : kDefaultBase.count();
  const int64_t m = max_.count() > 0 ? max_.count() : kDefaultMax.count();

  int64_t d = b;
  // Example with base 10s and ceiling 10min: on the third call attempt_ is 2, so d goes 10s to 20s
  // to 40s, h is 20s, and the delay is drawn from 20s to 40s.
  for (int i = 0; i < attempt_ && d < m; ++i) {
    if (d > std::numeric_limits<int64_t>::max() / 2) {
      d = m;  // doubling would overflow; the ceiling is below anyway
      break;
    }
    d *= 2;
  }
  d = std::min(d, m);
  if (attempt_ < kMaxAttempts) ++attempt_;

  const int64_t h = d / 2;
  std::uniform_int_distribution<int64_t> jitter(0, h);
  return Duration(h + jitter(rng_));
}

void Backoff::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  attempt_ = 0;
}

int Backoff::Attempts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attempt_;
}

}  // namespace tavrune::backoff
