#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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

// SIGHUP calls the watch's callback instead of ending the process, and a
// write to a pipe whose reader has gone fails with EPIPE instead of SIGPIPE.
TEST(InterruptLinuxTest, HangupCallsBackAndBrokenPipesFailPlainly) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  std::atomic<int> calls{0};
  {
    HangupWatch watch([&] { ++calls; });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    for (int i = 0; i < 500 && calls.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls.load(), 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    char b = 1;
    EXPECT_EQ(::write(fds[1], &b, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
  }
  // Afterwards SIGHUP has its earlier handling again.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace tavrune::platform
