// Interrupt handling for console runs: Ctrl+C and, on Linux, SIGINT/SIGTERM;
// on Windows the console control handler (Ctrl+C, Ctrl+Break, close).
#pragma once

#include <functional>

namespace tavrune::platform {

// While an InterruptWatch lives, an interrupt calls `on_interrupt` (on a
// thread of the watch, never inside a signal handler) instead of ending the
// process. The previous handling is restored when it is destroyed.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Sends this process an interrupt as the console would (for tests).
  static void RaiseForTest();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrune::platform
