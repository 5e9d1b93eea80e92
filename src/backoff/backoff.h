// Waiting times before the next retry of a failing operation: exponential
// growth from a base up to a ceiling, with equal jitter, plus a count of
// consecutive attempts that callers use to throttle their log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace tavrune::backoff {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  // The attempt count stops growing here.
  static constexpr int kMaxAttempts = 62;
  // Used when the base is 0 or less.
  static constexpr Duration kDefaultBase = std::chrono::seconds(1);
  // Used when the ceiling is 0 or less.
  static constexpr Duration kDefaultMax = std::chrono::minutes(15);

  Backoff(Duration base, Duration max);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // The next delay, counting one attempt. The k-th call since the last reset
  // gives a delay d = min(base * 2^(k-1), max) with equal jitter: a uniformly
  // drawn value from d/2 to d.
  Duration Next();
  // Sets the attempt count back to 0.
  void Reset();
  // Number of delays handed out since the last reset (at most kMaxAttempts).
  int Attempts() const;

  Duration base() const { return base_; }
  Duration max() const { return max_; }

 private:
  const Duration base_;
  const Duration max_;
  mutable std::mutex mu_;
  int attempt_ = 0;      // guarded by mu_
  std::mt19937_64 rng_;  // guarded by mu_
};

}  // namespace tavrune::backoff
