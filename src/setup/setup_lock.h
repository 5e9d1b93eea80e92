// One install or removal per scope at a time: a named mutex, "Global\" for
// the all-users scope and "Local\" (this logon session) for the current
// user's, held for the whole operation. A holder that dies leaves it
// abandoned, and the next waiter takes it at once.
//
// A Windows mutex belongs to the thread that took it and must be released by
// that thread, so the lock lives on a thread of its own from creation to
// release; the SetupLock object may be released from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::setup {

inline constexpr std::chrono::milliseconds kSetupLockWait{120000};
inline constexpr int kExitInstallAlreadyRunning = 1618;

// "Global\TavruneAgentSetup" for the scope "machine", else
// "Local\TavruneAgentSetup".
std::string SetupLockName(std::string_view scope);

class SetupLock {
 public:
  // Releases the mutex and closes it; a second call does nothing.
  void Release();
  ~SetupLock();
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

  struct Holder;
  explicit SetupLock(std::shared_ptr<Holder> holder);

 private:
  std::shared_ptr<Holder> holder_;
};

// Takes the scope's lock, waiting up to `wait`. Still held by another after
// the wait: an error with exit code 1618 ("another Tavrune Agent installation
// or removal is in progress; retry when it finishes"); "create setup lock:
// ..." and "wait for setup lock: ..." otherwise.
Result<std::unique_ptr<SetupLock>> AcquireSetupLock(
    std::string_view scope, std::chrono::milliseconds wait = kSetupLockWait);

// The same for a lock of any name.
Result<std::unique_ptr<SetupLock>> AcquireNamedSetupLock(const std::string& name,
                                                         std::chrono::milliseconds wait);

}  // namespace tavrune::setup
