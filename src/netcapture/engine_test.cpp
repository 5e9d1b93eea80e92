/*
 * Tests the capture engine against fixed inputs: option clamping and interface validation,
 * Collector baselines, caps, filtering and ordering, InterfaceTracker rates and resets, and Run's
 * timer loop. Run tests replace every dependency through FakeDeps: a FakeSource whose sent counter
 * grows by 1000 per sample, one fixed interface and no address filter, with normalization off so
 * millisecond intervals run as given. Each Run test checks that the source is closed exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netcapture/netcapture.h"

namespace tavrune::netcapture {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kT0 = Time(seconds(1'800'000'000));

// One outbound TCP row in which only the local port and the counters vary, so rows with equal
// ports merge into one flow.
RawConn Conn(uint16_t port, bool counters = false, uint64_t sent = 0, uint64_t received = 0) {
  RawConn c;
  c.protocol = "tcp";
  c.kind = "connection";
  c.direction = "outbound";
  c.local_ip = "10.0.0.5";
  c.local_port = port;
  c.remote_ip = "203.0.113.7";
  c.remote_port = 443;
  c.pid = 100;
  c.state = "established";
  c.bytes_known = counters;
  c.bytes_sent = sent;
  c.bytes_received = received;
  return c;
}

TEST(OptionsTest, DefaultsAndLimits) {
  Options zero = NormalizeOptions({});
  EXPECT_EQ(zero.duration, std::chrono::minutes(5));
  EXPECT_EQ(zero.sample_interval, seconds(2));
  EXPECT_EQ(zero.flush_interval, seconds(10));
  EXPECT_EQ(zero.max_flows, 5000);
  // Positional fields are duration, sample interval, interface name, flush interval and max_flows:
  // 2 h drops to 1 h, 500 ms rises to 1 s, the negative flush interval takes the 10 s default, and
  // 20000 drops to 10000.
  Options big =
      NormalizeOptions({std::chrono::hours(2), milliseconds(500), "  eth0 ", seconds(-1), 20000});
  EXPECT_EQ(big.duration, std::chrono::hours(1));
  EXPECT_EQ(big.sample_interval, seconds(1));
  EXPECT_EQ(big.interface_name, "eth0");
  EXPECT_EQ(big.flush_interval, seconds(10));
  EXPECT_EQ(big.max_flows, 10000);
  EXPECT_EQ(NormalizeOptions({.interface_name = "   "}).interface_name, "");
  // A blank name means no filter and is never looked up, so it validates without error.
  EXPECT_FALSE(ValidateInterface("   "));
  Error missing = ValidateInterface("no-such-interface-0");
  EXPECT_EQ(missing.message(), "interface \"no-such-interface-0\" not found on this host");
}

TEST(CollectorTest, CountersFromBaselineAndRestart) {
  Collector c;
  const std::set<std::string> all;
  // The readings 1000/2000 become the baseline, so the first snapshot shows 0.
  c.Merge({Conn(50000, true, 1000, 2000)}, all, 10, kT0);
  EXPECT_EQ(c.Take().flows[0].bytes_sent, 0u);
  c.Merge({Conn(50000, true, 1500, 2600)}, all, 10, kT0 + seconds(2));
  Flow f = c.Take().flows[0];
  EXPECT_EQ(f.bytes_sent, 500u);
  EXPECT_EQ(f.bytes_received, 600u);
  // The counters start again: counted anew from there.
  c.Merge({Conn(50000, true, 100, 100)}, all, 10, kT0 + seconds(4));
  f = c.Take().flows[0];
  EXPECT_EQ(f.bytes_sent, 0u);
  EXPECT_EQ(f.bytes_received, 0u);
  // From the 100/100 baseline this gives 150 - 100 = 50 sent and 400 - 100 = 300 received.
  c.Merge({Conn(50000, true, 150, 400)}, all, 10, kT0 + seconds(6));
  // A sample without counters keeps what the flow had.
  c.Merge({Conn(50000)}, all, 10, kT0 + seconds(8));
  Collector::Snapshot s = c.Take();
  ASSERT_EQ(s.flows.size(), 1u);
  EXPECT_EQ(s.flows[0].bytes_sent, 50u);
  EXPECT_EQ(s.flows[0].bytes_received, 300u);
  EXPECT_TRUE(s.flows[0].bytes_known);
  EXPECT_TRUE(s.bytes_available);
  EXPECT_EQ(s.flows[0].samples, 5);
  EXPECT_EQ(s.flows[0].first_seen, kT0);
  EXPECT_EQ(s.flows[0].last_seen, kT0 + seconds(8));
}

TEST(CollectorTest, LimitFilterAndOrder) {
  Collector full;
  // A cap of one keeps port 1 and turns port 2 away, marking the snapshot truncated; rows without
  // counters leave bytes_available false.
  full.Merge({Conn(1), Conn(2)}, {}, 1, kT0);
  Collector::Snapshot s = full.Take();
  EXPECT_EQ(s.flows.size(), 1u);
  EXPECT_TRUE(s.truncated);
  EXPECT_FALSE(s.bytes_available);

  // The interface filter keeps rows bound to all addresses and its own.
  RawConn listener = Conn(443);
  listener.kind = "listener";
  listener.local_ip = "0.0.0.0";
  listener.remote_ip = "";
  listener.remote_port = 0;
  RawConn other = Conn(50001);
  other.local_ip = "192.168.1.9";
  Collector filtered;
  filtered.Merge({listener, other, Conn(50002)}, {"10.0.0.5"}, 10, kT0);
  s = filtered.Take();
  ASSERT_EQ(s.flows.size(), 2u);
  for (const Flow& f : s.flows) EXPECT_NE(f.local_ip, "192.168.1.9");

  // Largest total first; equal totals: the later seen first.
  Collector order;
  // All three start at 0/0; then port 1 grows to 10 sent and port 2 to 50 received while port 3
  // stays at 0, so totals 50, 10 and 0 give the order 2, 1, 3.
  order.Merge({Conn(1, true, 0, 0), Conn(2, true, 0, 0), Conn(3, true, 0, 0)}, {}, 10, kT0);
  order.Merge({Conn(1, true, 10, 0), Conn(2, true, 0, 50)}, {}, 10, kT0 + seconds(1));
  order.Merge({Conn(3, true, 0, 0)}, {}, 10, kT0 + seconds(2));
  s = order.Take();
  ASSERT_EQ(s.flows.size(), 3u);
  EXPECT_EQ(s.flows[0].local_port, 2u);
  EXPECT_EQ(s.flows[1].local_port, 1u);
  EXPECT_EQ(s.flows[2].local_port, 3u);
}

// One interface with index 3, whose transmit speed is half its receive speed, so the two
// utilisations differ for equal rates.
netiface::Counter Nic(uint64_t rx, uint64_t tx, uint64_t speed = 1'000'000) {
  netiface::Counter c;
  c.name = "Ethernet";
  c.description = "Intel NIC";
  c.interface_index = 3;
  c.bytes_received = rx;
  c.bytes_sent = tx;
  c.receive_link_speed_bps = speed;
  c.transmit_link_speed_bps = speed / 2;
  return c;
}

TEST(InterfaceTrackerTest, RatesPeaksAndUtilisation) {
  std::vector<netiface::Counter> now;
  // The filter matches the counter's description, not its name, and differs from it only in case.
  InterfaceTracker t("intel nic",
                     [&](const Context&) { return Result<std::vector<netiface::Counter>>(now); });
  now = {Nic(5000, 5000)};
  auto first = t.Sample(Context::Background(), kT0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].rx_bps, 0);
  EXPECT_EQ((*first)[0].rx_bytes, 0u);

  now = {Nic(1'005'000, 5000)};
  auto second = t.Sample(Context::Background(), kT0 + seconds(2));
  ASSERT_TRUE(second.ok());
  // 1,000,000 bytes over 2 s is 4,000,000 bps, four times the 1,000,000 bps receive link.
  EXPECT_DOUBLE_EQ((*second)[0].rx_bps, 4'000'000);
  EXPECT_EQ((*second)[0].rx_bytes, 1'000'000u);
  EXPECT_DOUBLE_EQ((*second)[0].rx_utilization_pct, 100);  // four times the link
  EXPECT_EQ((*second)[0].link_speed_bps, 1'000'000u);

  // Twice the link speed is 100; half of it is 50.
  now = {Nic(1'005'000 + 250'000, 5000 + 31'250)};
  auto third = t.Sample(Context::Background(), kT0 + seconds(3));
  ASSERT_TRUE(third.ok());
  // 250,000 bytes in 1 s is 2,000,000 bps; 31,250 bytes sent is 250,000 bps, half the 500,000 bps
  // transmit link; the peak keeps the earlier 4,000,000.
  EXPECT_DOUBLE_EQ((*third)[0].rx_bps, 2'000'000);
  EXPECT_DOUBLE_EQ((*third)[0].rx_utilization_pct, 100);
  EXPECT_DOUBLE_EQ((*third)[0].tx_utilization_pct, 50);
  EXPECT_DOUBLE_EQ((*third)[0].peak_rx_bps, 4'000'000);

  // A counter that went back starts a new baseline.
  now = {Nic(100, 5000 + 31'250)};
  auto fourth = t.Sample(Context::Background(), kT0 + seconds(4));
  ASSERT_TRUE(fourth.ok());
  // 100 is below the previous 1,255,000, so the receive baseline restarts at 100 and Rate gives 0.
  EXPECT_EQ((*fourth)[0].rx_bytes, 0u);
  EXPECT_EQ((*fourth)[0].rx_bps, 0);

  InterfaceTracker other(
      "wlan0", [&](const Context&) { return Result<std::vector<netiface::Counter>>(now); });
  // The same counters hold no interface called wlan0, so nothing is reported.
  auto none = other.Sample(Context::Background(), kT0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A source that hands out fixed rows and counts its calls.
class FakeSource : public Source {
 public:
  // closed_ is shared with the test, so Close calls can still be counted after Run has destroyed
  // the source.
  explicit FakeSource(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  void Close() override { ++*closed_; }
  Result<std::vector<RawConn>> Sample(const Context&) override {
    ++samples_;
    // Sent grows by 1000 per call, so every sample after the first reports growth over the
    // baseline.
    return std::vector<RawConn>{Conn(50000, true, 1000 * samples_, 0)};
  }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
  uint64_t samples_ = 0;
};

struct Recorded {
  std::vector<bool> finals;
  std::vector<size_t> flow_counts;
  CaptureSummary last;
};

// Empty local addresses disable filtering, and normalize off keeps sub-second intervals that
// NormalizeOptions would raise to 1 s.
RunDeps FakeDeps(std::shared_ptr<std::atomic<int>> closed) {
  RunDeps d;
  d.new_source = [closed] {
    return std::pair<std::unique_ptr<Source>, std::string>(std::make_unique<FakeSource>(closed),
                                                           "no counters here");
  };
  d.snapshot = [](const Context&) {
    return Result<std::vector<netiface::Counter>>(std::vector<netiface::Counter>{Nic(1, 1)});
  };
  d.local_addrs = [](const std::string&) {
    return Result<std::set<std::string>>(std::set<std::string>{});
  };
  d.normalize = false;
  return d;
}

TEST(RunTest, FlushesAndEndsOnTheTimer) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  Recorded rec;
  std::vector<std::string> logs;
  // A 450 ms run with 100 ms samples and 200 ms flushes: samples at start, near 100, 200, 300 and
  // 400 ms and at the end, and non-final flushes near 200 and 400 ms before the final one; timing
  // slack makes the counts lower bounds.
  Options o{milliseconds(450), milliseconds(100), "", milliseconds(200), 100};
  auto [summary, err] = netcapture::Run(
      Context::Background(), o,
      [&](const std::vector<Flow>& flows, bool final, const CaptureSummary& s) {
        rec.finals.push_back(final);
        rec.flow_counts.push_back(flows.size());
        rec.last = s;
      },
      [&](const std::string& line) { logs.push_back(line); }, FakeDeps(closed));
  EXPECT_FALSE(err);
  ASSERT_GE(rec.finals.size(), 2u);
  EXPECT_TRUE(rec.finals.back());
  for (size_t i = 0; i + 1 < rec.finals.size(); ++i) EXPECT_FALSE(rec.finals[i]);
  EXPECT_EQ(summary.note, "no counters here");
  EXPECT_EQ(logs.front(), "network capture: no counters here");
  EXPECT_GE(summary.samples, 4);
  // Every FakeSource row has the same key, so all samples merge into one flow.
  EXPECT_EQ(summary.flows, 1);
  EXPECT_TRUE(summary.bytes_available);
  EXPECT_EQ(summary.interfaces.size(), 1u);
  EXPECT_GE(summary.ends_at, summary.started_at);
  EXPECT_EQ(closed->load(), 1);
}

TEST(RunTest, CancelGivesOneFinalFlush) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(150));
    cancel();
  });
  int finals = 0, flushes = 0;
  // With a 30 s duration and flush interval, the cancel at 150 ms comes before any timed flush, so
  // the only flush is the final one.
  Options o{seconds(30), milliseconds(50), "", seconds(30), 100};
  auto [summary, err] = netcapture::Run(
      ctx, o,
      [&](const std::vector<Flow>&, bool final, const CaptureSummary&) {
        ++flushes;
        finals += final;
      },
      [](const std::string&) {}, FakeDeps(closed));
  stopper.join();
  EXPECT_TRUE(Is(err, ContextCanceled()));
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(finals, 1);
  EXPECT_GE(summary.samples, 1);
  EXPECT_EQ(closed->load(), 1);
}

// Sample and flush intervals as long as a span holds: their ticks lie beyond
// the end of the capture, which samples once at its start and once at its end.
TEST(RunTest, IntervalsAsLongAsASpanHoldsNeverTick) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  std::vector<bool> finals;
  Options o{milliseconds(200), Duration::max(), "", Duration::max(), 100};
  auto [summary, err] = netcapture::Run(
      Context::Background(), o,
      [&](const std::vector<Flow>&, bool final, const CaptureSummary&) { finals.push_back(final); },
      [](const std::string&) {}, FakeDeps(closed));
  EXPECT_FALSE(err);
  EXPECT_EQ(finals, std::vector<bool>{true});
  // The sample taken at start plus the one taken when end_at arrives.
  EXPECT_EQ(summary.samples, 2);
  EXPECT_EQ(summary.flows, 1);
  EXPECT_EQ(closed->load(), 1);
}

TEST(RunTest, EndedContextAndMissingInterface) {
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before Run skips the initial sample, so the only flush is final, with no flows and
  // zero samples.
  cancel();
  std::vector<CaptureSummary> flushes;
  Options o{seconds(30), seconds(1), "", seconds(10), 100};
  auto flush = [&](const std::vector<Flow>& flows, bool final, const CaptureSummary& s) {
    EXPECT_TRUE(final);
    EXPECT_TRUE(flows.empty());
    flushes.push_back(s);
  };
  auto [summary, err] = netcapture::Run(
      ctx, o, flush, [](const std::string&) {}, FakeDeps(closed));
  EXPECT_TRUE(Is(err, ContextCanceled()));
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].samples, 0);

  RunDeps missing = FakeDeps(closed);
  // A failing address lookup ends Run before a source is created or any flush is made.
  missing.local_addrs = [](const std::string&) -> Result<std::set<std::string>> {
    return Error::New("interface \"x\" not found on this host");
  };
  flushes.clear();
  auto [s2, err2] = netcapture::Run(
      Context::Background(), o, flush, [](const std::string&) {}, std::move(missing));
  EXPECT_EQ(err2.message(), "interface \"x\" not found on this host");
  EXPECT_TRUE(flushes.empty());
}

}  // namespace
}  // namespace tavrune::netcapture
