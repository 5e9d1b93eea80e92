// The collectors make their host calls through the platform's host-call
// slots and workers (platform/host_call.h).
#pragma once

#include "platform/host_call.h"

namespace tavrune::collectors {

using platform::HostCallSlot;
using platform::HostCallTurn;
using platform::HostCallWorkers;

}  // namespace tavrune::collectors
