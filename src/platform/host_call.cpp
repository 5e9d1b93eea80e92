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
  size_t workers = 0;    // workers that live
  size_t idle = 0;       // of them, those waiting and not yet handed a call
  size_t idle_kept = 1;  // free workers kept; a further one that comes back ends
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
        // A few free workers are enough: one that comes back from a call,
        // often a call given up on, while enough others are free ends.
        end = crew->closing || crew->idle >= crew->idle_kept;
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

HostCallWorkers::HostCallWorkers(std::string_view what)
    : HostCallWorkers([what = std::string(what)](std::function<void()> body) {
        return StartHostCallThread(what, kHostCallStackBytes, std::move(body));
      }) {}

HostCallWorkers::HostCallWorkers(std::string_view what, size_t idle_kept) : HostCallWorkers(what) {
  owner_->crew->idle_kept = std::max<size_t>(idle_kept, 1);
}

HostCallWorkers::HostCallWorkers(Starter start) : owner_(std::make_shared<Owner>()) {
  if (!start) {
    start = [](std::function<void()> body) {
      return StartHostCallThread("host call", kHostCallStackBytes, std::move(body));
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
  bool late = false;       // (having begun only after the caller's time ran out)
  bool overdue = false;    // or the caller of a later Run gave up waiting for it
  uint64_t started = 0;    // calls started so far
  uint64_t finished = 0;   // the number of the call that returned last
  Error start_error;       // why the last call that found no worker was not made

  // Whether the running call counts as hung: given up on after it had its
  // caller's time, or waited for in vain by a later caller that had time.
  bool Hung() const { return running && ((abandoned && !late) || overdue); }
  // A call starts: nobody has given up on it yet.
  void Start() {
    running = true;
    abandoned = false;
    late = false;
    overdue = false;
  }
  // The running call returned.
  void End(uint64_t number) {
    running = false;
    abandoned = false;
    late = false;
    overdue = false;
    finished = number;
  }
};

HostCallSlot::HostCallSlot() : HostCallSlot(HostCallWorkers()) {}

HostCallSlot::HostCallSlot(HostCallWorkers workers)
    : state_(std::make_shared<State>()), workers_(std::move(workers)) {}

bool HostCallSlot::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

Error HostCallSlot::StartError() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->start_error;
}

HostCallSlot::Outcome HostCallSlot::Run(const Context& ctx, Clock::time_point until,
                                        std::chrono::milliseconds grace, std::function<void()> call,
                                        std::function<void()> taken, Clock::time_point* begun_at) {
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

  if (s.Hung()) return Outcome::kHung;
  if (!wait([&] { return !s.running; })) {
    // Only a caller that had time to give finds the earlier call hung.
    if (begun < until) s.overdue = true;
    return Outcome::kHung;
  }
  s.Start();
  const uint64_t number = ++s.started;
  const Clock::time_point call_begun = Clock::now();
  // The worker decides under the slot's lock, as the waiter does, whether
  // the answer is taken: either `taken` runs and the waiter sees the call
  // returned, or the waiter has given up and `taken` never runs.
  Error started =
      workers_.Dispatch(std::move(call), [state = state_, taken = std::move(taken), number] {
        {
          std::lock_guard<std::mutex> done(state->mu);
          if (!state->abandoned && taken) taken();
          state->End(number);
        }
        state->cv.notify_all();
      });
  if (!started.ok()) {
    s.running = false;
    s.start_error = std::move(started);
    return Outcome::kNotStarted;
  }
  if (begun_at != nullptr) *begun_at = call_begun;
  if (wait([&] { return s.finished == number; })) return Outcome::kReturned;
  s.abandoned = true;
  s.late = call_begun >= until;
  return Outcome::kHung;
}

// ---- Calls in turn ----

void HostCallWorkers::RunInTurn(const Context& ctx, std::chrono::steady_clock::time_point until,
                                std::chrono::milliseconds grace, std::vector<HostCallTurn>& turns) {
  using Clock = HostCallSlot::Clock;
  using State = HostCallSlot::State;
  using Outcome = HostCallSlot::Outcome;
  constexpr size_t kNone = static_cast<size_t>(-1);
  const Clock::time_point begun = Clock::now();
  until = std::min(until, begun + std::chrono::hours(24 * 365 * 10));

  // What the worker and the waiter share; the worker holds its own copies
  // of the calls, as it may outlive the wait.
  struct Batch {
    std::mutex mu;  // guards the members below
    std::condition_variable cv;
    bool cut = false;    // the waiter stopped waiting: begin no further turn
    bool ended = false;  // the worker is through and free again
    size_t current = kNone;
    std::vector<bool> done;
    std::vector<Clock::time_point> begun_at, ended_at;
  };
  struct Work {
    size_t index;
    std::shared_ptr<State> state;
    uint64_t number;
    std::function<void()> call;
    std::function<void()> taken;
  };
  auto batch = std::make_shared<Batch>();
  batch->done.assign(turns.size(), false);
  batch->begun_at.assign(turns.size(), Clock::time_point{});
  batch->ended_at.assign(turns.size(), Clock::time_point{});
  auto works = std::make_shared<std::vector<Work>>();

  // Each slot is taken for its turn now, so that no other caller starts a
  // call of it meanwhile.
  for (size_t i = 0; i < turns.size(); ++i) {
    State& s = *turns[i].slot.state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) {
      if (s.Hung()) turns[i].outcome = Outcome::kHung;
      continue;
    }
    s.Start();
    works->push_back(Work{i, turns[i].slot.state_, ++s.started, std::move(turns[i].call),
                          std::move(turns[i].taken)});
  }
  if (works->empty()) return;
  // Gives back the slots of the turns that were not made.
  auto release = [&](const Work& w, std::optional<Outcome> outcome) {
    {
      std::lock_guard<std::mutex> lock(w.state->mu);
      w.state->running = false;
    }
    w.state->cv.notify_all();
    turns[w.index].outcome = outcome;
  };

  Error started = Dispatch(
      [batch, works] {
        for (Work& w : *works) {
          {
            std::lock_guard<std::mutex> lock(batch->mu);
            if (batch->cut) return;
            batch->current = w.index;
            batch->begun_at[w.index] = Clock::now();
          }
          w.call();
          {
            // As in Run: the answer is taken unless the waiter gave up.
            std::lock_guard<std::mutex> done(w.state->mu);
            if (!w.state->abandoned && w.taken) w.taken();
            w.state->End(w.number);
          }
          w.state->cv.notify_all();
          w.call = nullptr;
          w.taken = nullptr;
          std::lock_guard<std::mutex> lock(batch->mu);
          batch->done[w.index] = true;
          batch->ended_at[w.index] = Clock::now();
          if (batch->cut) batch->cv.notify_all();  // the waiter waits for this turn alone
        }
      },
      [batch] {
        {
          std::lock_guard<std::mutex> lock(batch->mu);
          batch->ended = true;
        }
        batch->cv.notify_all();
      });
  if (!started.ok()) {
    for (const Work& w : *works) {
      {
        std::lock_guard<std::mutex> lock(w.state->mu);
        w.state->start_error = started;
      }
      release(w, Outcome::kNotStarted);
    }
    return;
  }

  DoneRegistration wake = ctx.OnDone([batch] {
    { std::lock_guard<std::mutex> lock(batch->mu); }
    batch->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(batch->mu);
  batch->cv.wait_until(lock, until, [&] { return batch->ended || ctx.Done(); });
  const size_t current = batch->current;
  if (!batch->ended) {
    batch->cut = true;
    if (current != kNone && !batch->done[current]) {
      // The turn in progress gets what Run gives a call.
      const Clock::time_point grace_end = batch->begun_at[current] + grace;
      auto ready = [&] { return static_cast<bool>(batch->done[current]); };
      batch->cv.wait_until(lock, std::max(until, grace_end), [&] { return ready() || ctx.Done(); });
      if (!ready() && ctx.Done()) batch->cv.wait_until(lock, grace_end, ready);
    }
  }
  const Clock::time_point now = Clock::now();
  for (const Work& w : *works) {
    HostCallTurn& turn = turns[w.index];
    turn.begun = batch->begun_at[w.index];
    if (batch->done[w.index]) {
      turn.outcome = Outcome::kReturned;
      turn.waited = batch->ended_at[w.index] - turn.begun;
    } else if (w.index == current) {
      turn.waited = now - turn.begun;
      std::lock_guard<std::mutex> slot(w.state->mu);
      if (w.state->finished == w.number) {
        turn.outcome = Outcome::kReturned;
      } else {
        w.state->abandoned = true;
        w.state->late = turn.begun >= until;
        turn.outcome = Outcome::kHung;
      }
    } else {
      release(w, std::nullopt);
    }
  }
}

}  // namespace tavrune::platform
