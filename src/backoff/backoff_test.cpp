#include "backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace tavrune::backoff {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;

void ExpectWithin(Duration got, Duration ceiling, int call) {
  EXPECT_GE(got, ceiling / 2) << "call " << call;
  EXPECT_LE(got, ceiling) << "call " << call;
}

TEST(BackoffTest, GrowsToTheCeilingForEachInstance) {
  struct Case {
    Duration base, max;
    std::vector<Duration> ceilings;  // before jitter, per call
  } cases[] = {
      {5s, 10min, {5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s, 600s}},
      {30s, 30min, {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s}},
      {10s, 10min, {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s}},
      // Both unset: 1 second up to 15 minutes.
      {0s, 0s, {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 900s, 900s}},
      {-3s, -1s, {1s, 2s}},
      // A ceiling below the base caps every delay.
      {30s, 7s, {7s, 7s, 7s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "base=" << c.base.count() << " max=" << c.max.count());
    // Repeat the sequence so the jitter has a chance to hit both ends.
    for (int round = 0; round < 50; ++round) {
      Backoff b(c.base, c.max);
      for (size_t i = 0; i < c.ceilings.size(); ++i) {
        ExpectWithin(b.Next(), c.ceilings[i], static_cast<int>(i + 1));
      }
      EXPECT_EQ(b.Attempts(), static_cast<int>(c.ceilings.size()));
    }
  }
}

TEST(BackoffTest, AttemptsStopAt62AndDelayStaysAtCeiling) {
  Backoff b(1ns, 24h);  // a ceiling far above the base: doubling must not overflow
  for (int i = 0; i < 100; ++i) {
    Duration d = b.Next();
    EXPECT_GT(d, Duration(-1));
    EXPECT_LE(d, Duration(24h));
  }
  EXPECT_EQ(b.Attempts(), 62);
  ExpectWithin(b.Next(), 24h, 101);

  // A ceiling near the top of the range: the doubling stops before overflowing.
  Backoff huge(1s, Duration(std::numeric_limits<int64_t>::max()));
  for (int i = 0; i < 100; ++i) EXPECT_GE(huge.Next(), 0ns);
  ExpectWithin(huge.Next(), Duration(std::numeric_limits<int64_t>::max()), 101);
}

TEST(BackoffTest, ResetStartsOverFromTheBase) {
  Backoff b(10s, 10min);
  for (int i = 0; i < 9; ++i) b.Next();
  EXPECT_EQ(b.Attempts(), 9);
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0);
  ExpectWithin(b.Next(), 10s, 1);
  EXPECT_EQ(b.Attempts(), 1);
}

TEST(BackoffTest, JitterIsSpreadEvenlyBetweenHalfAndWhole) {
  Backoff b(10s, 10min);
  constexpr int kDraws = 20000;
  const double half = static_cast<double>(Duration(5s).count());
  double sum = 0;
  int buckets[4] = {0, 0, 0, 0};
  Duration lo = Duration::max(), hi = Duration::min();
  for (int i = 0; i < kDraws; ++i) {
    b.Reset();
    Duration d = b.Next();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    double frac = (static_cast<double>(d.count()) - half) / half;  // 0 .. 1
    sum += frac;
    int k = std::min(3, static_cast<int>(frac * 4));
    buckets[k]++;
  }
  // Uniform on [0, 1]: mean 0.5, a quarter of the draws in each quarter.
  EXPECT_NEAR(sum / kDraws, 0.5, 0.02);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(buckets[k], kDraws / 4, kDraws / 20) << "quarter " << k;
  // Both ends of the range are reached closely.
  EXPECT_LT(lo, 5s + 50ms);
  EXPECT_GT(hi, 10s - 50ms);
}

TEST(BackoffTest, SharedAcrossThreads) {
  Backoff b(1ms, 1s);
  constexpr int kThreads = 8, kCalls = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&b] {
      for (int i = 0; i < kCalls; ++i) {
        Duration d = b.Next();
        EXPECT_GE(d, 500us);
        EXPECT_LE(d, 1s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(b.Attempts(), kThreads * kCalls);
}

}  // namespace
}  // namespace tavrune::backoff
