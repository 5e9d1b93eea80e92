#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrune {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenAndRunsCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { calls++; });
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ContextCanceled()));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  child_cancel();
}

TEST(ContextTest, DeadlineExpiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ScopedCancel release(cancel);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ContextCanceled()));
  bool ran = false;
  auto reg = child.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  child_cancel();
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  cancel();
  child_cancel();
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback was still running";
  releaser.join();
  canceller.join();
}

TEST(ContextTest, CallbackMayUnregisterItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  DoneRegistration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavrune
