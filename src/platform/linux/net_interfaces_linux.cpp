#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace tavrune::platform {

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
    itf.index = ::if_nametoindex(name);
    out.push_back(std::move(itf));
    return out.back();
  };
  for (struct ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& itf = find(a->ifa_name);
    itf.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      itf.addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      itf.addresses.emplace_back(b, b + 16);
    }
  }
  return out;
}

}  // namespace tavrune::platform
