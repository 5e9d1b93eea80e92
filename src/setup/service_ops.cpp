/*
 * Resolves each ServiceOps hook to the real service control manager connection, thread sleep or
 * steady clock whenever the member is empty, passing arguments through unchanged.
 */
#include "setup/service_ops.h"

#include <thread>

namespace tavrune::setup {

Result<std::unique_ptr<platform::ServiceManager>> ConnectServices(const ServiceOps& ops,
                                                                  uint32_t access) {
  return ops.connect ? ops.connect(access) : platform::ConnectServiceManager(access);
}

void SleepFor(const ServiceOps& ops, std::chrono::milliseconds d) {
  if (ops.sleep) {
    ops.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::chrono::steady_clock::time_point Now(const ServiceOps& ops) {
  return ops.now ? ops.now() : std::chrono::steady_clock::now();
}

}  // namespace tavrune::setup
