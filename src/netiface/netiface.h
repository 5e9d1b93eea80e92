// The interface counter snapshot: one record per row of the system's
// interface table, with cumulative traffic, link speeds and state. The
// network collector and network capture both sample it and turn the
// counters into rates themselves.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net_interfaces.h"

namespace tavrune::netiface {

// One interface (see platform::InterfaceCounter for the fields).
using Counter = platform::InterfaceCounter;

// The interface table in table order; empty without an error when it has
// no rows. Keeps no state and may be called from any thread. Fails with the
// context's error when it has ended.
Result<std::vector<Counter>> Snapshot(const Context& ctx);

// The link speed in megabits per second: the larger of the receive and
// transmit speeds, divided by 1,000,000.
double SpeedMbps(const Counter& c);

}  // namespace tavrune::netiface
