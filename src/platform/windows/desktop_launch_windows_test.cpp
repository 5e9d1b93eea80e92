// Windows only: a program started as the signed-in desktop user. Without a
// desktop shell (a service's session, headless Wine) the start is refused as
// unavailable, at once; with one, the program runs.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/desktop_launch.h"
#include "platform/windows/win_handle.h"
#include "support/test_child.h"

namespace tavrune::platform {
namespace {

TEST(StartAsDesktopUserTest, StartsTheProgramOrRefusesItAsUnavailable) {
  Result<int> started = StartAsDesktopUser(testing::TestChildPath(), {"sleep", "200"}, "");
  const bool headless = GetShellWindow() == nullptr;
  RecordProperty("desktop_shell", headless ? "none" : "present");
  if (headless) {
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(IsKind(started.error(), ErrorKind::kUnavailable)) << started.error().message();
    EXPECT_EQ(started.error().message(), "no desktop shell is running");
    return;
  }
  ASSERT_TRUE(started.ok()) << started.error().message();
  OwnedHandle child(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*started)));
  ASSERT_TRUE(child.valid()) << "no process " << *started;
  EXPECT_EQ(WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0);
}

TEST(StartAsDesktopUserTest, ARelativeProgramIsAnErrorNotARefusal) {
  Result<int> started = StartAsDesktopUser("test-child.exe", {}, "");
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(IsKind(started.error(), ErrorKind::kUnavailable));
  EXPECT_EQ(started.error().message(), "start test-child.exe: program must be an absolute path");
}

}  // namespace
}  // namespace tavrune::platform
