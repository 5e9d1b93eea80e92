#include <windows.h>

#include "base/win_cmdline.h"
#include "platform/child_process.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  bool ended = false;
  int exit_code = 0;

  ~Impl() {
    if (process != nullptr) CloseHandle(process);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->ended) return;
  (void)Kill();
  WaitForSingleObject(impl_->process, INFINITE);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
  std::wstring wprogram = Wide(program);
  std::wstring cmdline = Wide(wincmd::JoinCommandLine(program, args));
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return WinError("start " + program, GetLastError());
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->ended) return impl_->exit_code;
  DWORD r = WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count()));
  if (r == WAIT_TIMEOUT) return Error::New("child process still running", ErrorKind::kTimeout);
  if (r != WAIT_OBJECT_0) return WinError("wait for child process", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) {
    return WinError("read child exit code", GetLastError());
  }
  impl_->ended = true;
  impl_->exit_code = static_cast<int>(code);
  return impl_->exit_code;
}

Error ChildProcess::Kill() {
  if (impl_->ended) return {};
  if (!TerminateProcess(impl_->process, 137)) {
    DWORD e = GetLastError();
    // A process that has already ended refuses with access denied.
    if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) return {};
    return WinError("kill child process", e);
  }
  return {};
}

int ChildProcess::pid() const {
  return static_cast<int>(impl_->pid);
}

}  // namespace tavrune::platform
