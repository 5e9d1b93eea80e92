/*
 * Provides ProcessHandle on Windows. OpenProcessHandle opens a process with limited query and
 * terminate rights, and WinProcessHandle owns that handle, closing it on destruction; copying is
 * deleted so that it is closed once. ImagePath and Terminate both work through the same handle.
 */
#include <windows.h>

#include <vector>

#include "platform/process_handle.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

class WinProcessHandle : public ProcessHandle {
 public:
  WinProcessHandle(HANDLE h, int32_t pid) : handle_(h), pid_(pid) {}
  ~WinProcessHandle() override { CloseHandle(handle_); }
  WinProcessHandle(const WinProcessHandle&) = delete;
  WinProcessHandle& operator=(const WinProcessHandle&) = delete;

  Result<std::string> ImagePath() override {
    std::vector<wchar_t> buf(32768);
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(handle_, 0, buf.data(), &size)) {
      return WinError("query image of process " + std::to_string(pid_), GetLastError());
    }
    // size now holds the number of characters written, not counting the terminator.
    return Narrow(std::wstring_view(buf.data(), size));
  }

  Error Terminate(uint32_t exit_code) override {
    if (TerminateProcess(handle_, exit_code)) return {};
    // The code is saved first because GetExitCodeProcess can overwrite the last error. A process
    // that has already ended counts as terminated.
    DWORD code = GetLastError();
    DWORD status = 0;
    // An ended process refuses with access denied.
    if (GetExitCodeProcess(handle_, &status) && status != STILL_ACTIVE) return {};
    return WinError("end process " + std::to_string(pid_), code);
  }

 private:
  HANDLE handle_;
  int32_t pid_;
};

}  // namespace

Result<std::unique_ptr<ProcessHandle>> OpenProcessHandle(int32_t pid) {
  // Ids of zero or less are rejected before any system call.
  if (pid <= 0) return Error::New("invalid process id " + std::to_string(pid));
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid));
  if (h == nullptr) return WinError("open process " + std::to_string(pid), GetLastError());
  return std::unique_ptr<ProcessHandle>(new WinProcessHandle(h, pid));
}

}  // namespace tavrune::platform
