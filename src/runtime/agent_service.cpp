/*
 * Provides the agent service's recovery actions and removes the setup run's service record when
 * the service starts. The removal checks that the record exists, then tries the setup lock without
 * waiting. A setup run that holds the lock therefore keeps its record, and a run that starts later
 * waits until the removal is done.
 */
#include "runtime/agent_service.h"

#include <chrono>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/nativepath.h"

namespace tavrune::runtime {

using namespace std::chrono_literals;

platform::FailureActions AgentServiceRecoveryActions() {
  using platform::FailureActionType;
  platform::FailureActions f;
  // 86400 s is one day; the three actions apply to the first, second and later failures in order.
  f.reset_period = 86400s;
  f.actions = {{FailureActionType::kRestart, 60s},
               {FailureActionType::kRestart, 60s},
               {FailureActionType::kRestart, 300s}};
  return f;
}

std::string SetupServiceRecordPath(const std::string& install_dir) {
  return nativepath::Join(nativepath::Dir(nativepath::Clean(install_dir)), kSetupServiceRecordName);
}

Error ForgetSetupServiceRecord(const std::string& install_dir, std::string_view setup_lock) {
  const std::string path = SetupServiceRecordPath(install_dir);
  Result<platform::FileInfo> info = platform::StatNoFollow(path);
  if (!info.ok()) return info.error();
  // With no record there is nothing to do, and no lock is opened.
  if (!info->exists) return Error();
  // Held for the removal only: a setup run that starts meanwhile waits for
  // it, and one that holds it now keeps its record.
  Result<std::unique_ptr<platform::NamedMutex>> lock =
      platform::NamedMutex::Create(setup_lock, nullptr);
  if (!lock.ok()) return Wrap("open setup lock", lock.error());
  // A zero timeout makes this a try: if another holder has the lock, the result is kTimeout and
  // the record stays.
  Result<platform::NamedMutex::WaitResult> got = (*lock)->Acquire(0ms);
  if (!got.ok()) return Wrap("take setup lock", got.error());
  if (*got == platform::NamedMutex::WaitResult::kTimeout) return Error();
  Error removed = platform::RemoveFileInFolder(nativepath::Dir(path), kSetupServiceRecordName,
                                               platform::ThenFolder::kKeep);
  (*lock)->Release();
  return removed;
}

}  // namespace tavrune::runtime
