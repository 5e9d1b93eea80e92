// The parts of platform/service_manager.h that are the same on every system.
#include "platform/service_manager.h"

#include <thread>

namespace tavrune::platform {

Result<ServiceStatus> WaitForServiceState(Service& service, uint32_t state,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<ServiceStatus> status = service.QueryStatus();
    if (!status.ok() || status->current_state == state) return status;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error::New("service did not reach state " + std::to_string(state) + " within " +
                            std::to_string(timeout.count()) + "ms (state " +
                            std::to_string(status->current_state) + ")",
                        ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

}  // namespace tavrune::platform
