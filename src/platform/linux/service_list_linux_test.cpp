// How the Linux service lister follows a unit's process through /proc.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/linux/proc_parse.h"
#include "platform/linux/service_list_linux.h"

namespace tavrune::platform {
namespace {

TEST(ServiceListLinuxTest, AProcessIsFollowedByItsStartTimeUntilItEnds) {
  // This process: the same start time at every read.
  const auto self = static_cast<uint32_t>(::getpid());
  auto start = RunningProcessStart(self);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(RunningProcessStart(self), start);

  // A child that has ended: no start time while its parent has not collected
  // it, nor after.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<uint32_t>(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool zombie = false;
  while (!zombie && std::chrono::steady_clock::now() < deadline) {
    auto st = proc::ReadProcessStat(child);
    zombie = st.ok() && st->state == 'Z';
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(zombie);
  EXPECT_FALSE(RunningProcessStart(pid).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(RunningProcessStart(pid).has_value());

  // No process, and ids that no process has.
  for (uint32_t none : {0u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
    EXPECT_FALSE(RunningProcessStart(none).has_value()) << none;
  }
}

}  // namespace
}  // namespace tavrune::platform
