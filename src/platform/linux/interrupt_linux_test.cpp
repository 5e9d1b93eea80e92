#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/interrupt.h"

namespace tavrune::platform {
namespace {

// Signals arrive on another thread while watches come and go: the handler
// never writes into a pipe that a watch has closed, and while a watch lives
// its callback runs.
TEST(InterruptLinuxTest, SignalsWhileWatchesComeAndGo) {
  // Between watches the handling restored is "ignore", not "end the process".
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      ::kill(::getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<int> calls{0};
  for (int i = 0; i < 300; ++i) {
    InterruptWatch watch([&] { ++calls; });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  sender.join();
  {
    InterruptWatch watch([&] { ++calls; });
    const int seen = calls.load();
    InterruptWatch::RaiseForTest();
    for (int i = 0; i < 500 && calls.load() == seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(calls.load(), seen);
  }
  ASSERT_EQ(::sigaction(SIGINT, &before, nullptr), 0);
}

}  // namespace
}  // namespace tavrune::platform
