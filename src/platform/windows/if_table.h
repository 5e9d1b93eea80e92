// The interface table read through GetIfTable2Ex (Windows build only). The
// table functions are parameters so that tests can hand in tables of their
// own.
#pragma once

// Winsock's headers come before <windows.h>, <iphlpapi.h> after it.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net_interfaces.h"

namespace tavrune::platform::internal {

using GetIfTableFn = std::function<NETIO_STATUS(MIB_IF_TABLE_LEVEL, PMIB_IF_TABLE2*)>;
using FreeMibTableFn = std::function<void(PVOID)>;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as StringFromGUID2 writes it.
std::string GuidText(const GUID& guid);

// One row as a counter record.
InterfaceCounter CounterFromRow(const MIB_IF_ROW2& row);

// Reads the table at level MibIfTableNormal and releases it on every way
// out once it was obtained.
Result<std::vector<InterfaceCounter>> ReadIfTable(const Context& ctx, const GetIfTableFn& get,
                                                  const FreeMibTableFn& free_table);

}  // namespace tavrune::platform::internal
