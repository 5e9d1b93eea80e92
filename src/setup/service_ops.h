// What the setup program's service and application steps use of the system:
// the service control manager, the clock for their waits, and the child
// programs they run (the IIS command-line tool, the service program). Tests
// replace them; every empty member means the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/child_process.h"
#include "platform/service_manager.h"

namespace tavrune::setup {

struct ServiceOps {
  // Empty: the local service control manager.
  std::function<Result<std::unique_ptr<platform::ServiceManager>>(uint32_t access)> connect;
  // Empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs a hidden program with its output captured and waits; empty:
  // platform::RunAndCapture.
  std::function<Result<platform::CaptureResult>(platform::ChildOptions)> run;
  // Runs a program as RunCommand (setup/relaunch.h) does; empty: RunCommand.
  std::function<Error(const std::string& program, const std::vector<std::string>& args)>
      run_command;
  // The IIS command-line tool; empty: appcmd.exe in the "inetsrv" folder of
  // the system folder.
  std::string iis_tool;
};

// The members, or the real thing where a member is empty.
Result<std::unique_ptr<platform::ServiceManager>> ConnectServices(const ServiceOps& ops,
                                                                  uint32_t access);
void SleepFor(const ServiceOps& ops, std::chrono::milliseconds d);
std::chrono::steady_clock::time_point Now(const ServiceOps& ops);

}  // namespace tavrune::setup
