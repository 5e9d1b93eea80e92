#include "setup/setup_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "support/test_child.h"
#include "support/thread_start_fault.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;

constexpr char kChildVar[] = "TAVRUNE_SETUP_LOCK_CHILD";

std::string UniqueName() {
  std::random_device rd;
  return "Local\\TavruneSetupLockTest" + std::to_string(rd()) + std::to_string(rd());
}

// Runs this test program again as the child below: `mode` "wait" takes the
// lock with a 300 ms wait and reports; "die" takes it and ends the process
// without releasing it.
std::string RunChild(const std::string& mode, const std::string& name) {
  auto self = platform::SelfExecutablePath();
  EXPECT_TRUE(self.ok());
  platform::ChildOptions options;
  options.program = *self;
  options.args = {"--gtest_filter=SetupLockChild.Run"};
  options.env_overrides = {{kChildVar, mode + ":" + name}};
  auto run = platform::RunAndCapture(Context::Background(), std::move(options), 1 << 16);
  EXPECT_TRUE(run.ok()) << run.error().message();
  return run.ok() ? run->output : "";
}

TEST(SetupLockChild, Run) {
  std::optional<std::string> spec = platform::GetEnv(kChildVar);
  if (!spec) GTEST_SKIP() << "runs only as the child of the lock tests";
  std::string mode = spec->substr(0, spec->find(':'));
  std::string name = spec->substr(spec->find(':') + 1);
  auto lock = AcquireNamedSetupLock(name, 300ms);
  if (mode == "die" && lock.ok()) {
    std::printf("held\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (lock.ok()) {
    std::printf("result=taken\n");
  } else {
    Error coded = Find(lock.error(), ErrorKind::kExitCode);
    std::printf("result=%lld %s\n", static_cast<long long>(coded ? coded.code() : 0),
                lock.error().message().c_str());
  }
  std::fflush(stdout);
}

TEST(SetupLockTest, NamesByScope) {
  EXPECT_EQ(SetupLockName("machine"), "Global\\TavruneAgentSetup");
  EXPECT_EQ(SetupLockName("user"), "Local\\TavruneAgentSetup");
  EXPECT_EQ(SetupLockName(""), "Local\\TavruneAgentSetup");
}

TEST(SetupLockTest, SecondProcessWaitsAndGets1618UntilTheFirstReleases) {
  std::string name = UniqueName();
  auto lock = AcquireNamedSetupLock(name, 1s);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  std::string busy = RunChild("wait", name);
  EXPECT_NE(busy.find("result=1618 another Tavrune Agent installation or removal is in progress; "
                      "retry when it finishes"),
            std::string::npos)
      << busy;
  // Released from another thread than the one that took it.
  std::thread([&] { (*lock)->Release(); }).join();
  std::string free = RunChild("wait", name);
  EXPECT_NE(free.find("result=taken"), std::string::npos) << free;
}

TEST(SetupLockTest, SameProcessSecondTakerTimesOutWith1618) {
  std::string name = UniqueName();
  auto first = AcquireNamedSetupLock(name, 1s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = AcquireNamedSetupLock(name, 50ms);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(Find(second.error(), ErrorKind::kExitCode).code(), kExitInstallAlreadyRunning);
  first->reset();
  auto third = AcquireNamedSetupLock(name, 1s);
  EXPECT_TRUE(third.ok());
}

// A holder that died while another process held a handle leaves the mutex
// abandoned (Windows); the next taker gets it at once.
TEST(SetupLockTest, LockOfADeadHolderIsTakenAtOnce) {
  std::string name = UniqueName();
  auto handle = platform::NamedMutex::Create(name, nullptr);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  std::string out = RunChild("die", name);
  ASSERT_NE(out.find("held"), std::string::npos) << out;
  auto got = (*handle)->Acquire(0ms);
  ASSERT_TRUE(got.ok()) << got.error().message();
  if (testing::RunningOnWindows()) {
    EXPECT_EQ(*got, platform::NamedMutex::WaitResult::kAbandoned);
  } else {
    EXPECT_EQ(*got, platform::NamedMutex::WaitResult::kAcquired);
  }
  (*handle)->Release();
  // And through the setup lock itself, again after a dead holder.
  out = RunChild("die", name);
  ASSERT_NE(out.find("held"), std::string::npos) << out;
  auto lock = AcquireNamedSetupLock(name, 0ms);
  EXPECT_TRUE(lock.ok()) << lock.error().message();
}

// No thread to hold the lock: the installation fails with the reason, and
// the lock is not left taken.
TEST(SetupLockTest, AHolderThreadThatCannotStartFailsAndHoldsNothing) {
  const std::string name = UniqueName();
  {
    testing::ThreadStartFault fault("setup lock holder");
    auto lock = AcquireNamedSetupLock(name, 300ms);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(),
              "take the setup lock: no thread could be started: " +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  auto lock = AcquireNamedSetupLock(name, 300ms);
  EXPECT_TRUE(lock.ok()) << lock.error().message();
}

}  // namespace
}  // namespace tavrune::setup
