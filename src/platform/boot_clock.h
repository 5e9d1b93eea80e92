// The host's boot clock and the identity of the current boot.
//
// The boot clock counts from the host's start and keeps counting while the
// host is asleep, and no change of the wall clock moves it: every wait,
// deadline and age of the agent is measured on it (MonoTime). Linux:
// CLOCK_BOOTTIME (the monotonic clock stops during suspend). Windows:
// GetTickCount64 (milliseconds, counting sleep and hibernation).
//
// The boot identifier tells whether two readings of the boot clock belong to
// the same boot. Linux: /proc/sys/kernel/random/boot_id. Windows: the boot
// counter, the value "BootId" of the key
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters
// (a value the system increments at every start).
#pragma once

#include <string>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::platform {

// The boot clock now.
MonoTime BootClockNow();

// An identifier of the current boot: the same for every process of one boot,
// another after the host starts again. An error when the system does not
// tell.
Result<std::string> BootId();

}  // namespace tavrune::platform
