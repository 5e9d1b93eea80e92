#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

using namespace std::chrono_literals;

// A second holder waits for the first (told once that it waits), gets the
// lock when the first releases it, and gives up when its context ends.
TEST(FileLockTest, ExcludesASecondHolderUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir.Join("enrollment.lock");
  auto first = FileLock::Acquire(Context(), path);
  ASSERT_TRUE(first.ok()) << first.error().message();

  auto [short_ctx, cancel] = WithTimeout(Context(), 100ms);
  int waits = 0;
  auto refused = FileLock::Acquire(short_ctx, path, [&] { ++waits; });
  cancel();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().message(),
      "wait for the lock " + path + ": another process holds it: " + DeadlineExceeded().message());
  EXPECT_TRUE(Is(refused.error(), DeadlineExceeded()));
  EXPECT_EQ(waits, 1);

  std::promise<void> waiting;
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto lock = FileLock::Acquire(Context(), path, [&] { waiting.set_value(); });
    EXPECT_TRUE(lock.ok());
    acquired = true;
  });
  waiting.get_future().wait();
  EXPECT_FALSE(acquired.load());
  first.value().reset();
  second.join();
  EXPECT_TRUE(acquired.load());

  // Released with its holder: taken again at once.
  int later_waits = 0;
  auto again = FileLock::Acquire(Context(), path, [&] { ++later_waits; });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(later_waits, 0);
}

TEST(FileLockTest, AFolderThatIsMissingIsAnError) {
  testing::TempDir dir;
  auto lock = FileLock::Acquire(Context(), dir.Join("missing/enrollment.lock"));
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(IsKind(lock.error(), ErrorKind::kNotExist)) << lock.error().message();
}

}  // namespace
}  // namespace tavrune::platform
