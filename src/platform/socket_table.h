// The host's TCP and UDP socket tables with the owning process of each
// socket, the name of a process by id, and the services hosted by each
// process: what a network capture needs to describe the connections it sees.
//
// Windows: GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) and
// GetExtendedUdpTable (UDP_TABLE_OWNER_PID) per address family;
// QueryFullProcessImageNameW for names; EnumServicesStatusExW for the active
// services. Linux: netlink sock_diag for the tables (all states, with
// tcp_info byte counters), /proc/[pid]/fd for the owners, /proc/[pid]/comm for
// names and the systemd unit of /proc/[pid]/cgroup for services.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

// The four socket tables.
enum class SocketKind { kTcp4, kTcp6, kUdp4, kUdp6 };

// "tcp4", "tcp6", "udp4", "udp6".
std::string_view SocketKindName(SocketKind kind);

inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

// One socket of a table.
struct SocketRow {
  int family = 4;                   // 4 or 6
  int socket_type = kSocketStream;  // kSocketStream or kSocketDatagram
  std::string local_ip;             // canonical text form
  uint32_t local_port = 0;
  std::string remote_ip;  // "0.0.0.0" / "::" when there is no remote end
  uint32_t remote_port = 0;
  // TCP: the state word ("LISTEN", "ESTABLISHED", "SYN_RECEIVED",
  // "FIN_WAIT_1", "CLOSED", ...); empty for UDP.
  std::string state;
  int32_t pid = 0;  // 0 when the owner is unknown
  // Byte counters of a TCP connection where the table carries them (Linux:
  // tcp_info). Windows tables carry none.
  bool bytes_known = false;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// The rows of one table. Blocking; the context is tested between steps.
Result<std::vector<SocketRow>> ReadSocketTable(const Context& ctx, SocketKind kind);

// Whether TCP rows carry their byte counters (Linux: yes; Windows: no,
// the per-connection statistics of tcp_estats.h give them).
bool SocketTableHasByteCounters();

// The name of a running process ("nginx", "w3wp.exe").
Result<std::string> ProcessNameById(int32_t pid);

// The active services of each process id (Windows: own-process and
// shared-process services with a process; Linux: the systemd service unit
// without ".service"), each list in the manager's order.
Result<std::map<int32_t, std::vector<std::string>>> ServicesByProcess();

}  // namespace tavrune::platform
