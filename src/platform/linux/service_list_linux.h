// The systemd service list over the system bus, also where systemd does not
// run this host (for tests against a stand-in bus).
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "platform/service_query.h"

namespace tavrune::platform {

// Of the running units whose state did not change since the last listing,
// this many (those read longest ago) have their process id read again at
// each listing, so that a service that restarted between two listings shows
// its new process within a bounded number of listings.
inline constexpr size_t kBusRereadPerListing = 8;

// The lister over the bus that DBUS_SYSTEM_BUS_ADDRESS names, or the
// system's own. Connecting (with the bus's authentication) and each call may
// take ServiceListOptions::answer_limit (at least a second; 5s without
// options). Once a call on the bus has timed out, the lister makes no further
// call on it.
//
// Calls per listing: one ListUnits; the process id (MainPID, and for a unit
// without a main process its ExecMainStatus) of each running or failed unit
// that the memory lacks or knew in another state, and of
// kBusRereadPerListing more; the first start type asked for reads every unit
// file's state in one ListUnitFiles call, and only a unit without a file of
// its own is asked alone.
Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister(const ServiceListOptions& options);
Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister();

}  // namespace tavrune::platform
