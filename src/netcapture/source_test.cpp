/*
 * Tests the connection source from classification upward. ToRawConnections, FormatServiceNames and
 * the address helpers are checked with case tables. SampleConnectionTables is driven by fake table
 * functions, and ConnectionSource is built from SourceDeps fakes, so no system table is read. The
 * per-kind in-flight mark is process-wide and shared by every test here. So the hung-table test
 * releases its blocked udp6 lookup and waits for that lookup to end before its last sample;
 * otherwise a later sample would fail that kind at once.
 */
#include "netcapture/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrune::netcapture {
namespace {

using platform::SocketKind;
using platform::SocketRow;

// Builds a TCP row. Family defaults to 4 and pid to 100, and the state text is passed through
// unchanged, so cases can feed the raw upper-case or blank states that the classifier normalizes.
SocketRow Tcp(std::string local, uint32_t lport, std::string remote, uint32_t rport,
              std::string state, int32_t pid = 100, int family = 4) {
  SocketRow r;
  r.family = family;
  r.socket_type = platform::kSocketStream;
  r.local_ip = std::move(local);
  r.local_port = lport;
  r.remote_ip = std::move(remote);
  r.remote_port = rport;
  r.state = std::move(state);
  r.pid = pid;
  return r;
}

SocketRow Udp(std::string local, uint32_t lport, int32_t pid = 100) {
  SocketRow r;
  r.socket_type = platform::kSocketDatagram;
  r.local_ip = std::move(local);
  r.local_port = lport;
  r.remote_ip = "0.0.0.0";
  r.pid = pid;
  return r;
}

TEST(ClassifyTest, Table) {
  const std::set<std::string> local = {"10.0.0.5"};
  const SocketRow listener_any = Tcp("0.0.0.0", 443, "0.0.0.0", 0, "LISTEN");
  struct Case {
    const char* name;
    std::vector<SocketRow> extra;  // other rows of the same sample
    SocketRow row;
    const char* kind;  // nullptr: left out
    const char* direction;
    const char* state;
    const char* remote_ip;
    uint32_t remote_port;
  } cases[] = {
      {"listener",
       {},
       Tcp("0.0.0.0", 443, "0.0.0.0", 0, "LISTEN"),
       "listener",
       "inbound",
       "listen",
       "",
       0},
      {"inbound with an any-address listener",
       {listener_any},
       Tcp("10.0.0.5", 443, "203.0.113.7", 51000, "ESTABLISHED"),
       "connection",
       "inbound",
       "established",
       "203.0.113.7",
       51000},
      {"outbound without a listener",
       {},
       Tcp("10.0.0.5", 443, "203.0.113.7", 51000, "ESTABLISHED"),
       "connection",
       "outbound",
       "established",
       "203.0.113.7",
       51000},
      {"listener of the other family does not count",
       {Tcp("::", 443, "::", 0, "LISTEN", 100, 6)},
       Tcp("10.0.0.5", 443, "203.0.113.7", 51000, "ESTABLISHED"),
       "connection",
       "outbound",
       "established",
       "203.0.113.7",
       51000},
      {"listener on the same address",
       {Tcp("10.0.0.5", 8443, "0.0.0.0", 0, "LISTEN")},
       Tcp("10.0.0.5", 8443, "203.0.113.7", 51000, "ESTABLISHED"),
       "connection",
       "inbound",
       "established",
       "203.0.113.7",
       51000},
      {"loopback remote",
       {},
       Tcp("127.0.0.1", 50000, "127.0.0.1", 8080, "ESTABLISHED"),
       "connection",
       "local",
       "established",
       "127.0.0.1",
       8080},
      {"own address remote",
       {},
       Tcp("10.0.0.5", 50000, "10.0.0.5", 8080, "ESTABLISHED"),
       "connection",
       "local",
       "established",
       "10.0.0.5",
       8080},
      {"pid 0",
       {},
       Tcp("10.0.0.5", 50000, "203.0.113.7", 443, "TIME_WAIT", 0),
       "connection",
       "unknown",
       "time_wait",
       "203.0.113.7",
       443},
      {"no remote end",
       {},
       Tcp("10.0.0.5", 50000, "0.0.0.0", 0, "SYN_SENT"),
       "endpoint",
       "local",
       "syn_sent",
       "",
       0},
      {"empty state",
       {},
       Tcp("10.0.0.5", 50000, "203.0.113.7", 443, " "),
       "connection",
       "outbound",
       "unknown",
       "203.0.113.7",
       443},
      {"udp", {}, Udp("0.0.0.0", 53), "endpoint", "local", "bound", "", 0},
      {"port 0", {}, Tcp("10.0.0.5", 0, "203.0.113.7", 443, "ESTABLISHED"), nullptr, "", "", "", 0},
  };
  for (const Case& c : cases) {
    std::vector<SocketRow> rows = c.extra;
    rows.push_back(c.row);
    // A null counters pointer means there is no statistics map, and empty owners leave process and
    // service names blank.
    std::vector<RawConn> got = ToRawConnections(rows, nullptr, local, {});
    // A dropped row (here the port-0 one) leaves only the extra rows in the output.
    if (c.kind == nullptr) {
      EXPECT_EQ(got.size(), c.extra.size()) << c.name;
      continue;
    }
    // Rows keep their order: the row under test comes last.
    ASSERT_EQ(got.size(), rows.size()) << c.name;
    const RawConn* mine = &got.back();
    ASSERT_NE(mine, nullptr) << c.name;
    EXPECT_EQ(mine->kind, c.kind) << c.name;
    EXPECT_EQ(mine->direction, c.direction) << c.name;
    EXPECT_EQ(mine->state, c.state) << c.name;
    EXPECT_EQ(mine->remote_ip, c.remote_ip) << c.name;
    EXPECT_EQ(mine->remote_port, c.remote_port) << c.name;
    // The protocol follows the socket type alone: a stream row gives "tcp" and anything else gives
    // "udp".
    EXPECT_EQ(mine->protocol, c.row.socket_type == platform::kSocketStream ? "tcp" : "udp");
  }
}

// Row 0 matches the counters entry by its local and remote endpoints, and the stored pair {2000,
// 1000} comes out as 2000 received and 1000 sent. Row 1 is an upper-case IPv4-mapped address and
// comes out lower-cased. Row 1 has no map entry, so while a map is given its own counts are
// ignored; without a map, only row 1 reports bytes, from its own fields.
TEST(ClassifyTest, NamesServicesAndCounters) {
  std::vector<SocketRow> rows = {Tcp("10.0.0.5", 50000, "10.0.0.9", 443, "ESTABLISHED", 4),
                                 Tcp("::FFFF:10.0.0.5", 50001, "10.0.0.9", 443, "ESTABLISHED", 7)};
  rows[1].bytes_known = true;
  rows[1].bytes_sent = 5;
  rows[1].bytes_received = 6;
  // Process names by pid first, then service texts by pid, as OwnerNames declares them.
  OwnerNames owners{{{4, "System"}, {7, "svchost.exe"}}, {{7, "shared: Dnscache, W32Time"}}};
  ByteCounters counters = {{{"10.0.0.5", 50000, "10.0.0.9", 443}, {2000, 1000}}};
  std::vector<RawConn> with_map = ToRawConnections(rows, &counters, {}, owners);
  ASSERT_EQ(with_map.size(), 2u);
  EXPECT_EQ(with_map[0].process_name, "System");
  EXPECT_TRUE(with_map[0].bytes_known);
  EXPECT_EQ(with_map[0].bytes_sent, 1000u);
  EXPECT_EQ(with_map[0].bytes_received, 2000u);
  EXPECT_EQ(with_map[1].local_ip, "::ffff:10.0.0.5");
  EXPECT_EQ(with_map[1].service_name, "shared: Dnscache, W32Time");
  EXPECT_FALSE(with_map[1].bytes_known);  // the statistics map decides when there is one
  std::vector<RawConn> from_rows = ToRawConnections(rows, nullptr, {}, owners);
  EXPECT_FALSE(from_rows[0].bytes_known);
  EXPECT_TRUE(from_rows[1].bytes_known);
  EXPECT_EQ(from_rows[1].bytes_sent, 5u);
}

// Names are trimmed and blanks dropped, then sorted with case ignored ("A, b, c"). Names differing
// only in case collapse to one, here "DNS". The 200-character name survives in a list because
// "shared: " plus 200 plus ", b" is 211 code points, under the 256 cut; a single name of 256
// becomes 252 plus "...", while 255 stays whole.
TEST(FormatServiceNamesTest, Table) {
  const std::string long_name(300, 'x');
  const std::string long_multi(200, 'a');
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{" ", ""}, ""},
      {{" W3SVC "}, "W3SVC"},
      {{"b", "A", "c"}, "shared: A, b, c"},
      {{"dns", "DNS"}, "DNS"},
      {{long_name}, std::string(252, 'x') + "..."},
      {{long_multi, "b"}, "shared: " + long_multi + ", b"},
      {{std::string(255, 'y')}, std::string(255, 'y')},
      {{std::string(256, 'y')}, std::string(252, 'y') + "..."},
      // Code points, not bytes: 256 two-byte letters are cut to 252 of them.
      {{[] {
         // 256 copies of a two-byte UTF-8 sequence: 512 bytes but 256 code points, so a byte-based
         // cut would give a different result.
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\xc3\xa9";
         return s;
       }()},
       [] {
         std::string s;
         for (int i = 0; i < 252; ++i) s += "\xc3\xa9";
         return s + "...";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatServiceNames(c.names), c.want);
}

// CanonicalIP trims, lower-cases and compresses IPv6 ("2001:DB8::0:1" becomes "2001:db8::1"). It
// leaves non-address text and zone suffixes as they are. IsUnspecifiedAddress holds for every
// spelling of the all-zero address and for empty or blank text.
TEST(AddressTest, CanonicalAndUnspecified) {
  struct Case {
    const char* text;
    const char* canonical;
    bool unspecified;
  } cases[] = {
      {" 10.0.0.5 ", "10.0.0.5", false},
      {"0.0.0.0", "0.0.0.0", true},
      {"::", "::", true},
      {"0:0::0", "::", true},
      {"", "", true},
      {"  ", "", true},
      {"2001:DB8::0:1", "2001:db8::1", false},
      {"not an address", "not an address", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalIP(c.text), c.canonical) << c.text;
    EXPECT_EQ(IsUnspecifiedAddress(c.text), c.unspecified) << c.text;
  }
}

// Wraps rows in a successful Result so that fake table lambdas can return either rows or an error
// through one return type.
Result<std::vector<SocketRow>> Rows(std::vector<SocketRow> rows) {
  return rows;
}

// The tcp6 error is dropped because tcp4 gave a row. When all four kinds fail, the error joins one
// "kind: message" line per kind in kConnectionKinds order.
TEST(SampleTablesTest, FailuresCountOnlyWithoutRows) {
  auto tcp6_fails = [](const Context&, SocketKind kind) -> Result<std::vector<SocketRow>> {
    if (kind == SocketKind::kTcp6) return Error::New("boom");
    if (kind == SocketKind::kTcp4) return Rows({Tcp("10.0.0.5", 1, "0.0.0.0", 0, "LISTEN")});
    return Rows({});
  };
  Result<std::vector<SocketRow>> some = SampleConnectionTables(Context::Background(), tcp6_fails);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 1u);

  auto all_fail = [](const Context&, SocketKind) -> Result<std::vector<SocketRow>> {
    return Error::New("denied");
  };
  Result<std::vector<SocketRow>> none = SampleConnectionTables(Context::Background(), all_fail);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "tcp4: denied\ntcp6: denied\nudp4: denied\nudp6: denied");
}

// The table lookups of sample after sample run on one worker that lives
// across them: no thread start per lookup.
TEST(SampleTablesTest, LookupsShareOneWorkerAcrossSamples) {
  // The thread_local counter counts calls made on whichever thread runs the lookup. With one
  // long-lived worker, the tcp4 call of each sample sees 1, 5, 9, since every sample makes four
  // calls with tcp4 first. With a fresh thread per lookup it would see 1 each time.
  ConnectionTableFunc fn = [](const Context&, SocketKind kind) -> Result<std::vector<SocketRow>> {
    thread_local uint32_t lookups_on_this_thread = 0;
    ++lookups_on_this_thread;
    if (kind != SocketKind::kTcp4) return Rows({});
    return Rows({Tcp("10.0.0.5", lookups_on_this_thread, "0.0.0.0", 0, "LISTEN")});
  };
  std::vector<uint32_t> ports;
  for (int sample = 0; sample < 3; ++sample) {
    Result<std::vector<SocketRow>> rows = SampleConnectionTables(Context::Background(), fn);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    ports.push_back((*rows)[0].local_port);
  }
  // Each sample reads four tables, tcp4 first.
  EXPECT_EQ(ports, (std::vector<uint32_t>{1, 5, 9}));
}

// A table call that never returns: the sample fails at its limit, the next
// sample starts no second worker for that kind, the other kinds still
// deliver, and the late worker ends cleanly.
TEST(SampleTablesTest, HungTableCostsOneThread) {
  // Holds the udp6 lookup until opened. It is held by shared_ptr so that the blocked worker and
  // the test use the same gate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> udp6_calls{0};
  };
  auto gate = std::make_shared<Gate>();
  ConnectionTableFunc fn = [gate](const Context&,
                                  SocketKind kind) -> Result<std::vector<SocketRow>> {
    // Only udp6 blocks. Its call count shows whether the second sample started another lookup of
    // that kind.
    if (kind == SocketKind::kUdp6) {
      ++gate->udp6_calls;
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
      return Rows({Udp("::", 5353)});
    }
    if (kind == SocketKind::kTcp4) return Rows({Tcp("10.0.0.5", 22, "0.0.0.0", 0, "LISTEN")});
    return Rows({});
  };
  SourceDeps deps;
  deps.table = fn;
  deps.process_name = [](int32_t) -> Result<std::string> { return std::string("sshd"); };
  deps.services = []() -> Result<std::map<int32_t, std::vector<std::string>>> {
    return std::map<int32_t, std::vector<std::string>>{};
  };
  deps.interface_addresses = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.5/24"};
  };
  // Claims the table carries byte counters, so New has nothing to report and the note stays empty.
  deps.table_has_counters = true;
  // Long enough for the three answering kinds on a loaded machine: the
  // first sample waits all of it for the hung one.
  deps.sample_limit = std::chrono::seconds(2);
  auto [src, note] = ConnectionSource::New(deps);
  EXPECT_EQ(note, "");

  // udp6 blocks past sample_limit, so the whole sample fails with DeadlineExceeded although tcp4
  // answered, and the udp6 lookup stays marked in flight.
  Result<std::vector<RawConn>> first = src->Sample(Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(Is(first.error(), DeadlineExceeded())) << first.error().message();
  EXPECT_TRUE(LookupInFlight(SocketKind::kUdp6));

  // The hung kind fails at once; the others deliver.
  Result<std::vector<RawConn>> second = src->Sample(Context::Background());
  // udp6 now fails at once because its earlier lookup is still running, and since tcp4 gave a row
  // that failure does not count. The one listener row carries the fake process name.
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].process_name, "sshd");
  EXPECT_EQ(gate->udp6_calls.load(), 1);

  {
    // The flag is set under the mutex, so the waiting predicate cannot miss it before notify_all.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // Polls for up to 500 × 10 ms, about 5 s, for the released worker to finish and clear its mark.
  for (int i = 0; i < 500 && LookupInFlight(SocketKind::kUdp6); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(LookupInFlight(SocketKind::kUdp6));
  // The released kind delivers again. The 200 ms limit is there to make the
  // first sample give up soon; on a loaded machine (Wine under a parallel
  // build) a healthy sample can overrun it too, so a deadline is tried again.
  Result<std::vector<RawConn>> third = src->Sample(Context::Background());
  // Retries only on a deadline, at most 20 times. Before each retry it waits up to about 5 s for
  // every kind's lookup to end, because a lookup left running by an overrun sample would make its
  // kind fail at once in the next sample.
  for (int i = 0; i < 20 && !third.ok() && Is(third.error(), DeadlineExceeded()); ++i) {
    for (int w = 0; w < 500; ++w) {
      bool busy = false;
      for (SocketKind k :
           {SocketKind::kTcp4, SocketKind::kTcp6, SocketKind::kUdp4, SocketKind::kUdp6}) {
        busy = busy || LookupInFlight(k);
      }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    third = src->Sample(Context::Background());
  }
  ASSERT_TRUE(third.ok()) << third.error().message();
  // The tcp4 listener plus the now-released udp6 endpoint.
  EXPECT_EQ(third->size(), 2u);
}

// pid 4 gets "System" when the name lookup fails. pid 900 keeps an empty name but gets its sorted
// service text. A failing interface list does not fail the sample.
TEST(SourceTest, ProcessFourWithoutNameIsSystem) {
  SourceDeps deps;
  deps.table = [](const Context&, SocketKind kind) -> Result<std::vector<SocketRow>> {
    if (kind != SocketKind::kTcp4) return Rows({});
    return Rows({Tcp("0.0.0.0", 445, "0.0.0.0", 0, "LISTEN", 4),
                 Tcp("0.0.0.0", 135, "0.0.0.0", 0, "LISTEN", 900)});
  };
  deps.process_name = [](int32_t) -> Result<std::string> { return Error::New("access denied"); };
  deps.services = []() -> Result<std::map<int32_t, std::vector<std::string>>> {
    return std::map<int32_t, std::vector<std::string>>{{900, {"RpcSs", "RpcEptMapper"}}};
  };
  deps.interface_addresses = []() -> Result<std::vector<std::string>> {
    return Error::New("no list");
  };
  deps.table_has_counters = true;
  auto [src, note] = ConnectionSource::New(deps);
  Result<std::vector<RawConn>> got = src->Sample(Context::Background());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  // Rows come out in table order, so index 0 is the pid 4 listener.
  EXPECT_EQ((*got)[0].process_name, "System");
  EXPECT_EQ((*got)[1].process_name, "");
  EXPECT_EQ((*got)[1].service_name, "shared: RpcEptMapper, RpcSs");
}

}  // namespace
}  // namespace tavrune::netcapture
