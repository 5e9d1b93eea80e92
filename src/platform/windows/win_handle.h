// A Win32 handle closed on every way out (Windows build only).
#pragma once

#include <windows.h>

#include <utility>

namespace tavrune::platform {

// Owns a handle from CreateFileW, OpenProcessToken and the like; both
// INVALID_HANDLE_VALUE and null mean none. Closes it unless released.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (valid()) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

}  // namespace tavrune::platform
