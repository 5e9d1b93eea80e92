// Named mutexes: one dashboard and one per-user runner per logon session, one
// setup run per scope. Names use the Windows namespaces "Local\..." (this
// logon session) and "Global\..." (the machine).
//
// Windows: a mutex object created not initially owned; it exists as long as
// any process holds a handle to it. Linux stand-in: a lock file (per user
// for "Local\", machine-wide for "Global\") whose shared lock stands for a
// held handle and whose companion ".owner" file's exclusive lock stands for
// ownership.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

class NamedMutex {
 public:
  // Creates or opens the mutex, not owned. `already_exists` is set when
  // another handle to it existed (the system's "already exists", 183); the
  // returned object is valid then too and holds its own handle.
  static Result<std::unique_ptr<NamedMutex>> Create(std::string_view name, bool* already_exists);

  enum class WaitResult { kAcquired, kAbandoned, kTimeout };
  // Takes ownership, waiting up to `timeout`. kAbandoned: the previous owner
  // ended without releasing it; ownership is taken all the same. On Windows
  // ownership belongs to the calling thread, which must also release it.
  Result<WaitResult> Acquire(std::chrono::milliseconds timeout);
  // Gives up ownership (nothing when not owned).
  void Release();

  // Releases ownership and closes the handle.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  struct Impl;
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::platform
