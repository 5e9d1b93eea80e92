// The six IP Helper functions of per-connection TCP extended statistics,
// as one replaceable table: GetTcpTable2, GetTcp6Table,
// SetPerTcpConnectionEStats, GetPerTcpConnectionEStats,
// SetPerTcp6ConnectionEStats and GetPerTcp6ConnectionEStats.
//
// Windows binds them by name from iphlpapi.dll on first use; under Wine the
// four statistics functions stay unbound (calling them there ends the
// process). Linux has none: its socket table carries the byte counters
// itself. Tests install a fake table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrune::platform {

// MIB_TCPROW as the statistics functions take it: addresses and ports in
// network byte order, the port in the low 16 bits.
struct TcpEstatsRow4 {
  uint32_t state = 0;
  uint32_t local_addr = 0;
  uint32_t local_port = 0;
  uint32_t remote_addr = 0;
  uint32_t remote_port = 0;
};

// MIB_TCP6ROW.
struct TcpEstatsRow6 {
  uint32_t state = 0;
  uint8_t local_addr[16] = {};
  uint32_t local_scope_id = 0;
  uint32_t local_port = 0;
  uint8_t remote_addr[16] = {};
  uint32_t remote_scope_id = 0;
  uint32_t remote_port = 0;
};

struct TcpEstatsFunctions {
  // GetTcpTable2 / GetTcp6Table (buffer or null, size in and out, sorted).
  using TableFn = std::function<uint32_t(uint8_t* buffer, uint32_t* size, bool sorted)>;
  // SetPerTcp(6)ConnectionEStats (row, statistics type, rw record, version,
  // size, offset).
  template <typename Row>
  using SetFn = std::function<uint32_t(const Row& row, int type, const uint8_t* rw,
                                       uint32_t rw_version, uint32_t rw_size, uint32_t offset)>;
  // GetPerTcp(6)ConnectionEStats (row, statistics type, rw, version, size,
  // ros, version, size, rod, version, size).
  template <typename Row>
  using GetFn = std::function<uint32_t(const Row& row, int type, uint8_t* rw, uint32_t rw_version,
                                       uint32_t rw_size, uint8_t* ros, uint32_t ros_version,
                                       uint32_t ros_size, uint8_t* rod, uint32_t rod_version,
                                       uint32_t rod_size)>;

  // An empty function was not found; `missing_reason` says why.
  TableFn get_tcp_table2;
  TableFn get_tcp6_table;
  SetFn<TcpEstatsRow4> set_per_tcp_connection_estats;
  GetFn<TcpEstatsRow4> get_per_tcp_connection_estats;
  SetFn<TcpEstatsRow6> set_per_tcp6_connection_estats;
  GetFn<TcpEstatsRow6> get_per_tcp6_connection_estats;
  std::string missing_reason;
};

// Result codes the functions return.
inline constexpr uint32_t kEstatsNoError = 0;
inline constexpr uint32_t kEstatsAccessDenied = 5;
inline constexpr uint32_t kEstatsInsufficientBuffer = 122;

// The table in use: the system's unless one was installed.
std::shared_ptr<const TcpEstatsFunctions> CurrentTcpEstatsFunctions();
// Installs a table (null restores the system's); returns the previous one.
std::shared_ptr<const TcpEstatsFunctions> ReplaceTcpEstatsFunctions(
    std::shared_ptr<const TcpEstatsFunctions> table);

// The text of a Windows error code ("Access is denied." style); a number on
// Linux.
std::string EstatsErrorText(uint32_t code);

}  // namespace tavrune::platform
