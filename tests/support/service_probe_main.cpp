// service-probe: a Windows service's status and configuration as the service
// manager reports them, one "key=value" line each, for the scripts that test
// what the setup program leaves behind.
//
//   service-probe <name> [suspend|resume]
//
// Prints state, process_id, start_type, account, display_name and
// binary_path. With "suspend" it then suspends every thread of the
// service's process, which then answers no control (a setup that stops the
// service waits there); "resume" lets them run again. Exit code 0; 3 when
// the service does not exist; 1 on any other failure (its message on
// standard error); 2 on a bad command line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/service_manager.h"
#include "platform/windows/ntdll_function.h"

namespace platform = tavrune::platform;

namespace {

int Fail(const std::string& what, const tavrune::Error& err) {
  std::fprintf(stderr, "service-probe: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

// Suspends or resumes the threads of the process `pid`.
int SuspendOrResume(uint32_t pid, bool suspend) {
  using NtProcessFn = LONG(WINAPI*)(HANDLE);
  const char* name = suspend ? "NtSuspendProcess" : "NtResumeProcess";
  const auto call = platform::NtdllFunction<NtProcessFn>(name);
  if (call == nullptr) {
    std::fprintf(stderr, "service-probe: %s is not available\n", name);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid);
  if (process == nullptr) {
    std::fprintf(stderr, "service-probe: open process %u: error %lu\n", pid, GetLastError());
    return 1;
  }
  const LONG status = call(process);
  CloseHandle(process);
  if (status < 0) {
    std::fprintf(stderr, "service-probe: %s of process %u: 0x%08lx\n", name, pid,
                 static_cast<unsigned long>(status));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && verb != "suspend" && verb != "resume")) {
    std::fprintf(stderr, "usage: service-probe <name> [suspend|resume]\n");
    return 2;
  }
  auto manager = platform::ConnectServiceManager(platform::kManagerConnect);
  if (!manager.ok()) return Fail("connect service manager", manager.error());
  auto service = (*manager)->Open(
      argv[1], platform::kServiceAccessQueryStatus | platform::kServiceAccessQueryConfig);
  if (!service.ok()) {
    if (service.error().code() == platform::kErrServiceDoesNotExist) {
      std::printf("missing\n");
      return 3;
    }
    return Fail("open service", service.error());
  }
  auto status = (*service)->QueryStatus();
  if (!status.ok()) return Fail("query status", status.error());
  auto config = (*service)->QueryConfig();
  if (!config.ok()) return Fail("query configuration", config.error());
  std::printf(
      "state=%u\nprocess_id=%u\nstart_type=%u\naccount=%s\ndisplay_name=%s\nbinary_path=%s\n",
      status->current_state, status->process_id, config->start_type, config->account.c_str(),
      config->display_name.c_str(), config->binary_path.c_str());
  if (!verb.empty()) {
    if (status->process_id == 0) {
      std::fprintf(stderr, "service-probe: the service has no process\n");
      return 1;
    }
    return SuspendOrResume(status->process_id, verb == "suspend");
  }
  return 0;
}
