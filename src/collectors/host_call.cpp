#include "collectors/host_call.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrune::collectors {

struct HostCallSlot::State {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;    // a call runs on a worker
  bool abandoned = false;  // and its caller gave up waiting for it
  uint64_t started = 0;    // calls started so far
  uint64_t finished = 0;   // the number of the call that returned last
};

HostCallSlot::HostCallSlot() : state_(std::make_shared<State>()) {}

bool HostCallSlot::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

HostCallSlot::Outcome HostCallSlot::Run(const Context& ctx, Clock::time_point until,
                                        std::chrono::milliseconds grace,
                                        std::function<void()> call) {
  State& s = *state_;
  const Clock::time_point begun = Clock::now();
  const Clock::time_point grace_end = begun + grace;
  // Wakes the waits below when the context ends.
  DoneRegistration wake = ctx.OnDone([state = state_] {
    { std::lock_guard<std::mutex> lock(state->mu); }
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s.mu);
  // Waits for `ready` under the rules of Run; true when it holds.
  auto wait = [&](auto ready) {
    s.cv.wait_until(lock, std::max(until, grace_end), [&] { return ready() || ctx.Done(); });
    if (!ready() && ctx.Done()) s.cv.wait_until(lock, grace_end, ready);
    return ready();
  };

  if (s.running && s.abandoned) return Outcome::kHung;
  if (!wait([&] { return !s.running; })) {
    s.abandoned = true;
    return Outcome::kHung;
  }
  s.running = true;
  s.abandoned = false;
  const uint64_t number = ++s.started;
  try {
    std::thread([state = state_, call = std::move(call), number] {
      call();
      {
        std::lock_guard<std::mutex> done(state->mu);
        state->running = false;
        state->abandoned = false;
        state->finished = number;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    s.running = false;
    return Outcome::kNotStarted;
  }
  if (wait([&] { return s.finished == number; })) return Outcome::kReturned;
  s.abandoned = true;
  return Outcome::kHung;
}

}  // namespace tavrune::collectors
