/*
 * Resolves the TCP table and per-connection extended-statistics calls from iphlpapi.dll at run
 * time and hands them out as TcpEstatsFunctions callbacks. Each callback converts the portable row
 * into the native layout on its stack, calls through the bound pointer and casts the native ULONG
 * result to uint32_t. A name that is not exported leaves its callback null. If the DLL fails to
 * load, every callback stays null and missing_reason holds the loader's error text. Under Wine
 * only the two table calls are bound.
 */
#include <windows.h>
#include <cstring>

#include "platform/tcp_estats_internal.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform::internal {
namespace {

// MIB_TCPROW and MIB_TCP6ROW as the statistics functions take them.
struct MibTcpRow {
  // Field order and DWORD widths follow the native row, so the address of a MibTcpRow can be
  // passed where the functions take a MIB_TCPROW.
  DWORD state, local_addr, local_port, remote_addr, remote_port;
};
struct MibTcp6Row {
  DWORD state;
  UCHAR local_addr[16];
  DWORD local_scope, local_port;
  UCHAR remote_addr[16];
  DWORD remote_scope, remote_port;
};
// Five DWORDs make 20 bytes. The six-row adds two 16-byte addresses for 20 + 32 = 52 bytes, with
// no padding because each address leaves the next DWORD 4-aligned.
static_assert(sizeof(MibTcpRow) == 20);
static_assert(sizeof(MibTcp6Row) == 52);

using TableProc = ULONG(WINAPI*)(void*, PULONG, BOOL);
using SetProc = ULONG(WINAPI*)(void*, int, PUCHAR, ULONG, ULONG, ULONG);
using GetProc = ULONG(WINAPI*)(void*, int, PUCHAR, ULONG, ULONG, PUCHAR, ULONG, ULONG, PUCHAR,
                               ULONG, ULONG);

// Fields are copied as they are, so ports and addresses keep whatever byte order the portable row
// holds.
MibTcpRow Native(const TcpEstatsRow4& r) {
  return {r.state, r.local_addr, r.local_port, r.remote_addr, r.remote_port};
}

MibTcp6Row Native(const TcpEstatsRow6& r) {
  MibTcp6Row n{};
  n.state = r.state;
  // Each address is copied as 16 raw bytes.
  std::memcpy(n.local_addr, r.local_addr, 16);
  n.local_scope = r.local_scope_id;
  n.local_port = r.local_port;
  std::memcpy(n.remote_addr, r.remote_addr, 16);
  n.remote_scope = r.remote_scope_id;
  n.remote_port = r.remote_port;
  return n;
}

// Yields null both for a null module and for a name that is not exported, so callers test a single
// value; the detour through void* makes the cast from FARPROC explicit.
template <typename Proc>
Proc Bind(HMODULE dll, const char* name) {
  if (dll == nullptr) return nullptr;
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// Detects Wine by the wine_get_version export of ntdll; GetModuleHandleW takes no reference, so
// nothing needs freeing.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

template <typename Row>
TcpEstatsFunctions::SetFn<Row> WrapSet(SetProc proc) {
  // A null proc gives a null callback, so the caller can tell that the call is missing.
  if (proc == nullptr) return nullptr;
  return [proc](const Row& row, int type, const uint8_t* rw, uint32_t rw_version, uint32_t rw_size,
                uint32_t offset) {
    // The native copy lives only for this one call, and the const_cast below only matches the
    // native PUCHAR parameter of a buffer the callback treats as read-only.
    auto native = Native(row);
    return static_cast<uint32_t>(
        proc(&native, type, const_cast<PUCHAR>(rw), rw_version, rw_size, offset));
  };
}

template <typename Row>
TcpEstatsFunctions::GetFn<Row> WrapGet(GetProc proc) {
  if (proc == nullptr) return nullptr;
  return [proc](const Row& row, int type, uint8_t* rw, uint32_t rw_version, uint32_t rw_size,
                uint8_t* ros, uint32_t ros_version, uint32_t ros_size, uint8_t* rod,
                uint32_t rod_version, uint32_t rod_size) {
    auto native = Native(row);
    return static_cast<uint32_t>(proc(&native, type, rw, rw_version, rw_size, ros, ros_version,
                                      ros_size, rod, rod_version, rod_size));
  };
}

// The size goes in and out through a ULONG, so the caller sees whatever size the call wrote back,
// whatever the return code.
TcpEstatsFunctions::TableFn WrapTable(TableProc proc) {
  if (proc == nullptr) return nullptr;
  return [proc](uint8_t* buffer, uint32_t* size, bool sorted) {
    ULONG n = *size;
    const ULONG rc = proc(buffer, &n, sorted ? TRUE : FALSE);
    *size = n;
    return static_cast<uint32_t>(rc);
  };
}

}  // namespace

TcpEstatsFunctions SystemTcpEstatsFunctions() {
  TcpEstatsFunctions f;
  // The search is limited to the system folder. The module is never freed, so the bound pointers
  // stay valid for the life of the process.
  HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    f.missing_reason = WinErrorText(GetLastError());
    return f;
  }
  // The table calls are bound before the Wine check, so they remain available under Wine.
  f.get_tcp_table2 = WrapTable(Bind<TableProc>(dll, "GetTcpTable2"));
  f.get_tcp6_table = WrapTable(Bind<TableProc>(dll, "GetTcp6Table"));
  if (UnderWine()) {
    // Wine ends the process inside these calls.
    f.missing_reason = "not supported under Wine";
    return f;
  }
  f.set_per_tcp_connection_estats =
      WrapSet<TcpEstatsRow4>(Bind<SetProc>(dll, "SetPerTcpConnectionEStats"));
  f.get_per_tcp_connection_estats =
      WrapGet<TcpEstatsRow4>(Bind<GetProc>(dll, "GetPerTcpConnectionEStats"));
  f.set_per_tcp6_connection_estats =
      WrapSet<TcpEstatsRow6>(Bind<SetProc>(dll, "SetPerTcp6ConnectionEStats"));
  f.get_per_tcp6_connection_estats =
      WrapGet<TcpEstatsRow6>(Bind<GetProc>(dll, "GetPerTcp6ConnectionEStats"));
  // Set even when all four calls were found; it is the explanation for any callback that is still
  // null.
  f.missing_reason = "the procedure is not exported by iphlpapi.dll";
  return f;
}

std::string EstatsErrorTextImpl(uint32_t code) {
  return WinErrorText(code);
}

}  // namespace tavrune::platform::internal
