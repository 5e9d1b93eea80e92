/*
 * Tests HostNetworkCollector against a scripted host. FakeNet serves a fixed interface table and
 * list plus queued I/O reads and clock readings. RunNet performs one Collect and gathers the
 * emitted metrics, errors and inventory. The cases cover zero rates on a first run, counters and
 * clocks that go back, inventory entries with and without table data, ignored interfaces and each
 * source failing.
 */
#include "collectors/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tavrune::collectors {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceIo;
using platform::NetInterface;

// A fixed base instant for the scripted clock; only differences from it matter to the rates.
const Time kT0 = Time(std::chrono::seconds(1'800'000'000));

NetInterface Itf(std::string name, std::vector<std::string> flags, uint32_t mtu = 1500) {
  NetInterface n;
  n.name = std::move(name);
  n.flags = std::move(flags);
  n.mtu = mtu;
  return n;
}

// Each counter is base times its own multiplier, 1 through 8 in the order of kRates. A base change
// of d over t seconds therefore gives a rate of k*d/t for the k-th key.
InterfaceIo Io(std::string name, uint64_t base) {
  InterfaceIo io;
  io.name = std::move(name);
  io.bytes_received = base * 1;
  io.bytes_sent = base * 2;
  io.packets_received = base * 3;
  io.packets_sent = base * 4;
  io.receive_errors = base * 5;
  io.transmit_errors = base * 6;
  io.receive_drops = base * 7;
  io.transmit_drops = base * 8;
  return io;
}

// A table entry with fixed details in which only the name and up state vary, so a test can tell
// which values came from the table.
netiface::Counter Ctr(std::string name, bool up) {
  netiface::Counter c;
  c.name = std::move(name);
  c.description = "Intel(R) Ethernet";
  c.interface_index = 12;
  c.interface_id = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  c.receive_link_speed_bps = 1'000'000'000;
  c.transmit_link_speed_bps = 100'000'000;
  c.is_up = up;
  return c;
}

// Scripted host: each run takes the next I/O read and clock reading.
struct FakeNet {
  // Both default to empty successful reads, so tests that leave them alone get no table data and
  // no list entries.
  Result<std::vector<netiface::Counter>> table = std::vector<netiface::Counter>{};
  Result<std::vector<NetInterface>> list = std::vector<NetInterface>{};
  std::deque<Result<std::vector<InterfaceIo>>> io;
  std::deque<Time> times;

  NetworkSource Source() {
    NetworkSource s;
    s.snapshot = [this](const Context&) { return table; };
    s.interfaces = [this] { return list; };
    // Pops without checking for empty, so every run that reads I/O needs an entry queued. The
    // clock is popped only after a successful I/O read, because Collect returns before reading it
    // otherwise.
    s.io = [this] {
      auto r = io.front();
      io.pop_front();
      return r;
    };
    s.now = [this] {
      Time t = times.front();
      times.pop_front();
      return t;
    };
    return s;
  }
};

struct Pass {
  // A name emitted twice keeps only its last metric, while order records every emission.
  std::map<std::string, nlohmann::json> metrics;  // by if_name
  std::vector<std::string> order;
  ErrorMap errors;
  InventoryMap inventory;
};

Pass RunNet(HostNetworkCollector& c, const std::vector<std::string>& ignore = {}) {
  Pass p;
  // Fails the test on any kind other than "network".
  MetricSink sink = [&p](std::string_view kind, nlohmann::json data) {
    EXPECT_EQ(kind, "network");
    std::string name = data["if_name"];
    p.order.push_back(name);
    p.metrics[name] = std::move(data);
  };
  c.Collect(Context::Background(), sink, p.errors, p.inventory, ignore);
  return p;
}

// Same order as the multipliers in Io.
const char* kRates[] = {"rx_bytes_ps",  "tx_bytes_ps",  "rx_packets_ps", "tx_packets_ps",
                        "rx_errors_ps", "tx_errors_ps", "rx_dropped_ps", "tx_dropped_ps"};

TEST(HasFlagTest, CaseInsensitive) {
  EXPECT_TRUE(HasFlag({"broadcast", "UP"}, "up"));
  EXPECT_TRUE(HasFlag({"up"}, "Up"));
  EXPECT_FALSE(HasFlag({"running"}, "up"));
  EXPECT_FALSE(HasFlag({}, "up"));
}

TEST(NetworkCollectorTest, FirstRunRatesZeroThenRates) {
  FakeNet f;
  f.list = std::vector<NetInterface>{Itf("eth0", {"up", "broadcast"}), Itf("eth1", {})};
  f.io = {std::vector<InterfaceIo>{Io("eth0", 100), Io("eth1", 0)},
          std::vector<InterfaceIo>{Io("eth0", 120), Io("eth1", 0)}};
  f.times = {kT0, kT0 + 10s};
  HostNetworkCollector c(f.Source());

  // No previous sample exists yet, so every rate must be a float 0, not an integer.
  Pass first = RunNet(c);
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.order, (std::vector<std::string>{"eth0", "eth1"}));
  for (const char* k : kRates) {
    ASSERT_TRUE(first.metrics["eth0"][k].is_number_float()) << k;
    EXPECT_EQ(first.metrics["eth0"][k].get<double>(), 0) << k;
  }
  EXPECT_EQ(first.metrics["eth0"]["is_up"], true);
  // eth1 has no flags, so it is reported as down.
  EXPECT_EQ(first.metrics["eth1"]["is_up"], false);

  Pass second = RunNet(c);
  // 20 times the multiplier over 10 seconds.
  double mult = 1;
  for (const char* k : kRates) {
    // eth0's base rose by 20 over 10 seconds, so key k reads 2*k.
    EXPECT_DOUBLE_EQ(second.metrics["eth0"][k].get<double>(), 2 * mult) << k;
    mult += 1;
  }
}

TEST(NetworkCollectorTest, ACounterThatWentBackGivesZeroForThatCounterOnly) {
  FakeNet f;
  InterfaceIo before = Io("eth0", 100);
  InterfaceIo after = Io("eth0", 110);
  // Below the earlier 100, so Delta clamps rx bytes to 0. The other counters rose normally, e.g.
  // tx bytes went from 200 to 220 in one second.
  after.bytes_received = 5;  // reset
  f.io = {std::vector<InterfaceIo>{before}, std::vector<InterfaceIo>{after}};
  f.times = {kT0, kT0 + 1s};
  HostNetworkCollector c(f.Source());
  RunNet(c);
  Pass p = RunNet(c);
  EXPECT_EQ(p.metrics["eth0"]["rx_bytes_ps"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(p.metrics["eth0"]["tx_bytes_ps"].get<double>(), 20);
  // No interface list entry of that name: no "is_up".
  EXPECT_FALSE(p.metrics["eth0"].contains("is_up"));
}

TEST(NetworkCollectorTest, AClockSetBackGivesZeroRates) {
  FakeNet f;
  f.io = {std::vector<InterfaceIo>{Io("eth0", 1)}, std::vector<InterfaceIo>{Io("eth0", 50)}};
  // The second reading is 30 seconds before the first, so elapsed is negative and every rate is 0
  // although the counters rose.
  f.times = {kT0, kT0 - 30s};
  HostNetworkCollector c(f.Source());
  RunNet(c);
  Pass p = RunNet(c);
  for (const char* k : kRates) EXPECT_EQ(p.metrics["eth0"][k].get<double>(), 0) << k;
}

TEST(NetworkCollectorTest, InventoryEntriesWithAndWithoutTheInterfaceTable) {
  FakeNet f;
  // Its flags lack "up", so a true "is_up" in the inventory can only come from the table.
  NetInterface eth = Itf("Ethernet", {"broadcast", "multicast"}, 9000);
  eth.hardware_address = {0x00, 0x15, 0x5D, 0x01, 0xAB, 0xCD};
  eth.addresses = {{192, 168, 1, 10}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  eth.prefix_lengths = {24, 64};
  NetInterface bare = Itf("tun0", {"up"});
  f.list = std::vector<NetInterface>{eth, bare};
  // The table names the adapter in other letter case and says it is up.
  f.table = std::vector<netiface::Counter>{Ctr("ETHERNET", true)};
  // A second I/O row in lower case. The metric's name match is exact, so this row finds no list
  // entry.
  f.io = {std::vector<InterfaceIo>{Io("Ethernet", 1), Io("ethernet", 1)}};
  // One run only, so one clock reading.
  f.times = {kT0};
  HostNetworkCollector c(f.Source());
  Pass p = RunNet(c);
  EXPECT_TRUE(p.errors.empty());

  ASSERT_TRUE(p.inventory.count("network_interfaces"));
  const nlohmann::json& s = p.inventory["network_interfaces"];
  ASSERT_EQ(s.size(), 2u);
  nlohmann::json want_eth = {
      {"if_name", "Ethernet"},
      {"mac_address", "00:15:5d:01:ab:cd"},
      {"ip_addresses", {"192.168.1.10/24", "fe80::1/64"}},
      {"is_up", true},  // from the table, not from the flags
      {"mtu", 9000},
      {"interface_index", 12},
      {"interface_id", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {"description", "Intel(R) Ethernet"},
      {"receive_link_speed_bps", 1'000'000'000},
      {"transmit_link_speed_bps", 100'000'000},
      {"speed_mbps", 1000.0},
  };
  EXPECT_EQ(s[0], want_eth);
  // speed_mbps must be a float even though it equals a whole number.
  EXPECT_TRUE(s[0]["speed_mbps"].is_number_float());
  // tun0 has no table entry, so it keeps only the list keys, with an empty MAC and no addresses.
  nlohmann::json want_bare = {{"if_name", "tun0"},
                              {"mac_address", ""},
                              {"ip_addresses", nlohmann::json::array()},
                              {"is_up", true},
                              {"mtu", 1500}};
  EXPECT_EQ(s[1], want_bare);

  // The metric's "is_up" needs an exact name and comes from the flags.
  EXPECT_EQ(p.metrics["Ethernet"]["is_up"], false);
  EXPECT_FALSE(p.metrics["ethernet"].contains("is_up"));
}

TEST(NetworkCollectorTest, IgnoredInterfacesLeaveMetricsAndInventory) {
  FakeNet f;
  f.list = std::vector<NetInterface>{Itf("Loopback Pseudo-Interface 1", {"up", "loopback"}),
                                     Itf("Ethernet", {"up"})};
  f.io = {std::vector<InterfaceIo>{Io("Loopback Pseudo-Interface 1", 1), Io("Ethernet", 1)},
          std::vector<InterfaceIo>{Io("Loopback Pseudo-Interface 1", 9), Io("Ethernet", 2)}};
  f.times = {kT0, kT0 + 1s};
  HostNetworkCollector c(f.Source());
  // The expectations below show that the padded upper-case pattern excludes the loopback
  // interface, whose name contains it in other letter case.
  Pass p = RunNet(c, {" LOOPBACK "});
  EXPECT_EQ(p.order, std::vector<std::string>{"Ethernet"});
  ASSERT_EQ(p.inventory["network_interfaces"].size(), 1u);
  EXPECT_EQ(p.inventory["network_interfaces"][0]["if_name"], "Ethernet");
  // Ignored interfaces are still remembered: unignored, they have rates.
  Pass next = RunNet(c);
  // The loopback base rose from 1 to 9 over one second. It is rated although it was ignored in the
  // run that stored it.
  EXPECT_DOUBLE_EQ(next.metrics["Loopback Pseudo-Interface 1"]["rx_bytes_ps"].get<double>(), 8);
}

TEST(NetworkCollectorTest, FailuresTable) {
  {
    // An unreadable interface table: recorded, entries without its keys,
    // metrics as usual.
    FakeNet f;
    f.table = Error::New("GetIfTable2Ex failed");
    f.list = std::vector<NetInterface>{Itf("eth0", {"up"})};
    f.io = {std::vector<InterfaceIo>{Io("eth0", 1)}};
    f.times = {kT0};
    HostNetworkCollector c(f.Source());
    Pass p = RunNet(c);
    // The table error lands under its own key, not under "network".
    EXPECT_EQ(p.errors["network_interface_details"], "GetIfTable2Ex failed");
    EXPECT_FALSE(p.errors.count("network"));
    EXPECT_FALSE(p.inventory["network_interfaces"][0].contains("interface_index"));
    EXPECT_EQ(p.metrics.size(), 1u);
  }
  {
    // An unreadable interface list: nothing recorded, no section, no "is_up".
    FakeNet f;
    // A list failure is silent and leaves no error entry.
    f.list = Error::New("getifaddrs failed");
    f.io = {std::vector<InterfaceIo>{Io("eth0", 1)}};
    f.times = {kT0};
    HostNetworkCollector c(f.Source());
    Pass p = RunNet(c);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_FALSE(p.inventory.count("network_interfaces"));
    EXPECT_FALSE(p.metrics["eth0"].contains("is_up"));
  }
  {
    // Unreadable counters: recorded, no metric, the previous sample stays.
    FakeNet f;
    f.list = std::vector<NetInterface>{Itf("eth0", {"up"})};
    // The middle read fails. With only two clock readings queued, this also checks that the failed
    // run reads no clock.
    f.io = {std::vector<InterfaceIo>{Io("eth0", 1)}, Error::New("no /proc/net/dev"),
            std::vector<InterfaceIo>{Io("eth0", 21)}};
    f.times = {kT0, kT0 + 20s};
    HostNetworkCollector c(f.Source());
    RunNet(c);
    Pass failed = RunNet(c);
    EXPECT_EQ(failed.errors["network"], "no /proc/net/dev");
    EXPECT_TRUE(failed.metrics.empty());
    EXPECT_TRUE(failed.inventory.count("network_interfaces"));
    Pass p = RunNet(c);
    // Rated against the first sample: base 1 to 21 over 20 seconds is 1 per second.
    EXPECT_DOUBLE_EQ(p.metrics["eth0"]["rx_bytes_ps"].get<double>(), 1);
  }
}

}  // namespace
}  // namespace tavrune::collectors
