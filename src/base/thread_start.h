// Starting a thread without an exception.
//
// A host that cannot give the process another thread (its task or pids
// limit reached, no memory for a stack) makes std::thread throw; a thrown
// start that nobody catches ends the whole agent. StartThread turns that into
// an error value the caller handles like any other failure.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace tavrune {

namespace thread_start_internal {
// Throws the system's "resource temporarily unavailable" when a test asked
// for the start of `what` to fail.
void ThrowIfFailureInjected(std::string_view what);
Error StartFailed(const std::error_code& code);
Error StartFailedNoMemory();
}  // namespace thread_start_internal

// The error of a start that a test asked to fail (FailThreadStartsForTest),
// counted as one of the failures asked for; none otherwise. For code that
// starts threads by other means than StartThread.
Error InjectedThreadStartFailure(std::string_view what);

// "no thread could be started: <the system's reason for `error_number`>".
Error ThreadStartError(int error_number);

// Runs `fn` on a new thread. When no thread can be started the error is
// "no thread could be started: <the system's reason>" (kind kOs, code the
// system's error number) and `fn` never runs. `what` names the thread (the
// caller adds it where its own message needs it; tests name it to make just
// that start fail).
template <typename F>
Result<std::thread> StartThread(std::string_view what, F&& fn) {
  try {
    thread_start_internal::ThrowIfFailureInjected(what);
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return thread_start_internal::StartFailed(e.code());
  } catch (const std::bad_alloc&) {
    return thread_start_internal::StartFailedNoMemory();
  }
}

// StartThread for a thread nobody joins.
template <typename F>
Error StartDetachedThread(std::string_view what, F&& fn) {
  Result<std::thread> t = StartThread(what, std::forward<F>(fn));
  if (!t.ok()) return t.error();
  t->detach();
  return Error();
}

// For tests: the next `count` starts of threads named `what` (of any thread
// when `what` is empty) fail as on a host out of threads. A count of 0 ends
// what an earlier call asked for.
void FailThreadStartsForTest(int count, std::string what = {});
// How many of the failures asked for have not happened yet.
int ThreadStartFailuresLeftForTest();

}  // namespace tavrune
