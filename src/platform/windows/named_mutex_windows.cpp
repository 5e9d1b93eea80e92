/*
 * Wraps a Windows named mutex. Create opens the mutex, or makes it, without taking it, and can
 * report whether it already existed. Acquire waits up to a timeout and records ownership in Impl.
 * Release hands ownership back, and if the mutex is still held when the object is destroyed,
 * Impl's destructor releases it before closing the handle.
 */
#include <windows.h>

#include "platform/named_mutex.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

struct NamedMutex::Impl {
  HANDLE handle = nullptr;
  bool owned = false;
  ~Impl() {
    if (owned) ReleaseMutex(handle);
    if (handle != nullptr) CloseHandle(handle);
  }
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

Result<std::unique_ptr<NamedMutex>> NamedMutex::Create(std::string_view name,
                                                       bool* already_exists) {
  std::wstring wname = Wide(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  // The error code is read at once because a successful open of an existing mutex is only
  // signalled through ERROR_ALREADY_EXISTS.
  DWORD code = GetLastError();
  if (h == nullptr) return WinError("create mutex " + std::string(name), code);
  if (already_exists != nullptr) *already_exists = code == ERROR_ALREADY_EXISTS;
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(impl)));
}

Result<NamedMutex::WaitResult> NamedMutex::Acquire(std::chrono::milliseconds timeout) {
  // Windows mutexes are recursive, so waiting again would add a second hold that the single
  // ReleaseMutex in Release would not undo.
  if (impl_->owned) return WaitResult::kAcquired;
  // Examples: -5 ms becomes 0, a single poll; 250 ms stays 250; INFINITE or more becomes INFINITE
  // - 1, so the wait is never unbounded.
  DWORD ms = timeout.count() <= 0 ? 0
             : timeout.count() >= static_cast<int64_t>(INFINITE)
                 ? INFINITE - 1
                 : static_cast<DWORD>(timeout.count());
  switch (WaitForSingleObject(impl_->handle, ms)) {
    case WAIT_OBJECT_0:
      impl_->owned = true;
      return WaitResult::kAcquired;
    // The previous owner exited while holding the mutex. Ownership still passes to this object,
    // and the caller is told so that it can treat the guarded state as possibly inconsistent.
    case WAIT_ABANDONED:
      impl_->owned = true;
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WinError("wait for mutex", GetLastError());
  }
}

void NamedMutex::Release() {
  if (!impl_->owned) return;
  ReleaseMutex(impl_->handle);
  impl_->owned = false;
}

}  // namespace tavrune::platform
