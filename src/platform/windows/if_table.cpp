/*
 * Turns the Windows interface table into InterfaceCounter records. ReadIfTable calls the supplied
 * get function and hands the resulting pointer to a TableGuard, so the supplied free function runs
 * on every return. Each row is converted through CounterFromRow, and the context is checked before
 * the call and before each row. Text fields are fixed-size UTF-16 arrays narrowed up to their
 * first zero.
 */
#include "platform/windows/if_table.h"

#include <objbase.h>

#include <cwchar>

#include "platform/windows/win_error.h"

namespace tavrune::platform::internal {
namespace {

// A fixed-size UTF-16 field up to its first zero.
template <size_t N>
std::string FieldText(const WCHAR (&field)[N]) {
  // wcsnlen is bounded by N, so a field with no zero still stops at the array's end.
  return Narrow(std::wstring_view(field, wcsnlen(field, N)));
}

// Releases the table on every way out.
class TableGuard {
 public:
  TableGuard(PMIB_IF_TABLE2 table, const FreeMibTableFn& free_table)
      : table_(table), free_(free_table) {}
  ~TableGuard() {
    if (table_ != nullptr) free_(table_);
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  PMIB_IF_TABLE2 table_;
  // Held by reference: the function object must outlive the guard, which holds inside ReadIfTable
  // where both share the frame.
  const FreeMibTableFn& free_;
};

}  // namespace

std::string GuidText(const GUID& guid) {
  wchar_t buf[40] = {};
  // 40 characters fit the 38-character braced form plus its terminator; a zero return means
  // failure and yields an empty string.
  if (StringFromGUID2(guid, buf, 40) <= 0) return "";
  return Narrow(buf);
}

InterfaceCounter CounterFromRow(const MIB_IF_ROW2& row) {
  InterfaceCounter c;
  c.name = FieldText(row.Alias);
  c.description = FieldText(row.Description);
  c.interface_index = row.InterfaceIndex;
  c.interface_id = GuidText(row.InterfaceGuid);
  c.bytes_received = row.InOctets;
  c.bytes_sent = row.OutOctets;
  // Unicast and non-unicast counts are summed, e.g. 10 + 5 gives 15.
  c.packets_received = row.InUcastPkts + row.InNUcastPkts;
  c.packets_sent = row.OutUcastPkts + row.OutNUcastPkts;
  c.receive_errors = row.InErrors;
  c.transmit_errors = row.OutErrors;
  c.receive_discards = row.InDiscards;
  c.transmit_discards = row.OutDiscards;
  c.receive_link_speed_bps = row.ReceiveLinkSpeed;
  c.transmit_link_speed_bps = row.TransmitLinkSpeed;
  c.is_up = row.OperStatus == IfOperStatusUp;
  return c;
}

Result<std::vector<InterfaceCounter>> ReadIfTable(const Context& ctx, const GetIfTableFn& get,
                                                  const FreeMibTableFn& free_table) {
  if (ctx.Done()) return ctx.Err();
  PMIB_IF_TABLE2 table = nullptr;
  NETIO_STATUS rc = get(MibIfTableNormal, &table);
  // The guard is built before the status check, so a table returned together with an error is
  // still freed; a null table is never freed.
  TableGuard guard(table, free_table);
  if (rc != NO_ERROR) return WinError("read the interface table", rc);
  std::vector<InterfaceCounter> out;
  if (table == nullptr) return out;
  out.reserve(table->NumEntries);
  const MIB_IF_ROW2* rows = table->Table;  // NumEntries rows follow the count
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (ctx.Done()) return ctx.Err();
    out.push_back(CounterFromRow(rows[i]));
  }
  return out;
}

}  // namespace tavrune::platform::internal
