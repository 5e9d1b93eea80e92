// The built program against real windows, files and processes: the elevated
// settings save, the per-user runner's log emptied while it writes, and a
// second dashboard start among windows of the same title. The program is the
// one TAVRUNE_APP_EXE names (the build's tavrune-agent-app.exe).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dashui/logs_dialog.h"
#include "dashui/settings_dialog.h"
#include "dashui/window.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "runtime/paths.h"
#include "support/temp_dir.h"

namespace tavrune::dashboard {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The built program, as a Windows path (the build tree is drive Z:).
std::optional<std::string> AppExe() {
  std::optional<std::string> exe = platform::GetEnv("TAVRUNE_APP_EXE");
  if (!exe || exe->empty()) return std::nullopt;
  if (exe->front() == '/') exe = "Z:" + *exe;
  for (char& c : *exe) {
    if (c == '/') c = '\\';
  }
  return exe;
}

#define REQUIRE_APP(var)                     \
  std::optional<std::string> var = AppExe(); \
  if (!var) GTEST_SKIP() << "TAVRUNE_APP_EXE is not set";

// Dispatches this thread's messages until `done` holds or `limit` passes, so
// that the windows of this thread answer other processes meanwhile.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(20);
  }
  return true;
}

// A child that ends when the test's process does; shown normally.
std::unique_ptr<platform::ChildProcess> StartApp(const std::string& exe,
                                                 std::vector<std::string> args) {
  platform::ChildOptions o;
  o.program = exe;
  o.args = std::move(args);
  o.hidden = false;
  o.tie_to_parent = true;
  auto child = platform::ChildProcess::Start(std::move(o));
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? std::move(child).value() : nullptr;
}

// The exit code, dispatching this thread's messages while waiting; -1 when
// the child is still running after `limit`.
int WaitPumping(platform::ChildProcess& child, std::chrono::milliseconds limit = 30s) {
  std::optional<int> code;
  PumpUntil(
      [&] {
        auto r = child.Wait(0ms);
        if (r.ok()) code = *r;
        return code.has_value();
      },
      limit);
  return code.value_or(-1);
}

std::string WindowText(HWND w) {
  wchar_t buf[512] = {};
  int n = GetWindowTextW(w, buf, 511);
  int size = WideCharToMultiByte(CP_UTF8, 0, buf, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, n, out.data(), size, nullptr, nullptr);
  return out;
}

// The visible top-level window with this caption, in any process.
HWND TopWindowWithCaption(const std::string& caption) {
  struct Search {
    std::string caption;
    HWND found = nullptr;
  } search{caption};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        if (IsWindowVisible(w) && WindowText(w) == s->caption) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Closes the message box that the program shows with `caption` as soon as it
// appears, keeping its text.
class MessageBoxCloser {
 public:
  explicit MessageBoxCloser(std::string caption) {
    thread_ = std::thread([this, caption = std::move(caption)] {
      for (int i = 0; i < 400 && !stop_; ++i) {
        if (HWND box = TopWindowWithCaption(caption)) {
          // The box's message is its static control (id 0xFFFF).
          text_ = WindowText(GetDlgItem(box, 0xFFFF));
          PostMessageW(box, WM_CLOSE, 0, 0);
          closed_ = true;
          return;
        }
        Sleep(50);
      }
      if (stop_) return;
      // A box of another caption would keep the caller waiting for ever:
      // name every window there is and close the dialogs of other programs.
      EnumWindows(
          [](HWND w, LPARAM) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 63);
            if (!IsWindowVisible(w) || pid == GetCurrentProcessId()) return TRUE;
            std::fprintf(stderr, "open window: \"%s\" of class %ls\n", WindowText(w).c_str(), cls);
            if (wcscmp(cls, L"#32770") == 0) PostMessageW(w, WM_CLOSE, 0, 0);
            return TRUE;
          },
          0);
    });
  }
  ~MessageBoxCloser() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool closed() const { return closed_; }
  const std::string& text() const { return text_; }

 private:
  std::atomic<bool> stop_{false}, closed_{false};
  std::string text_;
  std::thread thread_;
};

std::string ReadOr(const std::string& path) {
  auto data = platform::ReadWholeFile(path);
  return data.ok() ? *data : std::string();
}

// The elevated save runs the program itself through the shell's "runas"
// verb (Wine runs it at once) on a configuration whose path the command line
// must carry whole: blanks, characters the shell would treat specially and
// characters outside the ANSI code page. A profile the helper refuses ends it with 1
// after its error box, which the caller's message points to.
TEST(AppDesktopTest, ElevatedSaveRunsTheHelperOnAPathWithBlanks) {
  REQUIRE_APP(exe);
  TempDir dir;
  const std::string folder = dir.Join("agent config/Zo\xC3\xAB \xCE\xA9 & 100% (x)");
  const std::string config = folder + "\\agent, settings.yaml";
  const std::string original =
      "controller_url: http://127.0.0.1:9\n"
      "data_dir: '" +
      dir.Join("data") +
      "'\n"
      "heartbeat_interval_seconds: 17\n"
      "apm:\n"
      "  enabled: false\n"
      "  profile: combined\n";
  ASSERT_FALSE(platform::CreateDirectories(folder, 0700));
  Error written = platform::WriteFileInPlace(config, original, 0600);
  ASSERT_FALSE(written) << written.message();

  dashui::SettingsDeps deps = dashui::SettingsDeps::System();
  deps.executable_path = [exe = *exe]() -> Result<std::string> { return exe; };

  {
    MessageBoxCloser closer("Tavrune Settings could not be saved");
    Error refused = dashui::SaveElevatedSettings(config, "ctl.example:8443", "apm", deps);
    closer.Stop();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.message(),
              "settings were not saved (helper exit 1); see the settings error dialog");
    EXPECT_EQ(refused.kind(), ErrorKind::kChildExit);
    EXPECT_TRUE(closer.closed()) << "no error box appeared";
    EXPECT_NE(closer.text().find("APM components are not installed"), std::string::npos)
        << closer.text();
    EXPECT_EQ(ReadOr(config), original);
  }

  MessageBoxCloser closer("Tavrune Settings could not be saved");
  Error saved =
      dashui::SaveElevatedSettings(config, " ctl.example:8443/ ", " Infrastructure ", deps);
  closer.Stop();
  ASSERT_FALSE(saved) << saved.message() << "; the helper said: " << closer.text();
  EXPECT_FALSE(closer.closed());
  auto cfg = config::Load(config);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->controller_url, "https://ctl.example:8443");
  EXPECT_EQ(cfg->apm.profile, "infrastructure");
  EXPECT_EQ(cfg->heartbeat_interval_seconds, 17);
}

// The dashboard's Clear empties the log while the per-user runner holds it
// open and writes to it, and the runner goes on writing at the new end.
TEST(AppDesktopTest, ClearEmptiesTheLogWhileTheRunnerWritesIt) {
  REQUIRE_APP(exe);
  TempDir dir;
  const std::string data = dir.Join("runner data");
  const std::string config = dir.WriteFile("agent.yaml",
                                           "controller_url: http://127.0.0.1:9\n"
                                           "data_dir: '" +
                                               data +
                                               "'\n"
                                               "heartbeat_interval_seconds: 5\n"
                                               "upload_interval_seconds: 5\n"
                                               "collect_interval_seconds: 5\n");
  const std::string log = runtime::NewPaths(data).LogFile;
  // The user's desktop is there while the runner runs: without a window of
  // another program, Wine's desktop ends with the runner and comes back
  // without its taskbar, where the next test's dashboard puts its tray icon.
  HWND desktop_user = CreateWindowExW(0, L"STATIC", L"Runner test", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                      100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(desktop_user);
  auto runner = StartApp(*exe, {"--run-agent", "--config", config});
  ASSERT_TRUE(runner);
  ASSERT_TRUE(PumpUntil([&] { return ReadOr(log).size() > 0; }, 30s)) << "the runner wrote no log";
  ASSERT_TRUE(PumpUntil([&] { return dashui::RunnerExists(); }, 30s));
  const std::string before = ReadOr(log);

  Error cleared = dashui::ClearLogFile(config);
  ASSERT_FALSE(cleared) << cleared.message();
  const std::string right_after = ReadOr(log);
  EXPECT_LT(right_after.size(), before.size());

  // New lines arrive at the start of the emptied file, not after a gap at
  // the old end.
  std::string after;
  EXPECT_TRUE(PumpUntil(
      [&] {
        after = ReadOr(log);
        return after.find('\n') != std::string::npos;
      },
      60s))
      << "the runner wrote nothing after Clear";
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.rfind("20", 0), 0u) << after.substr(0, 80);
  EXPECT_FALSE(runner->Wait(0ms).ok()) << "the runner ended";

  ASSERT_TRUE(dashui::EndRunnerSession());
  EXPECT_EQ(WaitPumping(*runner), 0);
  DestroyWindow(desktop_user);
}

LRESULT CALLBACK DecoyProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, msg, wp, lp);
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Whether `upper` lies above `lower` in the order of top-level windows.
bool Above(HWND upper, HWND lower) {
  for (HWND w = GetWindow(upper, GW_HWNDNEXT); w; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == lower) return true;
  }
  return false;
}

// A second start finds the dashboard by its class and title: another
// program's window of the same title and the settings-only window (its own
// class) stay where they are, and the hidden dashboard comes to the front.
TEST(AppDesktopTest, ASecondStartRaisesTheDashboardOnly) {
  REQUIRE_APP(exe);
  TempDir dir;
  const std::string config = dir.WriteFile("agent.yaml",
                                           "controller_url: http://127.0.0.1:9\n"
                                           "data_dir: '" +
                                               dir.Join("data") + "'\n");
  WNDCLASSW wc{};
  wc.lpfnWndProc = DecoyProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TavruneTestDecoyWindow";
  RegisterClassW(&wc);
  HWND decoy = CreateWindowExW(0, wc.lpszClassName, Wide(dashui::kWindowTitle).c_str(),
                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320, 200, nullptr, nullptr,
                               wc.hInstance, nullptr);
  ASSERT_TRUE(decoy);
  // The dashboard's tray icon needs the taskbar.
  ASSERT_TRUE(PumpUntil([] { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }));

  auto dashboard = StartApp(*exe, {"--start-hidden", "--config", config});
  ASSERT_TRUE(dashboard);
  ASSERT_TRUE(PumpUntil([] { return dashui::ExistingWindow(nullptr); }, 30s));
  HWND main = FindWindowW(Wide(dashui::kWindowClass).c_str(), Wide(dashui::kWindowTitle).c_str());
  ASSERT_TRUE(main);

  auto settings = StartApp(*exe, {"--settings", "--config", config});
  ASSERT_TRUE(settings);
  HWND settings_window = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    settings_window = FindWindowW(Wide(dashui::kSettingsWindowClass).c_str(), nullptr);
    return settings_window && IsWindowVisible(settings_window);
  }));

  // The decoy has the front, above the hidden dashboard (a search by the
  // title alone would find it first); every window has its place.
  SetWindowPos(decoy, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(decoy);
  ASSERT_TRUE(PumpUntil([&] { return GetForegroundWindow() == decoy; }, 5s));
  ASSERT_TRUE(Above(decoy, main));
  RECT decoy_rect{}, settings_rect{};
  GetWindowRect(decoy, &decoy_rect);
  GetWindowRect(settings_window, &settings_rect);
  bool visible = true;
  ASSERT_TRUE(dashui::ExistingWindow(&visible));
  EXPECT_FALSE(visible);

  auto second = StartApp(*exe, {"--config", config});
  ASSERT_TRUE(second);
  EXPECT_EQ(WaitPumping(*second), 0);
  EXPECT_TRUE(
      PumpUntil([&] { return IsWindowVisible(main) && GetForegroundWindow() == main; }, 10s))
      << "the dashboard did not come to the front";
  EXPECT_TRUE(Above(main, decoy));
  EXPECT_TRUE(Above(main, settings_window));

  RECT rect{};
  GetWindowRect(decoy, &rect);
  EXPECT_TRUE(SameRect(rect, decoy_rect));
  EXPECT_TRUE(IsWindowVisible(decoy));
  EXPECT_FALSE(IsIconic(decoy));
  GetWindowRect(settings_window, &rect);
  EXPECT_TRUE(SameRect(rect, settings_rect));
  EXPECT_TRUE(IsWindowVisible(settings_window));
  EXPECT_FALSE(IsIconic(settings_window));
  EXPECT_EQ(FindWindowW(Wide(dashui::kWindowClass).c_str(), nullptr), main)
      << "the second start left a window of its own";

  // The settings window closes as its Cancel does; Quit ends the dashboard.
  PostMessageW(settings_window, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitPumping(*settings), 0);
  ASSERT_TRUE(dashui::QuitExistingWindow());
  EXPECT_EQ(WaitPumping(*dashboard), 0);
  DestroyWindow(decoy);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
}  // namespace tavrune::dashboard
