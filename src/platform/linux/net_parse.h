// Readers of the Linux texts behind the interface traffic and the
// interface table (no file access here, so they can be tested on text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_interfaces.h"

namespace tavrune::platform::proc {

// /proc/net/dev: one record per interface, in file order.
std::vector<InterfaceIo> ParseNetDev(std::string_view text);

// A decimal number file of /sys (one line); none when it is not one.
std::optional<int64_t> ParseSysNumber(std::string_view text);

// Operationally up: "up" in operstate, or "unknown" (drivers that do not
// keep it, such as the loopback device) with a carrier.
bool OperationallyUp(std::string_view operstate, std::string_view carrier);

// The link speed from /sys's "speed" (megabits per second) in bits per
// second; 0 when unknown (missing, negative or not a number).
uint64_t LinkSpeedBps(std::optional<int64_t> mbps);

// The number of leading one bits of a netmask.
int PrefixLength(const uint8_t* mask, size_t len);

}  // namespace tavrune::platform::proc
