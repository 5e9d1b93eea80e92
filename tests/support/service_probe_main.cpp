// service-probe: a Windows service's status and configuration as the service
// manager reports them, one "key=value" line each, for the scripts that test
// what the setup program leaves behind.
//
//   service-probe <name>
//
// Prints state, process_id, start_type, account, display_name and
// binary_path. Exit code 0; 3 when the service does not exist; 1 on any other
// failure (its message on standard error); 2 on a bad command line.
#include <cstdio>
#include <string>

#include "platform/service_manager.h"

namespace platform = tavrune::platform;

namespace {

int Fail(const std::string& what, const tavrune::Error& err) {
  std::fprintf(stderr, "service-probe: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service-probe <name>\n");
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
  return 0;
}
