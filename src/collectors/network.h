// The network collector: "network" metrics with per-second traffic rates
// per interface, from the interfaces' cumulative counters and those of the
// previous run, and the inventory section "network_interfaces" with each
// interface's addresses, MAC address, MTU, state and, from the interface
// table, its index, GUID, description and link speeds.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "collectors/engine.h"
#include "netiface/netiface.h"
#include "platform/net_interfaces.h"

namespace tavrune::collectors {

// Whether the flag words hold `flag`, compared without regard to case.
bool HasFlag(const std::vector<std::string>& flags, std::string_view flag);

// Where the network collector reads the host and the clock.
struct NetworkSource {
  std::function<Result<std::vector<netiface::Counter>>(const Context&)> snapshot =
      netiface::Snapshot;
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces =
      platform::ListInterfaces;
  std::function<Result<std::vector<platform::InterfaceIo>>()> io = platform::ReadInterfaceIo;
  std::function<Time()> now = [] { return Now(); };
};

class HostNetworkCollector final : public NetworkCollector {
 public:
  explicit HostNetworkCollector(NetworkSource source = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const std::vector<std::string>& network_ignore) override;

 private:
  NetworkSource source_;
  std::mutex mu_;  // guards previous_ and previous_time_
  std::map<std::string, platform::InterfaceIo> previous_;
  Time previous_time_{};
};

}  // namespace tavrune::collectors
