#include "platform/service_manager.h"

namespace tavrune::platform {

namespace {

Error NoServiceManager() {
  return Error::New("there is no Windows service control manager on this system",
                    ErrorKind::kUnavailable);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(uint32_t /*access*/) {
  return NoServiceManager();
}

bool ServiceManagerAvailable() {
  return false;
}

// Without a service control manager no process is one of its services.
Result<bool> IsStartedAsService() {
  return false;
}

Error RunServiceDispatcher(std::string_view /*name*/, ServiceHandler& /*handler*/) {
  return NoServiceManager();
}

}  // namespace tavrune::platform
