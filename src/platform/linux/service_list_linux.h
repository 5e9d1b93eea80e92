// The systemd service list over the system bus, also where systemd does not
// run this host (for tests against a stand-in bus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/service_query.h"

namespace tavrune::platform {

// Of the units that were not asked again for another reason, this many
// (those read longest ago, first those whose process cannot be checked
// locally) have their process id read again at each listing, so that a unit
// whose process the listing cannot follow (a failed unit that failed again,
// a host whose /proc hides other users' processes) shows its change within a
// bounded number of listings.
inline constexpr size_t kBusRereadPerListing = 8;

// The start time (clock ticks since boot, from /proc/<pid>/stat) of process
// `pid` while it runs; none once it has ended (also when not yet reaped), or
// when it cannot be read.
using ProcessStartReader = std::function<std::optional<uint64_t>(uint32_t pid)>;
std::optional<uint64_t> RunningProcessStart(uint32_t pid);

// The lister over the bus that DBUS_SYSTEM_BUS_ADDRESS names, or the
// system's own. Connecting (with the bus's authentication) and each call may
// take ServiceListOptions::answer_limit (at least a second; 5s without
// options). Once a call on the bus has timed out, the lister makes no further
// call on it.
//
// Calls per listing: one ListUnits; the process id (MainPID, and for a unit
// without a main process its ExecMainStatus) of each running or failed unit
// that the memory lacks, knew in another state, or whose remembered process
// no longer runs as the one read (`process_start` tells, without a bus call;
// a process it could not read when its id was read is left to the
// rotation), and of kBusRereadPerListing more; the first start type asked
// for reads every unit file's state in one ListUnitFiles call, and only a
// unit without a file of its own is asked alone.
Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister(
    const ServiceListOptions& options, ProcessStartReader process_start = RunningProcessStart);
Result<std::unique_ptr<ServiceLister>> OpenSystemdServiceLister();

}  // namespace tavrune::platform
