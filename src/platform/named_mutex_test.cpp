#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

namespace tavrune::platform {
namespace {

using namespace std::chrono_literals;

std::string UniqueName(const char* scope) {
  std::random_device rd;
  return std::string(scope) + "\\TavruneTestMutex" + std::to_string(rd()) + std::to_string(rd());
}

TEST(NamedMutexTest, SecondCreatorSeesItExistsUntilEveryHandleIsClosed) {
  std::string name = UniqueName("Local");
  bool exists = true;
  auto first = NamedMutex::Create(name, &exists);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(exists);
  auto second = NamedMutex::Create(name, &exists);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(exists);
  // The first handle goes; the second still keeps the mutex alive.
  first.value().reset();
  auto third = NamedMutex::Create(name, &exists);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(exists);
  second.value().reset();
  third.value().reset();
  auto fresh = NamedMutex::Create(name, &exists);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(exists);
}

TEST(NamedMutexTest, OwnershipExcludesOthersUntilReleased) {
  std::string name = UniqueName("Global");
  auto a = NamedMutex::Create(name, nullptr);
  auto b = NamedMutex::Create(name, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  // Ownership is per thread on Windows: each holder uses its own thread.
  std::thread([&] {
    auto got = a.value()->Acquire(1s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), NamedMutex::WaitResult::kAcquired);
    std::thread([&] {
      auto other = b.value()->Acquire(50ms);
      ASSERT_TRUE(other.ok());
      EXPECT_EQ(other.value(), NamedMutex::WaitResult::kTimeout);
    }).join();
    a.value()->Release();
  }).join();
  std::thread([&] {
    auto other = b.value()->Acquire(1s);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.value(), NamedMutex::WaitResult::kTimeout);
    b.value()->Release();
  }).join();
}

TEST(NamedMutexTest, OwnerThatEndsWithoutReleaseLetsTheNextOneIn) {
  std::string name = UniqueName("Local");
  auto a = NamedMutex::Create(name, nullptr);
  auto b = NamedMutex::Create(name, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  std::thread([&] {
    auto got = a.value()->Acquire(1s);
    ASSERT_TRUE(got.ok());
    // Windows: the thread ends owning the mutex, which abandons it.
  }).join();
  // Linux: the owner's lock ends only with its descriptor.
  std::unique_ptr<NamedMutex> gone = std::move(a.value());
  gone.reset();
  auto next = b.value()->Acquire(1s);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value(), NamedMutex::WaitResult::kTimeout);
  b.value()->Release();
}

}  // namespace
}  // namespace tavrune::platform
