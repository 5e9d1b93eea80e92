/*
 * Takes a named system mutex on a thread of its own and keeps it there until asked to let go.
 * AcquireNamedSetupLock starts that thread running Hold, then blocks on the shared Holder until
 * Hold records its outcome. On failure it joins the thread and returns the error; on success it
 * hands the Holder to a SetupLock. Release sets the release flag and wakes the thread, which
 * releases and closes the mutex, and then joins it. The Holder is shared, so it outlives whichever
 * of the two sides finishes first.
 */
#include "setup/setup_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "platform/named_mutex.h"
#include "runtime/agent_service.h"
#include "setup/options.h"

namespace tavrune::setup {

struct SetupLock::Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;  // the holder thread has its answer
  Error result;
  bool release = false;  // asked to let go
  std::thread thread;
};

namespace {

Error BusyError() {
  return WithExitCode(
      Error::New(
          "another Tavrune Agent installation or removal is in progress; retry when it finishes"),
      kExitInstallAlreadyRunning);
}

void Hold(const std::shared_ptr<SetupLock::Holder>& h, const std::string& name,
          std::chrono::milliseconds wait) {
  // Every path through Hold calls this exactly once, which is what the acquirer waits for.
  auto decide = [&](Error err) {
    std::lock_guard<std::mutex> lock(h->mu);
    h->decided = true;
    h->result = std::move(err);
    h->cv.notify_all();
  };
  Result<std::unique_ptr<platform::NamedMutex>> mutex = platform::NamedMutex::Create(name, nullptr);
  if (!mutex.ok()) return decide(Wrap("create setup lock", mutex.error()));
  Result<platform::NamedMutex::WaitResult> got = (*mutex)->Acquire(wait);
  if (!got.ok()) return decide(Wrap("wait for setup lock", got.error()));
  // An abandoned mutex counts as taken.
  if (*got == platform::NamedMutex::WaitResult::kTimeout) return decide(BusyError());
  // Success is reported before waiting, so the acquirer returns while this thread goes on holding
  // the mutex.
  decide(Error());
  std::unique_lock<std::mutex> lock(h->mu);
  h->cv.wait(lock, [&] { return h->release; });
  // The Holder lock is dropped before the mutex is released, so waiting on the system mutex never
  // blocks Release's flag update.
  lock.unlock();
  (*mutex)->Release();
  mutex->reset();
}

}  // namespace

std::string SetupLockName(std::string_view scope) {
  return scope == "machine" ? std::string(runtime::kMachineSetupLockName)
                            : "Local\\TavruneAgentSetup";
}

SetupLock::SetupLock(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

SetupLock::~SetupLock() {
  Release();
}

void SetupLock::Release() {
  // A second call, or the destructor after Release, finds no holder and returns.
  if (!holder_) return;
  {
    std::lock_guard<std::mutex> lock(holder_->mu);
    holder_->release = true;
    holder_->cv.notify_all();
  }
  // Joining means that when Release returns, the mutex is already released and closed, so the next
  // waiter can take it.
  if (holder_->thread.joinable()) holder_->thread.join();
  holder_.reset();
}

Result<std::unique_ptr<SetupLock>> AcquireNamedSetupLock(const std::string& name,
                                                         std::chrono::milliseconds wait) {
  auto holder = std::make_shared<SetupLock::Holder>();
  Result<std::thread> started =
      StartThread("setup lock holder", [holder, name, wait] { Hold(holder, name, wait); });
  if (!started.ok()) return Wrap("take the setup lock", started.error());
  holder->thread = std::move(started).value();
  Error result;
  {
    std::unique_lock<std::mutex> lock(holder->mu);
    holder->cv.wait(lock, [&] { return holder->decided; });
    // The result is copied under the lock, since the thread wrote it under the same lock.
    result = holder->result;
  }
  if (result) {
    // On failure the thread has already decided and returns straight after, so this join does not
    // wait on the mutex.
    holder->thread.join();
    return result;
  }
  return std::make_unique<SetupLock>(std::move(holder));
}

Result<std::unique_ptr<SetupLock>> AcquireSetupLock(std::string_view scope,
                                                    std::chrono::milliseconds wait) {
  return AcquireNamedSetupLock(SetupLockName(scope), wait);
}

}  // namespace tavrune::setup
