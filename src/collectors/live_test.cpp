// The CPU and memory collectors on the machine that runs the tests. Only
// plausibility is checked: the figures depend on the host. Under Wine the
// performance counters cannot be added or read 0, and the processors' idle
// times may not advance, so "load_1" and "committed_bytes" are not checked
// and the busy figures are only checked to lie within 0 to 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "collectors/collectors.h"
#include "collectors/disks.h"
#include "collectors/engine.h"
#include "collectors/inventory.h"
#include "collectors/network.h"
#include "platform/disks.h"
#include "platform/host_info.h"

namespace tavrune::collectors {
namespace {

void ExpectPercent(const nlohmann::json& v, const char* what) {
  ASSERT_TRUE(v.is_number()) << what;
  EXPECT_GE(v.get<double>(), 0) << what;
  EXPECT_LE(v.get<double>(), 100) << what;
}

TEST(LiveTest, CpuAndMemoryFiguresArePlausible) {
  CollectorSet host = HostCollectors();
  CollectorSet set;
  set.cpu = host.cpu;
  set.memory = host.memory;
  Engine engine(set);
  config::Config cfg;
  // Only the CPU and memory collectors.
  cfg.collectors.processes.enabled = false;
  cfg.collectors.services.enabled = false;
  cfg.collectors.event_log.enabled = false;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) engine.ResetSchedule();
    CollectionResult r = engine.Collect(Context::Background(), cfg);
    EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
    ASSERT_EQ(r.metrics.size(), 2u);

    const model::Metric& cpu = r.metrics[0];
    ASSERT_EQ(cpu.kind, "cpu");
    ExpectPercent(cpu.data["cpu_total_pct"], "cpu_total_pct");
    ExpectPercent(cpu.data["cpu_idle_pct"], "cpu_idle_pct");
    ASSERT_TRUE(cpu.data.contains("per_core"));
    EXPECT_GE(cpu.data["per_core"].size(), 1u);
    for (const auto& v : cpu.data["per_core"]) ExpectPercent(v, "per_core");
    EXPECT_EQ(cpu.data["cpu_iowait_pct"].get<double>(), 0);

    const model::Metric& mem = r.metrics[1];
    ASSERT_EQ(mem.kind, "memory");
    uint64_t total = mem.data["total_bytes"].get<uint64_t>();
    EXPECT_GT(total, 0u);
    EXPECT_LE(mem.data["available_bytes"].get<uint64_t>(), total);
    EXPECT_LE(mem.data["used_bytes"].get<uint64_t>(), total);
    ExpectPercent(mem.data["used_pct"], "used_pct");
    EXPECT_EQ(cpu.timestamp, mem.timestamp);
  }
}

// The host's own file systems: its network and FUSE shares, the mounts
// below them and those that later mounts cover are left out, since what
// they answer is the host's business (a silent share on the build host is
// no fault of the code).
Result<std::vector<platform::Partition>> LocalPartitions() {
  Result<std::vector<platform::Partition>> all = platform::ListPartitions();
  if (!all.ok()) return all;
  std::vector<std::string> remote;
  for (const platform::Partition& p : *all) {
    if (p.slow) remote.push_back(p.mountpoint);
  }
  auto below_remote = [&](const std::string& m) {
    return std::any_of(remote.begin(), remote.end(), [&](const std::string& r) {
      const std::string prefix = r.empty() || r.back() == '/' || r.back() == '\\' ? r : r + "/";
      return m == r || m.compare(0, prefix.size(), prefix) == 0;
    });
  };
  std::vector<platform::Partition> local;
  for (platform::Partition& p : *all) {
    if (!p.slow && p.covered_by.empty() && !below_remote(p.mountpoint)) {
      local.push_back(std::move(p));
    }
  }
  return local;
}

TEST(LiveTest, FileSystemsIncludeTheRootAndDisksReadWithoutError) {
  FileSystemSource local;
  local.partitions = LocalPartitions;
  HostFileSystemCollector fs(local);
  std::vector<nlohmann::json> metrics;
  MetricSink sink = [&metrics](std::string_view kind, nlohmann::json data) {
    EXPECT_EQ(kind, "filesystem");
    metrics.push_back(std::move(data));
  };
  ErrorMap errors;
  InventoryMap inventory;
  LogLines log_lines;
  fs.Collect(Context::Background(), sink, errors, inventory, {}, log_lines);
  EXPECT_TRUE(errors.empty()) << errors.begin()->second;
  ASSERT_FALSE(metrics.empty());
  ASSERT_TRUE(inventory.count("filesystems"));
  EXPECT_EQ(inventory["filesystems"].size(), metrics.size());
  // Linux always has "/"; Wine maps drive C: to a folder of its prefix.
  const std::string root = platform::PlatformName() == "windows" ? "C:\\" : "/";
  bool found = false;
  for (const auto& m : metrics) {
    if (m["mount"] != root) continue;
    found = true;
    EXPECT_GT(m["total_bytes"].get<uint64_t>(), 0u);
    EXPECT_LE(m["used_bytes"].get<uint64_t>(), m["total_bytes"].get<uint64_t>());
    ExpectPercent(m["used_pct"], "used_pct");
    EXPECT_FALSE(m["fs_type"].get<std::string>().empty());
  }
  EXPECT_TRUE(found) << "no file system mounted at " << root;

  // Disk counters need a disk device, which containers and Wine may not
  // show: only a Linux host with /sys/block is held to them.
  DiskIoCollector disks;
  ErrorMap disk_errors;
  std::vector<nlohmann::json> disk_metrics;
  MetricSink disk_sink = [&](std::string_view, nlohmann::json d) {
    disk_metrics.push_back(std::move(d));
  };
  disks.Collect(Context::Background(), disk_sink, disk_errors);
  disks.Collect(Context::Background(), disk_sink, disk_errors);
  if (platform::PlatformName() == "linux") {
    EXPECT_TRUE(disk_errors.empty()) << disk_errors.begin()->second;
  }
  for (const auto& d : disk_metrics) {
    EXPECT_FALSE(d["device"].get<std::string>().empty());
    if (d.contains("util_pct")) ExpectPercent(d["util_pct"], "util_pct");
  }
}

// Every listed mount carries the identity that tells it from a later mount
// at the same place (Linux: its mount id; Windows and Wine: the device its
// drive letter names), one of its own.
TEST(LiveTest, EveryMountHasAnIdentityOfItsOwn) {
  Result<std::vector<platform::Partition>> parts = platform::ListPartitions();
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_FALSE(parts->empty());
  std::set<std::string> ids;
  for (const platform::Partition& p : *parts) {
    EXPECT_FALSE(p.id.empty()) << p.mountpoint;
    EXPECT_TRUE(ids.insert(p.id).second) << p.mountpoint << " shares " << p.id;
  }
}

TEST(LiveTest, NetworkShowsTheLoopbackInterface) {
  HostNetworkCollector net;
  std::vector<nlohmann::json> metrics;
  MetricSink sink = [&metrics](std::string_view kind, nlohmann::json data) {
    EXPECT_EQ(kind, "network");
    metrics.push_back(std::move(data));
  };
  ErrorMap errors;
  InventoryMap inventory;
  net.Collect(Context::Background(), sink, errors, inventory, {});
  net.Collect(Context::Background(), sink, errors, inventory, {});
  EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
  ASSERT_TRUE(inventory.count("network_interfaces"));
  for (const auto& m : metrics) {
    for (const char* k : {"rx_bytes_ps", "tx_bytes_ps", "rx_packets_ps", "tx_packets_ps"}) {
      EXPECT_GE(m[k].get<double>(), 0) << k;
    }
  }
  if (platform::PlatformName() != "linux") return;
  const nlohmann::json* lo = nullptr;
  for (const auto& e : inventory["network_interfaces"]) {
    if (e["if_name"] == "lo") lo = &e;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ((*lo)["is_up"], true);
  EXPECT_EQ((*lo)["mac_address"], "");
  EXPECT_EQ((*lo)["interface_id"], "");
  EXPECT_GT((*lo)["mtu"].get<uint32_t>(), 0u);
  const auto& addrs = (*lo)["ip_addresses"];
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1/8"), addrs.end()) << addrs.dump();
  bool lo_metric = false;
  for (const auto& m : metrics) lo_metric = lo_metric || m["if_name"] == "lo";
  EXPECT_TRUE(lo_metric);
}

TEST(LiveTest, InventoryDescribesThisHost) {
  HostInventoryCollector inv(HostInventorySource(nullptr));
  ErrorMap errors;
  InventoryMap inventory;
  LogLines log_lines;
  inv.Collect(Context::Background(), errors, inventory, log_lines);
  // Physical disks need /sys/block devices (or, on Windows, PowerShell).
  errors.erase("physical_disk_inventory");
  EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
  ASSERT_TRUE(inventory.count("os"));
  EXPECT_FALSE(inventory["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(inventory["os"]["architecture"].get<std::string>().empty());
  EXPECT_GT(inventory["os"]["uptime_seconds"].get<int64_t>(), 0);
  ASSERT_TRUE(inventory.count("hardware"));
  EXPECT_GT(inventory["hardware"]["cpu"]["logical_count"].get<int64_t>(), 0);
  EXPECT_GT(inventory["hardware"]["memory"]["total_physical_bytes"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace tavrune::collectors
