#include "base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "support/thread_start_fault.h"

namespace tavrune {
namespace {

TEST(StartThreadTest, RunsTheFunctionOnANewThread) {
  std::atomic<bool> ran{false};
  std::thread::id on;
  Result<std::thread> t = StartThread("worker", [&] {
    on = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(t.ok()) << t.error().message();
  const std::thread::id id = t->get_id();
  t->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(on, id);
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST(StartThreadTest, AFailedStartIsAnErrorAndRunsNothing) {
  testing::ThreadStartFault fault("worker", 2);
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<int> ran{0};

  // Another thread's start is not touched.
  Result<std::thread> other = StartThread("another", [&] { ++ran; });
  ASSERT_TRUE(other.ok());
  other->join();
  EXPECT_EQ(ran, 1);

  Result<std::thread> t = StartThread("worker", [&ran, owned = std::move(owned)] { ++ran; });
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "no thread could be started: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_TRUE(IsKind(t.error(), ErrorKind::kOs));
  EXPECT_EQ(t.error().code(), EAGAIN);
  EXPECT_TRUE(watch.expired()) << "what the function held is released";

  Error detached = StartDetachedThread("worker", [&] { ++ran; });
  EXPECT_EQ(detached.message(), t.error().message());
  EXPECT_EQ(fault.left(), 0);

  // Once the failures asked for have happened, starts succeed again.
  Result<std::thread> again = StartThread("worker", [&] { ++ran; });
  ASSERT_TRUE(again.ok());
  again->join();
  EXPECT_EQ(ran, 2);
}

TEST(StartThreadTest, AnUnnamedFaultFailsAnyStart) {
  testing::ThreadStartFault fault("");
  EXPECT_FALSE(StartThread("anything", [] {}).ok());
  Result<std::thread> t = StartThread("anything", [] {});
  ASSERT_TRUE(t.ok());
  t->join();
}

}  // namespace
}  // namespace tavrune
