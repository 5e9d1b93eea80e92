// Starting another program and waiting for it: a small facility for tests
// and one-shot helpers (no pipes, no job objects).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

class ChildProcess {
 public:
  // Starts `program` (a full path) with `args` (not including the program
  // itself); the child inherits this process's environment and standard
  // streams.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& program,
                                                     const std::vector<std::string>& args);
  // Kills a child that is still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` for the child to end and returns its exit code (on
  // Linux 128 + the signal number when a signal ended it). An error of kind
  // kTimeout when it is still running.
  Result<int> Wait(std::chrono::milliseconds timeout);
  // Ends the child at once (SIGKILL / TerminateProcess). Killing a child that
  // has already ended is no error.
  Error Kill();

  int pid() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrune::platform
