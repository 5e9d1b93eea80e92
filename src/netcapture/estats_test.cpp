/*
 * Tests EstatsReader, ParseTcpTable and the ConnectionSource note against FakeHost, an in-memory
 * host. FakeHost keeps its connections in Conn entries and turns them into GetTcpTable2-style
 * buffers. Its TcpEstatsFunctions callbacks find connections by the EstatsKey that KeyOf derives
 * from the row the reader passes in. It records every switch call by connection name, and it can
 * add connections just before a filling call. The tests check which connections the reader
 * switches on and off, which counters it reports, how it handles a growing or malformed table, and
 * how it behaves when functions or IPv6 are missing.
 */
#include "netcapture/estats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/ip_text.h"
#include "netcapture/source.h"

namespace tavrune::netcapture {
namespace {

using platform::TcpEstatsFunctions;

// A host's TCP table and the statistics switches of its connections.
struct FakeHost {
  // One simulated connection; addresses are raw bytes, 4 of them used for IPv4 and all 16 for
  // IPv6, and `collecting` is the statistics switch that the set and get callbacks read and write.
  struct Conn {
    bool v6 = false;
    // Default state, the one the reader counts as established; the tests use 2 for a listener and
    // 8 for close wait to make a row drop out of Snapshot.
    uint32_t state = 5;
    uint8_t local[16] = {};
    uint16_t local_port = 0;
    uint8_t remote[16] = {};
    uint16_t remote_port = 0;
    bool collecting = false;
    uint64_t in = 0, out = 0;
  };
  std::mutex mu;
  std::vector<Conn> conns;
  // When non-zero, every set call returns this code before any lookup, so nothing is switched and
  // no call is recorded.
  uint32_t set_result = 0;  // e.g. access denied
  // Keyed by Name(key), so a test can check how often each connection was switched on or off.
  std::map<std::string, int> enable_calls;
  std::map<std::string, int> disable_calls;
  // Connections that open between the sizing and the filling call: before
  // each of the next `growing_fills` filling calls, `rows_per_fill` more.
  int rows_per_fill = 0;
  int growing_fills = 0;
  // Counts filling calls only (non-null buffer), including those that add no rows.
  int fills = 0;
  uint16_t next_port = 40000;

  // Copies in host byte order, as the table's count and state fields are read.
  static void Put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
  }
  // Writes a port as a 4-byte field with the port in network order first: 50000 (0xC350) gives C3
  // 50 00 00.
  static void PutPort(std::vector<uint8_t>& b, uint16_t port) {
    b.push_back(static_cast<uint8_t>(port >> 8));
    b.push_back(static_cast<uint8_t>(port & 0xff));
    b.push_back(0);
    b.push_back(0);
  }
  // IPv4 rows are 4+4+4+4+4+4+4 = 28 bytes and IPv6 rows 4+16+4+4+16+4+4 = 52, matching the sizes
  // ParseTcpTable expects.
  std::vector<uint8_t> Table(bool v6) {
    std::lock_guard lock(mu);
    std::vector<uint8_t> b;
    uint32_t n = 0;
    for (const Conn& c : conns) n += c.v6 == v6;
    Put32(b, n);
    for (const Conn& c : conns) {
      if (c.v6 != v6) continue;
      if (!v6) {
        Put32(b, c.state);
        b.insert(b.end(), c.local, c.local + 4);
        PutPort(b, c.local_port);
        b.insert(b.end(), c.remote, c.remote + 4);
        PutPort(b, c.remote_port);
        Put32(b, 1234);  // owning pid
        Put32(b, 0);     // offload state
      } else {
        Put32(b, c.state);
        b.insert(b.end(), c.local, c.local + 16);
        Put32(b, 0);
        PutPort(b, c.local_port);
        b.insert(b.end(), c.remote, c.remote + 16);
        Put32(b, 0);
        PutPort(b, c.remote_port);
      }
    }
    return b;
  }
  // Called only before filling calls, so the sizing call always reports the smaller table and the
  // fill then finds it too small.
  void Grow(bool v6) {
    std::lock_guard lock(mu);
    ++fills;
    if (growing_fills == 0) return;
    --growing_fills;
    for (int i = 0; i < rows_per_fill; ++i) {
      Conn c;
      c.v6 = v6;
      c.local[0] = 10, c.local[3] = 5, c.remote[0] = 10, c.remote[3] = 9;
      if (v6) c.local[0] = c.remote[0] = 0x20;
      c.local_port = next_port++;
      c.remote_port = 443;
      conns.push_back(c);
    }
  }
  Conn* Find(const EstatsKey& key) {
    for (Conn& c : conns) {
      const std::vector<uint8_t> l(c.local, c.local + (c.v6 ? 16 : 4));
      const std::vector<uint8_t> r(c.remote, c.remote + (c.v6 ? 16 : 4));
      if (EstatsKey{IpText(l), c.local_port, IpText(r), c.remote_port} == key) return &c;
    }
    return nullptr;
  }
  static std::string Name(const EstatsKey& k) {
    return k.local_ip + ":" + std::to_string(k.local_port) + ">" + k.remote_ip + ":" +
           std::to_string(k.remote_port);
  }

  std::shared_ptr<TcpEstatsFunctions> Functions(bool with_v6) {
    auto f = std::make_shared<TcpEstatsFunctions>();
    auto table = [this](bool v6) {
      // A null buffer is the sizing call; any buffer smaller than the current table also gets the
      // insufficient-buffer code with the new size, which makes the reader retry.
      return [this, v6](uint8_t* buf, uint32_t* size, bool) -> uint32_t {
        if (buf != nullptr) Grow(v6);
        std::vector<uint8_t> t = Table(v6);
        if (buf == nullptr || *size < t.size()) {
          *size = static_cast<uint32_t>(t.size());
          return platform::kEstatsInsufficientBuffer;
        }
        std::memcpy(buf, t.data(), t.size());
        *size = static_cast<uint32_t>(t.size());
        return 0;
      };
    };
    // Only a 1-byte switch value is accepted; a connection missing from the table gets 1168, as a
    // closed connection would.
    auto set = [this](const EstatsKey& key, const uint8_t* rw, uint32_t rw_size) -> uint32_t {
      if (set_result != 0) return set_result;
      std::lock_guard lock(mu);
      Conn* c = Find(key);
      if (c == nullptr || rw_size != 1) return 1168;  // not found
      c->collecting = rw[0] != 0;
      ++(rw[0] != 0 ? enable_calls : disable_calls)[Name(key)];
      return 0;
    };
    auto get = [this](const EstatsKey& key, uint8_t* rw, uint32_t rw_size, uint8_t* rod,
                      uint32_t rod_size) -> uint32_t {
      std::lock_guard lock(mu);
      Conn* c = Find(key);
      if (c == nullptr) return 1168;
      if (rw != nullptr && rw_size == 1) rw[0] = c->collecting ? 1 : 0;
      if (rod != nullptr) {
        // Counters can be read only with the 96-byte layout and only while collection is on, so
        // the reader must switch collection on before it reads.
        if (rod_size != 96 || !c->collecting) return 50;  // not supported
        std::memset(rod, 0, 96);
        // Sent bytes go at offset 0 and received bytes at offset 16 of the read-only block.
        std::memcpy(rod, &c->out, 8);
        std::memcpy(rod + 16, &c->in, 8);
      }
      return 0;
    };
    f->get_tcp_table2 = table(false);
    f->set_per_tcp_connection_estats = [set](const platform::TcpEstatsRow4& r, int type,
                                             const uint8_t* rw, uint32_t, uint32_t size, uint32_t) {
      // Both IPv4 callbacks insist on statistics type 1.
      EXPECT_EQ(type, 1);
      return set(KeyOf({false, r, {}}), rw, size);
    };
    f->get_per_tcp_connection_estats =
        [get](const platform::TcpEstatsRow4& r, int type, uint8_t* rw, uint32_t, uint32_t rw_size,
              uint8_t*, uint32_t, uint32_t, uint8_t* rod, uint32_t, uint32_t rod_size) {
          EXPECT_EQ(type, 1);
          return get(KeyOf({false, r, {}}), rw, rw_size, rod, rod_size);
        };
    // Without IPv6 the v6 callbacks stay empty, which is what makes the reader report ipv6()
    // false.
    if (with_v6) {
      f->get_tcp6_table = table(true);
      f->set_per_tcp6_connection_estats = [set](const platform::TcpEstatsRow6& r, int,
                                                const uint8_t* rw, uint32_t, uint32_t size,
                                                uint32_t) {
        EstatsRow row;
        row.v6 = true;
        row.row6 = r;
        return set(KeyOf(row), rw, size);
      };
      f->get_per_tcp6_connection_estats =
          [get](const platform::TcpEstatsRow6& r, int, uint8_t* rw, uint32_t, uint32_t rw_size,
                uint8_t*, uint32_t, uint32_t, uint8_t* rod, uint32_t, uint32_t rod_size) {
            EstatsRow row;
            row.v6 = true;
            row.row6 = r;
            return get(KeyOf(row), rw, rw_size, rod, rod_size);
          };
    }
    f->missing_reason = "not in this fake";
    return f;
  }
};

FakeHost::Conn V4Conn(std::vector<uint8_t> l, uint16_t lp, std::vector<uint8_t> r, uint16_t rp,
                      uint32_t state = 5) {
  FakeHost::Conn c;
  std::memcpy(c.local, l.data(), 4);
  std::memcpy(c.remote, r.data(), 4);
  c.local_port = lp;
  c.remote_port = rp;
  c.state = state;
  return c;
}

FakeHost::Conn V6Conn(uint8_t last_local, uint16_t lp, uint8_t last_remote, uint16_t rp) {
  FakeHost::Conn c;
  c.v6 = true;
  c.local[0] = 0x20, c.local[1] = 0x01, c.local[2] = 0x0d, c.local[3] = 0xb8,
  c.local[15] = last_local;
  c.remote[0] = 0x20, c.remote[1] = 0x01, c.remote[2] = 0x0d, c.remote[3] = 0xb8,
  c.remote[15] = last_remote;
  c.local_port = lp;
  c.remote_port = rp;
  return c;
}

// Every set call fails with access denied, so EstatsReader::New fails and ConnectionSource::New
// still returns a source, with its note built from the reader's error text.
TEST(EstatsReaderTest, RefusedProbeGivesTheNoteWithAccessDenied) {
  FakeHost host;
  host.conns = {V4Conn({10, 0, 0, 5}, 50000, {10, 0, 0, 9}, 443)};
  host.set_result = platform::kEstatsAccessDenied;
  SourceDeps deps;
  // The injected table leaves table_has_counters unset, so New turns to the statistics reader.
  deps.table = [](const Context&, platform::SocketKind) {
    return Result<std::vector<platform::SocketRow>>(std::vector<platform::SocketRow>{});
  };
  deps.estats = host.Functions(true);
  auto [src, note] = ConnectionSource::New(deps);
  ASSERT_TRUE(src);
  const std::string denied = platform::EstatsErrorText(platform::kEstatsAccessDenied);
  EXPECT_EQ(note, "per-connection byte counters unavailable (enable TCP ESTATS: " + denied +
                      "); capturing connections and local endpoints without traffic volume");
}

// Each case starts from fresh functions and breaks one thing; the checked message must start with
// the case's prefix (rfind at 0).
TEST(EstatsReaderTest, MissingFunctionsAndUnreadableTable) {
  FakeHost host;
  struct Case {
    const char* name;
    std::function<void(TcpEstatsFunctions&)> change;
    const char* want_prefix;
  } cases[] = {
      {"no table", [](TcpEstatsFunctions& f) { f.get_tcp_table2 = nullptr; },
       "GetTcpTable2 unavailable: "},
      {"no get", [](TcpEstatsFunctions& f) { f.get_per_tcp_connection_estats = nullptr; },
       "GetPerTcpConnectionEStats unavailable: "},
      {"no set", [](TcpEstatsFunctions& f) { f.set_per_tcp_connection_estats = nullptr; },
       "SetPerTcpConnectionEStats unavailable: "},
      {"sizing",
       [](TcpEstatsFunctions& f) {
         // Fails every call, including the sizing call, so New reports the sizing failure with the
         // code 87.
         f.get_tcp_table2 = [](uint8_t*, uint32_t*, bool) { return 87u; };
       },
       "GetTcpTable2 sizing failed: 87"},
  };
  for (const Case& c : cases) {
    auto f = host.Functions(true);
    c.change(*f);
    Result<std::unique_ptr<EstatsReader>> r = EstatsReader::New(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
}

// Each connection is switched on once, counted, and switched off by Close
// exactly where the reader switched it on and the connection is still open.
TEST(EstatsReaderTest, EnablesOnceAndSwitchesOffWhatItEnabled) {
  FakeHost host;
  host.conns = {V4Conn({10, 0, 0, 5}, 50000, {10, 0, 0, 9}, 443),
                V4Conn({10, 0, 0, 5}, 50001, {10, 0, 0, 9}, 443),
                V4Conn({0, 0, 0, 0}, 80, {0, 0, 0, 0}, 0, /*listen*/ 2), V6Conn(1, 51000, 2, 443)};
  // Found on already: the reader must neither switch it on nor switch it off.
  host.conns[1].collecting = true;  // someone else's choice: left on
  host.conns[0].out = 1000, host.conns[0].in = 2000;
  host.conns[3].out = 7, host.conns[3].in = 9;
  Result<std::unique_ptr<EstatsReader>> r = EstatsReader::New(host.Functions(true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EstatsReader& reader = **r;
  EXPECT_TRUE(reader.ipv6());

  std::map<EstatsKey, EstatsBytes> first = reader.Snapshot();
  // A second snapshot must not switch anything on again; enable_calls below stay at 1.
  std::map<EstatsKey, EstatsBytes> second = reader.Snapshot();
  const EstatsKey a{"10.0.0.5", 50000, "10.0.0.9", 443};
  const EstatsKey b{"10.0.0.5", 50001, "10.0.0.9", 443};
  const EstatsKey c6{"2001:db8::1", 51000, "2001:db8::2", 443};
  // The listener (state 2) is left out, so only a, b and c6 are counted.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[a].out, 1000u);
  EXPECT_EQ(second[a].in, 2000u);
  EXPECT_EQ(second[c6].in, 9u);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(host.enable_calls[FakeHost::Name(a)], 1);
  EXPECT_EQ(host.enable_calls[FakeHost::Name(b)], 0);
  EXPECT_EQ(host.enable_calls[FakeHost::Name(c6)], 1);

  // The IPv6 connection closes before the capture ends.
  host.conns.pop_back();
  reader.Close();
  // A second Close must add no calls.
  reader.Close();
  EXPECT_EQ(host.disable_calls, (std::map<std::string, int>{{FakeHost::Name(a), 1}}));
  EXPECT_FALSE(host.conns[0].collecting);
  EXPECT_TRUE(host.conns[1].collecting);
}

// A busy host opens connections between the sizing and the filling call:
// the table is read again at its new size, for snapshots and for Close.
TEST(EstatsReaderTest, ATableThatGrowsBetweenTheCallsIsReadAgain) {
  FakeHost host;
  host.conns = {V4Conn({10, 0, 0, 5}, 50000, {10, 0, 0, 9}, 443)};
  Result<std::unique_ptr<EstatsReader>> r = EstatsReader::New(host.Functions(false));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EstatsReader& reader = **r;
  // One added row fits within the reader's buffer headroom; 500 rows force it to size the buffer
  // again.
  for (int rows : {1, 500}) {  // within the buffer's headroom, and far beyond it
    SCOPED_TRACE(rows);
    host.rows_per_fill = rows;
    host.growing_fills = 1;
    // Taken before the snapshot, because Grow adds the rows during that call.
    const size_t want = host.conns.size() + static_cast<size_t>(rows);
    EXPECT_EQ(reader.Snapshot().size(), want);
    EXPECT_EQ(reader.enabled_count(), want);
  }
  // Close switches collection off also while the table grows.
  host.rows_per_fill = 500;
  host.growing_fills = 1;
  reader.Close();
  // 1 + 1 + 500 connections were switched on; the 500 added during Close were never switched on,
  // so they get no call.
  EXPECT_EQ(host.disable_calls.size(), 502u);  // every connection it switched on
  EXPECT_FALSE(host.conns[0].collecting);

  // A table that outgrows every buffer: a bounded number of reads, then the
  // failure of the last one.
  host.rows_per_fill = 500;
  // Every filling call now grows the table, so no buffer is ever large enough.
  host.growing_fills = 1000;
  host.fills = 0;
  Result<std::unique_ptr<EstatsReader>> again = EstatsReader::New(host.Functions(false));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "GetTcpTable2 failed: 122");
  // The reader gives up after four filling calls and reports the last one's failure code.
  EXPECT_EQ(host.fills, 4);
}

// The reader remembers only connections that are still in the table, however
// many come and go during a capture.
TEST(EstatsReaderTest, ConnectionsThatLeftTheTableAreForgotten) {
  FakeHost host;
  Result<std::unique_ptr<EstatsReader>> r = EstatsReader::New(host.Functions(true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EstatsReader& reader = **r;
  ASSERT_TRUE(reader.ipv6());
  uint16_t port = 20000;
  // Every round replaces all connections; enabled_count stays at 2 only if keys of earlier rounds
  // are dropped.
  for (int round = 0; round < 50; ++round) {
    host.conns = {V4Conn({10, 0, 0, 5}, port, {10, 0, 0, 9}, 443),
                  V4Conn({10, 0, 0, 5}, static_cast<uint16_t>(port + 1), {10, 0, 0, 9}, 443),
                  V6Conn(1, static_cast<uint16_t>(port + 2), 2, 443)};
    host.conns[1].collecting = true;  // switched on by someone else
    port = static_cast<uint16_t>(port + 3);
    EXPECT_EQ(reader.Snapshot().size(), 3u);
    // The first and the IPv6 connection are switched on; the second was already on.
    EXPECT_EQ(reader.enabled_count(), 2u) << round;
  }
  // A connection that only changed state is still in the table: kept, and
  // switched off by Close.
  host.conns[0].state = 8;  // close wait
  // The close-wait row drops out of the snapshot but stays in the table, so its key is kept and
  // Close still switches it off.
  EXPECT_EQ(reader.Snapshot().size(), 2u);
  EXPECT_EQ(reader.enabled_count(), 2u);
  reader.Close();
  EXPECT_FALSE(host.conns[0].collecting);
  EXPECT_TRUE(host.conns[1].collecting);
  EXPECT_FALSE(host.conns[2].collecting);
}

// IPv6 is optional: without its functions the reader counts IPv4 only.
TEST(EstatsReaderTest, WorksWithoutIPv6) {
  FakeHost host;
  host.conns = {V4Conn({10, 0, 0, 5}, 50000, {10, 0, 0, 9}, 443), V6Conn(1, 51000, 2, 443)};
  Result<std::unique_ptr<EstatsReader>> r = EstatsReader::New(host.Functions(false));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->ipv6());
  // The IPv6 connection is not seen without the IPv6 table function.
  EXPECT_EQ((*r)->Snapshot().size(), 1u);
}

TEST(EstatsReaderTest, TableParsingIsBounded) {
  FakeHost host;
  host.conns = {V4Conn({10, 0, 0, 5}, 50000, {10, 0, 0, 9}, 443)};
  std::vector<uint8_t> t = host.Table(false);
  // A 4-byte count followed by one 28-byte row.
  ASSERT_EQ(t.size(), 4u + 28u);
  Result<std::vector<EstatsRow>> ok = ParseTcpTable(t.data(), t.size(), false);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  // The key of 10.0.0.5:50000 -> 10.0.0.9:443 in host order and dotted form.
  EXPECT_EQ(KeyOf((*ok)[0]), (EstatsKey{"10.0.0.5", 50000, "10.0.0.9", 443}));
  // Cuts inside the count (1, 3) and one byte short of the row (31) must all fail.
  for (size_t cut : {1u, 3u, 31u}) {
    EXPECT_FALSE(ParseTcpTable(t.data(), cut, false).ok()) << cut;
  }
  // In either byte order this makes the count at least 255 rows, far beyond 32 bytes.
  t[0] = 0xff;  // a count far beyond the buffer
  EXPECT_FALSE(ParseTcpTable(t.data(), t.size(), false).ok());
  // Read as IPv6, the same buffer must fail as well.
  EXPECT_FALSE(ParseTcpTable(t.data(), t.size(), true).ok());
}

}  // namespace
}  // namespace tavrune::netcapture
