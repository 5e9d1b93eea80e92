// Interrupt handling for agent runs: Ctrl+C and, on Linux, SIGINT/SIGTERM;
// on Windows the console control handler (Ctrl+C, Ctrl+Break, and the close,
// logoff and shutdown events). On Linux also SIGHUP and SIGPIPE.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace tavrune::platform {

// How long a close, logoff or shutdown event waits for the orderly shutdown
// (the same bound as a service stop).
inline constexpr std::chrono::seconds kShutdownWait{20};

// While an InterruptWatch lives, an interrupt calls `on_interrupt` (on a
// thread of the watch, never inside a signal handler) instead of ending the
// process. The previous handling is restored when it is destroyed.
//
// On Windows, a close, logoff or shutdown event also calls `on_interrupt`,
// then holds the event (the system ends the process when the handler
// returns) until every ShutdownGuard is gone, at most kShutdownWait. In a
// process that hosts its service, a logoff event is ignored: it tells of a
// user leaving, and the service keeps running.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Why interrupts are not watched (no thread could be started for the
  // watch; the earlier handling then stays); no error while they are.
  Error start_error() const;

  // Sends this process an interrupt as the console would (for tests).
  static void RaiseForTest();

 private:
  struct Impl;
  Impl* impl_;
};

// Linux: while a HangupWatch lives, SIGHUP (a closed terminal, or a rotation
// tool asking for the log to be reopened) calls `on_hangup` on a thread of
// the watch instead of ending the process; the previous handling is
// restored when it is destroyed. From its creation on, SIGPIPE is ignored
// for the rest of the process: a write to a pipe whose reader has gone (the
// standard output into a tee or pager that ended) fails with an error
// instead of ending the process. Windows has neither signal: nothing.
class HangupWatch {
 public:
  explicit HangupWatch(std::function<void()> on_hangup);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // As InterruptWatch::start_error.
  Error start_error() const;

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

// Marks an orderly shutdown in progress for as long as it lives: the close,
// logoff and shutdown events wait for it (see InterruptWatch). Does nothing
// on Linux, where a signal never ends the process under the watch.
class ShutdownGuard {
 public:
  ShutdownGuard();
  ~ShutdownGuard();
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;

  // Calls the console control handler with a close event as Windows would,
  // on this thread, and returns whether it handled it (for tests; Linux:
  // false at once).
  static bool SimulateCloseForTest();
};

}  // namespace tavrune::platform
