// The host's network interfaces with their state and addresses, their
// cumulative traffic, and the interface table with link speeds.
// Windows: GetAdaptersAddresses, GetIfEntry2 and GetIfTable2Ex/FreeMibTable.
// Linux: getifaddrs, /sys/class/net and /proc/net/dev.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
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
  // The prefix length of each address, in the same order.
  std::vector<int> prefix_lengths;
  uint32_t mtu = 0;
  // The MAC address; empty when the interface has none (or only zeros).
  std::vector<uint8_t> hardware_address;
  // Flag words: "up" (Linux: administratively up; Windows: operational),
  // "running", "loopback", "broadcast", "multicast", "pointtopoint".
  std::vector<std::string> flags;
};

// The interfaces in the order the system lists them.
Result<std::vector<NetInterface>> ListInterfaces();

// Cumulative traffic of one interface since it came up.
struct InterfaceIo {
  std::string name;  // as ListInterfaces names it
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t packets_received = 0;
  uint64_t packets_sent = 0;
  uint64_t receive_errors = 0;
  uint64_t transmit_errors = 0;
  uint64_t receive_drops = 0;
  uint64_t transmit_drops = 0;
};

// The traffic of every interface that ListInterfaces lists (Windows:
// GetIfEntry2 for each adapter; Linux: /proc/net/dev).
Result<std::vector<InterfaceIo>> ReadInterfaceIo();

// One row of the interface table. Windows: a MIB_IF_ROW2 of GetIfTable2Ex,
// which also lists the filter and tunnel layers of each adapter. Linux: one
// entry of /sys/class/net, without description or GUID.
struct InterfaceCounter {
  std::string name;         // Windows: the alias
  std::string description;  // empty on Linux
  uint32_t interface_index = 0;
  // The interface GUID in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  // empty on Linux.
  std::string interface_id;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t packets_received = 0;  // unicast and non-unicast
  uint64_t packets_sent = 0;
  uint64_t receive_errors = 0;
  uint64_t transmit_errors = 0;
  uint64_t receive_discards = 0;
  uint64_t transmit_discards = 0;
  uint64_t receive_link_speed_bps = 0;  // 0 when unknown
  uint64_t transmit_link_speed_bps = 0;
  bool is_up = false;  // operationally up
};

// The interface table in the system's order (Linux: by index). Fails with
// the context's error when it ends while the rows are read.
Result<std::vector<InterfaceCounter>> ReadInterfaceTable(const Context& ctx);

}  // namespace tavrune::platform
