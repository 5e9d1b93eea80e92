#include "platform/host_call.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace tavrune::platform {

// ---- Workers ----

struct HostCallWorkers::Crew {
  Starter start;
  mutable std::mutex mu;  // guards the members below
  std::condition_variable cv;
  struct Job {
    std::function<void()> call;
    std::function<void()> then;
  };
  // Calls handed to idle workers and not yet taken.
  std::deque<Job> calls;
  size_t workers = 0;  // workers that live
  size_t idle = 0;     // of them, those waiting and not yet handed a call
  bool closing = false;

  // A worker's life: its first call, then every call handed to it while it
  // is the crew's free worker. A call's `then` runs once the worker counts
  // as free again, so that a caller that goes on with its next call at once
  // finds it free.
  static void Work(const std::shared_ptr<Crew>& crew, Job job) {
    for (;;) {
      job.call();
      bool end = false;
      {
        std::lock_guard<std::mutex> lock(crew->mu);
        // One free worker is enough: one that comes back from a call, often
        // a call given up on, while another is free ends.
        end = crew->closing || crew->idle > 0;
        if (end) {
          --crew->workers;
        } else {
          ++crew->idle;
        }
      }
      if (job.then) job.then();
      job = Job{};  // what the call held goes before the worker waits
      if (end) return;
      std::unique_lock<std::mutex> lock(crew->mu);
      crew->cv.wait(lock, [&] { return !crew->calls.empty() || crew->closing; });
      if (crew->calls.empty()) {
        --crew->idle;
        --crew->workers;
        return;
      }
      // Dispatch counted this worker busy when it handed the call over.
      job = std::move(crew->calls.front());
      crew->calls.pop_front();
    }
  }
};

struct HostCallWorkers::Owner {
  std::shared_ptr<Crew> crew = std::make_shared<Crew>();
  ~Owner() {
    {
      std::lock_guard<std::mutex> lock(crew->mu);
      crew->closing = true;
    }
    crew->cv.notify_all();
  }
};

HostCallWorkers::HostCallWorkers() : HostCallWorkers(Starter()) {}

HostCallWorkers::HostCallWorkers(Starter start) : owner_(std::make_shared<Owner>()) {
  if (!start) {
    start = [](std::function<void()> body) {
      return StartHostCallThread(kHostCallStackBytes, std::move(body));
    };
  }
  owner_->crew->start = std::move(start);
}

Error HostCallWorkers::Dispatch(std::function<void()> call, std::function<void()> then) {
  const std::shared_ptr<Crew>& crew = owner_->crew;
  Crew::Job job{std::move(call), std::move(then)};
  {
    std::lock_guard<std::mutex> lock(crew->mu);
    if (crew->idle > 0) {
      --crew->idle;
      crew->calls.push_back(std::move(job));
      crew->cv.notify_one();
      return Error();
    }
    ++crew->workers;
  }
  Error err =
      crew->start([crew, job = std::move(job)]() mutable { Crew::Work(crew, std::move(job)); });
  if (!err.ok()) {
    std::lock_guard<std::mutex> lock(crew->mu);
    --crew->workers;
  }
  return err;
}

size_t HostCallWorkers::Workers() const {
  std::lock_guard<std::mutex> lock(owner_->crew->mu);
  return owner_->crew->workers;
}

size_t HostCallWorkers::IdleWorkers() const {
  std::lock_guard<std::mutex> lock(owner_->crew->mu);
  return owner_->crew->idle;
}

// ---- Slots ----

struct HostCallSlot::State {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;    // a call runs on a worker
  bool abandoned = false;  // and its caller gave up waiting for it
  bool overdue = false;    // or the caller of a later Run gave up waiting for it
  uint64_t started = 0;    // calls started so far
  uint64_t finished = 0;   // the number of the call that returned last
};

HostCallSlot::HostCallSlot() : HostCallSlot(HostCallWorkers()) {}

HostCallSlot::HostCallSlot(HostCallWorkers workers)
    : state_(std::make_shared<State>()), workers_(std::move(workers)) {}

bool HostCallSlot::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

HostCallSlot::Outcome HostCallSlot::Run(const Context& ctx, Clock::time_point until,
                                        std::chrono::milliseconds grace, std::function<void()> call,
                                        std::function<void()> taken) {
  State& s = *state_;
  const Clock::time_point begun = Clock::now();
  const Clock::time_point grace_end = begun + grace;
  // A wait "for ever" (until the clock's end) is cut to ten years: some
  // standard libraries overflow converting such a time to their own clock.
  until = std::min(until, begun + std::chrono::hours(24 * 365 * 10));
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

  if (s.running && (s.abandoned || s.overdue)) return Outcome::kHung;
  if (!wait([&] { return !s.running; })) {
    s.overdue = true;
    return Outcome::kHung;
  }
  s.running = true;
  s.abandoned = false;
  s.overdue = false;
  const uint64_t number = ++s.started;
  // The worker decides under the slot's lock, as the waiter does, whether
  // the answer is taken: either `taken` runs and the waiter sees the call
  // returned, or the waiter has given up and `taken` never runs.
  Error started =
      workers_.Dispatch(std::move(call), [state = state_, taken = std::move(taken), number] {
        {
          std::lock_guard<std::mutex> done(state->mu);
          if (!state->abandoned && taken) taken();
          state->running = false;
          state->abandoned = false;
          state->overdue = false;
          state->finished = number;
        }
        state->cv.notify_all();
      });
  if (!started.ok()) {
    s.running = false;
    return Outcome::kNotStarted;
  }
  if (wait([&] { return s.finished == number; })) return Outcome::kReturned;
  s.abandoned = true;
  return Outcome::kHung;
}

}  // namespace tavrune::platform
