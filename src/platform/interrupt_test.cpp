#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrune::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// A console close ends the process when the handler returns: the handler
// starts the shutdown and returns only once the guarded shutdown is over.
TEST(InterruptTest, CloseEventWaitsForTheShutdown) {
  std::atomic<bool> interrupted{false};
  std::atomic<bool> released{false};
  auto guard = std::make_unique<ShutdownGuard>();
  auto watch = std::make_unique<InterruptWatch>([&] { interrupted = true; });
  std::thread shutdown([&] {
    while (!interrupted) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // the agent closing its workers
    watch.reset();
    released = true;
    guard.reset();
  });
  EXPECT_TRUE(ShutdownGuard::SimulateCloseForTest());
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(released);  // the handler returned only after the guard went
  shutdown.join();
  // Nothing left to wait for: the event goes on to the default handling.
  EXPECT_FALSE(ShutdownGuard::SimulateCloseForTest());
}
#else
TEST(InterruptTest, CloseSimulationIsWindowsOnly) {
  ShutdownGuard guard;
  EXPECT_FALSE(ShutdownGuard::SimulateCloseForTest());
}
#endif

}  // namespace
}  // namespace tavrune::platform
