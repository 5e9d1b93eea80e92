// The timing rules of the dashboard's refresh: at most one state read at a
// time, and when the refresh loop starts one.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace tavrune::dashui {

// At most one run at a time: a request that arrives while one runs is
// dropped, not queued (the running one serves it).
class SingleFlight {
 public:
  // True when the caller may start; it must call Finish when done.
  bool TryStart() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
  }
  void Finish() { busy_.store(false); }
  bool Busy() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

// The refresh loop's decision at a tick: always while the window is
// visible; while hidden only when `hidden_period` has passed since the last
// refresh the loop started (or it never started one).
inline bool RefreshDue(bool visible,
                       std::optional<std::chrono::steady_clock::time_point> last_started,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration hidden_period) {
  return visible || !last_started || now - *last_started >= hidden_period;
}

}  // namespace tavrune::dashui
