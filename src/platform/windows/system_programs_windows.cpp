/*
 * Finds programs in the system folder and starts programs with the runas verb, which asks for
 * elevation. OpenWithElevationPrompt starts the program and returns. RunElevatedAndWait resolves
 * ShellExecuteExW from the system folder's shell32.dll and keeps the process handle. It waits
 * either plainly or while dispatching window messages, then returns the exit code, recording in
 * failed_step which stage stopped it.
 */
#include <windows.h>
// shellapi.h after windows.h.
#include <shellapi.h>

#include <optional>

#include "platform/system_programs.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<std::string> SystemProgramPath(std::string_view name) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return WinError("GetSystemDirectoryW", GetLastError());
  std::string dir = Narrow(std::wstring_view(buf, n));
  // Adds a backslash unless the folder already ends in one, so the name is always joined as a file
  // inside that folder.
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + std::string(name);
}

Error OpenWithElevationPrompt(const std::string& file, const std::string& parameters,
                              const std::string& directory) {
  if (file.find('\0') != std::string::npos || parameters.find('\0') != std::string::npos ||
      directory.find('\0') != std::string::npos) {
    return Error::New("encode installer path: path holds a NUL character");
  }
  std::wstring wfile = Wide(file);
  std::wstring wparams = Wide(parameters);
  std::wstring wdir = Wide(directory);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before returning, and FLAG_NO_UI suppresses the shell's
  // error dialogs.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  // An empty directory is passed as null, leaving the choice of folder to the shell.
  info.lpDirectory = wdir.empty() ? nullptr : wdir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return WinError("ShellExecuteExW", GetLastError());
  return {};
}

namespace {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// Looked up once, from the system folder's shell32.dll only.
ShellExecuteExFn SystemShellExecuteEx(DWORD* error) {
  static DWORD load_error = 0;
  static ShellExecuteExFn fn = [] {
    // The search is limited to the system folder. The static initializer runs once, so a failed
    // load or lookup is remembered and never retried.
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) {
      load_error = GetLastError();
      return ShellExecuteExFn{nullptr};
    }
    auto f = reinterpret_cast<ShellExecuteExFn>(
        reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteExW")));
    if (f == nullptr) load_error = GetLastError();
    return f;
  }();
  *error = load_error;
  return fn;
}

// Waits for `process` while dispatching the thread's messages; a quit
// message ends the dispatching (the wait goes on) and is posted again.
DWORD WaitPumpingMessages(HANDLE process) {
  std::optional<WPARAM> quit;
  DWORD r = WAIT_FAILED;
  while (!quit) {
    // Wakes either when the process ends (WAIT_OBJECT_0) or when input arrives (WAIT_OBJECT_0 +
    // 1). Any other result leaves the loop and is returned.
    r = MsgWaitForMultipleObjectsEx(1, &process, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = msg.wParam;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (quit) {
    // After a quit message the wait goes on without dispatching. The wait's last error is saved
    // across PostQuitMessage, so the caller's WinError still sees it.
    r = WaitForSingleObject(process, INFINITE);
    DWORD error = GetLastError();
    PostQuitMessage(static_cast<int>(*quit));
    SetLastError(error);
  }
  return r;
}

}  // namespace

Result<uint32_t> RunElevatedAndWait(const std::string& file, const std::string& parameters,
                                    ElevatedRunStep* failed_step, ElevatedWait wait) {
  ElevatedRunStep ignored;
  // With no caller slot, the step is written to a local and dropped.
  ElevatedRunStep& step = failed_step != nullptr ? *failed_step : ignored;
  // The step stays kStart for every failure before a process handle exists, including a failed
  // ShellExecuteExW.
  step = ElevatedRunStep::kStart;
  if (file.find('\0') != std::string::npos || parameters.find('\0') != std::string::npos) {
    return Error::New("encode command line: text holds a NUL character");
  }
  DWORD load_error = 0;
  ShellExecuteExFn shell_execute = SystemShellExecuteEx(&load_error);
  if (shell_execute == nullptr) return WinError("load ShellExecuteExW", load_error);
  std::wstring wfile = Wide(file);
  std::wstring wparams = Wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks ShellExecuteExW to return the process handle; if the handle still comes back null, that
  // is reported as kNoProcess.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!shell_execute(&info)) return WinError("ShellExecuteExW", GetLastError());
  if (info.hProcess == nullptr) {
    step = ElevatedRunStep::kNoProcess;
    return Error::New("no process handle");
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{info.hProcess};
  DWORD r = wait == ElevatedWait::kPumpMessages ? WaitPumpingMessages(info.hProcess)
                                                : WaitForSingleObject(info.hProcess, INFINITE);
  if (r == WAIT_FAILED) {
    step = ElevatedRunStep::kWait;
    return WinError(
        wait == ElevatedWait::kPumpMessages ? "MsgWaitForMultipleObjectsEx" : "WaitForSingleObject",
        GetLastError());
  }
  // Any wait result other than the process signalling is reported with its raw value.
  if (r != WAIT_OBJECT_0) {
    step = ElevatedRunStep::kWait;
    return Error::New("wait status", ErrorKind::kGeneric, static_cast<int64_t>(r));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) {
    step = ElevatedRunStep::kExitCode;
    return WinError("GetExitCodeProcess", GetLastError());
  }
  return static_cast<uint32_t>(code);
}

}  // namespace tavrune::platform
