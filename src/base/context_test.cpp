/*
 * Tests for Context: the background never ends, cancellation reaches children and callbacks,
 * deadlines expire and wake waiters, and children of ended parents end at once. They also cover
 * removing callbacks, including waiting for one that is running and one that removes itself. The
 * last test re-runs the test binary as a child with an environment variable set, so the child
 * starts with no deadline thread. In that child, thread starts named "deadline timer" are made to
 * fail, and the parent checks the lines the child prints.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/thread_start_fault.h"

namespace tavrune {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  // For the background, WaitFor sleeps the full time and returns false.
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
  // The context is already done, so Cancel returns before touching callbacks.
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // The child ended with its parent, so this call does nothing.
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
  // The context has already ended, so the callback runs before OnDone returns.
  auto reg = child.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  child_cancel();
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  // The child has no timer of its own; it ends only when the parent's 30ms deadline cancels the
  // parent.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  cancel();
  child_cancel();
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration is destroyed at the end of this block, before cancel runs.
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
  // Timeline: the canceller thread enters the callback, the main thread then calls Reset, the
  // releaser lets the callback go after 100ms, and the callback sleeps 50ms more. Reset must not
  // return before finished is set.
  DoneRegistration reg = ctx.OnDone([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The init-capture copies the cancel function into the thread.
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
    // The callback runs on the cancelling thread, so Reset's wait predicate holds at once and it
    // does not wait for itself.
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

constexpr char kTimerChildVar[] = "TAVRUNE_DEADLINE_TIMER_CHILD";

// Runs only as the child of the test below: a process whose deadline thread
// has not started yet.
TEST(DeadlineTimerChild, Run) {
  // Skipped in normal runs; only the parent test sets this variable.
  if (!platform::GetEnv(kTimerChildVar)) GTEST_SKIP() << "runs only as the child of a timer test";
  testing::ThreadStartFault fault("deadline timer", 2);
  // The parent expects this start to fail and report why, rather than end the process.
  std::printf("first=%s\n", StartDeadlineTimer().message().c_str());
  // Its deadline waits for the thread; making it does not fail.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  ScopedCancel release(cancel);
  // The parent expects 0 here. The failures are used up by the explicit start above and by the
  // start inside WithTimeout's Add.
  std::printf("left=%d\n", fault.left());
  Error again = StartDeadlineTimer();
  std::printf("second=%s\n", again ? again.message().c_str() : "ok");
  // The 1ms deadline has long passed, but it still waits in the queue until the second start gives
  // it a thread.
  std::printf("ended=%s\n", ctx.WaitFor(30s) ? ctx.Err().message().c_str() : "no");
  std::fflush(stdout);
}

// No thread for deadlines: the start says why instead of ending the
// program, and a later start serves the deadlines made meanwhile.
TEST(DeadlineTimerTest, AThreadThatCannotStartIsAnErrorAndALaterStartServesTheDeadlines) {
  Result<std::string> self = platform::SelfExecutablePath();
  ASSERT_TRUE(self.ok()) << self.error().message();
  platform::ChildOptions options;
  options.program = *self;
  options.args = {"--gtest_filter=DeadlineTimerChild.Run"};
  options.env_overrides = {{kTimerChildVar, "1"}};
  auto run = platform::RunAndCapture(Context::Background(), std::move(options), 1 << 16);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  // Built from the errc text so the expectation matches the message the platform gives.
  const std::string no_thread =
      "no thread could be started: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  // One line each (a Windows child ends its lines with "\r\n").
  auto has_line = [&](const std::string& line) {
    // A match must be followed by "\n" or "\r", so a longer line with the same start does not
    // pass.
    const size_t at = run->output.find(line);
    return at != std::string::npos && at + line.size() < run->output.size() &&
           (run->output[at + line.size()] == '\n' || run->output[at + line.size()] == '\r');
  };
  for (const std::string& line :
       {"first=" + no_thread, std::string("left=0"), std::string("second=ok"),
        std::string("ended=context deadline exceeded")}) {
    EXPECT_TRUE(has_line(line)) << line << "\n" << run->output;
  }
}

}  // namespace
}  // namespace tavrune
