/*
 * Contexts share a State holding the done flag, error, deadline, registered callbacks and weak
 * links to children. State::Cancel marks it done once, wakes waiters, runs the callbacks one by
 * one outside the lock, then cancels the children with the same error. DoneRegistration erases its
 * callback and waits while Cancel is running it. One detached DeadlineTimer thread keeps weak
 * states ordered by time and cancels each when its time comes. WithCancel and WithDeadline build
 * children through NewChild, which copies the parent's deadline and ends the child at once when
 * the parent has already ended.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace tavrune {

const Error& ContextCanceled() {
  // A function-local static, so every caller gets the same node and Is() can match it by identity.
  static const Error e = Error::New("context canceled", ErrorKind::kCanceled);
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded", ErrorKind::kTimeout);
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback that Cancel is running (0: none) and the thread running it,
  // so that unregistering it waits until it has returned.
  uint64_t running_id = 0;
  std::thread::id running_on;
  std::vector<std::weak_ptr<State>> children;

  void Cancel(const Error& why) {
    // Only the first call does any work; later calls see done and return.
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = why;
      // Children are taken out under the lock; NewChild checks done under the same lock, so no
      // child is added after this point and then missed.
      kids.swap(children);
    }
    cv.notify_all();
    // One callback at a time, each taken out under the lock: once the
    // context is done no callback is added, so this ends.
    for (;;) {
      std::function<void()> cb;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        // Recorded so that DoneRegistration::Reset on another thread can wait until this callback
        // has returned.
        running_id = it->first;
        running_on = std::this_thread::get_id();
        cb = std::move(it->second);
        callbacks.erase(it);
      }
      // Runs without the lock, so the callback may call Reset on its own registration or use this
      // context.
      cb();
      {
        std::lock_guard<std::mutex> lock(mu);
        running_id = 0;
        running_on = std::thread::id();
      }
      // Wakes Reset calls waiting on running_id.
      cv.notify_all();
    }
    // Children that are already gone fail to lock and are skipped.
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }
};

struct DoneRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

DoneRegistration::DoneRegistration(DoneRegistration&&) noexcept = default;
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    // Unregisters what this object held, waiting if its callback is running, before taking over
    // the other's registration.
    Reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
DoneRegistration::~DoneRegistration() {
  Reset();
}
void DoneRegistration::Reset() {
  if (!impl_) return;
  // If the state is gone there is nothing to unregister. Erasing an id that Cancel has already
  // taken out does nothing.
  if (auto s = impl_->state.lock()) {
    std::unique_lock<std::mutex> lock(s->mu);
    s->callbacks.erase(impl_->id);
    // A callback already running may still use what it captured: wait for it
    // (unless it is this thread that runs it, unregistering itself).
    const uint64_t id = impl_->id;
    // Example: Cancel on thread A runs callback 3 while thread B resets registration 3, so B waits
    // until running_id goes back to 0. If A itself calls Reset from inside the callback,
    // running_on matches and it returns at once.
    s->cv.wait(lock,
               [&] { return s->running_id != id || s->running_on == std::this_thread::get_id(); });
  }
  impl_.reset();
}

namespace {

// One thread for every deadline of the process. It is never destroyed, so
// contexts may expire during static destruction without touching freed state.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Allocated and never deleted, so the detached thread's `this` stays valid until the process
    // ends.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  Error Start() {
    std::lock_guard<std::mutex> lock(mu_);
    return StartLocked();
  }

  void Add(Context::Clock::time_point at, const std::shared_ptr<Context::State>& state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Without its thread the deadline waits for a later start (see
      // StartDeadlineTimer).
      (void)StartLocked();
      queue_.emplace(at, state);
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // Add's notify_one ends this wait and also the timed wait below, so a newly added earlier
        // deadline is seen.
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      // The entry is taken out, then the lock is released before Cancel. Callbacks run by Cancel
      // may call WithDeadline, and its Add takes mu_.
      std::weak_ptr<Context::State> w = it->second;
      queue_.erase(it);
      lock.unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  Error StartLocked() {
    if (started_) return Error();
    Error err = StartDetachedThread("deadline timer", [this] { Loop(); });
    // started_ is set only on success, so the next Start or Add tries again.
    started_ = err.ok();
    return err;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // Keys may repeat. The entries are weak, so queued deadlines do not keep contexts alive.
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

Error StartDeadlineTimer() {
  return DeadlineTimer::Get().Start();
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  // A background parent gives a child with no deadline and no link.
  if (!parent) return child;
  Error parent_err;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    // The inherited deadline lets WithDeadline keep whichever deadline is earlier.
    child->deadline = parent->deadline;
    if (parent->done) {
      parent_err = parent->err;
    } else {
      // Drop children that are gone so long-lived parents do not grow.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  // The child is cancelled outside the parent's lock with the parent's own error, so Err() reports
  // the same sentinel.
  if (parent_err) child->Cancel(parent_err);
  return child;
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  // A null state is the background context, which never ends.
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // The background never ends, so this never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> callback) const {
  DoneRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // done is checked under the lock that Cancel uses to set it. A callback added here is drained
    // by Cancel, and one that arrives too late runs below, so each callback runs exactly once.
    if (!state_->done) {
      reg.impl_ = std::make_shared<DoneRegistration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = state_->next_id++;
      state_->callbacks.emplace(reg.impl_->id, std::move(callback));
      return reg;
    }
  }
  // The context has already ended: the callback runs on this thread outside the lock, and the
  // registration returned is empty.
  callback();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_);
  std::weak_ptr<Context::State> weak = state;
  // The cancel function holds only a weak pointer, so calling it after every Context copy is gone
  // does nothing.
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ContextCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto state = NewChild(parent.state_);
  bool earlier = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // Only an earlier deadline replaces the inherited one. Example: parent at 30ms, child at 1h
    // keeps 30ms and gets no timer entry; the parent's own entry ends it through the children
    // list.
    if (!state->deadline || deadline < *state->deadline) {
      state->deadline = deadline;
      earlier = true;
    }
  }
  if (earlier) {
    // A deadline that has already passed ends the context now, without a timer entry.
    if (Context::Clock::now() >= deadline) {
      state->Cancel(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(deadline, state);
    }
  }
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ContextCanceled());
          }};
}

}  // namespace tavrune
