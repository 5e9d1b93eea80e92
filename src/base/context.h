// Cancellation and deadlines, shared by every long-running operation.
//
// A Context is a cheap handle (shared state). It ends when it is cancelled,
// when its deadline passes, or when its parent ends; Err() then tells why with
// one of the two sentinels below. OnDone() registers a callback that runs once
// when the context ends; it is how waits on other condition variables and
// libcurl transfers are woken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavrune {

// "context canceled"
const Error& ContextCanceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

// Keeps an OnDone callback registered; unregisters it when destroyed. Once
// unregistering has returned, the callback is not running and never will.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // An empty Error while running; ContextCanceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `until` passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until the context ends.
  void Wait() const;

  // Runs `callback` once when the context ends (at once, on this thread, when
  // it already has). The callback must not block for long and must not take
  // locks held while the context is cancelled.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
template <typename Rep, typename Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> timeout) {
  return WithDeadline(parent, Context::Clock::now() +
                                  std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

// Starts the one thread that ends contexts at their deadlines, unless it
// runs already. WithDeadline starts it too, but has no way to say that it
// could not: a program whose contexts must keep their deadlines calls this
// first, where a failure can still end its start.
Error StartDeadlineTimer();

// Cancels on destruction (like `defer cancel()`).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace tavrune
