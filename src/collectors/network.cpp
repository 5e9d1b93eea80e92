/*
 * Builds the "network_interfaces" inventory section and per-interface "network" rate metrics for
 * one run. Collect reads the interface table, the interface list and the I/O counters from the
 * source, in that order. Table entries are matched to list entries by lower-cased name and add
 * index, ID, description and link speeds. Rates divide each counter's growth since the previous
 * successful run by the elapsed clock time. This run's counters and clock reading reach previous_
 * and previous_time_, guarded by mu_, only through the callback handed to KeepWithOutput.
 */
#include "collectors/network.h"

#include <utility>

#include "base/ip_text.h"
#include "base/strings.h"
#include "collectors/disks.h"

namespace tavrune::collectors {

namespace {

// Growth of a cumulative counter. A counter below its previous value, such as after a reset,
// counts as no growth instead of wrapping to a huge unsigned value.
uint64_t Delta(uint64_t current, uint64_t previous) {
  return current >= previous ? current - previous : 0;
}

// Lower-case hex bytes joined by colons, e.g. {0x0a, 0xff} gives "0a:ff"; an empty address gives
// an empty string.
std::string MacText(const std::vector<uint8_t>& mac) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : mac) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Prefix lengths pair with addresses by index, so an address skipped for empty text does not shift
// the later pairs. With no length at that index the full width is used: 32 for a 4-byte address
// and 128 for a 16-byte one.
nlohmann::json AddressList(const platform::NetInterface& itf) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < itf.addresses.size(); ++i) {
    std::string ip = IpText(itf.addresses[i]);
    if (ip.empty()) continue;
    int prefix = i < itf.prefix_lengths.size() ? itf.prefix_lengths[i]
                                               : static_cast<int>(itf.addresses[i].size() * 8);
    list.push_back(ip + "/" + std::to_string(prefix));
  }
  return list;
}

}  // namespace

// Both sides go through ToLowerAscii, so only ASCII letters fold; an empty flag list gives false.
bool HasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  std::string want = ToLowerAscii(flag);
  for (const std::string& f : flags) {
    if (ToLowerAscii(f) == want) return true;
  }
  return false;
}

HostNetworkCollector::HostNetworkCollector(NetworkSource source) : source_(std::move(source)) {}

void HostNetworkCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                   InventoryMap& inventory,
                                   const std::vector<std::string>& network_ignore) {
  // 1. The interface table, by lower-cased name.
  Result<std::vector<netiface::Counter>> table = source_.snapshot(ctx);
  // Points into *table, which lives until Collect returns. When two names are equal after
  // lower-casing, emplace keeps the first.
  std::map<std::string, const netiface::Counter*> by_name;
  if (table.ok()) {
    for (const netiface::Counter& c : *table) by_name.emplace(ToLowerAscii(c.name), &c);
  }

  // 2-3. The interface list and the inventory section.
  Result<std::vector<platform::NetInterface>> list = source_.interfaces();
  if (list.ok()) {
    nlohmann::json entries = nlohmann::json::array();
    for (const platform::NetInterface& itf : *list) {
      if (Ignored(network_ignore, {itf.name})) continue;
      nlohmann::json e = nlohmann::json::object();
      e["if_name"] = itf.name;
      e["mac_address"] = MacText(itf.hardware_address);
      e["ip_addresses"] = AddressList(itf);
      // Starts from the "up" flag; a matching table entry below overrides it with the table's own
      // state.
      e["is_up"] = HasFlag(itf.flags, "up");
      e["mtu"] = itf.mtu;
      auto it = by_name.find(ToLowerAscii(itf.name));
      if (it != by_name.end()) {
        const netiface::Counter& c = *it->second;
        e["interface_index"] = c.interface_index;
        e["interface_id"] = c.interface_id;
        e["description"] = c.description;
        e["receive_link_speed_bps"] = c.receive_link_speed_bps;
        e["transmit_link_speed_bps"] = c.transmit_link_speed_bps;
        e["speed_mbps"] = netiface::SpeedMbps(c);
        e["is_up"] = c.is_up;
      }
      entries.push_back(std::move(e));
    }
    // An empty list, or one where every interface is ignored, leaves the section out instead of
    // writing an empty array.
    if (!entries.empty()) inventory["network_interfaces"] = std::move(entries);
  }

  // 4. A table that could not be read still leaves the metrics.
  if (!table.ok()) errors["network_interface_details"] = table.error().message();

  // 5-8. The traffic rates.
  Result<std::vector<platform::InterfaceIo>> io = source_.io();
  // Returns before the clock is read and before KeepWithOutput, so the previous sample survives
  // and the next good run rates against it.
  if (!io.ok()) {
    errors["network"] = io.error().message();
    return;
  }
  const Time now = source_.now();
  std::unique_lock<std::mutex> lock(mu_);
  // On the first run previous_time_ still holds its default, but previous_ is empty then, so no
  // rate uses this figure. A clock that went back gives elapsed <= 0 and every rate 0.
  const double elapsed = std::chrono::duration<double>(now - previous_time_).count();
  for (const platform::InterfaceIo& c : *io) {
    if (Ignored(network_ignore, {c.name})) continue;
    nlohmann::json data = nlohmann::json::object();
    data["if_name"] = c.name;
    auto prev = previous_.find(c.name);
    const bool rates = prev != previous_.end() && elapsed > 0;
    // Rate of one counter chosen by a pointer to member, e.g. bytes_received 100 then 120 over 10
    // seconds gives 2.0. It is always a double, and 0.0 when there is no usable previous sample.
    auto rate = [&](uint64_t platform::InterfaceIo::*field) {
      if (!rates) return 0.0;
      return static_cast<double>(Delta(c.*field, prev->second.*field)) / elapsed;
    };
    data["rx_bytes_ps"] = rate(&platform::InterfaceIo::bytes_received);
    data["tx_bytes_ps"] = rate(&platform::InterfaceIo::bytes_sent);
    data["rx_packets_ps"] = rate(&platform::InterfaceIo::packets_received);
    data["tx_packets_ps"] = rate(&platform::InterfaceIo::packets_sent);
    data["rx_errors_ps"] = rate(&platform::InterfaceIo::receive_errors);
    data["tx_errors_ps"] = rate(&platform::InterfaceIo::transmit_errors);
    data["rx_dropped_ps"] = rate(&platform::InterfaceIo::receive_drops);
    data["tx_dropped_ps"] = rate(&platform::InterfaceIo::transmit_drops);
    if (list.ok()) {
      for (const platform::NetInterface& itf : *list) {
        // Exact, case-sensitive name match, unlike the inventory's table lookup. With no match, or
        // no readable list, the metric has no "is_up" key.
        if (itf.name == c.name) {
          data["is_up"] = HasFlag(itf.flags, "up");
          break;
        }
      }
    }
    emit("network", std::move(data));
  }
  lock.unlock();
  // The next rates count from these counters once this output is taken.
  std::map<std::string, platform::InterfaceIo> sample;
  // Ignored interfaces are stored too, so one that stops being ignored has rates on its next run.
  for (const platform::InterfaceIo& c : *io) sample[c.name] = c;
  KeepWithOutput([this, sample = std::move(sample), now] {
    std::lock_guard<std::mutex> keep(mu_);
    previous_ = sample;
    previous_time_ = now;
  });
}

}  // namespace tavrune::collectors
