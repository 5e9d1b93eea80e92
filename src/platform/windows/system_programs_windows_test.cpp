// Windows only: a GUI thread waiting for an elevated helper keeps its
// messages moving, and a quit that arrives meanwhile reaches its loop.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system_programs.h"
#include "platform/windows/win_error.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

std::wstring flag_path;
int ticks = 0;

void MakeFlag() {
  HANDLE f = CreateFileW(flag_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}

// After a few ticks of the waiting thread's timer, the helper may end, and
// the program is asked to quit.
void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  if (++ticks == 3) {
    MakeFlag();
    PostQuitMessage(9);
  }
}

TEST(RunElevatedAndWaitTest, PumpingDispatchesTheThreadsMessagesAndPassesAQuitOn) {
  testing::TempDir dir;
  std::string flag = dir.Join("helper-may-end");
  flag_path = Wide(flag);
  ticks = 0;
  Result<std::string> cmd = SystemProgramPath("cmd.exe");
  ASSERT_TRUE(cmd.ok());
  // The helper ends only once the timer, whose messages only the waiting
  // thread dispatches, has made the flag file.
  std::string params = "/c for /l %i in (0,0,1) do @if exist \"" + flag + "\" exit 3";
  UINT_PTR timer = SetTimer(nullptr, 0, 20, &Tick);
  ASSERT_NE(timer, 0u);
  // Should nothing be dispatched, the helper still ends (and the test fails).
  std::atomic<bool> returned{false}, rescued{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !returned; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds{100});
    if (!returned) {
      rescued = true;
      MakeFlag();
    }
  });
  ElevatedRunStep step = ElevatedRunStep::kExitCode;
  Result<uint32_t> code = RunElevatedAndWait(*cmd, params, &step, ElevatedWait::kPumpMessages);
  returned = true;
  watchdog.join();
  KillTimer(nullptr, timer);
  EXPECT_FALSE(rescued);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 3u);
  EXPECT_EQ(ticks, 3);  // no dispatching after the quit
  // The quit is there again for the caller's loop.
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 9u);
}

}  // namespace
}  // namespace tavrune::platform
