#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/net_parse.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/shared_reading.h"
#include "platform/net_interfaces.h"

namespace tavrune::platform {
namespace {

const char kSysClassNet[] = "/sys/class/net/";

// A /sys/class/net attribute of an interface; empty when unreadable (some
// read with an error while the interface is down).
std::string SysAttr(const std::string& name, const char* attr) {
  Result<std::string> text = ReadWholeFile(kSysClassNet + name + "/" + attr);
  return text.ok() ? std::move(text.value()) : std::string();
}

// The counters of every interface, from one reading of /proc/net/dev (shared
// within a ReadingScope by the interface table and the traffic figures).
Result<std::vector<InterfaceIo>> ReadNetDev() {
  Result<std::string> text = linux_reading::ReadShared("/proc/net/dev");
  if (!text.ok()) return Wrap("read interface counters", text.error());
  return proc::ParseNetDev(*text);
}

// The MTU of each named interface through one socket (SIOCGIFMTU), instead
// of a /sys/class/net file each; the file when the ioctl fails.
void FillMtus(std::vector<NetInterface>& interfaces) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (NetInterface& itf : interfaces) {
    struct ifreq req {};
    bool fits = itf.name.size() < sizeof req.ifr_name;
    if (fits) std::memcpy(req.ifr_name, itf.name.c_str(), itf.name.size() + 1);
    std::optional<int64_t> mtu;
    if (fd >= 0 && fits && ::ioctl(fd, SIOCGIFMTU, &req) == 0) {
      mtu = req.ifr_mtu;
    } else {
      mtu = proc::ParseSysNumber(SysAttr(itf.name, "mtu"));
    }
    itf.mtu = mtu && *mtu > 0 ? static_cast<uint32_t>(*mtu) : 0;
  }
  if (fd >= 0) ::close(fd);
}

std::vector<std::string> FlagWords(unsigned flags) {
  std::vector<std::string> words;
  if (flags & IFF_UP) words.emplace_back("up");
  if (flags & IFF_RUNNING) words.emplace_back("running");
  if (flags & IFF_BROADCAST) words.emplace_back("broadcast");
  if (flags & IFF_LOOPBACK) words.emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) words.emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) words.emplace_back("multicast");
  return words;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    int e = errno;
    return Error::Os("list network interfaces", e, std::strerror(e));
  }
  std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);

  // getifaddrs gives one entry per interface and address family; gather them
  // per interface in the order interfaces first appear.
  std::vector<NetInterface> out;
  auto find = [&out](const char* name) -> NetInterface& {
    for (NetInterface& itf : out) {
      if (itf.name == name) return itf;
    }
    NetInterface itf;
    itf.name = name;
    out.push_back(std::move(itf));
    return out.back();
  };
  for (struct ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& itf = find(a->ifa_name);
    itf.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    itf.flags = FlagWords(a->ifa_flags);
    if (a->ifa_addr == nullptr) continue;
    const auto* mask = a->ifa_netmask;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      itf.addresses.emplace_back(b, b + 4);
      int prefix = 32;
      if (mask != nullptr && mask->sa_family == AF_INET) {
        const auto* m = reinterpret_cast<const struct sockaddr_in*>(mask);
        prefix = proc::PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
      itf.prefix_lengths.push_back(prefix);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      itf.addresses.emplace_back(b, b + 16);
      int prefix = 128;
      if (mask != nullptr && mask->sa_family == AF_INET6) {
        const auto* m = reinterpret_cast<const struct sockaddr_in6*>(mask);
        prefix = proc::PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
      itf.prefix_lengths.push_back(prefix);
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_ifindex > 0) itf.index = static_cast<uint32_t>(ll->sll_ifindex);
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool zeros = std::all_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t c) { return c == 0; });
      if (!zeros) itf.hardware_address.assign(ll->sll_addr, ll->sll_addr + n);
    }
  }
  // The link entry (AF_PACKET) carries the index; an interface without one
  // asks by name.
  for (NetInterface& itf : out) {
    if (itf.index == 0) itf.index = ::if_nametoindex(itf.name.c_str());
  }
  FillMtus(out);
  return out;
}

Result<std::vector<InterfaceIo>> ReadInterfaceIo() {
  return ReadNetDev();
}

Result<std::vector<InterfaceCounter>> ReadInterfaceTable(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // Names and indexes from one link dump, instead of a directory listing and
  // an ifindex file per interface.
  std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> names(::if_nameindex(),
                                                                            &::if_freenameindex);
  if (!names) {
    int e = errno;
    return Error::Os("list network interfaces", e, std::strerror(e));
  }
  // The counters come from /proc/net/dev; an interface that it does not list
  // (it came up meanwhile) has zero counters until the next reading.
  Result<std::vector<InterfaceIo>> io = ReadNetDev();
  if (!io.ok()) return io.error();
  std::vector<InterfaceCounter> out;
  for (const struct if_nameindex* n = names.get(); n->if_index != 0 && n->if_name != nullptr; ++n) {
    if (ctx.Done()) return ctx.Err();
    const std::string name = n->if_name;
    std::string operstate = SysAttr(name, "operstate");
    if (operstate.empty()) continue;  // went away meanwhile
    InterfaceCounter c;
    c.name = name;
    c.interface_index = n->if_index;
    auto counters = std::find_if(io->begin(), io->end(),
                                 [&name](const InterfaceIo& i) { return i.name == name; });
    if (counters != io->end()) {
      c.bytes_received = counters->bytes_received;
      c.bytes_sent = counters->bytes_sent;
      c.packets_received = counters->packets_received;
      c.packets_sent = counters->packets_sent;
      c.receive_errors = counters->receive_errors;
      c.transmit_errors = counters->transmit_errors;
      c.receive_discards = counters->receive_drops;
      c.transmit_discards = counters->transmit_drops;
    }
    c.receive_link_speed_bps = proc::LinkSpeedBps(proc::ParseSysNumber(SysAttr(name, "speed")));
    c.transmit_link_speed_bps = c.receive_link_speed_bps;
    c.is_up = proc::OperationallyUp(operstate, SysAttr(name, "carrier"));
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const InterfaceCounter& a, const InterfaceCounter& b) {
    return a.interface_index < b.interface_index;
  });
  return out;
}

}  // namespace tavrune::platform
