/*
 * Gives one process at a time an exclusive lock on a file, locking its first byte. Acquire opens
 * or creates the file, polls every kPoll until the lock is free or the context is done, and calls
 * on_wait once when it first has to wait. The returned FileLock owns the handle; its Impl unlocks
 * the byte and closes the handle when destroyed.
 */
#include <windows.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {
// Delay between lock attempts while another process holds it.
constexpr std::chrono::milliseconds kPoll{20};
}  // namespace

struct FileLock::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool locked = false;
  ~Impl() {
    // The byte is unlocked only when the lock was taken; the handle is then closed.
    if (locked) {
      OVERLAPPED at{};
      UnlockFileEx(handle, 0, 1, 0, &at);
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const Context& ctx, const std::string& path,
                                                    const std::function<void()>& on_wait) {
  auto impl = std::make_unique<Impl>();
  // Creates the file when it is missing. Full sharing lets other processes open it and contend for
  // the byte lock.
  impl->handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) return WinError("open " + path, GetLastError());
  bool waited = false;
  while (true) {
    OVERLAPPED at{};
    // The lock covers the single byte at offset 0 and fails at once instead of blocking, so the
    // loop can poll and honour the context.
    if (LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
      impl->locked = true;
      return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
    }
    const DWORD code = GetLastError();
    // Only "already locked" answers lead to a wait; any other error ends the attempt.
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return WinError("lock " + path, code);
    }
    if (!waited && on_wait) on_wait();
    waited = true;
    // A true result means the context ended before the lock was free; its error is wrapped.
    if (ctx.WaitFor(kPoll)) {
      return Wrap("wait for the lock " + path + ": another process holds it", ctx.Err());
    }
  }
}

}  // namespace tavrune::platform
