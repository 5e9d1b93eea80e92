// An exclusive lock on a file, between processes and between the holders of
// one process alike: a service and a command run by hand beside it take
// turns at what they must not do at the same time.
//
// Linux: flock of an open file; Windows: LockFileEx of its first byte on a
// handle that shares reading, writing and deletion. The lock ends with its
// holder, so a process that stops without releasing it holds nothing. The
// file itself stays: removing it would let two holders lock two files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

class FileLock {
 public:
  // Opens or creates `path` (mode 0600; the folder must exist) and takes its
  // exclusive lock, waiting while another holds it until `ctx` ends; then
  // "wait for the lock <path>: another process holds it: <context error>".
  // `on_wait`, when given, runs once when the lock is found held.
  static Result<std::unique_ptr<FileLock>> Acquire(const Context& ctx, const std::string& path,
                                                   const std::function<void()>& on_wait = nullptr);

  // Releases the lock and closes the file.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::platform
