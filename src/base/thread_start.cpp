#include "base/thread_start.h"

#include <cerrno>
#include <mutex>

namespace tavrune {
namespace {

struct Injected {
  std::mutex mu;
  int count = 0;
  std::string what;
};

Injected& Injection() {
  // Never destroyed: threads may start during static destruction.
  static Injected* injected = new Injected();
  return *injected;
}

}  // namespace

namespace thread_start_internal {

namespace {

bool TakeInjectedFailure(std::string_view what) {
  Injected& in = Injection();
  std::lock_guard<std::mutex> lock(in.mu);
  if (in.count <= 0 || (!in.what.empty() && in.what != what)) return false;
  --in.count;
  return true;
}

}  // namespace

void ThrowIfFailureInjected(std::string_view what) {
  if (!TakeInjectedFailure(what)) return;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Error StartFailed(const std::error_code& code) {
  return Error::New("no thread could be started: " + code.message(), ErrorKind::kOs, code.value());
}

Error StartFailedNoMemory() {
  return Error::New("no thread could be started: out of memory", ErrorKind::kOs, ENOMEM);
}

}  // namespace thread_start_internal

Error InjectedThreadStartFailure(std::string_view what) {
  if (!thread_start_internal::TakeInjectedFailure(what)) return Error();
  return thread_start_internal::StartFailed(
      std::make_error_code(std::errc::resource_unavailable_try_again));
}

Error ThreadStartError(int error_number) {
  return thread_start_internal::StartFailed(std::error_code(error_number, std::generic_category()));
}

void FailThreadStartsForTest(int count, std::string what) {
  Injected& in = Injection();
  std::lock_guard<std::mutex> lock(in.mu);
  in.count = count;
  in.what = std::move(what);
}

int ThreadStartFailuresLeftForTest() {
  Injected& in = Injection();
  std::lock_guard<std::mutex> lock(in.mu);
  return in.count;
}

}  // namespace tavrune
