// The systemd service list over the system bus, also where systemd does not
// run this host (for tests against a stand-in bus).
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "platform/service_query.h"

namespace tavrune::platform {

// How long connecting to the system bus (with its authentication) and each
// call on it may take: well under the collectors' time limit, so that a bus
// that stops answering fails the service list with its own error.
inline constexpr std::chrono::seconds kBusConnectLimit{5};
inline constexpr std::chrono::seconds kBusCallLimit{5};

// The lister over the bus that DBUS_SYSTEM_BUS_ADDRESS names, or the
// system's own. Once a call on the bus has timed out, the lister makes no
// further call on it.
Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister();

}  // namespace tavrune::platform
