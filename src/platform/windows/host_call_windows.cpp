#include <windows.h>
// windows.h first.
#include <process.h>

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "base/thread_start.h"
#include "platform/host_call.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

unsigned __stdcall RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

Error StartHostCallThread(std::string_view what, size_t stack_bytes, std::function<void()> body) {
  if (Error injected = InjectedThreadStartFailure(what)) return injected;
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return thread_start_internal::StartFailedNoMemory();
  }
  // The size is the stack's reservation; pages are committed as they are
  // touched. Started through the C runtime, which sets up its per-thread
  // state.
  uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), RunBody,
                                    owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) code = errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
    return Error::WithCause("no thread could be started: " + WinErrorText(code),
                            WinError("start a worker thread", code), ErrorKind::kOs,
                            static_cast<int64_t>(code));
  }
  owned.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return Error();
}

}  // namespace tavrune::platform
