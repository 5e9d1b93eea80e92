/*
 * Starts a detached pthread with a chosen stack size to run a callback. The callback is moved to
 * the heap and handed to the new thread, which frees it after the call. Attribute setup errors and
 * pthread_create errors are reported through ErrnoError and ThreadStartError.
 */
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/thread_start.h"
#include "platform/host_call.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {
namespace {

// Instrumented builds use several times the stack of the plain code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

// Takes ownership of the heap-allocated callback, so it is freed when the body returns.
void* RunBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

Error ThreadError(const char* what, int err) {
  return posix::ErrnoError(std::string("start a worker thread: ") + what, err);
}

}  // namespace

Error StartHostCallThread(std::string_view what, size_t stack_bytes, std::function<void()> body) {
  // A failure injected for `what` is returned before any attribute or thread is created.
  if (Error injected = InjectedThreadStartFailure(what)) return injected;
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return ThreadError("attributes", err);
  // Destroys the attributes on every return path, including the early error returns below.
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};
  // With sanitizers a request of 64 KiB becomes 256 KiB. Any result below PTHREAD_STACK_MIN is
  // raised to it, since a smaller size would make pthread_attr_setstacksize fail.
  size_t stack = std::max<size_t>(stack_bytes * kStackFactor, PTHREAD_STACK_MIN);
  if (int err = pthread_attr_setstacksize(&attr, stack); err != 0) {
    return ThreadError("stack size", err);
  }
  if (int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); err != 0) {
    return ThreadError("detach", err);
  }
  // An allocation failure is turned into an Error instead of letting bad_alloc escape.
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return thread_start_internal::StartFailedNoMemory();
  }
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, RunBody, owned.get()); err != 0) {
    return ThreadStartError(err);
  }
  // Ownership passes to the thread only after pthread_create succeeds. On failure the unique_ptr
  // still frees the callback.
  owned.release();  // the thread owns it now
  return Error();
}

}  // namespace tavrune::platform
