// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "base/ip_text.h"
#include "base/strings.h"
#include "platform/socket_table.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {
namespace {

// Rows of the owner-pid tables as the system lays them out; read with
// memcpy from a buffer whose bounds are checked.
struct Tcp4OwnerRow {
  // Fields follow the system's IPv4 TCP owner-pid row: state, then the addresses and ports in
  // network byte order, then the owning pid.
  DWORD state, local_addr, local_port, remote_addr, remote_port, pid;
};
struct Tcp6OwnerRow {
  // In an IPv6 row each endpoint is 16 raw address bytes followed by a scope id and a port; state
  // and pid come after both endpoints.
  UCHAR local_addr[16];
  DWORD local_scope, local_port;
  UCHAR remote_addr[16];
  DWORD remote_scope, remote_port, state, pid;
};
struct Udp4OwnerRow {
  // UDP rows have only a local endpoint and the pid.
  DWORD local_addr, local_port, pid;
};
struct Udp6OwnerRow {
  UCHAR local_addr[16];
  DWORD local_scope, local_port, pid;
};

// Maps the system's TCP state numbers to words; for example, 2 gives LISTEN and 5 gives
// ESTABLISHED. Zero or any number past the table gives an empty string.
std::string_view StateWord(DWORD state) {
  static constexpr std::string_view kWords[] = {
      "",           "CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED",
      "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT",
      "DELETE"};
  return state < std::size(kWords) ? kWords[state] : std::string_view();
}

// Only the low 16 bits hold the port, in network order. For example, the bytes 00 50 read as the
// little-endian DWORD 0x5000, and ntohs turns that into 80.
uint32_t Port(DWORD network_order) {
  return ntohs(static_cast<u_short>(network_order & 0xffff));
}

// Copies the DWORD's bytes as they lie in memory, which are already the address in network order.
std::string V4(DWORD network_order) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &network_order, 4);
  return IpText(b);
}

std::string V6(const UCHAR* bytes) {
  return IpText(std::vector<uint8_t>(bytes, bytes + 16));
}

// Fills a buffer with one of the extended tables, growing it while the
// table grows (a few tries).
Result<std::vector<uint8_t>> ReadTable(bool tcp, ULONG family) {
  std::vector<uint8_t> buf;
  DWORD size = 0;
  // The first pass sends no buffer, so the system reports the size it needs. Each later pass
  // allocates that size plus 4096 bytes, so rows added between calls still fit, and passes the
  // whole allocation as the size.
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD rc = tcp ? GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_ALL, 0)
                   : GetExtendedUdpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                         UDP_TABLE_OWNER_PID, 0);
    // On success the buffer is trimmed to the size the system reports, and never grown.
    if (rc == NO_ERROR && !buf.empty()) {
      buf.resize(std::min<size_t>(buf.size(), size));
      return buf;
    }
    // Success with no buffer and a zero size means an empty table; Rows reads the empty buffer as
    // zero rows.
    if (rc == NO_ERROR && size == 0) return buf;
    if (rc != NO_ERROR && rc != ERROR_INSUFFICIENT_BUFFER) {
      return WinError(tcp ? "GetExtendedTcpTable" : "GetExtendedUdpTable", rc);
    }
    buf.assign(size + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  // All five passes came back too short.
  return Error::New(std::string(tcp ? "GetExtendedTcpTable" : "GetExtendedUdpTable") +
                    ": the table kept growing");
}

template <typename Row>
Result<std::vector<Row>> Rows(const std::vector<uint8_t>& buf) {
  // The buffer holds a DWORD count followed by that many rows. Rows are copied out with memcpy, so
  // the byte buffer's own alignment never matters.
  std::vector<Row> rows;
  if (buf.size() < sizeof(DWORD)) return rows;
  DWORD count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  // The rows start after the count, at the rows' alignment.
  const size_t first = alignof(Row) > sizeof(DWORD) ? alignof(Row) : sizeof(DWORD);
  // Rejects a count that would read past the end. For example, a 100-byte buffer fits at most (100
  // - 4) / 24 = 4 of the 24-byte IPv4 TCP rows.
  if (count > (buf.size() - first) / sizeof(Row) || buf.size() < first) {
    return Error::New("socket table: entry count beyond the buffer");
  }
  rows.resize(count);
  if (count > 0) std::memcpy(rows.data(), buf.data() + first, count * sizeof(Row));
  return rows;
}

}  // namespace

// Reads one of the four tables and turns each raw row into a SocketRow. Family is 6 or 4, and the
// type is stream for TCP or datagram for UDP.
Result<std::vector<SocketRow>> ReadSocketTable(const Context& ctx, SocketKind kind) {
  const bool tcp = kind == SocketKind::kTcp4 || kind == SocketKind::kTcp6;
  const bool v6 = kind == SocketKind::kTcp6 || kind == SocketKind::kUdp6;
  Result<std::vector<uint8_t>> buf = ReadTable(tcp, v6 ? AF_INET6 : AF_INET);
  if (!buf.ok()) return buf.error();
  // The context is checked after the system call, so a cancelled request skips parsing the table.
  if (Error err = ctx.Err()) return err;
  std::vector<SocketRow> out;
  auto add = [&](SocketRow r) {
    r.family = v6 ? 6 : 4;
    r.socket_type = tcp ? kSocketStream : kSocketDatagram;
    out.push_back(std::move(r));
  };
  switch (kind) {
    case SocketKind::kTcp4: {
      Result<std::vector<Tcp4OwnerRow>> rows = Rows<Tcp4OwnerRow>(*buf);
      if (!rows.ok()) return rows.error();
      for (const Tcp4OwnerRow& r : *rows) {
        add({.local_ip = V4(r.local_addr),
             .local_port = Port(r.local_port),
             .remote_ip = V4(r.remote_addr),
             .remote_port = Port(r.remote_port),
             .state = std::string(StateWord(r.state)),
             .pid = static_cast<int32_t>(r.pid)});
      }
      break;
    }
    case SocketKind::kTcp6: {
      Result<std::vector<Tcp6OwnerRow>> rows = Rows<Tcp6OwnerRow>(*buf);
      if (!rows.ok()) return rows.error();
      for (const Tcp6OwnerRow& r : *rows) {
        add({.local_ip = V6(r.local_addr),
             .local_port = Port(r.local_port),
             .remote_ip = V6(r.remote_addr),
             .remote_port = Port(r.remote_port),
             .state = std::string(StateWord(r.state)),
             .pid = static_cast<int32_t>(r.pid)});
      }
      break;
    }
    case SocketKind::kUdp4: {
      Result<std::vector<Udp4OwnerRow>> rows = Rows<Udp4OwnerRow>(*buf);
      if (!rows.ok()) return rows.error();
      for (const Udp4OwnerRow& r : *rows) {
        add({.local_ip = V4(r.local_addr),
             .local_port = Port(r.local_port),
             .remote_ip = "0.0.0.0",
             .pid = static_cast<int32_t>(r.pid)});
      }
      break;
    }
    case SocketKind::kUdp6: {
      Result<std::vector<Udp6OwnerRow>> rows = Rows<Udp6OwnerRow>(*buf);
      if (!rows.ok()) return rows.error();
      for (const Udp6OwnerRow& r : *rows) {
        add({.local_ip = V6(r.local_addr),
             .local_port = Port(r.local_port),
             .remote_ip = "::",
             .pid = static_cast<int32_t>(r.pid)});
      }
      break;
    }
  }
  return out;
}

// The owner-pid tables read here carry no per-socket byte counts.
bool SocketTableHasByteCounters() {
  return false;
}

// Returns only the executable's file name, cutting everything up to the last backslash or slash.
Result<std::string> ProcessNameById(int32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return WinError("OpenProcess", GetLastError());
  std::vector<wchar_t> buf(32768);
  DWORD size = static_cast<DWORD>(buf.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &size);
  // The error is captured before CloseHandle, so closing the handle can't replace it.
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return WinError("QueryFullProcessImageNameW", err);
  std::wstring_view path(buf.data(), size);
  const size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
  return Narrow(path);
}

// Maps each active service's pid to the names of the services it hosts. Several services sharing
// one process land under one pid. Pid 0 and names that are blank after trimming are skipped.
Result<std::map<int32_t, std::vector<std::string>>> ServicesByProcess() {
  constexpr DWORD kMaxBuffer = 64u * 1024 * 1024;
  std::map<int32_t, std::vector<std::string>> out;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (scm == nullptr) return WinError("OpenSCManager", GetLastError());
  struct Closer {
    SC_HANDLE h;
    ~Closer() { CloseServiceHandle(h); }
  } closer{scm};
  DWORD needed = 0, returned = 0, resume = 0;
  BOOL ok = EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, nullptr,
                                  0, &needed, &returned, &resume, nullptr);
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && err != ERROR_MORE_DATA) return WinError("EnumServicesStatusEx", err);
  // The sizing call sends no buffer; zero needed means there are no active services.
  if (needed == 0) return out;
  // Stored as uint64_t so the entries cast from it are 8-byte aligned.
  std::vector<uint64_t> buf;  // 8-byte aligned
  // Each pass continues from the resume handle. The loop ends on full success, on a zero resume
  // handle, after eight passes, or with an error on a request above 64 MiB.
  for (int call = 0; call < 8 && needed > 0; ++call) {
    if (needed > kMaxBuffer) {
      return Error::New("service enumeration requested an excessive " + std::to_string(needed) +
                        "-byte buffer");
    }
    // Rounds up to whole 8-byte words; for example, 1001 bytes become 126 words, which is 1008
    // bytes.
    buf.assign((needed + 7) / 8, 0);
    const DWORD size = static_cast<DWORD>(buf.size() * 8);
    returned = 0;
    ok = EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                               reinterpret_cast<LPBYTE>(buf.data()), size, &needed, &returned,
                               &resume, nullptr);
    err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err != ERROR_MORE_DATA) return WinError("EnumServicesStatusEx", err);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) {
      const DWORD pid = entries[i].ServiceStatusProcess.dwProcessId;
      if (pid == 0 || entries[i].lpServiceName == nullptr) continue;
      std::string name(TrimSpace(Narrow(entries[i].lpServiceName)));
      if (!name.empty()) out[static_cast<int32_t>(pid)].push_back(std::move(name));
    }
    if (ok || resume == 0) break;
  }
  return out;
}

}  // namespace tavrune::platform
