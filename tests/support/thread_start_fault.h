// Thread starts that fail as on a host out of threads, while it lives.
#pragma once

#include <string>
#include <utility>

#include "base/thread_start.h"

namespace tavrune::testing {

class ThreadStartFault {
 public:
  // The next `count` starts of threads named `what` (any thread when empty).
  explicit ThreadStartFault(std::string what, int count = 1) {
    FailThreadStartsForTest(count, std::move(what));
  }
  ~ThreadStartFault() { FailThreadStartsForTest(0); }
  ThreadStartFault(const ThreadStartFault&) = delete;
  ThreadStartFault& operator=(const ThreadStartFault&) = delete;

  // Failures asked for that have not happened yet.
  int left() const { return ThreadStartFailuresLeftForTest(); }
};

}  // namespace tavrune::testing
