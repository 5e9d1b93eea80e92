/*
 * Tests SingleFlight's refusal of overlapping starts from other threads, and RefreshDue's rule of
 * every tick while visible or once per period while hidden, against a table of cases.
 */
#include "dashui/refresh.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrune::dashui {
namespace {

using namespace std::chrono_literals;

TEST(RefreshTest, OneRunAtATimeAndLaterRequestsAreDropped) {
  SingleFlight flight;
  ASSERT_TRUE(flight.TryStart());
  // Requests from other threads while the first runs are all refused.
  std::atomic<int> started{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    // Each thread adds 1 only if its TryStart wins; the first run still holds the flag, so the sum
    // must stay 0.
    others.emplace_back([&] { started += flight.TryStart() ? 1 : 0; });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(started.load(), 0);
  flight.Finish();
  EXPECT_FALSE(flight.Busy());
  EXPECT_TRUE(flight.TryStart());
}

TEST(RefreshTest, VisibleEveryTickHiddenAboutOnceAMinute) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct {
    bool visible;
    std::optional<std::chrono::seconds> since_last;
    bool due;
  } cases[] = {
      {true, 5s, true},   {true, std::nullopt, true}, {false, std::nullopt, true},
      {false, 5s, false}, {false, 55s, false},        {false, 60s, true},
      {false, 65s, true},
  };
  for (auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> last;
    // A case without since_last leaves last empty, meaning no refresh started yet; 60s lies
    // exactly one period back and so is due.
    if (c.since_last) last = t0 - *c.since_last;
    EXPECT_EQ(RefreshDue(c.visible, last, t0, 60s), c.due)
        << c.visible << " " << (c.since_last ? c.since_last->count() : -1);
  }
}

}  // namespace
}  // namespace tavrune::dashui
