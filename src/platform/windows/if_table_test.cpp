/*
 * Tests ReadIfTable against a fake table source. FakeTable builds a table in calloc'd memory laid
 * out like the system's and remembers the pointer it handed out. Its free function checks that
 * exactly that pointer comes back and counts the calls. The tests cover row conversion, an empty
 * table, a null table, a failing status and a context canceled during the get call. They check the
 * number of frees in each case.
 */
#include "platform/windows/if_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrune::platform::internal {
namespace {

// A table of `rows` rows laid out as GetIfTable2Ex lays it out.
PMIB_IF_TABLE2 NewTable(const std::vector<MIB_IF_ROW2>& rows) {
  // The size is the header up to Table plus the rows; room for one row is kept even when there are
  // none.
  size_t size =
      offsetof(MIB_IF_TABLE2, Table) + sizeof(MIB_IF_ROW2) * (rows.empty() ? 1 : rows.size());
  auto* t = static_cast<PMIB_IF_TABLE2>(std::calloc(1, size));
  t->NumEntries = static_cast<ULONG>(rows.size());
  MIB_IF_ROW2* out = t->Table;
  for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
  return t;
}

struct FakeTable {
  std::vector<MIB_IF_ROW2> rows;
  NETIO_STATUS status = NO_ERROR;
  bool null_table = false;
  int frees = 0;
  // The last pointer the get function produced, null when null_table is set; Free compares what it
  // receives against it.
  PMIB_IF_TABLE2 handed_out = nullptr;

  GetIfTableFn Get() {
    return [this](MIB_IF_TABLE_LEVEL level, PMIB_IF_TABLE2* table) -> NETIO_STATUS {
      EXPECT_EQ(level, MibIfTableNormal);
      *table = null_table ? nullptr : NewTable(rows);
      handed_out = *table;
      return status;
    };
  }
  FreeMibTableFn Free() {
    return [this](PVOID p) {
      EXPECT_EQ(p, handed_out);
      ++frees;
      std::free(p);
    };
  }
};

MIB_IF_ROW2 Row(const wchar_t* alias, ULONG index, IF_OPER_STATUS status) {
  MIB_IF_ROW2 r{};
  // r{} already zeroed the array and wcsncpy pads with zeros, so the alias stays terminated.
  wcsncpy(r.Alias, alias, IF_MAX_STRING_SIZE);
  wcsncpy(r.Description, L"Intel(R) Ethernet Connection", IF_MAX_STRING_SIZE);
  r.InterfaceIndex = index;
  r.InterfaceGuid =
      GUID{0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
  r.InOctets = 1000;
  r.OutOctets = 2000;
  r.InUcastPkts = 10;
  r.InNUcastPkts = 5;
  r.OutUcastPkts = 20;
  r.OutNUcastPkts = 7;
  r.InErrors = 1;
  r.OutErrors = 2;
  r.InDiscards = 3;
  r.OutDiscards = 4;
  r.ReceiveLinkSpeed = 1'000'000'000;
  r.TransmitLinkSpeed = 100'000'000;
  r.OperStatus = status;
  return r;
}

TEST(IfTableTest, RowsBecomeCountersAndTheTableIsReleased) {
  FakeTable fake;
  // The non-ASCII alias checks UTF-16 to UTF-8 narrowing: U+00E9 must become the two bytes C3 A9
  // asserted below.
  fake.rows = {Row(L"Ethernet", 7, IfOperStatusUp), Row(L"Wi-Fi \u00e9", 9, IfOperStatusDown)};
  auto got = ReadIfTable(Context::Background(), fake.Get(), fake.Free());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(fake.frees, 1);
  ASSERT_EQ(got->size(), 2u);
  const InterfaceCounter& c = (*got)[0];
  EXPECT_EQ(c.name, "Ethernet");
  EXPECT_EQ(c.description, "Intel(R) Ethernet Connection");
  EXPECT_EQ(c.interface_index, 7u);
  // StringFromGUID2 writes upper-case hex in braces, so the GUID set in Row must read back in this
  // form.
  EXPECT_EQ(c.interface_id, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(c.bytes_received, 1000u);
  EXPECT_EQ(c.bytes_sent, 2000u);
  // 10 unicast plus 5 non-unicast received; sent is 20 plus 7, giving 27.
  EXPECT_EQ(c.packets_received, 15u);
  EXPECT_EQ(c.packets_sent, 27u);
  EXPECT_EQ(c.receive_errors, 1u);
  EXPECT_EQ(c.transmit_errors, 2u);
  EXPECT_EQ(c.receive_discards, 3u);
  EXPECT_EQ(c.transmit_discards, 4u);
  EXPECT_EQ(c.receive_link_speed_bps, 1'000'000'000u);
  EXPECT_EQ(c.transmit_link_speed_bps, 100'000'000u);
  EXPECT_TRUE(c.is_up);
  EXPECT_EQ((*got)[1].name, "Wi-Fi \xc3\xa9");
  EXPECT_FALSE((*got)[1].is_up);
}

TEST(IfTableTest, EmptyAndMissingTablesAndFailures) {
  {
    FakeTable fake;  // no rows
    auto got = ReadIfTable(Context::Background(), fake.Get(), fake.Free());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(fake.frees, 1);
  }
  {
    FakeTable fake;
    fake.null_table = true;
    auto got = ReadIfTable(Context::Background(), fake.Get(), fake.Free());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    // With a null table there is nothing to release, so no free is expected.
    EXPECT_EQ(fake.frees, 0);
  }
  {
    FakeTable fake;
    fake.null_table = true;
    // An error status with no table must fail with a message naming the step.
    fake.status = ERROR_NOT_ENOUGH_MEMORY;
    auto got = ReadIfTable(Context::Background(), fake.Get(), fake.Free());
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("read the interface table"), std::string::npos);
  }
}

TEST(IfTableTest, AnEndedContextFailsAndStillReleasesTheTable) {
  FakeTable fake;
  fake.rows = {Row(L"Ethernet", 7, IfOperStatusUp)};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context ends while the table is being read.
  GetIfTableFn get = [c = cancel, inner = fake.Get()](MIB_IF_TABLE_LEVEL l, PMIB_IF_TABLE2* t) {
    NETIO_STATUS rc = inner(l, t);
    // Canceling after the inner get returns means the table exists when the context ends;
    // ReadIfTable then fails at its per-row check, and the guard must still free the table once.
    c();
    return rc;
  };
  auto got = ReadIfTable(ctx, get, fake.Free());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(fake.frees, 1);
}

}  // namespace
}  // namespace tavrune::platform::internal
