// The host's network interfaces with their state and addresses.
// Windows: GetAdaptersAddresses. Linux: getifaddrs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

struct NetInterface {
  uint32_t index = 0;
  std::string name;  // "eth0"; on Windows the adapter's friendly name
  // Operational: enabled and connected (Windows: IfOperStatusUp; Linux:
  // IFF_UP and IFF_RUNNING). A disconnected adapter is not up.
  bool up = false;
  bool loopback = false;
  // Unicast IP addresses in the system's order, in network byte order:
  // 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::vector<uint8_t>> addresses;
};

// The interfaces in the order the system lists them.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace tavrune::platform
